// What the local server is started with: its handler, logger, TLS material, limits and clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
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
  // Times the limits' deadlines and the refusal warnings when set; unset, each deadline is an
  // asio steady timer on the connection's executor.
  base::ClockPtr clock;
  // How long closing must have been quiet after a burst of connections before the memory they
  // held is handed back to the system.
  base::Duration trimQuiet = std::chrono::seconds(1);
  // Fills the headers that the server's own refusals (400, 408, 413, 431) carry, given the
  // request's Origin as far as it was read.
  std::function<void(Headers&, const std::string& origin)> refusalHeaders;
};

}  // namespace streamhop::router::detail
