// Records the legs and the administrative endpoints share about media tracks and
// per-interface connections.
#pragma once

#include <string>

namespace streamhop::connection {

enum class TrackKind : int { kAudio = 1, kVideo = 2 };

// One media track as the legs exchange it.
struct TrackType {
  std::string Mid;
  TrackKind Kind = TrackKind::kAudio;
  bool operator==(const TrackType&) const = default;
};

// "send" for the audio synchroniser connections, "receive" for the video SFU connections.
using ConnectionDirection = std::string;
inline const ConnectionDirection kConnectionDirectionSend = "send";
inline const ConnectionDirection kConnectionDirectionReceive = "receive";

}  // namespace streamhop::connection
