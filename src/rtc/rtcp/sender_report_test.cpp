/*
 * Tests for the sender report. A golden packet with one report block is parsed field by field and
 * round-tripped, and a packet without blocks keeps its profile extension. Malformed inputs must
 * map to specific errors, and out-of-range losses are clamped when written. Marshal must refuse
 * too many blocks and an extension that is not whole words.
 */
#include "rtc/rtcp/sender_report.h"

#include <gtest/gtest.h>

#include "rtc/rtcp/testing/roundtrip.h"

namespace streamhop::rtc::rtcp {
namespace {

using base::testing::Hex;
using testing::ParseGolden;

constexpr const char* kSenderReport =
    "81c8000c 902f9e2e dae8bd1f cdddda05 aaf4edd5 00000001 00000002"
    " bc5e9a40 10fffffe 000046e1 00000111 09f36432 00024a79";

TEST(SenderReport, Golden) {
  auto sr = ParseGolden<SenderReport>(kSenderReport);
  EXPECT_EQ(sr.ssrc, 0x902f9e2eu);
  EXPECT_EQ(sr.ntpTime, 0xdae8bd1fcdddda05u);
  EXPECT_EQ(sr.rtpTime, 0xaaf4edd5u);
  EXPECT_EQ(sr.packetCount, 1u);
  EXPECT_EQ(sr.octetCount, 2u);
  ASSERT_EQ(sr.reports.size(), 1u);
  const auto& r = sr.reports[0];
  EXPECT_EQ(r.ssrc, 0xbc5e9a40u);
  EXPECT_EQ(r.fractionLost, 0x10);
  EXPECT_EQ(r.totalLost, -2);  // signed 24-bit field
  EXPECT_EQ(r.lastSequenceNumber, 0x46e1u);
  EXPECT_EQ(r.jitter, 0x111u);
  EXPECT_EQ(r.lastSenderReport, 0x09f36432u);
  EXPECT_EQ(r.delay, 0x24a79u);
  // The block's source comes before the sender's own SSRC.
  EXPECT_EQ(sr.DestinationSSRC(), (std::vector<uint32_t>{0xbc5e9a40, 0x902f9e2e}));
  // Every capacity below the packet's 52 bytes must be refused with ErrShortBuffer, and the exact
  // size accepted.
  testing::ExpectRoomChecked(sr);
}

TEST(SenderReport, NoBlocksAndProfileExtension) {
  // Length 7 makes 32 bytes: 4 of header, 24 of sender info, no blocks, and the last word left
  // over becomes the extension.
  auto sr = ParseGolden<SenderReport>("80c80007 00000001 00000000 00000000 00000000 00000000 00000000 cafebabe");
  EXPECT_TRUE(sr.reports.empty());
  EXPECT_EQ(sr.profileExtensions, Hex("cafebabe"));
}

TEST(SenderReport, Malformed) {
  struct Case {
    const char* name;
    const char* hex;
    const base::Error& want;
  };
  // block_missing claims one block with count 1 but holds only the sender info, so the body is
  // short; length_beyond_bytes announces one word more than is present, so the frame length is
  // wrong.
  const Case cases[] = {
      {"header_only", "80c80000", ErrPacketTooShort()},
      {"block_missing", "81c80006 00000001 00000000 00000000 00000000 00000000 00000000", ErrPacketTooShort()},
      {"length_beyond_bytes", "80c80007 00000001 00000000 00000000 00000000 00000000 00000000", ErrBadLength()},
      {"receiver_report", "80c90001 00000001", ErrWrongType()},
      {"version_1", "40c80006 00000001 00000000 00000000 00000000 00000000 00000000", ErrBadVersion()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = SenderReport::Unmarshal(Hex(c.hex));
    ASSERT_FALSE(p);
    EXPECT_TRUE(Is(p.error(), c.want)) << p.error().Message();
  }
}

TEST(SenderReport, LossClampedToField) {
  SenderReport sr;
  // Totals outside the signed 24-bit field are written as its limits rather than refused, so the
  // reparsed values are kMaxTotalLost and kMinTotalLost.
  sr.reports.push_back(ReceptionReport{.ssrc = 1, .totalLost = 0x7FFFFFFF});
  sr.reports.push_back(ReceptionReport{.ssrc = 2, .totalLost = -0x7FFFFFFF});
  auto out = sr.Marshal();
  ASSERT_TRUE(out);
  auto back = SenderReport::Unmarshal(*out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->reports[0].totalLost, ReceptionReport::kMaxTotalLost);
  EXPECT_EQ(back->reports[1].totalLost, ReceptionReport::kMinTotalLost);
}

TEST(SenderReport, Refusals) {
  SenderReport many;
  many.reports.resize(32);
  EXPECT_TRUE(Is(many.Marshal().error(), ErrTooManyItems()));
  SenderReport odd;
  // Two bytes is not a whole word of profile extension.
  odd.profileExtensions = {1, 2};
  EXPECT_TRUE(Is(odd.Marshal().error(), ErrInvalidValue()));
}

}  // namespace
}  // namespace streamhop::rtc::rtcp
