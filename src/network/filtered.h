// The UDP socket of a loopback client leg: bound to one address, it passes on only datagrams
// sent from that same address, so nothing but local peers reach the leg.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "base/lock.h"
#include "network/interface.h"
#include "rtc/net/net.h"

namespace streamhop::network {

class filteredPacketConn : public rtc::net::PacketConn {
 public:
  filteredPacketConn(rtc::net::PacketConnPtr inner, IP allowedIP)
      : inner_(std::move(inner)), allowedIP_(std::move(allowedIP)) {}

  // Drops datagrams from other IPs silently; the read deadline is not extended by them.
  base::Result<size_t> ReadFrom(std::span<uint8_t> buf, rtc::net::Addr& from) override;
  // Sends to any address.
  base::Result<size_t> WriteTo(std::span<const uint8_t> data, const rtc::net::Addr& to) override;
  base::Status Close() override { return inner_->Close(); }
  rtc::net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  base::Status SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> t) override {
    return inner_->SetReadDeadline(t);
  }
  int NativeHandle() const override { return inner_->NativeHandle(); }
  // Read and write deadline at once.
  base::Status SetDeadline(std::optional<std::chrono::steady_clock::time_point> t);
  // UDP writes do not wait for the peer; a passed deadline fails the next write.
  base::Status SetWriteDeadline(std::optional<std::chrono::steady_clock::time_point> t);

  const IP& allowedIP() const { return allowedIP_; }

 private:
  rtc::net::PacketConnPtr inner_;
  IP allowedIP_;
  base::PlainMutex mu_;
  std::optional<std::chrono::steady_clock::time_point> writeDeadline_ GUARDED_BY(mu_);
};

// An IPv4 UDP socket on localIP and a port the system picks, wrapped with allowedIP = localIP.
base::Result<std::shared_ptr<filteredPacketConn>> NewFilteredUDPConnection(const IP& localIP);

// Stateless factory for the client legs.
class FilteredUDPConnectionFactory {
 public:
  base::Result<rtc::net::PacketConnPtr> NewFilteredUDPConnection(const IP& localIP) const;
};

}  // namespace streamhop::network
