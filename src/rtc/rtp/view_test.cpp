#include "rtc/rtp/view.h"

#include <gtest/gtest.h>

#include "rtc/rtp/errors.h"
#include "base/testing/hex.h"

namespace streamhop::rtc::rtp {
namespace {

using base::testing::Bytes;
using base::testing::Hex;

TEST(PacketView, FixedFieldsCsrcsAndPadding) {
  auto buf = Hex("a2ef0001 000003c0 deadbeef 00000001 00000002  010203 000003");
  auto v = ParseView(buf);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->version, 2);
  EXPECT_TRUE(v->padding);
  EXPECT_FALSE(v->extension);
  EXPECT_TRUE(v->marker);
  EXPECT_EQ(v->payloadType, 111);
  EXPECT_EQ(v->sequenceNumber, 1);
  EXPECT_EQ(v->timestamp, 960u);
  EXPECT_EQ(v->ssrc, 0xdeadbeefu);
  ASSERT_EQ(v->csrcCount, 2);
  EXPECT_EQ(v->Csrc(0), 1u);
  EXPECT_EQ(v->Csrc(1), 2u);
  EXPECT_EQ(v->headerSize, 20u);
  EXPECT_EQ(Bytes(v->payload), Hex("010203"));
  EXPECT_EQ(v->paddingSize, 3);
  // The payload is a view into the caller's buffer.
  EXPECT_EQ(v->payload.data(), buf.data() + 20);
}

TEST(PacketView, HeaderViewLeavesPaddingAlone) {
  // Padding count 0 is invalid for a full parse, but the header peek does not look at it.
  auto buf = Hex("a0600001 00000000 00000007 0102 00");
  EXPECT_TRUE(Is(ParseView(buf).error(), ErrBadPadding()));
  auto h = ParseHeaderView(buf);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->ssrc, 7u);
  EXPECT_EQ(h->payload.size(), 3u);
}

TEST(PacketView, ExtensionLookup) {
  // One-byte form with a padding byte between elements, and id 15 ending the block.
  auto buf = Hex("90600001 00000000 00000001 bede0003 10aa0022 bbccddf0 31eeff00 99");
  auto v = ParseView(buf);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(Bytes(*v->GetExtension(1)), Hex("aa"));
  EXPECT_EQ(Bytes(*v->GetExtension(2)), Hex("bbccdd"));
  EXPECT_FALSE(v->GetExtension(3));  // after id 15
  EXPECT_EQ(Bytes(v->payload), Hex("99"));
  int n = 0;
  v->ForEachExtension([&](uint8_t, std::span<const uint8_t>) { ++n; });
  EXPECT_EQ(n, 2);
}

TEST(PacketView, NoExtensionsWithoutFlag) {
  auto v = ParseView(Hex("80600001 00000000 00000001 bede0001 10aa0000"));
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->GetExtension(1));
  EXPECT_EQ(v->payload.size(), 8u);
}

}  // namespace
}  // namespace streamhop::rtc::rtp
