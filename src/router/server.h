// The HTTP/1.1 server behind Router::Serve: accepts on an adopted socket, optionally over TLS,
// serves every connection on the workers, runs every request's handler on a task of its own
// and shuts down gracefully.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <memory>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "router/server_config.h"

namespace streamhop::router::detail {

// Returned by Serve once Shutdown has begun.
const base::Error& ErrServerClosed();

class Server {
 public:
  virtual ~Server() = default;
  // Takes ownership of the listening descriptor. Fails when the TLS material does not load.
  static base::Result<std::shared_ptr<Server>> Start(int listenerFd, ServerConfig cfg);
  // Serves until the listener fails or Shutdown begins; always an error.
  virtual base::Error Serve() = 0;
  // Stops accepting, closes idle connections and waits until the active ones are done or ctx
  // ends (its error is returned then). Upgraded connections are neither waited for nor closed.
  virtual base::Status Shutdown(const base::ContextPtr& ctx) = 0;
  // Waits until accepting has ended and every connection (upgraded ones included) is gone.
  virtual void WaitIO() = 0;
};

}  // namespace streamhop::router::detail
