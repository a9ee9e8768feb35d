// Waiting in the connection tests for what another task does.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "base/park.h"

namespace streamhop::connection::common::testing {

// Polls cond every 5 ms for up to limit.
inline bool Eventually(const std::function<bool()>& cond, base::Duration limit = std::chrono::seconds(5)) {
  auto until = base::Clock::now() + limit;
  while (base::Clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace streamhop::connection::common::testing
