// The records of one network path as the whole service sees it, and the bodies of the
// interface routes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "rtc/net/net.h"

namespace streamhop::network {

// The operating system's name of an interface.
using InterfaceID = std::string;
// "wifi", "phone", "ethernet" or "unknown".
using InterfaceType = std::string;
using InterfaceStatus = int;

inline constexpr InterfaceStatus InterfaceStatusUnknown = 0;       // no scan set it; also loopback
inline constexpr InterfaceStatus InterfaceStatusConnected = 1;     // usable IPv4 address in the latest scan
inline constexpr InterfaceStatus InterfaceStatusDisconnected = 2;  // missing from a scan

inline constexpr const char* InterfaceTypeWiFi = "wifi";
inline constexpr const char* InterfaceTypePhone = "phone";
inline constexpr const char* InterfaceTypeEthernet = "ethernet";
inline constexpr const char* InterfaceTypeUnknown = "unknown";

// An IP address or none; written as its text form, the empty text when there is none.
class IP {
 public:
  IP() = default;
  // Keeps only the address of a (its port is dropped).
  explicit IP(const rtc::net::Addr& a);
  // "" gives no address; anything else must be an IPv4 or IPv6 literal.
  static base::Result<IP> Parse(std::string_view text);

  bool IsValid() const { return addr_.IsValid(); }
  bool IsV4() const { return addr_.IsV4(); }
  std::string String() const { return addr_.IsValid() ? addr_.IP() : std::string(); }
  // The address with a port, for binding or dialling.
  rtc::net::Addr Addr(uint16_t port = 0) const { return addr_.WithPort(port); }

  // Two absent addresses are equal, an absent and a present one differ, two present ones
  // compare as IPs (IPv4 equal whether held in 4- or 16-byte form).
  bool operator==(const IP& o) const;

 private:
  rtc::net::Addr addr_;
};

struct Interface {
  InterfaceID ID;
  bool UploadEnabled = false;
  bool DownloadEnabled = false;
  std::string Name;
  IP LocalIP;
  IP PublicIP;
  InterfaceType Type;
  InterfaceStatus Status = InterfaceStatusUnknown;
  base::Time LastChecked;

  template <class V>
  void VisitFields(V& v) {
    v("ID", ID);
    v("UploadEnabled", UploadEnabled);
    v("DownloadEnabled", DownloadEnabled);
    v("Name", Name);
    v("LocalIP", LocalIP);
    v("PublicIP", PublicIP);
    v("Type", Type);
    v("Status", Status);
    v("LastChecked", LastChecked);
  }
};

// Field by field, addresses by the IP rule and LastChecked as the same instant.
bool interfacesEqual(const Interface& a, const Interface& b);

struct InterfaceState {
  InterfaceID ID;
  bool UploadEnabled = false;
  bool DownloadEnabled = false;

  template <class V>
  void VisitFields(V& v) {
    v("ID", ID);
    v("UploadEnabled", UploadEnabled);
    v("DownloadEnabled", DownloadEnabled);
  }
};

// Body of PUT "/network/interfaces".
struct InterfaceRequest {
  std::vector<InterfaceState> Interfaces;
  template <class V>
  void VisitFields(V& v) {
    v("Interfaces", Interfaces);
  }
};

// Answer of both interface routes.
struct InterfacesResponse {
  std::vector<Interface> Interfaces;
  template <class V>
  void VisitFields(V& v) {
    v("Interfaces", Interfaces);
  }
};

// The path of the loopback client legs: ID "loopback", LocalIP 127.0.0.1, nothing else. Never
// in the monitor's table.
extern const Interface LoopbackInterface;

}  // namespace streamhop::network

namespace streamhop::base::json {

template <>
struct Codec<network::IP> {
  static Result<Json> To(const network::IP& v) { return Json(v.String()); }
  static Status From(const Json& j, network::IP& out) {
    if (!j.is_string()) return Fail("json: cannot read " + std::string(j.type_name()) + " into IP address");
    auto ip = network::IP::Parse(j.get<std::string>());
    if (!ip) return std::unexpected(ip.error());
    out = *ip;
    return {};
  }
};

}  // namespace streamhop::base::json
