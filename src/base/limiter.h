// One log line per interval for something that may happen on every packet; the occurrences
// in between are counted into the next line.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

#include "base/context.h"
#include "base/lock.h"

namespace streamhop::base {

class LogLimiter {
 public:
  // now reads the clock (Clock::now when empty; tests pass their own).
  explicit LogLimiter(Duration interval, std::function<Clock::time_point()> now = {})
      : interval_(interval), now_(std::move(now)) {}
  // Counts one occurrence; returns how many the line due now reports, or 0 when none is due.
  uint64_t Occurred() {
    auto now = now_ ? now_() : Clock::now();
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
  std::function<Clock::time_point()> now_;
  bool logged_ GUARDED_BY(mu_) = false;
  Clock::time_point last_ GUARDED_BY(mu_){};
  uint64_t pending_ GUARDED_BY(mu_) = 0;
};

}  // namespace streamhop::base
