#include "rtc/rtp/receive_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "rtc/rtp/errors.h"

namespace streamhop::rtc::rtp {
namespace {

uint16_t S(int n) { return static_cast<uint16_t>(n & 0xffff); }

std::unique_ptr<ReceiveLog> Log(uint16_t size, std::initializer_list<int> seqs) {
  auto l = std::move(*ReceiveLog::New(size));
  for (int s : seqs) l->Add(S(s));
  return l;
}
std::vector<uint16_t> Missing(const ReceiveLog& l, uint16_t skip = 0) {
  std::vector<uint16_t> out;
  l.MissingSeqNumbers(skip, out);
  return out;
}

TEST(ReceiveLogTest, Sizes) {
  for (uint16_t ok : {64, 128, 512, 32768}) EXPECT_TRUE(ReceiveLog::New(ok)) << ok;
  for (uint16_t bad : {0, 1, 32, 100, 513}) {
    auto l = ReceiveLog::New(bad);
    ASSERT_FALSE(l) << bad;
    EXPECT_TRUE(base::Is(l.error(), ErrInvalidSize()));
    EXPECT_THROW(ReceiveLog{bad}, std::invalid_argument);
  }
  EXPECT_EQ(
      ReceiveLog::New(100).error().Message(),
      "invalid buffer size: 100 is not a valid size, allowed sizes: [64 128 256 512 1024 2048 4096 8192 16384 32768]");
  EXPECT_EQ(ReceiveLog().Size(), ReceiveLog::kMaxSize);
}

// The small logs of the NACK generator and the full log of the multi-path merge follow one set
// of rules; these are the steps where a log's size changes the answer, or where the rules at
// the edges of the 16-bit space could go either way. Each arrival is a GetAndAdd: whether the
// number had already arrived.
TEST(ReceiveLogTest, EdgesAtEachSize) {
  struct Arrival {
    int seq;
    bool dup;
  };
  struct Case {
    const char* name;
    uint16_t size;
    std::vector<Arrival> arrivals;
    int end;
  } cases[] = {
      {"first number, then again", 64, {{65535, false}, {65535, true}}, 65535},
      {"across the wrap nothing is cleared", 64, {{65534, false}, {65535, false}, {0, false}, {65534, true}}, 0},
      {"reordered within the log", 64, {{10, false}, {13, false}, {11, false}, {13, true}, {12, false}}, 13},
      {"size - 1 behind is still known", 64, {{0, false}, {63, false}, {0, true}}, 63},
      {"size behind is outside a small log", 64, {{0, false}, {64, false}, {0, false}, {0, false}}, 64},
      {"32767 behind is known to the full log",
       32768,
       {{S(100 - 32767), false}, {100, false}, {S(100 - 32767), true}},
       100},
      {"32768 away is never known and changes nothing",
       32768,
       {{100, false}, {S(100 + 32768), false}, {S(100 + 32768), false}, {100, true}, {101, false}},
       101},
      {"32768 away on a small log", 512, {{100, false}, {S(100 + 32768), false}, {100, true}}, 100},
      {"an advance clears what it skips", 64, {{10, false}, {20, false}, {15, false}, {15, true}, {10, true}}, 20},
      {"a jump beyond a small log forgets everything", 64, {{10, false}, {200, false}, {150, false}, {10, false}}, 200},
      {"a restart behind: the full log still holds the old numbers",
       32768,
       {{1000, false}, {5000, false}, {1000, true}, {4999, false}},
       5000},
      {"a restart further behind than a small log reaches", 512, {{1000, false}, {5000, false}, {1000, false}}, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = std::move(*ReceiveLog::New(c.size));
    for (const auto& a : c.arrivals) EXPECT_EQ(l->GetAndAdd(S(a.seq)), a.dup) << a.seq;
    EXPECT_EQ(l->End(), c.end);
  }
}

TEST(ReceiveLogTest, MissingNumbers) {
  struct Case {
    const char* name;
    std::initializer_list<int> seqs;
    std::vector<uint16_t> missing;
    uint16_t skip;
  } cases[] = {
      {"nothing lost", {1, 2, 3}, {}, 0},
      {"one gap", {10, 11, 14}, {12, 13}, 0},
      {"reordered fill", {10, 13, 11, 12, 15}, {14}, 0},
      {"across the wrap", {65534, 65535, 1}, {0}, 0},
      {"skip the newest", {10, 12, 14}, {11}, 2},
      {"older beyond the log ignored", {200, 100, 202}, {201}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = Log(64, c.seqs);
    EXPECT_EQ(Missing(*l, c.skip), c.missing);
  }
  auto l = Log(64, {200, 100});
  EXPECT_FALSE(l->Get(100)) << "a number 64 or more behind is not recorded";
  EXPECT_FALSE(l->Get(201)) << "newer than the newest";
}

TEST(ReceiveLogTest, JumpOpensAndCloses) {
  auto l = Log(64, {0, 100});
  auto m = Missing(*l);
  ASSERT_EQ(m.size(), 63u);
  EXPECT_EQ(m.front(), 37);
  EXPECT_EQ(m.back(), 99);
  EXPECT_TRUE(l->InJump(37));
  EXPECT_TRUE(l->InJump(99));
  EXPECT_FALSE(l->InJump(36));
  EXPECT_FALSE(l->InJump(100));
  for (int s = 37; s < 100; s++) l->Add(S(s));
  EXPECT_EQ(l->LastConsecutive(), 100);
  EXPECT_TRUE(l->InJump(50)) << "re-examined only on the next newer number";
  l->Add(101);
  EXPECT_FALSE(l->InJump(50));
}

TEST(ReceiveLogTest, RepairClasses) {
  auto l = Log(64, {10, 11, 14});
  EXPECT_EQ(l->AddRepair(12), RepairClass::kRepaired);
  EXPECT_EQ(l->AddRepair(12), RepairClass::kDuplicate);
  EXPECT_EQ(l->AddRepair(11), RepairClass::kDuplicate);
  EXPECT_EQ(l->AddRepair(20), RepairClass::kIgnored) << "newer than anything received";
  EXPECT_EQ(Missing(*l), (std::vector<uint16_t>{13, 15, 16, 17, 18, 19}));
  auto j = Log(64, {0, 100});
  EXPECT_EQ(j->AddRepair(10), RepairClass::kLate) << "64 or more behind the newest";
  auto fresh = std::move(*ReceiveLog::New(64));
  EXPECT_EQ(fresh->AddRepair(5), RepairClass::kIgnored);
}

TEST(ReceiveLogTest, RunCatchesUpAfterTheLogOverflows) {
  auto l = Log(64, {1, 3});
  for (int s = 4; s < 200; s++) l->Add(S(s));
  // 2 has fallen out of the log: the run continues right up to the newest number.
  EXPECT_EQ(l->LastConsecutive(), 199);
  EXPECT_TRUE(Missing(*l).empty());
}

TEST(ReceiveLogTest, AdvanceClearsBitsOfThePreviousLap) {
  // Every number of a full lap recorded, then an advance of 32767 at once: the skipped
  // numbers share bits with old ones and must read as new.
  ReceiveLog log;
  for (int n = 0; n < 32768; n++) ASSERT_FALSE(log.GetAndAdd(S(n)));
  const int newest = 32767 + 32767;
  EXPECT_FALSE(log.GetAndAdd(S(newest)));
  for (int n = 32768; n < newest; n++) ASSERT_FALSE(log.GetAndAdd(S(n))) << n;
  for (int n = newest - 32767; n <= newest; n++) ASSERT_TRUE(log.GetAndAdd(S(n))) << n;
}

// Two paths delivering one stream across several wraps, each with reordering and repeats:
// exactly the first copy of every packet is new.
TEST(ReceiveLogTest, ReorderedCopiesOverWraps) {
  std::mt19937 rng(7);
  const int total = 3 * 65536 + 1234;
  std::vector<int> arrivals;
  for (int path = 0; path < 2; path++) {
    std::vector<int> order;
    for (int n = 0; n < total; n++) order.push_back(n);
    // Local shuffles of up to 200 numbers, as jitter on one path would.
    for (int i = 0; i + 200 < total; i += 150) std::shuffle(order.begin() + i, order.begin() + i + 200, rng);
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
  ReceiveLog log;
  std::set<int> seen;
  int firsts = 0;
  for (int n : arrivals) {
    bool dup = log.GetAndAdd(S(n));
    ASSERT_EQ(dup, !seen.insert(n).second) << n;
    if (!dup) firsts++;
  }
  EXPECT_EQ(firsts, total);
}

}  // namespace
}  // namespace streamhop::rtc::rtp
