#include "receivelog/receivelog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

namespace streamhop::receivelog {
namespace {

uint16_t S(int n) { return static_cast<uint16_t>(n & 0xffff); }

TEST(ReceiveLog, FirstNumberIsNewThenDuplicate) {
  for (int first : {0, 1, 100, 32767, 32768, 65535}) {
    auto log = NewReceiveLog();
    EXPECT_FALSE(log->GetAndAdd(S(first))) << first;
    EXPECT_TRUE(log->GetAndAdd(S(first))) << first;
  }
}

TEST(ReceiveLog, WindowEdges) {
  auto log = NewReceiveLog();
  const int far = 100 - 32767;  // oldest number still inside the window behind 100
  EXPECT_FALSE(log->GetAndAdd(S(far)));
  EXPECT_FALSE(log->GetAndAdd(100));
  EXPECT_TRUE(log->GetAndAdd(S(far)));
  EXPECT_TRUE(log->GetAndAdd(100));

  // Exactly half the space away: new every time, and it leaves the log as it was.
  const uint16_t half = S(100 + 32768);
  EXPECT_FALSE(log->GetAndAdd(half));
  EXPECT_FALSE(log->GetAndAdd(half));
  EXPECT_TRUE(log->GetAndAdd(100));
  EXPECT_TRUE(log->GetAndAdd(S(far)));
  EXPECT_FALSE(log->GetAndAdd(101));  // newest is still 100, so 101 is an advance
  EXPECT_TRUE(log->GetAndAdd(100));
}

TEST(ReceiveLog, WrapAroundAdvancesByOne) {
  auto log = NewReceiveLog();
  EXPECT_FALSE(log->GetAndAdd(65534));
  EXPECT_FALSE(log->GetAndAdd(65535));
  EXPECT_FALSE(log->GetAndAdd(0));
  EXPECT_TRUE(log->GetAndAdd(65534));  // nothing cleared by the step over the wrap
  EXPECT_TRUE(log->GetAndAdd(65535));
  EXPECT_TRUE(log->GetAndAdd(0));
  // 0 is the newest now: 1 is ahead, 65533 behind and never seen.
  EXPECT_FALSE(log->GetAndAdd(65533));
  EXPECT_FALSE(log->GetAndAdd(1));
}

TEST(ReceiveLog, JumpClearsSkippedNumbers) {
  auto log = NewReceiveLog();
  EXPECT_FALSE(log->GetAndAdd(10));
  EXPECT_FALSE(log->GetAndAdd(20));
  for (int n = 11; n < 20; n++) {
    EXPECT_FALSE(log->GetAndAdd(S(n))) << n;
    EXPECT_TRUE(log->GetAndAdd(S(n))) << n;
  }
  EXPECT_TRUE(log->GetAndAdd(10));
}

TEST(ReceiveLog, AdvanceClearsBitsOfThePreviousLap) {
  // Every number of a full lap recorded, then an advance of 32767 at once: the skipped
  // numbers share bits with old ones and must read as new.
  auto log = NewReceiveLog();
  for (int n = 0; n < 32768; n++) ASSERT_FALSE(log->GetAndAdd(S(n)));
  const int newest = 32767 + 32767;
  EXPECT_FALSE(log->GetAndAdd(S(newest)));
  for (int n = 32768; n < newest; n++) ASSERT_FALSE(log->GetAndAdd(S(n))) << n;
  for (int n = newest - 32767; n <= newest; n++) ASSERT_TRUE(log->GetAndAdd(S(n))) << n;
}

TEST(ReceiveLog, RestartBehindReportsOldNumbersUntilPassed) {
  auto log = NewReceiveLog();
  for (int n = 0; n <= 5000; n++) ASSERT_FALSE(log->GetAndAdd(S(n)));
  for (int n = 1000; n <= 5000; n++) ASSERT_TRUE(log->GetAndAdd(S(n))) << n;
  for (int n = 5001; n <= 6000; n++) ASSERT_FALSE(log->GetAndAdd(S(n))) << n;
}

// Two paths delivering one stream across several wraps, each with reordering and repeats:
// exactly the first copy of every packet is new.
TEST(ReceiveLog, ReorderedCopiesOverWraps) {
  std::mt19937 rng(7);
  const int total = 3 * 65536 + 1234;
  std::vector<int> arrivals;
  for (int path = 0; path < 2; path++) {
    std::vector<int> order;
    for (int n = 0; n < total; n++) order.push_back(n);
    // Local shuffles of up to 200 numbers, as jitter on one path would.
    for (int i = 0; i + 200 < total; i += 150) {
      std::shuffle(order.begin() + i, order.begin() + i + 200, rng);
    }
    if (path == 0) {
      arrivals = order;
    } else {
      // Interleave the second path a little behind the first.
      std::vector<int> merged;
      size_t a = 0, b = 0;
      while (a < arrivals.size() || b < order.size()) {
        if (a < arrivals.size() && (b >= order.size() || rng() % 2)) merged.push_back(arrivals[a++]);
        else merged.push_back(order[b++]);
      }
      arrivals = merged;
    }
  }
  auto log = NewReceiveLog();
  std::set<int> seen;
  int firsts = 0;
  for (int n : arrivals) {
    bool dup = log->GetAndAdd(S(n));
    bool want = !seen.insert(n).second;
    ASSERT_EQ(dup, want) << n;
    if (!dup) firsts++;
  }
  EXPECT_EQ(firsts, total);
}

}  // namespace
}  // namespace streamhop::receivelog
