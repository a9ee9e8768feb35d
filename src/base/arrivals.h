// When something last arrived on a stream and the longest gap between arrivals lately, so a
// watcher can tell a stream gone silent from one that is only sparse (RTCP every few seconds).
// Time is a parameter. Meant for one writer (the stream's reader) and any number of readers; a
// second writer only blurs the figures a little, which a silence judged in seconds can bear.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "base/park.h"

namespace streamhop::base {

class Arrivals {
 public:
  // A gap counts towards the cadence only up to maxGap: a longer one was an outage or a pause,
  // not the stream's way (the sparsest stream watched, RTCP of an audio receiver, comes every
  // 2.5 to 7.5 s). Gaps are remembered over the current and the previous window.
  explicit Arrivals(Duration window = std::chrono::seconds(10), Duration maxGap = std::chrono::seconds(8))
      : window_(window.count()), maxGap_(maxGap.count()) {}

  struct View {
    Clock::time_point last{};  // none yet: the zero time point
    Duration longestGap{0};    // over the last one or two windows
    uint32_t gaps = 0;         // gaps seen since the start or the last Reset, capped
  };

  void Arrived(Clock::time_point now) {
    const int64_t t = now.time_since_epoch().count();
    const int64_t last = last_.exchange(t, std::memory_order_relaxed);
    if (t - windowStart_.load(std::memory_order_relaxed) >= window_) {
      prevMax_.store(curMax_.load(std::memory_order_relaxed), std::memory_order_relaxed);
      curMax_.store(0, std::memory_order_relaxed);
      windowStart_.store(t, std::memory_order_relaxed);
    }
    if (last == 0) return;
    const int64_t gap = t - last;
    if (gap <= 0 || gap > maxGap_) return;
    if (gap > curMax_.load(std::memory_order_relaxed)) curMax_.store(gap, std::memory_order_relaxed);
    if (gaps_.load(std::memory_order_relaxed) < kMaxCount) gaps_.fetch_add(1, std::memory_order_relaxed);
  }

  View Read() const {
    View v;
    const int64_t last = last_.load(std::memory_order_relaxed);
    if (last != 0) v.last = Clock::time_point(Clock::duration(last));
    v.longestGap =
        Duration(std::max(curMax_.load(std::memory_order_relaxed), prevMax_.load(std::memory_order_relaxed)));
    v.gaps = gaps_.load(std::memory_order_relaxed);
    return v;
  }

  // Forgets everything: the stream starts anew (a new connection behind it).
  void Reset() {
    last_.store(0, std::memory_order_relaxed);
    curMax_.store(0, std::memory_order_relaxed);
    prevMax_.store(0, std::memory_order_relaxed);
    windowStart_.store(0, std::memory_order_relaxed);
    gaps_.store(0, std::memory_order_relaxed);
  }

 private:
  static constexpr uint32_t kMaxCount = 1u << 20;
  const int64_t window_, maxGap_;
  std::atomic<int64_t> last_{0}, curMax_{0}, prevMax_{0}, windowStart_{0};
  std::atomic<uint32_t> gaps_{0};
};

}  // namespace streamhop::base
