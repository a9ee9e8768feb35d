/*
 * Checks REMB: golden packets with and without SSRCs, round trips that show how the bitrate rounds
 * in the mantissa-exponent form, saturation of an oversized exponent, and malformed inputs.
 */
#include "rtc/rtcp/remb.h"

#include <gtest/gtest.h>

#include <limits>

#include "rtc/rtcp/testing/roundtrip.h"

namespace streamhop::rtc::rtcp {
namespace {

using base::testing::Hex;
using testing::ParseGolden;

TEST(ReceiverEstimatedMaximumBitrate, Golden) {
  // 1 Mbit/s: mantissa 250000, exponent 2.
  auto r = ParseGolden<ReceiverEstimatedMaximumBitrate>("8fce0005 902f9e2e 00000000 52454d42 010bd090 4bc4fcb4");
  EXPECT_EQ(r.senderSSRC, 0x902f9e2eu);
  EXPECT_EQ(r.bitrate, 1000000u);
  EXPECT_EQ(r.ssrcs, (std::vector<uint32_t>{0x4bc4fcb4}));
  EXPECT_EQ(r.DestinationSSRC(), r.ssrcs);
  testing::ExpectRoomChecked(r);

  // Length 4 is 20 bytes: the count byte, exponent and mantissa are all zero, with no SSRCs after
  // them.
  auto none = ParseGolden<ReceiverEstimatedMaximumBitrate>("8fce0004 902f9e2e 00000000 52454d42 00000000");
  EXPECT_EQ(none.bitrate, 0u);
  EXPECT_TRUE(none.ssrcs.empty());
}

TEST(ReceiverEstimatedMaximumBitrate, BitrateEncoding) {
  struct Case {
    uint64_t in;
    uint64_t written;  // what a receiver reads back
  };
  // 262144 needs exponent 1 and mantissa 131072; 2^63 takes exponent 46 and mantissa 2^17 with no
  // loss; the largest value keeps its top 18 bits and loses the other 46.
  const Case cases[] = {
      {0, 0},
      {262143, 262143},              // largest without exponent
      {262144, 262144},              // 131072 << 1
      {1000001, 1000000},            // low bits lost
      {uint64_t{1} << 63, uint64_t{1} << 63},
      {std::numeric_limits<uint64_t>::max(), ((uint64_t{1} << 18) - 1) << 46},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    ReceiverEstimatedMaximumBitrate r;
    r.bitrate = c.in;
    auto out = r.Marshal();
    ASSERT_TRUE(out);
    auto back = ReceiverEstimatedMaximumBitrate::Unmarshal(*out);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->bitrate, c.written);
  }
}

TEST(ReceiverEstimatedMaximumBitrate, HugeExponentSaturates) {
  // Byte fc gives exponent 63 and the next two bytes give mantissa 2; 2 << 63 does not fit, so the
  // bitrate saturates.
  auto r = ReceiverEstimatedMaximumBitrate::Unmarshal(Hex("8fce0004 902f9e2e 00000000 52454d42 00fc0002"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bitrate, std::numeric_limits<uint64_t>::max());
}

TEST(ReceiverEstimatedMaximumBitrate, Malformed) {
  struct Case {
    const char* name;
    const char* hex;
    const base::Error& want;
  };
  // The first identifier differs in its last byte; the second has count 2 and no SSRCs; the third
  // stops after the identifier.
  const Case cases[] = {
      {"not_remb", "8fce0004 902f9e2e 00000000 52454d43 00000000", ErrWrongType()},
      {"ssrc_missing", "8fce0004 902f9e2e 00000000 52454d42 02000001", ErrBadLength()},
      {"cut", "8fce0003 902f9e2e 00000000 52454d42", ErrPacketTooShort()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ReceiverEstimatedMaximumBitrate::Unmarshal(Hex(c.hex));
    ASSERT_FALSE(p);
    EXPECT_TRUE(Is(p.error(), c.want)) << p.error().Message();
  }
}

}  // namespace
}  // namespace streamhop::rtc::rtcp
