// A per-path connection's life with its peer connections, as both remote legs live it: the
// spacing of setups, the current peer connection and the release of the ones it replaced, the
// watcher that ends the path with its current peer connection, and re-setups that never pile up.
#pragma once

#include <cstdint>
#include <atomic>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/lock.h"
#include "base/park.h"
#include "base/task.h"
#include "connection/recovery.h"

namespace streamhop::connection::common {

// The setups of one path, whichever of its connections makes them: at least `spacing` apart;
// a path whose setups come up again and again without delivering media (the far side takes
// them and sends nothing) waits twice as long before each further setup, up to `maxSpacing`,
// and `spacing` again once it delivers. Setups that never come up (the path itself is down)
// keep the spacing they had: the path is back as soon as it is. Time is the options' clock.
class SetupPacer {
 public:
  explicit SetupPacer(const RecoveryOptions& o = {});

  enum class Turn { kGo, kWithdrawn, kCancelled };
  // Waits for this setup's turn and stamps it as the latest setup (none to wait for before the
  // first). withdraw, asked before and every `tick` while waiting, calls the setup off (the
  // path it would replace delivers again): kWithdrawn. The end of ctx: kCancelled.
  Turn WaitTurn(const base::ContextPtr& ctx, const std::function<bool()>& withdraw = nullptr);
  // The path carried media at `at` (on the options' clock).
  void Delivered(base::Clock::time_point at);
  // A setup's peer connection came up at `at`.
  void Connected(base::Clock::time_point at);
  // How long after the latest setup's start the next one may start.
  base::Duration Spacing() const;
  const base::ClockPtr& Clock() const { return clock_; }

 private:
  // Setups in a row, the latest included once it is known, that came up and delivered nothing.
  int rowLocked() const REQUIRES(mu_);
  base::Duration spacingLocked() const REQUIRES(mu_);

  const base::Duration spacing_, maxSpacing_, tick_;
  const base::ClockPtr clock_;
  mutable base::PlainMutex mu_;
  bool started_ GUARDED_BY(mu_) = false;
  base::Clock::time_point latest_ GUARDED_BY(mu_){};     // the latest setup's start
  base::Clock::time_point delivered_ GUARDED_BY(mu_){};  // the latest arrival heard
  base::Clock::time_point connected_ GUARDED_BY(mu_){};  // when a setup last came up
  // The row before the latest setup.
  int undelivered_ GUARDED_BY(mu_) = 0;
};

// A silence verdict on a path's peer connection, which its re-setup may take back while it waits
// its turn: the peer connection heard the far side again after the verdict and its stack kept
// it connected (PC offers Revive).
class SilenceVerdict {
 public:
  void Passed(base::Clock::time_point at) { at_.store(at.time_since_epoch().count()); }
  // The withdraw test of the re-setup that replaces `judged`; `lastHeard` reads what it heard.
  template <class PC>
  std::function<bool()> Withdraw(std::shared_ptr<PC> judged, std::function<base::Clock::time_point()> lastHeard) {
    const auto at = base::Clock::time_point(base::Clock::duration(at_.load()));
    if (!judged || at == base::Clock::time_point{}) return nullptr;
    return [judged = std::move(judged), lastHeard = std::move(lastHeard), at] {
      return lastHeard() > at && judged->Revive();
    };
  }

 private:
  std::atomic<base::Clock::rep> at_{0};
};

// A path whose connection ended on its own, while its interface stays as it was, gets no new
// notification to make it again: the leg makes it again itself after `delay` on `clock`, on a
// task of wg, unless ctx ends first or `stillWanted` then says no (a newer record came for the
// interface, or the path is back or being made already).
void RetryPathAfter(base::TaskGroup& wg, const base::ContextPtr& ctx, const base::ClockPtr& clock, base::Duration delay,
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
