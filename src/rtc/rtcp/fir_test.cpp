/*
 * Checks FIR decoding against a golden two-entry packet, including its sources and room checks.
 * Too-short or part-entry bodies and an empty entry list must fail with the expected errors.
 */
#include "rtc/rtcp/fir.h"

#include <gtest/gtest.h>

#include "rtc/rtcp/testing/roundtrip.h"

namespace streamhop::rtc::rtcp {
namespace {

using base::testing::Hex;
using testing::ParseGolden;

TEST(FullIntraRequest, Golden) {
  // Length 6 means 28 bytes: the header, two SSRCs, and two 8-byte entries with sequence numbers
  // 42 and 255.
  auto f = ParseGolden<FullIntraRequest>("84ce0006 902f9e2e 00000000 4bc4fcb4 2a000000 00000007 ff000000");
  EXPECT_EQ(f.senderSSRC, 0x902f9e2eu);
  EXPECT_EQ(f.mediaSSRC, 0u);
  EXPECT_EQ(f.fir, (std::vector<FirEntry>{{0x4bc4fcb4, 42}, {7, 255}}));
  EXPECT_EQ(f.DestinationSSRC(), (std::vector<uint32_t>{0x4bc4fcb4, 7}));
  testing::ExpectRoomChecked(f);
}

TEST(FullIntraRequest, Malformed) {
  struct Case {
    const char* name;
    const char* hex;
    const base::Error& want;
  };
  // no_entries has an 8-byte body, below the 16 required. half_entry has a 20-byte body, leaving
  // 12 bytes that are not whole entries.
  const Case cases[] = {
      {"no_entries", "84ce0002 902f9e2e 00000000", ErrPacketTooShort()},
      {"half_entry", "84ce0005 902f9e2e 00000000 4bc4fcb4 2a000000 00000007", ErrBadLength()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = FullIntraRequest::Unmarshal(Hex(c.hex));
    ASSERT_FALSE(p);
    EXPECT_TRUE(Is(p.error(), c.want)) << p.error().Message();
  }
  FullIntraRequest empty;
  EXPECT_TRUE(Is(empty.Marshal().error(), ErrInvalidValue()));
}

}  // namespace
}  // namespace streamhop::rtc::rtcp
