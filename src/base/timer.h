// A process-wide timer thread for deadlines and delayed callbacks. Callbacks run on the timer
// thread and must be short (start a task for real work).
#pragma once

#include <cstdint>
#include <functional>

#include "base/context.h"

namespace streamhop::base {

class TimerService {
 public:
  static TimerService& Get();
  uint64_t Schedule(Clock::time_point at, std::function<void()> fn);
  // True when the callback had not started yet and will not run.
  bool Cancel(uint64_t id);

 private:
  TimerService();
  struct Impl;
  Impl* impl_;
};

}  // namespace streamhop::base
