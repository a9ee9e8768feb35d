// A bound, listening TCP socket that start-up opens and hands to ServeTLS.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace streamhop::router {

class Listener {
 public:
  // Binds host (a numeric IPv4 or IPv6 address) and port (0: the system picks) and listens.
  static base::Result<Listener> Listen(const std::string& host, uint16_t port);
  // Adopts an already listening socket.
  explicit Listener(int fd) : fd_(fd) {}
  Listener() = default;
  Listener(Listener&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Listener& operator=(Listener&& o) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  bool Valid() const { return fd_ >= 0; }
  // The bound port; 0 when unknown.
  uint16_t Port() const;
  // Gives up ownership of the descriptor.
  int Release();
  void Close();

 private:
  int fd_ = -1;
};

}  // namespace streamhop::router
