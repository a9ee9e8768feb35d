// A per-path connection's life with its peer connections, as both remote legs live it: the
// spacing of setups, the current peer connection and the release of the ones it replaced, the
// watcher that ends the path with its current peer connection, and re-setups that never pile up.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/lock.h"
#include "base/park.h"
#include "base/task.h"

namespace streamhop::connection::common {

// Setups of one connection are at least `spacing` apart: waits out what is left of it since
// `lastAttempt` (none before the first setup), then stamps the new attempt. Fails when the
// context ends first.
base::Status WaitSetupSpacing(const base::ContextPtr& ctx, base::Clock::time_point& lastAttempt,
                              base::Duration spacing);

// A path whose connection ended on its own, while its interface stays as it was, gets no new
// notification to make it again: the leg makes it again itself after `delay`, on a task of wg,
// unless ctx ends first or `stillWanted` then says no (a newer record came for the interface,
// or the path is back or being made already).
void RetryPathAfter(base::TaskGroup& wg, const base::ContextPtr& ctx, base::Duration delay,
                    std::function<bool()> stillWanted, std::function<void()> again);

// The current peer connection of one path and what became of those before it. PC offers
// Cancel, Context and Wait. A setup publishes each new peer connection with Replace, which ends
// the one it replaces at once: a replaced peer connection only costs sockets, tasks and packets,
// and its readers move on to the new one. Only the current one's end ends the path.
//
// Re-setups: each peer connection's reconnect routine calls Resetup with the generation it was
// made for. A failure of a peer connection that is no longer current is its successor's
// business and starts nothing; failures while a setup runs are folded into one more setup after
// it, so there is never more than one setup in flight and none is queued twice.
template <class PC>
class PeerConnectionSlot {
 public:
  std::shared_ptr<PC> Current() const { return s_->Current(); }
  // The generation the next published peer connection gets; setups are serialised by their
  // owner, so the one in progress knows its own before it makes the peer connection.
  uint64_t NextGeneration() const {
    base::LockGuard g(s_->mu);
    return s_->generation + 1;
  }
  // A peer connection has been replaced at least once.
  bool Replaced() const {
    base::LockGuard g(s_->mu);
    return s_->generation > 1;
  }

  // Makes pc current and ends the one before it; a task of wg waits for the old one to finish
  // (WaitAll does when wg takes no more tasks). Returns the replaced one, or null.
  std::shared_ptr<PC> Replace(std::shared_ptr<PC> pc, base::TaskGroup& wg) {
    std::shared_ptr<PC> old;
    {
      base::LockGuard g(s_->mu);
      old = std::exchange(s_->current, std::move(pc));
      s_->generation++;
    }
    if (!old) return old;
    old->Cancel();
    if (!wg.Go([old] { old->Wait(); })) {
      base::LockGuard g(s_->mu);
      s_->unwaited.push_back(old);
    }
    return old;
  }

  // A task of wg that runs onCurrentEnded when pc's context ends while pc is still current.
  void Watch(const std::shared_ptr<PC>& pc, base::TaskGroup& wg, std::function<void()> onCurrentEnded) {
    std::weak_ptr<PC> weak = pc;
    (void)wg.Go([s = s_, pcCtx = pc->Context(), weak, onCurrentEnded = std::move(onCurrentEnded)] {
      pcCtx->Wait();
      auto p = weak.lock();
      if (p && s->Current() == p) onCurrentEnded();
    });
  }

  // The re-setup asked for by the peer connection of generation `gen`: runs setup unless that
  // peer connection is no longer current or a setup is running (which then runs once more
  // after, when the asking one is still current). Returns the last setup's result; a request
  // that ran nothing returns success.
  base::Status Resetup(uint64_t gen, const std::function<base::Status()>& setup) {
    {
      base::LockGuard g(s_->mu);
      if (gen != s_->generation) return {};
      if (s_->running) {
        s_->pending = gen;
        return {};
      }
      s_->running = true;
    }
    for (;;) {
      auto st = setup();
      base::LockGuard g(s_->mu);
      if (st && s_->pending != 0 && s_->pending == s_->generation) {
        s_->pending = 0;
        continue;
      }
      s_->pending = 0;
      s_->running = false;
      return st;
    }
  }

  // Waits for the current peer connection and for replaced ones no task was left to wait for.
  void WaitAll() {
    std::vector<std::shared_ptr<PC>> all;
    {
      base::LockGuard g(s_->mu);
      all = std::move(s_->unwaited);
      if (s_->current) all.push_back(s_->current);
    }
    for (auto& pc : all) pc->Wait();
  }

 private:
  // Shared with the watchers, which may outlive a connection that was never waited for.
  struct State {
    std::shared_ptr<PC> Current() const {
      base::LockGuard g(mu);
      return current;
    }
    mutable base::PlainMutex mu;
    std::shared_ptr<PC> current GUARDED_BY(mu);
    uint64_t generation GUARDED_BY(mu) = 0;
    bool running GUARDED_BY(mu) = false;
    uint64_t pending GUARDED_BY(mu) = 0;
    std::vector<std::shared_ptr<PC>> unwaited GUARDED_BY(mu);
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace streamhop::connection::common
