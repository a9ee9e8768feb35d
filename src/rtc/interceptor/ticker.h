// A periodic round for report-writing interceptors, on the shared timer service: no thread
// of its own, and a round must be short and must not wait. Stop waits for a running round.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/lock.h"
#include "base/timer.h"

namespace streamhop::rtc::interceptor {

class Ticker {
 public:
  Ticker() = default;
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  ~Ticker() { Stop(); }

  // Starts fn every interval (first run one interval from now); a second Start is ignored,
  // and so is a Start after Stop.
  void Start(std::chrono::nanoseconds interval, std::function<void()> fn) {
    base::LockGuard g(mu_);
    if (started_ || stopped_) return;
    started_ = true;
    ticker_ = std::make_unique<base::Ticker>(interval, std::move(fn));
  }

  void Stop() {
    std::unique_ptr<base::Ticker> t;
    {
      base::LockGuard g(mu_);
      stopped_ = true;
      t = std::move(ticker_);
    }
    // Outside the lock: a running round may still reach this ticker.
    if (t) t->Stop();
  }

 private:
  base::PlainMutex mu_;
  bool started_ GUARDED_BY(mu_) = false, stopped_ GUARDED_BY(mu_) = false;
  std::unique_ptr<base::Ticker> ticker_ GUARDED_BY(mu_);
};

// NTP time (RFC 3550: seconds since 1900 in the upper 32 bits, fraction in the lower).
inline uint64_t ToNTP(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  constexpr uint64_t kEpochOffset = 2208988800ULL;
  uint64_t secs = static_cast<uint64_t>(ns / 1000000000) + kEpochOffset;
  uint64_t frac = (static_cast<uint64_t>(ns % 1000000000) << 32) / 1000000000ULL;
  return (secs << 32) | frac;
}

}  // namespace streamhop::rtc::interceptor
