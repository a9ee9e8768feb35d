/*
 * Parses and writes ICE candidate text and classifies candidate addresses. ParseCandidate strips
 * an optional "a=" and "candidate:" prefix and rejects control characters. It then checks the
 * eight fixed fields in order and reads the rest as key/value pairs. Known keys go to their typed
 * fields at most once each, and unknown ones go to extensions in order. Value writes the fixed
 * fields, then the known keys in one fixed order, then the extensions, so a reparsed candidate can
 * come back with its keys reordered. ClassifyAddress serves the address and raddr checks and Kind.
 */
#include "rtc/sdp/candidate.h"

#include <arpa/inet.h>

#include "rtc/sdp/text.h"

namespace streamhop::rtc::sdp {

using base::Error;
using base::Fail;
using base::Result;
using namespace internal;

std::string_view CandidateTypeName(CandidateType t) {
  switch (t) {
    case CandidateType::kHost:
      return "host";
    case CandidateType::kSrflx:
      return "srflx";
    case CandidateType::kPrflx:
      return "prflx";
    case CandidateType::kRelay:
      return "relay";
  }
  // Reached only for a value outside the enumerators, which is then written as "host"; TcpTypeName
  // falls back to "active" the same way.
  return "host";
}

std::string_view TcpTypeName(TcpType t) {
  switch (t) {
    case TcpType::kActive:
      return "active";
    case TcpType::kPassive:
      return "passive";
    case TcpType::kSimultaneousOpen:
      return "so";
  }
  return "active";
}

namespace {

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Accepts dot-separated labels of 1 to 63 letters, digits, '-' or '_' that neither start nor end
// with '-', in at most 253 characters, with one trailing dot allowed; "a..local" fails on its
// empty label and "bad_.-name" on the label "-name".
bool IsHostname(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  if (s.back() == '.') s.remove_suffix(1);
  std::string_view last;
  while (true) {
    size_t dot = s.find('.');
    std::string_view label = s.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!IsAlnum(c) && c != '-' && c != '_') return false;
    last = label;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  // A name whose top label is numeric is a mistyped address, not a host name.
  for (char c : last)
    if (c < '0' || c > '9') return true;
  // Every character of the top label is a digit, as in "1.2.3.4.5", which inet_pton has already
  // refused as IPv4.
  return false;
}

bool EndsWithIgnoreCase(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && EqualsIgnoreCase(s.substr(s.size() - suffix.size()), suffix);
}

// A foundation is 1 to 32 characters taken from letters, digits, '+' and '/'; "a:b" fails on the
// colon.
bool IsFoundation(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  for (char c : s)
    if (!IsAlnum(c) && c != '+' && c != '/') return false;
  return true;
}

// Inverse of CandidateTypeName by exact, case-sensitive comparison, so "HOST" is an unknown type;
// ParseTcpType works the same way.
std::optional<CandidateType> ParseType(std::string_view s) {
  for (CandidateType t : {CandidateType::kHost, CandidateType::kSrflx, CandidateType::kPrflx, CandidateType::kRelay})
    if (s == CandidateTypeName(t)) return t;
  return std::nullopt;
}

std::optional<TcpType> ParseTcpType(std::string_view s) {
  for (TcpType t : {TcpType::kActive, TcpType::kPassive, TcpType::kSimultaneousOpen})
    if (s == TcpTypeName(t)) return t;
  return std::nullopt;
}

// Every parse error carries this prefix and the whole input as it was given, before trimming.
Error Bad(std::string_view what, std::string_view text) {
  return Error("malformed ICE candidate " + Quote(text) + ": " + std::string(what));
}

}  // namespace

// The 253-character cap applies to literals too. Any string with a ':' is tried only as IPv6, so
// "fe80::1%eth0" with a zone suffix is rejected rather than read as a name. The copy gives
// inet_pton a NUL-terminated string, and buf has room for the 16-byte IPv6 result.
std::optional<AddressKind> ClassifyAddress(std::string_view address) {
  if (address.empty() || address.size() > 253) return std::nullopt;
  std::string s(address);
  unsigned char buf[16];
  if (s.find(':') != std::string::npos) {
    if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return AddressKind::kIPv6;
    return std::nullopt;
  }
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return AddressKind::kIPv4;
  if (!IsHostname(address)) return std::nullopt;
  // The mDNS test runs on the original text, so both "x.local" and "x.local." count, in any letter
  // case.
  return EndsWithIgnoreCase(address, ".local") || EndsWithIgnoreCase(address, ".local.") ? AddressKind::kMdns
                                                                                         : AddressKind::kHostname;
}

bool Candidate::IsUdp() const { return EqualsIgnoreCase(transport, "udp"); }
bool Candidate::IsTcp() const { return EqualsIgnoreCase(transport, "tcp"); }
// An address that does not classify, such as the empty default, reports kHostname.
AddressKind Candidate::Kind() const { return ClassifyAddress(address).value_or(AddressKind::kHostname); }

// Fields are joined with single spaces; transport keeps the letter case it was parsed with.
std::string Candidate::Value() const {
  std::string s = foundation + " " + std::to_string(component) + " " + transport + " " + std::to_string(priority) +
                  " " + address + " " + std::to_string(port) + " typ " + std::string(CandidateTypeName(type));
  if (related_address) s += " raddr " + *related_address;
  if (related_port) s += " rport " + std::to_string(*related_port);
  if (tcp_type) s += " tcptype " + std::string(TcpTypeName(*tcp_type));
  if (generation) s += " generation " + std::to_string(*generation);
  if (ufrag) s += " ufrag " + *ufrag;
  if (network_id) s += " network-id " + std::to_string(*network_id);
  if (network_cost) s += " network-cost " + std::to_string(*network_cost);
  for (const auto& [k, v] : extensions) s += " " + k + " " + v;
  return s;
}

std::string Candidate::String() const { return "candidate:" + Value(); }

Result<Candidate> ParseCandidate(std::string_view text) {
  std::string_view s = Trim(text);
  if (s.starts_with("a=")) s.remove_prefix(2);
  // Only the "candidate:" prefix is matched without regard to case; "a=" must be lower case.
  if (s.size() >= 10 && EqualsIgnoreCase(s.substr(0, 10), "candidate:")) s.remove_prefix(10);
  // Runs after trimming, so a CR or LF left inside the text, as when two lines are joined, is
  // rejected while tab is let through.
  for (char ch : s)
    if ((static_cast<unsigned char>(ch) < 0x20 && ch != '\t') || ch == 0x7f)
      return Fail(Bad("control character", text));
  auto f = Fields(s);
  // Eight fields end with the candidate type; "... 9 typ" has only seven.
  if (f.size() < 8) return Fail(Bad("too few fields", text));
  Candidate c;
  if (!IsFoundation(f[0])) return Fail(Bad("invalid foundation", text));
  c.foundation = std::string(f[0]);
  auto component = ParseUint<uint16_t>(f[1]);
  // Component 0 is rejected, as is anything ParseUint refuses for uint16_t.
  if (!component || *component == 0) return Fail(Bad("invalid component", text));
  c.component = *component;
  if (!EqualsIgnoreCase(f[2], "udp") && !EqualsIgnoreCase(f[2], "tcp")) return Fail(Bad("unsupported transport", text));
  c.transport = std::string(f[2]);
  auto priority = ParseUint<uint32_t>(f[3]);
  if (!priority) return Fail(Bad("invalid priority", text));
  c.priority = *priority;
  if (!ClassifyAddress(f[4])) return Fail(Bad("invalid address", text));
  c.address = std::string(f[4]);
  auto port = ParseUint<uint16_t>(f[5]);
  if (!port) return Fail(Bad("invalid port", text));
  c.port = *port;
  if (f[6] != "typ") return Fail(Bad("missing typ", text));
  auto type = ParseType(f[7]);
  if (!type) return Fail(Bad("unknown candidate type", text));
  c.type = *type;

  // After the type the fields must pair up as key and value; a lone trailing key such as
  // "generation" fails here, before any key is read.
  if ((f.size() - 8) % 2 != 0) return Fail(Bad("extension without value", text));
  // Fills an empty optional and returns false when it already holds a value, which turns a
  // repeated known key into an error.
  auto set_once = [&](auto& field, auto value) -> bool {
    if (field) return false;
    field = std::move(value);
    return true;
  };
  for (size_t i = 8; i + 1 < f.size(); i += 2) {
    std::string_view key = f[i], value = f[i + 1];
    bool ok = true;
    if (key == "raddr") {
      ok = ClassifyAddress(value).has_value() && set_once(c.related_address, std::string(value));
    } else if (key == "rport") {
      auto v = ParseUint<uint16_t>(value);
      ok = v && set_once(c.related_port, *v);
    } else if (key == "tcptype") {
      auto v = ParseTcpType(value);
      ok = v && set_once(c.tcp_type, *v);
    } else if (key == "generation") {
      auto v = ParseUint<uint32_t>(value);
      ok = v && set_once(c.generation, *v);
    } else if (key == "ufrag") {
      ok = set_once(c.ufrag, std::string(value));
    } else if (key == "network-id") {
      auto v = ParseUint<uint32_t>(value);
      ok = v && set_once(c.network_id, *v);
    } else if (key == "network-cost") {
      auto v = ParseUint<uint32_t>(value);
      ok = v && set_once(c.network_cost, *v);
    } else {
      // Unknown keys are not checked for repeats and keep their input order.
      c.extensions.emplace_back(std::string(key), std::string(value));
    }
    if (!ok) return Fail(Bad("invalid or repeated " + std::string(key), text));
  }
  return c;
}

}  // namespace streamhop::rtc::sdp
