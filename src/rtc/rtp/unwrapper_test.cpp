#include "rtc/rtp/unwrapper.h"

#include <gtest/gtest.h>

#include <vector>

namespace streamhop::rtc::rtp {
namespace {

// The receive statistics, TWCC and bonding each kept a copy of this; these are the steps where
// the copies could have parted: the first number, the wrap, reordering around it, and steps of
// half the space.
TEST(SequenceUnwrapperTest, Cases) {
  struct Case {
    const char* name;
    std::vector<int> seqs;
    std::vector<int64_t> ext;
    int64_t highest;
  } cases[] = {
      {"first number as it is", {65535}, {65535}, 65535},
      {"in order across the wrap", {65534, 65535, 0, 1}, {65534, 65535, 65536, 65537}, 65537},
      {"reordered around the wrap", {65535, 1, 0, 65534}, {65535, 65537, 65536, 65534}, 65537},
      {"older than the first goes below it", {0, 65535, 1}, {0, -1, 1}, 1},
      {"a step of 32767 is forwards", {10, 32777}, {10, 32777}, 32777},
      {"a step of 32768 is backwards", {10, 32778}, {10, 10 - 32768}, 10},
      {"a restart far back does not move the highest", {5000, 1000, 1001}, {5000, 1000, 1001}, 5000},
      {"repeated numbers", {7, 7, 7}, {7, 7, 7}, 7},
      {"several laps forward", {0, 30000, 60000, 24464, 54464}, {0, 30000, 60000, 90000, 120000}, 120000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SequenceUnwrapper u;
    EXPECT_FALSE(u.Started());
    std::vector<int64_t> got;
    for (int s : c.seqs) got.push_back(u.Unwrap(static_cast<uint16_t>(s)));
    EXPECT_EQ(got, c.ext);
    EXPECT_EQ(u.Highest(), c.highest);
    EXPECT_TRUE(u.Started());
  }
}

}  // namespace
}  // namespace streamhop::rtc::rtp
