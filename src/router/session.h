// One accepted connection of the local server: its handshake, header, idle and refusal
// deadlines, the requests it serves in turn and its hand-over to a WebSocket. The server that
// accepted it is seen only through ConnectionHost.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "router/server_config.h"

namespace boost::asio::ssl {
class context;
}

namespace streamhop::router::detail {

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  virtual void Start() = 0;
  // Closes the connection when it is waiting for a request (or still in its handshake).
  virtual void CloseIfIdle() = 0;
};

// What a connection needs of the server that accepted it.
class ConnectionHost {
 public:
  virtual ~ConnectionHost() = default;
  virtual const ServerConfig& Config() const = 0;
  // Keeps the server's WaitIO waiting while it lives.
  virtual std::shared_ptr<void> Hold() = 0;
  virtual bool ShuttingDown() = 0;
  // The connection has closed.
  virtual void Untrack(SessionBase* s) = 0;
};

// A connection on sock, over TLS when tls is given; it starts serving with Start.
std::shared_ptr<SessionBase> NewSession(std::shared_ptr<ConnectionHost> host, boost::asio::ip::tcp::socket sock,
                                        boost::asio::ssl::context* tls, std::string remote);

}  // namespace streamhop::router::detail
