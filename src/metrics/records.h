// What the service measures: named numbers with a time and text dimensions, the sources that
// yield them, and the two uplink message formats (time series, type 36; statistics, type 28).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "network/interface.h"

namespace streamhop::metrics {

using Dimensions = std::map<std::string, std::string>;

struct Record {
  std::string Name;  // begins with "Shp"
  double Value = 0;
  base::Time At;
  Dimensions Dims;
};

// Sampled by the session's collector every SampleInterval and once more when removed.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::vector<Record> Samples(base::Time now) = 0;
};

struct SessionMetadata {
  std::string SessionId;
  std::string EventId;
  std::string TeamId;
  std::string UserId;
  std::string OrganisationId;
  int SessionType = 0;  // 1 audio, 2 video
};

inline constexpr int desktopClientStatsType = 36;
inline constexpr int webRtcStatsType = 28;
inline constexpr size_t maxRecordsPerMessage = 100;

inline constexpr const char* ShpWsQueueDepth = "ShpWsQueueDepth";
inline constexpr const char* ShpWsDropped = "ShpWsDropped";
inline constexpr const char* ShpWsConnected = "ShpWsConnected";
inline constexpr const char* ShpWsDisconnect = "ShpWsDisconnect";
inline constexpr const char* ShpInterfaceEvent = "ShpInterfaceEvent";

// Time-series messages of at most maxRecordsPerMessage records each; a value JSON cannot carry
// (NaN, infinity) fails the whole call.
base::Result<std::vector<std::string>> FormatDesktopClientStats(const std::vector<Record>& records,
                                                                const SessionMetadata& meta);
// One statistics message for a peer connection's report (the stack's JSON, keyed by id).
base::Result<std::string> FormatWebRtcStats(const std::string& pcName, const base::json::Json& stats,
                                            const SessionMetadata& meta);
// True for a JSON object whose "Type" is the integer 36.
bool isDesktopClientStats(std::string_view msg);

// One ShpInterfaceEvent record for a path and the switch of the caller's direction.
Record InterfaceEvent(const network::Interface& iface, bool enabled);

}  // namespace streamhop::metrics
