/*
 * Parses a golden PLI and checks that short, long and wrong-format packets fail with the expected
 * sentinel errors.
 */
#include "rtc/rtcp/pli.h"

#include <gtest/gtest.h>

#include "rtc/rtcp/testing/roundtrip.h"

namespace streamhop::rtc::rtcp {
namespace {

using base::testing::Hex;
using testing::ParseGolden;

TEST(PictureLossIndication, Golden) {
  auto p = ParseGolden<PictureLossIndication>("81ce0002 902f9e2e 4bc4fcb4");
  EXPECT_EQ(p.senderSSRC, 0x902f9e2eu);
  EXPECT_EQ(p.mediaSSRC, 0x4bc4fcb4u);
  EXPECT_EQ(p.DestinationSSRC(), (std::vector<uint32_t>{0x4bc4fcb4}));
  testing::ExpectRoomChecked(p);
}

TEST(PictureLossIndication, Malformed) {
  struct Case {
    const char* name;
    const char* hex;
    const base::Error& want;
  };
  // 84ce has format 4 under the same PSFB type, so only the format check rejects it; 81ce0003
  // carries a third body word.
  const Case cases[] = {
      {"media_ssrc_missing", "81ce0001 902f9e2e", ErrPacketTooShort()},
      {"extra_word", "81ce0003 902f9e2e 4bc4fcb4 00000000", ErrBadLength()},
      {"fir_format", "84ce0002 902f9e2e 4bc4fcb4", ErrWrongType()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = PictureLossIndication::Unmarshal(Hex(c.hex));
    ASSERT_FALSE(p);
    EXPECT_TRUE(Is(p.error(), c.want)) << p.error().Message();
  }
}

}  // namespace
}  // namespace streamhop::rtc::rtcp
