/*
 * Implements IP, an optional address held as a port-zero Addr, with its parsing and comparison,
 * plus the field-by-field Interface comparison and the loopback record.
 */
#include "network/interface.h"

namespace streamhop::network {

IP::IP(const rtc::net::Addr& a) : addr_(a.IsValid() ? a.WithPort(0) : rtc::net::Addr()) {}

base::Result<IP> IP::Parse(std::string_view text) {
  // Empty text is an absent address, not an error.
  if (text.empty()) return IP();
  // Brackets and ports belong to socket addresses, not to an IP.
  if (text.front() == '[') return base::Fail("ParseAddr(\"" + std::string(text) + "\"): not an IP address");
  auto a = rtc::net::Addr::Parse(text, 0);
  if (!a) return base::Fail("ParseAddr(\"" + std::string(text) + "\"): not an IP address");
  return IP(*a);
}

bool IP::operator==(const IP& o) const {
  // If either side is absent, the result is true only when both are absent.
  if (!IsValid() || !o.IsValid()) return IsValid() == o.IsValid();
  return addr_.SameIP(o.addr_);
}

bool interfacesEqual(const Interface& a, const Interface& b) {
  // Every one of the nine fields takes part; a change in LastChecked alone makes two records
  // differ.
  return a.ID == b.ID && a.UploadEnabled == b.UploadEnabled && a.DownloadEnabled == b.DownloadEnabled &&
         a.Name == b.Name && a.LocalIP == b.LocalIP && a.PublicIP == b.PublicIP && a.Type == b.Type &&
         a.Status == b.Status && a.LastChecked == b.LastChecked;
}

namespace {
Interface makeLoopback() {
  Interface i;
  i.ID = "loopback";
  i.LocalIP = *IP::Parse("127.0.0.1");
  return i;
}
}  // namespace

const Interface LoopbackInterface = makeLoopback();

}  // namespace streamhop::network
