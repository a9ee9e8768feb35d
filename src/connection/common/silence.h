// Telling a path that carries nothing from a source that pauses. A path whose peer connection
// is connected can still be dead: the far side gave up (its consent expired) but keeps
// answering our checks, so the stack never reports a failure. What shows it is the stream
// itself: the path stays quiet while another path of the same session keeps hearing the same
// stream. When every path is quiet at once, the source paused, and nobody is at fault.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/arrivals.h"
#include "base/clock.h"
#include "base/park.h"
#include "rtc/pc/types.h"

namespace streamhop::connection::common {

struct SilenceOptions {
  // The shortest quiet that makes a path silent...
  base::Duration limit = std::chrono::seconds(3);
  // ...and at least this many times the longest gap the stream showed lately on its best path,
  // so a sparse stream (RTCP every few seconds) is judged by its own cadence.
  int gapFactor = 3;
  // A stream is judged once one of its paths has shown this many gaps: until then its cadence
  // is unknown.
  uint32_t minGaps = 4;
  // How often the legs look.
  base::Duration tick = std::chrono::milliseconds(500);
  // The time the legs stamp arrivals, judge and tick on; the real clock when null.
  base::ClockPtr clock;
};

inline bool Established(rtc::pc::PeerConnectionState s) {
  return s == rtc::pc::PeerConnectionState::kConnected || s == rtc::pc::PeerConnectionState::kDisconnected;
}

// What a leg knows of one stream of one path when it looks.
struct Hearing {
  std::string stream;
  // The path's current peer connection is established: connected, or disconnected while the
  // stack waits for it to come back (a path quiet meanwhile is as dead as a connected one).
  bool up = false;
  base::Arrivals::View heard;
};

// Judges the registered paths of one leg each time it is asked. A path's quiet counts from its
// last arrival, or from when the watch last saw it (re)start: first seen, not up, or
// judged silent (its re-setup then has the limit to bring media before it is judged again).
template <class Key>
class SilenceWatch {
 public:
  explicit SilenceWatch(SilenceOptions o = {}) : opt_(o) {}
  const SilenceOptions& Options() const { return opt_; }

  // paths: every stream of every registered path as it is now. Returns the paths judged silent
  // now; paths missing from the list are forgotten.
  std::vector<Key> Judge(base::Clock::time_point now, const std::vector<std::pair<Key, Hearing>>& paths) {
    std::map<Key, base::Clock::time_point> seen;
    for (const auto& [key, h] : paths) {
      auto it = since_.find(key);
      auto since = it == since_.end() ? now : it->second;
      if (!h.up) since = now;
      auto [s, fresh] = seen.emplace(key, since);
      if (!fresh) s->second = std::max(s->second, since);
    }
    since_ = std::move(seen);

    // Each stream's tolerated quiet, from its cadence on the path that hears it best: a failing
    // path's own trickle (old packets let out of a stalled queue) must not stretch it.
    std::map<std::string, base::Duration> limits;
    for (const auto& [key, h] : paths) {
      auto& l = limits.emplace(h.stream, base::Duration(-1)).first->second;
      if (!h.up || h.heard.gaps < opt_.minGaps) continue;
      const auto mine = std::max(opt_.limit, opt_.gapFactor * h.heard.longestGap);
      l = l < base::Duration(0) ? mine : std::min(l, mine);
    }
    // A stream every path has been quiet on for its limit paused at the source: its paths'
    // quiet starts again, so the first path to resume does not make the others look silent.
    std::map<std::string, base::Clock::time_point> lastHeard;
    for (const auto& [key, h] : paths) {
      auto& l = lastHeard[h.stream];
      if (h.up) l = std::max(l, h.heard.last);
    }
    for (const auto& [key, h] : paths) {
      const auto limit = limits.at(h.stream);
      if (limit >= base::Duration(0) && now - lastHeard.at(h.stream) > limit) since_[key] = now;
    }
    auto quiet = [&](const Key& key, const Hearing& h) { return now - std::max(h.heard.last, since_.at(key)); };

    std::vector<Key> silent;
    for (const auto& [key, h] : paths) {
      const auto limit = limits.at(h.stream);
      if (!h.up || limit < base::Duration(0) || quiet(key, h) <= limit) continue;
      if (std::find(silent.begin(), silent.end(), key) != silent.end()) continue;
      bool heardElsewhere = false;
      for (const auto& [other, o] : paths) {
        if (!(other == key) && o.stream == h.stream && o.up && o.heard.last != base::Clock::time_point{} &&
            now - o.heard.last <= limit) {
          heardElsewhere = true;
          break;
        }
      }
      if (!heardElsewhere) continue;
      silent.push_back(key);
      since_[key] = now;
    }
    return silent;
  }

 private:
  SilenceOptions opt_;
  std::map<Key, base::Clock::time_point> since_;
};

}  // namespace streamhop::connection::common
