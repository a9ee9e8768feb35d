/*
 * Checks the receive-side index bookkeeping directly: a replay window's acceptance and sliding at
 * each supported width, sliding across 64-bit word boundaries, and the ROC estimate and its
 * forward-only update, including both ends of the ROC range.
 */
#include "rtc/srtp/replay.h"

#include <gtest/gtest.h>

namespace streamhop::rtc::srtp::detail {
namespace {

TEST(ReplayWindow, AcceptsOnceWithinWindow) {
  for (size_t bits : {64u, 128u, 256u}) {
    SCOPED_TRACE(bits);
    ReplayWindow w(bits);
    EXPECT_TRUE(w.Check(1000));
    w.Add(1000);
    EXPECT_FALSE(w.Check(1000));
    EXPECT_TRUE(w.Check(1001));
    EXPECT_TRUE(w.Check(999));
    w.Add(999);
    EXPECT_FALSE(w.Check(999));
    // Oldest index still inside the window, and the first one outside it.
    EXPECT_TRUE(w.Check(1000 - (bits - 1)));
    EXPECT_FALSE(w.Check(1000 - bits));
    // A jump keeps what is still in reach and forgets the rest.
    w.Add(1000 + 65);
    EXPECT_FALSE(w.Check(1000));
    EXPECT_FALSE(w.Check(999));
    // After the jump the highest index is 1065, so 995 lies 70 behind it and is still in reach
    // only for the 128- and 256-bit windows, not the 64-bit one.
    EXPECT_EQ(w.Check(1000 + 65 - 70), bits > 70);
    w.Add(1000 + 65 + 2 * bits);
    EXPECT_FALSE(w.Check(1000 + 65));
    EXPECT_TRUE(w.Check(1000 + 65 + 2 * bits - 1));
    EXPECT_EQ(*w.Highest(), 1000 + 65 + 2 * bits);
  }
}

TEST(ReplayWindow, ShiftAcrossWordBoundaries) {
  ReplayWindow w(256);
  // Every third index from 0 to 297 is added, so 297 is the highest and the 256-bit window covers
  // 42..297.
  for (uint64_t i = 0; i < 300; i += 3) w.Add(i);
  // Indexes 45..299 are checked: multiples of 3 are refused as seen, the rest pass, including 298
  // and 299 past the highest.
  for (uint64_t i = 300 - 255; i < 300; ++i) EXPECT_EQ(w.Check(i), i % 3 != 0) << i;
}

TEST(RocState, Estimate) {
  struct Case {
    uint32_t roc;
    uint16_t s_l;
    uint16_t seq;
    std::optional<uint64_t> index;
  } cases[] = {
      {0, 100, 101, 101},
      {0, 100, 50, 50},
      {0, 65530, 3, 0x10003},           // wrapped forward
      {1, 2, 65533, 65533},             // late packet from before the wrap
      {0, 2, 65533, std::nullopt},      // would be before ROC 0
      {5, 40000, 7000, (6ull << 16) | 7000},
      {5, 40000, 8000, (5ull << 16) | 8000},
      {0xFFFFFFFF, 65000, 10, std::nullopt},
  };
  // With s_l 40000, seq 7000 lies 33000 behind, more than half the 16-bit space, so it is read as
  // past a wrap (ROC 6); seq 8000 lies 32000 behind and keeps ROC 5.
  for (const auto& c : cases) {
    RocState s{true, c.roc, c.s_l};
    EXPECT_EQ(s.Estimate(c.seq), c.index) << c.roc << " " << c.s_l << " " << c.seq;
  }
  RocState fresh;
  EXPECT_EQ(fresh.Estimate(65535), 65535u);
}

TEST(RocState, UpdateOnlyMovesForward) {
  RocState s;
  s.Update(65535);
  // An index of 0x10001 splits into ROC 1 and sequence number 1; the older 65534 that follows
  // moves neither.
  s.Update(0x10001);
  EXPECT_EQ(s.roc, 1u);
  EXPECT_EQ(s.s_l, 1);
  s.Update(65534);
  EXPECT_EQ(s.roc, 1u);
  EXPECT_EQ(s.s_l, 1);
}

}  // namespace
}  // namespace streamhop::rtc::srtp::detail
