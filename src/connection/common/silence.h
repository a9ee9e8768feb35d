// Telling a path that is dead from one that is only bad. A path whose peer connection is
// connected can still carry nothing: the far side gave up (its consent expired) but keeps
// answering our checks, or its sender stopped. What shows it is the stream itself: the path
// stays quiet while another path of the same session keeps hearing the same stream. Loss makes
// a path quiet now and then, and a source that pauses makes every path quiet at once (their
// last packets a little apart), so a quiet path is judged silent only on evidence its own loss
// cannot explain: another path heard so much of the stream meanwhile, for so long, that the
// quiet path's loss would have lost all of it by a chance below RecoveryOptions' `chance`.
#pragma once

#include <cmath>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/arrivals.h"
#include "base/park.h"
#include "connection/recovery.h"
#include "rtc/pc/types.h"

namespace streamhop::connection::common {

using SilenceOptions = RecoveryOptions::Silence;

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
  // What the path's current peer connection took in of all the far side sent, whatever the
  // stream: its own inbound loss.
  uint64_t received = 0, expected = 0;
  // Our checks on the path and the answers they got: its round trips, whatever the far side
  // sends.
  uint64_t checksSent = 0, checksAnswered = 0;
};

namespace detail {

// One stream of one path as the watch followed it: a sample a look, with totals that survive a
// new peer connection behind the path (whose counts start again from zero).
class Followed {
 public:
  explicit Followed(base::Clock::time_point now) : since(now) {}
  void Look(base::Clock::time_point now, const Hearing& h, base::Duration keep);
  // What arrived in the latest look is a sign of life.
  void Lively();
  // The share of what the far side sent that the path lost over [until - window, until], as a
  // cautious estimate: the most its record makes likely (few packets make it one half or more).
  double Loss(base::Clock::time_point until, base::Duration window) const;
  // What arrived after `from`, as far as the looks tell: how much, and from when (the first look
  // that saw any of it).
  struct Heard {
    uint64_t count = 0;
    base::Clock::time_point first{};
  };
  Heard After(base::Clock::time_point from) const;
  // The share of our checks that lost their way one way or the other over `window` before the
  // quiet that began at `quiet`, or in the quiet when that was more. The quiet's own count only
  // when some came back in it: a stalled path answers nothing and is judged on what it was. A
  // far side that gave up still answers.
  double RoundTripLoss(base::Clock::time_point quiet, base::Duration window) const;

  // The quiet counts from no earlier than this: first seen, last seen down, or judged silent
  // (its re-setup then has the time to bring media before it is judged again).
  base::Clock::time_point since;
  bool up = false;
  // The latest arrival that was a sign of life, and what arrived in the latest look.
  base::Clock::time_point last{};
  uint64_t arrived = 0;

 private:
  struct Sample;
  // The first look at or after `from`.
  std::deque<Sample>::const_iterator At(base::Clock::time_point from) const;
  struct Sample {
    base::Clock::time_point at;
    uint64_t count, received, expected, checksSent, checksAnswered;
  };
  std::deque<Sample> samples_;
  base::Arrivals::View raw_{};
  uint64_t rawReceived_ = 0, rawExpected_ = 0, rawSent_ = 0, rawAnswered_ = 0;
  uint64_t count_ = 0, received_ = 0, expected_ = 0, sent_ = 0, answered_ = 0;
};

// How many arrivals a path with loss p would all lose by a chance below `chance`.
uint64_t ArrivalsToRuleOutLoss(double p, double chance);

}  // namespace detail

// Judges the registered paths of one leg each time it is asked, once every SilenceOptions::tick.
template <class Key>
class SilenceWatch {
 public:
  explicit SilenceWatch(SilenceOptions o = {}) : opt_(o) {}
  const SilenceOptions& Options() const { return opt_; }

  // paths: every stream of every registered path as it is now. Returns the paths judged silent
  // now; paths missing from the list are forgotten.
  std::vector<Key> Judge(base::Clock::time_point now, const std::vector<std::pair<Key, Hearing>>& paths) {
    std::map<std::pair<Key, std::string>, detail::Followed> next;
    for (const auto& [key, h] : paths) {
      auto id = std::make_pair(key, h.stream);
      auto it = followed_.find(id);
      auto& f = next.emplace(id, it == followed_.end() ? detail::Followed(now) : std::move(it->second)).first->second;
      f.Look(now, h, opt_.lossWindow + opt_.lossWindow);
    }
    followed_ = std::move(next);
    // What a path heard in a look is a sign of life unless another path heard so much more of
    // the stream meanwhile that it is next to nothing: a stalled path's queue lets an old
    // packet out now and then.
    for (auto& [id, f] : followed_) {
      if (f.arrived == 0) continue;
      uint64_t most = 0;
      for (const auto& [otherId, o] : followed_)
        if (otherId.first != id.first && otherId.second == id.second && o.up) most = std::max(most, o.arrived);
      if (static_cast<double>(f.arrived) >= opt_.minShare * static_cast<double>(most)) f.Lively();
    }

    std::vector<Key> silent;
    for (auto& [id, f] : followed_) {
      const auto& [key, stream] = id;
      if (!f.up) continue;
      const auto quietSince = std::max(f.last, f.since);
      if (now - quietSince <= opt_.floor + opt_.spread) continue;
      // Its record before the quiet, or what its round trips lose in it when that is worse: a
      // loss that has just begun is not on record yet.
      const double r = f.RoundTripLoss(quietSince, opt_.roundTripWindow);
      const double loss = std::max(f.Loss(quietSince, opt_.lossWindow), 1 - std::sqrt(1 - r));
      const auto need = detail::ArrivalsToRuleOutLoss(loss, opt_.chance);
      bool dead = false;
      for (const auto& [otherId, o] : followed_) {
        if (otherId.first == key || otherId.second != stream || !o.up) continue;
        const auto h = o.After(quietSince + opt_.spread);
        if (h.count >= need && now - h.first >= opt_.floor) {
          dead = true;
          break;
        }
      }
      if (dead && std::find(silent.begin(), silent.end(), key) == silent.end()) silent.push_back(key);
    }
    // A path judged is set up again: each of its streams starts its quiet anew.
    for (auto& [id, f] : followed_)
      if (std::find(silent.begin(), silent.end(), id.first) != silent.end()) f.since = now;
    return silent;
  }

 private:
  SilenceOptions opt_;
  std::map<std::pair<Key, std::string>, detail::Followed> followed_;
};

}  // namespace streamhop::connection::common
