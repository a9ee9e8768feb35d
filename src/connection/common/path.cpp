/*
 * Implements SetupPacer's timing and RetryPathAfter. Under one mutex the pacer keeps the latest
 * setup's start and the latest connected and delivered stamps. WaitTurn works the spacing out
 * again each time it looks, so Connected or Delivered calls made during a wait change how long it
 * lasts. RetryPathAfter runs its delay and its check on a task of the group, not on the caller.
 */
#include "connection/common/path.h"

#include <algorithm>

namespace streamhop::connection::common {

SetupPacer::SetupPacer(const RecoveryOptions& o)
    : spacing_(o.spacing),
      maxSpacing_(std::max(o.maxSpacing, o.spacing)),
      tick_(o.silence.tick),
      clock_(base::OrRealClock(o.clock)) {}

int SetupPacer::rowLocked() const {
  // The latest setup counts once it is known: delivered, or up and carrying nothing. One that
  // never came up failed on the path, not on the far side, and leaves the row as it was.
  if (delivered_ >= latest_) return 0;
  return undelivered_ + (connected_ >= latest_ ? 1 : 0);
}

base::Duration SetupPacer::spacingLocked() const {
  const int row = rowLocked();
  base::Duration d = spacing_;
  // One doubling per setup in the row beyond the first, e.g. row 3 at 5 s gives 20 s; the loop
  // stops once the most is reached and min cuts the last doubling, e.g. 40 s to 80 s becomes 60.
  for (int i = 1; i < row && d < maxSpacing_; i++) d *= 2;
  return std::min(d, maxSpacing_);
}

base::Duration SetupPacer::Spacing() const {
  base::LockGuard g(mu_);
  return spacingLocked();
}

SetupPacer::Turn SetupPacer::WaitTurn(const base::ContextPtr& ctx, const std::function<bool()>& withdraw) {
  for (;;) {
    if (ctx->IsDone()) return Turn::kCancelled;
    if (withdraw && withdraw()) return Turn::kWithdrawn;
    const auto now = clock_->Now();
    base::Duration left{0};
    {
      base::LockGuard g(mu_);
      // Before the first setup left stays 0, so it goes at once.
      if (started_) left = latest_ + spacingLocked() - now;
      if (left <= base::Duration(0)) {
        // The old latest setup's fate is folded into the count before latest_ moves, since a
        // connected stamp older than the new start no longer counts it.
        if (started_) undelivered_ = rowLocked();
        started_ = true;
        latest_ = now;
        return Turn::kGo;
      }
    }
    // A withdraw test caps each wait at one tick so it is asked again; true from Wait means ctx
    // ended, and otherwise the loop works the spacing out afresh.
    if (clock_->Wait(ctx, withdraw ? std::min(left, tick_) : left)) return Turn::kCancelled;
  }
}

void SetupPacer::Delivered(base::Clock::time_point at) {
  base::LockGuard g(mu_);
  // max keeps the stamp from going back when calls arrive out of order.
  delivered_ = std::max(delivered_, at);
}

void SetupPacer::Connected(base::Clock::time_point at) {
  base::LockGuard g(mu_);
  connected_ = std::max(connected_, at);
}

void RetryPathAfter(base::TaskGroup& wg, const base::ContextPtr& ctx, const base::ClockPtr& clock, base::Duration delay,
                    std::function<bool()> stillWanted, std::function<void()> again) {
  (void)wg.Go(
      [ctx, clock = base::OrRealClock(clock), delay, stillWanted = std::move(stillWanted), again = std::move(again)] {
        // Nothing runs if ctx ends during the delay or stillWanted then says no.
        if (clock->Wait(ctx, delay) || !stillWanted()) return;
        again();
      });
}

}  // namespace streamhop::connection::common
