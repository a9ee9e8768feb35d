// When something last arrived on a stream, and how much has: what a watcher needs to tell a
// stream gone silent on one path from one that is only lossy or paused. Time is a parameter.
// One writer (the stream's reader), any number of readers; lock-free.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/park.h"

namespace streamhop::base {

class Arrivals {
 public:
  struct View {
    Clock::time_point last{};  // none yet: the zero time point
    uint64_t count = 0;        // since the start or the last Reset
  };

  void Arrived(Clock::time_point now) {
    last_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    count_.fetch_add(1, std::memory_order_relaxed);
  }

  View Read() const {
    View v;
    if (const int64_t last = last_.load(std::memory_order_relaxed); last != 0)
      v.last = Clock::time_point(Clock::duration(last));
    v.count = count_.load(std::memory_order_relaxed);
    return v;
  }

  // Forgets everything: the stream starts anew (a new connection behind it).
  void Reset() {
    last_.store(0, std::memory_order_relaxed);
    count_.store(0, std::memory_order_relaxed);
  }

 private:
  std::atomic<int64_t> last_{0};
  std::atomic<uint64_t> count_{0};
};

}  // namespace streamhop::base
