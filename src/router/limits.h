// Deadlines and the connection cap of the local server, so that a client that never finishes
// a handshake or a header cannot hold a socket for good. The defaults are the service's.
#pragma once

#include <chrono>
#include <cstddef>

#include "base/context.h"

namespace streamhop::router {

struct ConnectionLimits {
  // From the accept to the end of the TLS handshake.
  base::Duration handshake = std::chrono::seconds(10);
  // For a request's whole header: the first request's from the handshake's end (the accept
  // without TLS), a later one's from its first byte.
  base::Duration header = std::chrono::seconds(10);
  // How long a kept-alive connection may wait for the next request to begin.
  base::Duration idle = std::chrono::seconds(60);
  // Open connections, WebSockets not counted; beyond it new ones are closed at once.
  size_t maxConnections = 512;
  // At most one warning about connections closed at the cap per interval.
  base::Duration refusalWarnInterval = std::chrono::seconds(10);
};

}  // namespace streamhop::router
