// A datagram socket whose peer never reads, for tests of sends that must not wait: UDP on
// loopback hands each datagram to the receiver at once, so it hardly ever reports a full
// buffer, while a Unix datagram pair does as soon as the peer's queue is full.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "rtc/net/net.h"

namespace streamhop::rtc::net::testing {

struct UDPConnAccess {
  static std::shared_ptr<UDPConn> Wrap(int fd) { return std::shared_ptr<UDPConn>(new UDPConn(fd, Addr())); }
};

// One end of a connected Unix datagram pair, wrapped as a UDPConn (send to an empty Addr to
// reach the peer), with the peer's descriptor; full() fills the peer's queue until the next
// datagram of that size would not fit.
class FullPair {
 public:
  FullPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) == 0) {
      conn_ = UDPConnAccess::Wrap(fds[0]);
      peer_ = fds[1];
    }
  }
  ~FullPair() {
    conn_.reset();
    if (peer_ >= 0) close(peer_);
  }
  FullPair(const FullPair&) = delete;
  FullPair& operator=(const FullPair&) = delete;

  bool ok() const { return conn_ && peer_ >= 0; }
  const std::shared_ptr<UDPConn>& conn() const { return conn_; }
  int peer() const { return peer_; }
  // Sends datagrams of size bytes until the socket refuses one; the number taken.
  size_t fill(size_t size) {
    std::vector<uint8_t> d(size, 0xab);
    size_t taken = 0;
    while (send(conn_->NativeHandle(), d.data(), d.size(), MSG_DONTWAIT) >= 0) taken++;
    return taken;
  }
  // Reads and drops everything the peer holds.
  void drain() {
    uint8_t buf[2048];
    while (recv(peer_, buf, sizeof buf, MSG_DONTWAIT) >= 0) {
    }
  }

 private:
  std::shared_ptr<UDPConn> conn_;
  int peer_ = -1;
};

}  // namespace streamhop::rtc::net::testing
