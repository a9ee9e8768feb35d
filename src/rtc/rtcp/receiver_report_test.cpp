/*
 * Parses receiver reports: a golden packet with two blocks, an empty report, a padded report, and
 * malformed packets with the error each must produce.
 */
#include "rtc/rtcp/receiver_report.h"

#include <gtest/gtest.h>

#include "rtc/rtcp/testing/roundtrip.h"

namespace streamhop::rtc::rtcp {
namespace {

using base::testing::Hex;
using testing::ParseGolden;

TEST(ReceiverReport, Golden) {
  // Length 0x0d is 13 words plus one, 56 bytes: header, SSRC and two 24-byte blocks.
  auto rr = ParseGolden<ReceiverReport>(
      "82c9000d 902f9e2e"
      " bc5e9a40 00000000 000046e1 00000111 09f36432 00024a79"
      " 4bc4fcb4 ff800000 0001ffff 00000020 00000000 00000000");
  EXPECT_EQ(rr.ssrc, 0x902f9e2eu);
  ASSERT_EQ(rr.reports.size(), 2u);
  EXPECT_EQ(rr.reports[0].totalLost, 0);
  EXPECT_EQ(rr.reports[1].fractionLost, 0xff);
  // The second block's loss bytes 800000 have the sign bit set, so Read gives 0x800000 - 0x1000000
  // = -8388608.
  EXPECT_EQ(rr.reports[1].totalLost, ReceptionReport::kMinTotalLost);
  EXPECT_EQ(rr.reports[1].lastSequenceNumber, 0x1ffffu);
  EXPECT_EQ(rr.reports[1].jitter, 0x20u);
  EXPECT_EQ(rr.DestinationSSRC(), (std::vector<uint32_t>{0xbc5e9a40, 0x4bc4fcb4}));
  testing::ExpectRoomChecked(rr);
}

TEST(ReceiverReport, Empty) {
  auto rr = ParseGolden<ReceiverReport>("80c90001 902f9e2e");
  EXPECT_TRUE(rr.reports.empty());
  EXPECT_TRUE(rr.DestinationSSRC().empty());
}

TEST(ReceiverReport, PaddingIsStripped) {
  // A padding count of 4 marks the whole last word as padding, so only the SSRC is left.
  auto rr = ReceiverReport::Unmarshal(Hex("a0c90002 902f9e2e 00000004"));
  ASSERT_TRUE(rr) << rr.error().Message();
  EXPECT_EQ(rr->ssrc, 0x902f9e2eu);
  EXPECT_TRUE(rr->profileExtensions.empty());
}

TEST(ReceiverReport, Malformed) {
  struct Case {
    const char* name;
    const char* hex;
    const base::Error& want;
  };
  // Length 1 claims 8 bytes against 12 given; a count of 9 is more than the 8 body bytes; length 0
  // leaves no room for the SSRC.
  const Case cases[] = {
      {"no_ssrc", "80c90000", ErrPacketTooShort()},
      {"block_cut", "81c90003 902f9e2e bc5e9a40 00000000", ErrPacketTooShort()},
      {"padding_zero", "a0c90002 902f9e2e 00000000", ErrBadPadding()},
      {"padding_into_header", "a0c90002 902f9e2e 00000009", ErrBadPadding()},
      {"trailing_bytes", "80c90001 902f9e2e 00000000", ErrBadLength()},
      {"three_bytes", "80c900", ErrPacketTooShort()},
      {"ragged_extension", "a0c90002 902f9e2e 00000002", ErrMalformed()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ReceiverReport::Unmarshal(Hex(c.hex));
    ASSERT_FALSE(p);
    EXPECT_TRUE(Is(p.error(), c.want)) << p.error().Message();
  }
}

}  // namespace
}  // namespace streamhop::rtc::rtcp
