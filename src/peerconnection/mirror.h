// What the wrapper needs of the debug mirror client.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/json.h"
#include "webrtcinternals/client.h"

namespace streamhop::peerconnection {

using webrtcinternals::WebRTCStats;

class DebugMirror {
 public:
  virtual ~DebugMirror() = default;
  virtual void AddPeerConnection(int64_t lid, const std::string& url, const base::json::Json& configuration) = 0;
  virtual void PeerConnectionUpdated(int64_t lid, const std::string& eventType, const std::string& eventValue) = 0;
  virtual void RemovePeerConnection(int64_t lid) = 0;
};
using DebugMirrorPtr = std::shared_ptr<DebugMirror>;

// The debug mirror client behind the interface (null gives null).
DebugMirrorPtr MirrorOf(std::shared_ptr<webrtcinternals::Client> client);

}  // namespace streamhop::peerconnection
