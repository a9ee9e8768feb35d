// What both remote legs do for their paths besides making them: the worker that applies each
// interface's records, the retry of a path whose connection ended on its own, the pacing of
// each path's setups and the silence loop. Each leg keeps its own backend calls, names and log
// texts, and hands them in as hooks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/lock.h"
#include "base/task.h"
#include "connection/common/path.h"
#include "connection/common/silence.h"
#include "connection/recovery.h"
#include "network/interface.h"

namespace streamhop::connection::common {

// One worker per interface applies the interface's records one at a time, in order, the
// newest winning: records that come while it works replace each other, and a slow setup on
// one interface never holds back another. Extra travels with a record (what its arrival
// already did).
template <class Extra>
class InterfaceWorkers {
 public:
  using Apply = std::function<void(const network::Interface& rec, bool retry, Extra extra)>;
  explicit InterfaceWorkers(Apply apply) : apply_(std::move(apply)) {}

  // A record from the monitor: the interface's newest.
  void Noted(const network::Interface& rec) {
    base::LockGuard g(mu_);
    auto& s = state_[rec.ID];
    s.last = rec;
    s.notices++;
  }
  // The monitor's newest record for the interface, if any came.
  std::optional<network::Interface> Last(const network::InterfaceID& id) const {
    base::LockGuard g(mu_);
    auto it = state_.find(id);
    return it == state_.end() ? std::nullopt : it->second.last;
  }
  // Calls off the record queued for the interface, if its worker has not taken it yet.
  void Drop(const network::InterfaceID& id) {
    base::LockGuard g(mu_);
    state_[id].queued.reset();
  }

  // Queues rec (a retry: the leg's own, not the monitor's) for its interface's worker, a task
  // of wg started when none runs; keep holds the leg alive while it does.
  void Post(base::TaskGroup& wg, const base::ContextPtr& ctx, const network::Interface& rec, bool retry, Extra extra,
            std::shared_ptr<void> keep) {
    {
      base::LockGuard g(mu_);
      auto& s = state_[rec.ID];
      s.queued = Queued{rec, retry, std::move(extra)};
      if (s.running) return;
      s.running = true;
    }
    const auto id = rec.ID;
    const bool started = wg.Go([this, id, ctx, keep = std::move(keep)] {
      for (;;) {
        std::optional<Queued> next;
        {
          base::LockGuard g(mu_);
          auto& s = state_[id];
          if (!s.queued || ctx->IsDone()) {
            s.queued.reset();
            s.running = false;
            return;
          }
          next = std::move(s.queued);
          s.queued.reset();
        }
        apply_(next->rec, next->retry, std::move(next->extra));
      }
    });
    if (!started) {
      base::LockGuard g(mu_);
      state_[id].running = false;
    }
  }

  // A path whose connection ended on its own gets no new record while its interface stays as
  // it is: after `delay` on `clock`, `again` is handed the interface's newest record, unless ctx
  // ended, a newer record came meanwhile (it decides for itself) or `wanted` says no.
  void RetryAfter(base::TaskGroup& wg, const base::ContextPtr& ctx, const base::ClockPtr& clock, base::Duration delay,
                  const network::InterfaceID& id, std::function<bool(const network::Interface&)> wanted,
                  std::function<void(const network::Interface&)> again) {
    uint64_t notices = 0;
    {
      base::LockGuard g(mu_);
      notices = state_[id].notices;
    }
    auto rec = std::make_shared<network::Interface>();
    RetryPathAfter(
        wg, ctx, clock, delay,
        [this, id, notices, rec, wanted = std::move(wanted)] {
          {
            base::LockGuard g(mu_);
            auto& s = state_[id];
            if (s.notices != notices || !s.last) return false;
            *rec = *s.last;
          }
          return !wanted || wanted(*rec);
        },
        [rec, again = std::move(again)] { again(*rec); });
  }

 private:
  struct Queued {
    network::Interface rec;
    bool retry = false;
    Extra extra;
  };
  struct State {
    std::optional<network::Interface> last;  // the monitor's newest
    uint64_t notices = 0;                     // the monitor's records
    std::optional<Queued> queued;
    bool running = false;
  };
  const Apply apply_;
  mutable base::PlainMutex mu_;
  std::map<network::InterfaceID, State> state_ GUARDED_BY(mu_);
};

// Each path's setups, paced across every connection the path has had.
template <class Key>
class Pacers {
 public:
  explicit Pacers(const RecoveryOptions& o = {}) : options_(o) {}
  void SetOptions(const RecoveryOptions& o) {
    base::LockGuard g(mu_);
    options_ = o;
  }
  std::shared_ptr<SetupPacer> For(const Key& key) {
    base::LockGuard g(mu_);
    auto& p = pacers_[key];
    if (!p) p = std::make_shared<SetupPacer>(options_);
    return p;
  }

 private:
  base::PlainMutex mu_;
  RecoveryOptions options_ GUARDED_BY(mu_);
  std::map<Key, std::shared_ptr<SetupPacer>> pacers_ GUARDED_BY(mu_);
};

// A leg's silence loop, until ctx ends: every tick, what each registered path hears (`look`)
// feeds the path's setups' pacing and the watch, and each path judged silent goes to `silent`.
template <class Key>
void WatchSilence(const base::ContextPtr& ctx, const RecoveryOptions& o, Pacers<Key>& pacers,
                  const std::function<std::vector<std::pair<Key, std::vector<Hearing>>>()>& look,
                  const std::function<void(const Key&)>& silent) {
  SilenceWatch<Key> watch(o.silence);
  const auto clock = base::OrRealClock(o.clock);
  while (!clock->Wait(ctx, o.silence.tick)) {
    const auto at = clock->Now();
    std::vector<std::pair<Key, Hearing>> heard;
    for (auto& [key, hearings] : look()) {
      auto pacer = pacers.For(key);
      for (auto& h : hearings) {
        // What a path heard ends its setups' back-off; one up and hearing nothing extends it.
        if (h.up) pacer->Connected(at);
        if (h.heard.last != base::Clock::time_point{}) pacer->Delivered(h.heard.last);
        heard.push_back({key, std::move(h)});
      }
    }
    for (const auto& key : watch.Judge(at, heard)) silent(key);
  }
}

}  // namespace streamhop::connection::common
