/*
 * Tests compound RTCP handling. A ten-packet datagram must decode to the expected types and
 * re-encode byte for byte. A built list must marshal, while a buffer that is too small and a null
 * entry must fail. Malformed inputs must map to their errors, and padding on the last packet must
 * be accepted.
 */
#include "rtc/rtcp/compound.h"

#include <gtest/gtest.h>

#include "rtc/rtcp/testing/roundtrip.h"

namespace streamhop::rtc::rtcp {
namespace {

using base::testing::Hex;

constexpr const char* kReceiverReport = "81c90007 902f9e2e bc5e9a40 00000000 000046e1 00000111 09f36432 00024a79";
constexpr const char* kSdes = "81ca0006 902f9e2e 01107573 65724065 78616d70 6c652e63 6f6d0000";
constexpr const char* kRemb = "8fce0005 902f9e2e 00000000 52454d42 010bd090 4bc4fcb4";
constexpr const char* kExtendedReport = "80cf0004 902f9e2e 04000002 da8bd1fc dddda05a";
constexpr const char* kApp = "80cc0002 902f9e2e 6e616d65";
constexpr const char* kTmmbr = "83cd0004 902f9e2e 00000000 4bc4fcb4 0c0fa020";  // RTPFB we do not decode
constexpr const char* kOtherAfb = "8fce0003 902f9e2e 00000000 61626364";        // AFB that is not REMB
constexpr const char* kNack = "81cd0003 902f9e2e 4bc4fcb4 000a0005";
constexpr const char* kPli = "81ce0002 902f9e2e 4bc4fcb4";
constexpr const char* kBye = "81cb0001 902f9e2e";

// Appends a space after each part. The hex constants here are already written as space-separated
// word groups.
std::string Join(std::initializer_list<const char*> parts) {
  std::string s;
  for (const char* p : parts) (s += p) += ' ';
  return s;
}

TEST(Compound, DecodesEachTypeAndWritesBackTheSameBytes) {
  const auto in =
      Hex(Join({kReceiverReport, kSdes, kRemb, kExtendedReport, kApp, kTmmbr, kOtherAfb, kNack, kPli, kBye}));
  auto list = Unmarshal(in);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 10u);
  const auto& l = *list;
  EXPECT_TRUE(std::dynamic_pointer_cast<ReceiverReport>(l[0]));
  EXPECT_TRUE(std::dynamic_pointer_cast<SourceDescription>(l[1]));
  EXPECT_TRUE(std::dynamic_pointer_cast<ReceiverEstimatedMaximumBitrate>(l[2]));
  // Indexes 3 to 6 are XR, APP, TMMBR and a non-REMB AFB. None has a decoder, so each comes back
  // as a RawPacket with no destination sources.
  for (size_t i : {3, 4, 5, 6}) {
    auto raw = std::dynamic_pointer_cast<RawPacket>(l[i]);
    ASSERT_TRUE(raw) << i;
    EXPECT_TRUE(raw->DestinationSSRC().empty());
  }
  EXPECT_EQ(l[3]->Type(), PacketType::ExtendedReport);
  EXPECT_EQ(l[4]->Type(), PacketType::ApplicationDefined);
  EXPECT_EQ(std::dynamic_pointer_cast<RawPacket>(l[5])->data, Hex(kTmmbr));
  EXPECT_TRUE(std::dynamic_pointer_cast<TransportLayerNack>(l[7]));
  EXPECT_TRUE(std::dynamic_pointer_cast<PictureLossIndication>(l[8]));
  EXPECT_TRUE(std::dynamic_pointer_cast<Goodbye>(l[9]));

  auto out = Marshal(l);
  ASSERT_TRUE(out) << out.error().Message();
  // Exact equality requires each RawPacket to keep its full original bytes.
  EXPECT_EQ(*out, in);
  EXPECT_EQ(MarshalSize(l), in.size());
}

TEST(Compound, BuiltListMarshals) {
  auto rr = std::make_shared<ReceiverReport>();
  rr->ssrc = 0x902f9e2e;
  auto nack = std::make_shared<TransportLayerNack>();
  nack->senderSSRC = 0x902f9e2e;
  nack->mediaSSRC = 0x4bc4fcb4;
  const std::vector<uint16_t> lost{10, 11, 13};
  // For lost {10, 11, 13}, 10 becomes the packet ID, 11 sets bit 0 and 13 sets bit 2. The mask is
  // 0x0005, which matches "000a0005" in kNack.
  nack->nacks = NackPairsFromSequenceNumbers(lost);
  const std::vector<PacketPtr> list{rr, nack};
  auto out = Marshal(list);
  ASSERT_TRUE(out);
  // A receiver report with no blocks is only a header and SSRC, 8 bytes with length 1.
  EXPECT_EQ(*out, Hex(Join({"80c90001 902f9e2e", kNack})));

  std::vector<uint8_t> small(out->size() - 1);
  auto n = MarshalTo(list, small.data(), small.size());
  ASSERT_FALSE(n);
  EXPECT_TRUE(Is(n.error(), ErrShortBuffer()));

  const std::vector<PacketPtr> withNull{rr, nullptr};
  EXPECT_FALSE(Marshal(withNull));
}

TEST(Compound, Malformed) {
  struct Case {
    const char* name;
    std::string hex;
    const base::Error& want;
  };
  // second_cut declares 16 bytes where only 8 remain. The raw padding case sets the padding bit,
  // and its length 2 claims 12 bytes where 8 are present.
  const Case cases[] = {
      {"empty", "", ErrPacketTooShort()},
      {"second_cut", Join({kPli, "81cd0003 902f9e2e"}), ErrBadLength()},
      {"trailing_bytes", Join({kPli, "8000"}), ErrPacketTooShort()},
      {"second_version_0", Join({kPli, "01ce0002 902f9e2e 4bc4fcb4"}), ErrBadVersion()},
      {"raw_version_0", "00cf0001 00000000", ErrBadVersion()},
      {"known_type_malformed", Join({kPli, "81ce0001 902f9e2e"}), ErrPacketTooShort()},
      {"raw_padding_not_checked_but_length_is", "a0cf0002 00000000", ErrBadLength()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Unmarshal(Hex(c.hex));
    ASSERT_FALSE(p);
    EXPECT_TRUE(Is(p.error(), c.want)) << p.error().Message();
  }
}

TEST(Compound, PaddedLastPacket) {
  // Padding sits on the last packet of a compound; it is dropped when decoded.
  auto list = Unmarshal(Hex(Join({"80c90001 902f9e2e", "a1ce0003 902f9e2e 4bc4fcb4 00000004"})));
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  auto pli = std::dynamic_pointer_cast<PictureLossIndication>((*list)[1]);
  ASSERT_TRUE(pli);
  EXPECT_EQ(pli->mediaSSRC, 0x4bc4fcb4u);
}

// Marshal checks the framing of data. Length 2 claims 12 bytes but only 8 are held, two bytes
// cannot hold a header, and well-framed bytes come back unchanged.
TEST(RawPacket, RefusesUnframedData) {
  RawPacket r;
  r.data = Hex("80cf0002 00000000");  // says 12 bytes, has 8
  EXPECT_TRUE(Is(r.Marshal().error(), ErrBadLength()));
  r.data = Hex("80cf");
  EXPECT_TRUE(Is(r.Marshal().error(), ErrPacketTooShort()));
  r.data = Hex("80cf0001 00000000");
  EXPECT_EQ(*r.Marshal(), r.data);
}

}  // namespace
}  // namespace streamhop::rtc::rtcp
