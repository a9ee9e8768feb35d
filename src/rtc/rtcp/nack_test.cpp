/*
 * Tests the Generic NACK codec: golden packets are parsed through the shared ParseGolden helper,
 * tables check how sequence numbers pack into pairs and expand back, and malformed packets must
 * fail with a given sentinel error found through Is.
 */
#include "rtc/rtcp/nack.h"

#include <gtest/gtest.h>

#include "rtc/rtcp/testing/roundtrip.h"

namespace streamhop::rtc::rtcp {
namespace {

using base::testing::Hex;
using testing::ParseGolden;

TEST(TransportLayerNack, Golden) {
  // Header 81cd0003 means version 2, no padding, format 1 in the count bits, type 205 and length
  // 3, so 16 bytes; the pair word 000a0005 is packet 10 with mask bits 0 and 2.
  auto n = ParseGolden<TransportLayerNack>("81cd0003 902f9e2e 4bc4fcb4 000a0005");
  EXPECT_EQ(n.senderSSRC, 0x902f9e2eu);
  EXPECT_EQ(n.mediaSSRC, 0x4bc4fcb4u);
  ASSERT_EQ(n.nacks.size(), 1u);
  EXPECT_EQ(n.nacks[0], (NackPair{10, 0x0005}));
  // Mask 0x0005 sets bits 0 and 2, giving 10+0+1 = 11 and 10+2+1 = 13 after the start.
  EXPECT_EQ(n.nacks[0].PacketList(), (std::vector<uint16_t>{10, 11, 13}));
  EXPECT_EQ(n.DestinationSSRC(), (std::vector<uint32_t>{0x4bc4fcb4}));
  testing::ExpectRoomChecked(n);
}

TEST(TransportLayerNack, GoldenTwoPairsAcrossWrap) {
  // Pair fffe8001 starts at 65534; bit 0 adds 65535, and bit 15 adds 65534+16 = 65550, which wraps
  // to 14.
  auto n = ParseGolden<TransportLayerNack>("81cd0004 902f9e2e 4bc4fcb4 000a0000 fffe8001");
  ASSERT_EQ(n.nacks.size(), 2u);
  EXPECT_EQ(SequenceNumbersFromNackPairs(n.nacks), (std::vector<uint16_t>{10, 65534, 65535, 14}));
}

TEST(TransportLayerNack, PairsFromSequenceNumbers) {
  struct Case {
    const char* name;
    std::vector<uint16_t> seqs;
    std::vector<NackPair> want;
  };
  // 26 is 10+16 and lands on bit 15 (0x8000), while 27 needs a new pair; 65535, 0, 1 share one
  // pair across the wrap; 50 after 100 counts as older and opens its own pair.
  const Case cases[] = {
      {"none", {}, {}},
      {"one", {10}, {{10, 0}}},
      {"mask", {10, 11, 13}, {{10, 0x0005}}},
      {"last_bit", {10, 26}, {{10, 0x8000}}},
      {"just_beyond", {10, 27}, {{10, 0}, {27, 0}}},
      {"wraps", {65535, 0, 1}, {{65535, 0x0003}}},
      {"repeat_of_start", {5, 5, 6}, {{5, 0x0001}}},
      {"older_starts_new_pair", {100, 50}, {{100, 0}, {50, 0}}},
      {"three_pairs", {1, 2, 40, 41, 60}, {{1, 0x0001}, {40, 0x0001}, {60, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pairs = NackPairsFromSequenceNumbers(c.seqs);
    EXPECT_EQ(pairs, c.want);
  }
}

TEST(TransportLayerNack, PairsExpandBack) {
  std::vector<uint16_t> seqs;
  // Forty numbers three apart run from 65500 to 65617, which wraps to 81, so both the packing and
  // the expansion are checked across the wrap.
  for (int i = 0; i < 40; ++i) seqs.push_back(static_cast<uint16_t>(65500 + 3 * i));  // crosses the wrap
  auto pairs = NackPairsFromSequenceNumbers(seqs);
  EXPECT_EQ(SequenceNumbersFromNackPairs(pairs), seqs);
}

TEST(TransportLayerNack, Malformed) {
  struct Case {
    const char* name;
    const char* hex;
    const base::Error& want;
  };
  // Length 2 leaves the SSRCs with no pair; 8f carries format 15 and ce is type 206; in the
  // padding case, 20 bytes minus 2 of padding leave 6 after the SSRCs, half a pair.
  const Case cases[] = {
      {"no_pairs", "81cd0002 902f9e2e 4bc4fcb4", ErrPacketTooShort()},
      {"ssrcs_cut", "81cd0001 902f9e2e", ErrPacketTooShort()},
      {"other_format", "8fcd0003 902f9e2e 4bc4fcb4 000a0005", ErrWrongType()},
      {"payload_specific", "81ce0003 902f9e2e 4bc4fcb4 000a0005", ErrWrongType()},
      {"padding_leaves_half_pair", "a1cd0004 902f9e2e 4bc4fcb4 000a0005 00000002", ErrBadLength()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = TransportLayerNack::Unmarshal(Hex(c.hex));
    ASSERT_FALSE(p);
    EXPECT_TRUE(Is(p.error(), c.want)) << p.error().Message();
  }
  // A default packet has no pairs, and Marshal refuses to write an empty list.
  TransportLayerNack empty;
  EXPECT_TRUE(Is(empty.Marshal().error(), ErrInvalidValue()));
}

}  // namespace
}  // namespace streamhop::rtc::rtcp
