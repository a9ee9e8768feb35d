// Path-bonding statistics of a multi-path receiver: per MID and path, the packets delivered
// first and as duplicates, which active path leads and how far the others lag in RTP time,
// each path's share of first arrivals and the longest gap between first arrivals.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/lock.h"
#include "base/time.h"
#include "metrics/records.h"
#include "rtc/rtp/packet.h"
#include "rtc/rtp/unwrapper.h"

namespace streamhop::bonding {

using Record = metrics::Record;
using Source = metrics::Source;

// "audio" or "video".
using Kind = std::string;
inline const Kind KindAudio = "audio";
inline const Kind KindVideo = "video";

inline constexpr const char* MetricActivePaths = "ShpActivePaths";
inline constexpr const char* MetricAcceptGapMaxMs = "ShpAcceptGapMaxMs";
inline constexpr const char* MetricPathPacketsAccepted = "ShpPathPacketsAccepted";
inline constexpr const char* MetricPathPacketsDuplicate = "ShpPathPacketsDuplicate";
inline constexpr const char* MetricPathFirstArrivalShare = "ShpPathFirstArrivalShare";
inline constexpr const char* MetricPathHeadOffsetMs = "ShpPathHeadOffsetMs";

// A path is active while its latest packet is at most this old.
inline constexpr std::chrono::nanoseconds activeWindow = std::chrono::seconds(2);
// A path whose extended number falls more than this far below its highest restarts from it.
inline constexpr int64_t restartJump = 1000;

struct PathSnapshot {
  std::string Path;
  bool Active = false;
  uint64_t Accepted = 0;
  uint64_t Duplicate = 0;
  double FirstArrivalPercent = 0;
  double HeadOffsetMs = 0;
  double LastPacketAgoMs = 0;

  template <class V>
  void VisitFields(V& v) {
    v("path", Path);
    v("active", Active);
    v("accepted", Accepted);
    v("duplicate", Duplicate);
    v("firstArrivalPercent", FirstArrivalPercent);
    v("headOffsetMs", HeadOffsetMs);
    v("lastPacketAgoMs", LastPacketAgoMs);
  }
  bool operator==(const PathSnapshot&) const = default;
};

struct MidSnapshot {
  std::string Mid;
  bonding::Kind Kind;
  int64_t ActivePaths = 0;
  double AcceptGapMaxMs = 0;
  std::vector<PathSnapshot> Paths;  // sorted by path

  template <class V>
  void VisitFields(V& v) {
    v("mid", Mid);
    v("kind", Kind);
    v("activePaths", ActivePaths);
    v("acceptGapMaxMs", AcceptGapMaxMs);
    v("paths", Paths);
  }
  bool operator==(const MidSnapshot&) const = default;
};

struct Snapshot {
  std::vector<MidSnapshot> Mids;  // sorted by MID

  template <class V>
  void VisitFields(V& v) {
    v("mids", Mids);
  }
  bool operator==(const Snapshot&) const = default;
};

// One video session's bonding figures as the administrative listing shows them.
struct SessionSnapshot {
  std::string SessionId;
  std::string EventId;
  Snapshot Bonding;

  template <class V>
  void VisitFields(V& v) {
    v("sessionId", SessionId);
    v("eventId", EventId);
    v("bonding", Bonding);
  }
  bool operator==(const SessionSnapshot&) const = default;
};

class Tracker;
struct midState;
struct pathState;

// One MID on one path, as a reading task holds it.
class Stream {
 public:
  Stream() = default;
  // Records one arrival; duplicate means another path delivered this packet first.
  void Observe(const rtc::rtp::Packet& packet, bool duplicate, base::Time now) const;
  void Observe(uint16_t sequenceNumber, uint32_t timestamp, bool duplicate, base::Time now) const;

 private:
  friend class Tracker;
  Stream(std::shared_ptr<Tracker> t, pathState* p) : t_(std::move(t)), p_(p) {}
  std::shared_ptr<Tracker> t_;
  pathState* p_ = nullptr;
};

struct pathState {
  midState* mid = nullptr;
  std::string path;
  bool removed = false;
  uint64_t accepted = 0;
  uint64_t duplicate = 0;
  int64_t seq = 0;
  uint32_t ts = 0;
  bool seen = false;
  base::Time lastAt;
  uint64_t acceptedWindow = 0;
  double lastShare = 0;
};

struct midState {
  std::string mid;
  Kind kind;
  std::map<std::string, pathState> paths;
  // Highest extended sequence number of the MID over all paths; never moves back.
  rtc::rtp::SequenceUnwrapper head;
  base::Time lastAcceptAt;
  std::chrono::nanoseconds gapMaxWindow{0};
  std::chrono::nanoseconds lastGapMax{0};
};

// Thread-safe: every operation holds one mutex for its whole run and takes no other lock.
class Tracker : public Source, public std::enable_shared_from_this<Tracker> {
 public:
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // The handle of mid on path; makes the MID (with this kind) and the path on first use.
  // An existing MID keeps its kind.
  bonding::Stream Stream(const std::string& mid, const Kind& kind, const std::string& path);
  // The path shows again and counts as not seen until its next packet; counters stay.
  void PathAdded(const std::string& path);
  // Hides the path from snapshots and samples.
  void PathRemoved(const std::string& path);

  bonding::Snapshot Snapshot(base::Time now);
  // The metric records; closes the sample window of every MID.
  std::vector<Record> Samples(base::Time now) override;
  std::string String() const { return "bonding.Tracker"; }

 private:
  friend std::shared_ptr<Tracker> New();
  friend class bonding::Stream;
  Tracker() = default;

  void observe(pathState* p, uint16_t seq, uint32_t ts, bool duplicate, base::Time now);
  MidSnapshot snapshot(const midState& m, base::Time now, bool closing, uint64_t* reported) const REQUIRES(mu_);

  base::PlainMutex mu_;
  std::map<std::string, midState> mids_ GUARDED_BY(mu_);
  // Paths removed and not added again: a stream a late reader opens for one starts removed.
  std::set<std::string> removedPaths_ GUARDED_BY(mu_);
};

// A tracker with no MIDs.
std::shared_ptr<Tracker> New();

}  // namespace streamhop::bonding
