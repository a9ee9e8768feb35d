// The one clock: monotonic time, wall time and timers, for every component whose timings a
// test must control. A component takes a ClockPtr (null: the real one) and reads time and arms
// its timers only through it, so a test hands it base::testing::FakeClock and moves time itself.
// The I/O-free cores (ICE's check list, DTLS's scheduler) take the time as a parameter instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "base/context.h"
#include "base/time.h"

namespace streamhop::base {

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  // Monotonic time, for intervals and deadlines.
  virtual Clock::time_point Now() = 0;
  // Wall time, for dates that leave the process (reports, records, cache entries).
  virtual std::chrono::system_clock::time_point WallNow() = 0;
  Time Wall() { return Time::FromSystem(WallNow()); }
  // Runs fn once, when Now() has reached at; fn must be short and never wait (a worker runs
  // the real clock's). The id is for Cancel.
  virtual uint64_t Schedule(Clock::time_point at, std::function<void()> fn) = 0;
  // True when fn had not started yet and will not run.
  virtual bool Cancel(uint64_t id) = 0;
  // Waits until d of this clock's time has passed; true when ctx ended first.
  virtual bool Wait(const ContextPtr& ctx, Duration d);
  // A child of parent that also ends once d of this clock's time has passed (base::WithTimeout
  // on this clock); its cancel function disarms the timer and must not outlive the clock.
  virtual std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Duration d);
};
using ClockPtr = std::shared_ptr<TimeSource>;

// The steady and system clocks, with timers on the TimerService.
const ClockPtr& RealClock();
// clock, or the real one when it is null: what a component keeps.
inline ClockPtr OrRealClock(ClockPtr clock) { return clock ? std::move(clock) : RealClock(); }

}  // namespace streamhop::base
