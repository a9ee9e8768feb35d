// Values shared by several packages: the STUN servers, the time limit of one STUN exchange and
// the wait for a connection.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace streamhop::constants {

// "stun:" + host + ":" + port. The default for the public-address lookup and the ICE servers
// of backend-facing peer connections; components take their own list as an option, so tests
// can point at a local responder.
inline const std::vector<std::string> STUNServers = {"stun:stun.cloudflare.com:3478"};

// Time limit of one STUN exchange.
inline constexpr std::chrono::seconds STUNTimeout{5};

// The wait for a connection: a peer connection's for its own, a multi-path leg's for its first
// path.
inline constexpr std::chrono::seconds ConnectionTimeout{20};

}  // namespace streamhop::constants
