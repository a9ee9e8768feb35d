// The recording-file retry rule both session managers keep, for their tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>

#include "base/testing/clock.h"

namespace streamhop::connection::common::testing {

// After a first failed attempt: one attempt an interval however many packets come, none
// before the interval is up. send(n) forwards n packets and returns once they are through;
// attempts() counts the files tried.
template <class Send, class Attempts>
void ExpectOneAttemptPerInterval(base::testing::FakeClock& clock, std::chrono::milliseconds interval, Send send,
                                 Attempts attempts) {
  EXPECT_EQ(attempts(), 1u) << "one attempt per interval, not per packet";
  for (size_t round = 1; round <= 3; round++) {
    clock.Advance(interval - std::chrono::milliseconds(1));
    send(1);
    EXPECT_EQ(attempts(), round) << "not before the interval";
    clock.Advance(std::chrono::milliseconds(1));
    send(1);
    EXPECT_EQ(attempts(), round + 1);
  }
}

}  // namespace streamhop::connection::common::testing
