/*
 * Checks Goodbye decoding of golden hex packets with and without a reason, including a reason that
 * needs no padding. Truncated or overrunning bytes and an over-long reason must fail with the
 * expected errors.
 */
#include "rtc/rtcp/bye.h"

#include <gtest/gtest.h>

#include "rtc/rtcp/testing/roundtrip.h"

namespace streamhop::rtc::rtcp {
namespace {

using base::testing::Hex;
using testing::ParseGolden;

TEST(Goodbye, Golden) {
  auto one = ParseGolden<Goodbye>("81cb0001 902f9e2e");
  EXPECT_EQ(one.sources, (std::vector<uint32_t>{0x902f9e2e}));
  EXPECT_TRUE(one.reason.empty());

  // The length field is 4, so the packet is 20 bytes. "going" plus its length byte is 6 bytes,
  // padded with two zeros to 8.
  auto withReason = ParseGolden<Goodbye>("82cb0004 00000001 00000002 05676f69 6e670000");
  EXPECT_EQ(withReason.sources, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(withReason.reason, "going");
  EXPECT_EQ(withReason.DestinationSSRC(), (std::vector<uint32_t>{1, 2}));
  testing::ExpectRoomChecked(withReason);

  // A reason that fills its word exactly.
  auto exact = ParseGolden<Goodbye>("81cb0002 00000001 03627965");
  EXPECT_EQ(exact.reason, "bye");
}

TEST(Goodbye, Malformed) {
  struct Case {
    const char* name;
    const char* hex;
    const base::Error& want;
  };
  // In reason_overruns the prefix says 5 bytes but 3 follow. In sources_cut the count is 3 but
  // only two source words are present.
  const Case cases[] = {
      {"reason_overruns", "81cb0002 00000001 05676f00", ErrMalformed()},
      {"sources_cut", "83cb0002 00000001 00000002", ErrPacketTooShort()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Goodbye::Unmarshal(Hex(c.hex));
    ASSERT_FALSE(p);
    EXPECT_TRUE(Is(p.error(), c.want)) << p.error().Message();
  }
  Goodbye longReason;
  // 256 bytes cannot be expressed in the one-byte length prefix.
  longReason.reason.assign(256, 'x');
  EXPECT_TRUE(Is(longReason.Marshal().error(), ErrInvalidValue()));
}

}  // namespace
}  // namespace streamhop::rtc::rtcp
