/*
 * Opens, owns and closes one listening TCP descriptor. Listen fills a socket address from a
 * numeric host, the move operations pass ownership and leave the source at -1, and Release hands
 * the descriptor on without closing it.
 */
#include "router/listener.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace streamhop::router {

base::Result<Listener> Listener::Listen(const std::string& host, uint16_t port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  // IPv4 is tried first, then IPv6; a host name such as "localhost" parses as neither and is
  // refused before any socket exists.
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    return base::Fail("listen tcp " + host + ": not a numeric address");
  }
  std::string where = "listen tcp " + host + ":" + std::to_string(port) + ": ";
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(where + std::strerror(errno));
  // Wrapping the descriptor at once lets the destructor close it on each failing return below.
  Listener l(fd);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0)
    return base::Fail(where + "bind: " + std::strerror(errno));
  if (::listen(fd, SOMAXCONN) != 0) return base::Fail(where + std::strerror(errno));
  return l;
}

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Listener::~Listener() { Close(); }

uint16_t Listener::Port() const {
  if (fd_ < 0) return 0;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

int Listener::Release() {
  // After this the caller owns the descriptor; Close and the destructor leave it alone.
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Listener::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace streamhop::router
