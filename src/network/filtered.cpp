/*
 * Wraps a packet connection so that reads return only datagrams whose source IP equals allowedIP_,
 * looping past all others, while writes may go to any address. Read deadlines are forwarded to the
 * inner connection. The write deadline is kept here under mu_ and checked before each send. The
 * factories bind an IPv4 socket on the given address with a port the system chooses.
 */
#include "network/filtered.h"

namespace streamhop::network {

base::Result<size_t> filteredPacketConn::ReadFrom(std::span<uint8_t> buf, rtc::net::Addr& from) {
  for (;;) {
    rtc::net::Addr src;
    // A dropped datagram has already been copied into buf, and the next read overwrites it.
    auto n = inner_->ReadFrom(buf, src);
    if (!n) {
      from = src;
      return n;
    }
    // Only the IP is compared, with any port allowed, and an IPv4-mapped source equals its IPv4
    // form.
    if (src.IsValid() && IP(src) == allowedIP_) {
      from = src;
      return n;
    }
  }
}

base::Result<size_t> filteredPacketConn::WriteTo(std::span<const uint8_t> data, const rtc::net::Addr& to) {
  {
    base::LockGuard g(mu_);
    // The lock covers only the check, not the send.
    if (writeDeadline_ && std::chrono::steady_clock::now() >= *writeDeadline_)
      return base::Fail(rtc::net::ErrTimeout());
  }
  return inner_->WriteTo(data, to);
}

base::Status filteredPacketConn::SetDeadline(std::optional<std::chrono::steady_clock::time_point> t) {
  // If setting the read deadline fails, the write deadline is left as it was.
  if (auto st = SetReadDeadline(t); !st) return st;
  return SetWriteDeadline(t);
}

base::Status filteredPacketConn::SetWriteDeadline(std::optional<std::chrono::steady_clock::time_point> t) {
  base::LockGuard g(mu_);
  writeDeadline_ = t;
  return {};
}

base::Result<std::shared_ptr<filteredPacketConn>> NewFilteredUDPConnection(const IP& localIP) {
  // A bad address is rejected before any socket is opened.
  if (!localIP.IsValid() || !localIP.IsV4())
    return base::Fail("listen UDP on " + localIP.String() + ": not an IPv4 address");
  auto c = rtc::net::UDPConn::Listen(localIP.Addr(0));
  if (!c) return base::FailWrap("listen UDP on " + localIP.String(), c.error());
  return std::make_shared<filteredPacketConn>(*c, localIP);
}

base::Result<rtc::net::PacketConnPtr> FilteredUDPConnectionFactory::NewFilteredUDPConnection(const IP& localIP) const {
  auto c = network::NewFilteredUDPConnection(localIP);
  if (!c) return std::unexpected(c.error());
  return rtc::net::PacketConnPtr(*c);
}

}  // namespace streamhop::network
