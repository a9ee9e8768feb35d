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
#include "base/log.h"
#include "router/cert.h"
#include "router/http.h"
#include "router/limits.h"

namespace streamhop::router::detail {

struct ServerConfig {
  HandlerFunc handler;
  // The server's own error lines go here at Error.
  base::log::Logger logger;
  std::optional<SelfSignedCert> tls;
  size_t maxBodyBytes = 1 << 20;
  size_t maxHeaderBytes = 1 << 20;
  ConnectionLimits limits;
  // Times the limits' deadlines and the refusal warnings when set.
  DeadlineClock clock;
  // How long closing must have been quiet after a burst of connections before the memory they
  // held is handed back to the system.
  base::Duration trimQuiet = std::chrono::seconds(1);
  // Fills the headers that the server's own refusals (400, 408, 413, 431) carry, given the
  // request's Origin as far as it was read.
  std::function<void(Headers&, const std::string& origin)> refusalHeaders;
};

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
