/*
 * Gives TimeSource its default Wait and WithTimeout, built only on its own Now, Schedule and
 * Cancel, so a subclass that moves time itself also times waits and timeouts. Real is the process
 * clock and overrides both with the context library's steady-clock versions.
 */
#include "base/clock.h"

#include "base/timer.h"

namespace streamhop::base {

bool TimeSource::Wait(const ContextPtr& ctx, Duration d) {
  // Zero or negative durations do not wait; they only report whether ctx has already ended.
  if (d <= Duration::zero()) return ctx->IsDone();
  // The clock's timer ends a child of ctx, so one wait covers both.
  auto [waiting, cancel] = WithTimeout(ctx, d);
  waiting->Wait();
  // Disarms the timer and releases the child; the result reflects ctx alone, so a wait that ran
  // out its time returns false.
  cancel();
  return ctx->IsDone();
}

std::pair<ContextPtr, CancelFunc> TimeSource::WithTimeout(const ContextPtr& parent, Duration d) {
  auto [child, cancel] = WithCancel(parent);
  if (d <= Duration::zero()) {
    // The child is returned already ended, with Canceled, because it is ended through its own
    // cancel function.
    cancel();
    return {child, cancel};
  }
  // The timer ends the child through its cancel, so a timeout here shows Canceled, not
  // DeadlineExceeded; the returned function also disarms the timer.
  const uint64_t id = Schedule(Now() + d, cancel);
  return {child, [this, id, cancel] {
            Cancel(id);
            cancel();
          }};
}

namespace {

class Real final : public TimeSource {
 public:
  Clock::time_point Now() override { return Clock::now(); }
  std::chrono::system_clock::time_point WallNow() override { return std::chrono::system_clock::now(); }
  uint64_t Schedule(Clock::time_point at, std::function<void()> fn) override {
    return TimerService::Get().Schedule(at, std::move(fn));
  }
  bool Cancel(uint64_t id) override { return TimerService::Get().Cancel(id); }
  bool Wait(const ContextPtr& ctx, Duration d) override { return ctx->WaitFor(d); }
  std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Duration d) override {
    return base::WithTimeout(parent, d);
  }
};

}  // namespace

const ClockPtr& RealClock() {
  static const ClockPtr clock = std::make_shared<Real>();
  return clock;
}

}  // namespace streamhop::base
