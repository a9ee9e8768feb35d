// ICE candidate attribute (RFC 8839 and the extensions browsers add): the
// "candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type> ..."
// text carried in SDP and in trickled candidates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace streamhop::rtc::sdp {

enum class CandidateType { kHost, kSrflx, kPrflx, kRelay };
std::string_view CandidateTypeName(CandidateType t);

enum class TcpType { kActive, kPassive, kSimultaneousOpen };
std::string_view TcpTypeName(TcpType t);

enum class AddressKind { kIPv4, kIPv6, kMdns, kHostname };
// Classifies a candidate address; none when it is neither an IP literal nor a host name.
std::optional<AddressKind> ClassifyAddress(std::string_view address);

struct Candidate {
  std::string foundation;
  uint16_t component = 1;
  std::string transport = "udp";  // as written: browsers differ in case
  uint32_t priority = 0;
  std::string address;
  uint16_t port = 0;
  CandidateType type = CandidateType::kHost;
  std::optional<std::string> related_address;
  std::optional<uint16_t> related_port;
  std::optional<TcpType> tcp_type;
  std::optional<uint32_t> generation;
  std::optional<std::string> ufrag;
  std::optional<uint32_t> network_id;
  std::optional<uint32_t> network_cost;
  // Extensions this codec does not know, in their order.
  std::vector<std::pair<std::string, std::string>> extensions;

  bool IsUdp() const;
  bool IsTcp() const;
  AddressKind Kind() const;

  // "candidate:..." (the a= attribute value and the trickled candidate text).
  std::string String() const;
  // The text after "candidate:".
  std::string Value() const;
  bool operator==(const Candidate&) const = default;
};

// Accepts "a=candidate:...", "candidate:..." or the bare value; surrounding white space
// (a trailing CRLF) is ignored.
base::Result<Candidate> ParseCandidate(std::string_view text);

}  // namespace streamhop::rtc::sdp
