// Dialling client WebSockets: TCP (optionally from a given local address), the proxy named by
// the standard proxy variables (HTTP CONNECT), TLS with peer and host-name verification, and
// the opening handshake, all within one time limit.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "websocket/conn.h"

namespace streamhop::websocket {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The handshake's HTTP answer (also filled when the server refused the upgrade).
struct HandshakeResponse {
  int status = 0;
  HeaderList header;
};

class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual base::Result<std::shared_ptr<WSConn>> DialContext(const base::ContextPtr& ctx, const std::string& url,
                                                            const HeaderList& header,
                                                            HandshakeResponse* response = nullptr) = 0;
};

inline constexpr base::Duration handshakeTimeout = std::chrono::seconds(45);
// Largest message a dialled connection reads; a longer one fails the read.
inline constexpr int64_t defaultReadLimit = 1 << 20;

struct DialerOptions {
  // Bounds everything from the first connect to the end of the opening handshake.
  base::Duration HandshakeTimeout = handshakeTimeout;
  // Numeric address the TCP connection leaves from (any port); empty: the system's choice.
  std::string LocalAddress;
  // Extra trusted certificates (PEM file); the system's store is always trusted.
  std::string CAFile;
  int64_t ReadLimit = defaultReadLimit;
  // Take the proxy from the environment (http_proxy, HTTPS_PROXY, NO_PROXY, ...).
  bool ProxyFromEnvironment = true;
};

std::shared_ptr<Dialer> NewDialer(DialerOptions options = {});
// The shared default: proxy from the environment, 45 s handshake limit.
std::shared_ptr<Dialer> DefaultDialer();

// A proxy to tunnel through: host, port and optional "user:password".
struct ProxyTarget {
  std::string host;
  uint16_t port = 0;
  std::string userinfo;
};
// The proxy for a ws/wss target per the standard variables: https_proxy/HTTPS_PROXY for wss,
// http_proxy/HTTP_PROXY for ws (the upper-case one not under CGI), no_proxy/NO_PROXY to
// bypass ("*", host names with their subdomains, IP addresses, optional ports).
base::Result<std::optional<ProxyTarget>> ProxyForTarget(bool secure, const std::string& host, uint16_t port);

}  // namespace streamhop::websocket
