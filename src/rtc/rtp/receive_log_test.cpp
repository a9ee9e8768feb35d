#include "stackext/receivelog.h"

#include <gtest/gtest.h>

using namespace streamhop;
using namespace streamhop::stackext;

namespace {
std::unique_ptr<NackReceiveLog> Log(uint16_t size, std::initializer_list<int> seqs) {
  auto l = std::move(*NackReceiveLog::New(size));
  for (int s : seqs) l->add(static_cast<uint16_t>(s));
  return l;
}
std::vector<uint16_t> Missing(const NackReceiveLog& l, uint16_t skip = 0) {
  std::vector<uint16_t> out;
  l.missingSeqNumbers(skip, out);
  return out;
}
}  // namespace

TEST(NackReceiveLogTest, Sizes) {
  for (uint16_t ok : {64, 128, 512, 32768}) EXPECT_TRUE(NackReceiveLog::New(ok)) << ok;
  for (uint16_t bad : {0, 1, 32, 100, 513}) {
    auto l = NackReceiveLog::New(bad);
    ASSERT_FALSE(l) << bad;
    EXPECT_TRUE(base::Is(l.error(), ErrInvalidSize()));
  }
  EXPECT_EQ(NackReceiveLog::New(100).error().Message(),
            "invalid buffer size: 100 is not a valid size, allowed sizes: [64 128 256 512 1024 2048 4096 8192 16384 32768]");
}

TEST(NackReceiveLogTest, MissingNumbers) {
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
  EXPECT_FALSE(l->get(100)) << "a number 64 or more behind is not recorded";
  EXPECT_FALSE(l->get(201)) << "newer than the newest";
}

TEST(NackReceiveLogTest, JumpOpensAndCloses) {
  auto l = Log(64, {0, 100});
  auto m = Missing(*l);
  ASSERT_EQ(m.size(), 63u);
  EXPECT_EQ(m.front(), 37);
  EXPECT_EQ(m.back(), 99);
  EXPECT_TRUE(l->inJump(37));
  EXPECT_TRUE(l->inJump(99));
  EXPECT_FALSE(l->inJump(36));
  EXPECT_FALSE(l->inJump(100));
  for (int s = 37; s < 100; s++) l->add(static_cast<uint16_t>(s));
  EXPECT_EQ(l->LastConsecutive(), 100);
  EXPECT_TRUE(l->inJump(50)) << "re-examined only on the next newer number";
  l->add(101);
  EXPECT_FALSE(l->inJump(50));
}

TEST(NackReceiveLogTest, RepairClasses) {
  auto l = Log(64, {10, 11, 14});
  EXPECT_EQ(l->addRepair(12), RepairClass::kRepaired);
  EXPECT_EQ(l->addRepair(12), RepairClass::kDuplicate);
  EXPECT_EQ(l->addRepair(11), RepairClass::kDuplicate);
  EXPECT_EQ(l->addRepair(20), RepairClass::kIgnored) << "newer than anything received";
  EXPECT_EQ(Missing(*l), (std::vector<uint16_t>{13, 15, 16, 17, 18, 19}));
  auto j = Log(64, {0, 100});
  EXPECT_EQ(j->addRepair(10), RepairClass::kLate) << "64 or more behind the newest";
  auto fresh = std::move(*NackReceiveLog::New(64));
  EXPECT_EQ(fresh->addRepair(5), RepairClass::kIgnored);
}

TEST(NackReceiveLogTest, RunCatchesUpAfterTheLogOverflows) {
  auto l = Log(64, {1, 3});
  for (int s = 4; s < 200; s++) l->add(static_cast<uint16_t>(s));
  // 2 has fallen out of the log: the run continues right up to the newest number.
  EXPECT_EQ(l->LastConsecutive(), 199);
  EXPECT_TRUE(Missing(*l).empty());
}
