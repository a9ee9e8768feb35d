// One log line per interval for something that may happen on every packet; the occurrences
// in between are counted into the next line.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>

#include "base/clock.h"
#include "base/lock.h"
#include "base/log.h"

namespace streamhop::base {

class LogLimiter {
 public:
  // A null clock is the real one.
  explicit LogLimiter(Duration interval, ClockPtr clock = nullptr)
      : interval_(interval), clock_(OrRealClock(std::move(clock))) {}
  // Counts one occurrence; returns how many the line due now reports, or 0 when none is due.
  uint64_t Occurred() {
    const auto now = clock_->Now();
    LockGuard g(mu_);
    pending_++;
    if (logged_ && now - last_ < interval_) return 0;
    logged_ = true;
    last_ = now;
    return std::exchange(pending_, 0);
  }

 private:
  PlainMutex mu_;
  Duration interval_;
  const ClockPtr clock_;
  bool logged_ GUARDED_BY(mu_) = false;
  Clock::time_point last_ GUARDED_BY(mu_){};
  uint64_t pending_ GUARDED_BY(mu_) = 0;
};

// The "count" attribute of a line a limiter let through: one type wherever it is logged.
inline log::Attr CountAttr(uint64_t n) { return {"count", static_cast<int64_t>(n)}; }

}  // namespace streamhop::base
