// Waiting in tests for something that happens on another task.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "base/park.h"

namespace streamhop::base::testing {

// Polls cond until it holds or limit has passed; the last look is taken at the limit.
inline bool WaitUntil(const std::function<bool()>& cond, Duration limit = std::chrono::seconds(10),
                      Duration every = std::chrono::milliseconds(5)) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(every);
  }
  return cond();
}

}  // namespace streamhop::base::testing
