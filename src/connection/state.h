// One per-interface connection as the administrative endpoints list it. Header-only, so the
// connection records stay free of the network package for users that do not need this one.
#pragma once

#include <string>

#include "connection/connection.h"
#include "network/interface.h"

namespace streamhop::connection {

struct ConnectionState {
  // The synchroniser connection's random id for audio; the path's video session id for video.
  std::string ConnectionID;
  network::Interface NetworkInterface;
  ConnectionDirection Direction;
  std::string EventID;
  // The stack's peer-connection state number; 1 (new) while there is no peer connection yet.
  int ConnectionState = 1;
};

}  // namespace streamhop::connection
