// Session descriptions (RFC 8866): a lossless parser and writer. Lines are written in the
// RFC's order; attributes keep their order and unknown ones stay verbatim, so well-formed
// input with CRLF endings comes back byte for byte. LF-only input is read and written CRLF.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rtc/sdp/attributes.h"

namespace streamhop::rtc::sdp {

// o=<username> <sess-id> <sess-version> <nettype> <addrtype> <unicast-address>
struct Origin {
  std::string username = "-";
  uint64_t session_id = 0;
  uint64_t session_version = 0;
  std::string network_type = "IN";
  std::string address_type = "IP4";
  std::string unicast_address = "0.0.0.0";
  std::string String() const;
  bool operator==(const Origin&) const = default;
};

// c=<nettype> <addrtype> <connection-address>; the address keeps any /ttl/count suffix.
struct ConnectionData {
  std::string network_type = "IN";
  std::string address_type = "IP4";
  std::string address = "0.0.0.0";
  std::string String() const;
  bool operator==(const ConnectionData&) const = default;
};

// b=<bwtype>:<bandwidth>
struct Bandwidth {
  std::string type;
  uint64_t bandwidth = 0;
  std::string String() const;
  bool operator==(const Bandwidth&) const = default;
};

// t=<start> <stop> with its r= lines (kept as text).
struct Timing {
  uint64_t start = 0;
  uint64_t stop = 0;
  std::vector<std::string> repeats;
  bool operator==(const Timing&) const = default;
};

// m=<media> <port>[/<count>] <proto> <fmt>...
struct MediaName {
  std::string media;
  uint16_t port = 0;
  std::optional<uint16_t> port_count;
  std::string protocol;
  std::vector<std::string> formats;
  std::string String() const;
  bool operator==(const MediaName&) const = default;
};

struct MediaDescription : AttributeList {
  MediaName media_name;
  std::optional<std::string> title;  // i=
  std::vector<ConnectionData> connections;
  std::vector<Bandwidth> bandwidths;
  std::optional<std::string> key;  // k=

  const std::string& Media() const { return media_name.media; }
  // Rejected sections carry port 0.
  bool Rejected() const { return media_name.port == 0; }
  bool operator==(const MediaDescription&) const = default;
};

struct SessionDescription : AttributeList {
  int version = 0;
  Origin origin;
  std::optional<std::string> session_name;  // s=
  std::optional<std::string> information;   // i=
  std::optional<std::string> uri;           // u=
  std::vector<std::string> emails;          // e=
  std::vector<std::string> phones;          // p=
  std::optional<ConnectionData> connection;
  std::vector<Bandwidth> bandwidths;
  std::vector<Timing> timings;
  std::optional<std::string> time_zones;  // z=
  std::optional<std::string> key;         // k=
  std::vector<MediaDescription> media;

  static Result<SessionDescription> Parse(std::string_view text);
  std::string Marshal() const;

  // Index of the media section with that a=mid, if any.
  std::optional<size_t> MediaIndexByMid(std::string_view mid) const;

  bool operator==(const SessionDescription&) const = default;
};

// The media section's value of key, else the session's (ICE credentials, fingerprint and
// setup may sit at either level).
std::optional<std::string> MediaOrSessionValue(const SessionDescription& s, const MediaDescription& m,
                                               std::string_view key);

// The section's direction, else the session's, else sendrecv.
Direction MediaDirection(const SessionDescription& s, const MediaDescription& m);

}  // namespace streamhop::rtc::sdp
