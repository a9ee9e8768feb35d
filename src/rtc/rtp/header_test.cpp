/*
 * Tests the Header extension API and its marshalling: the form the first element selects, the move
 * to the two-byte form, replace, lookup and removal, the inputs SetExtension and MarshalTo refuse,
 * and deep copying. Most cases also check that MarshalSize matches the bytes written and that
 * Unmarshal gives back an equal record.
 */
#include "rtc/rtp/header.h"

#include <gtest/gtest.h>

#include "rtc/rtp/errors.h"
#include "rtc/rtp/packet.h"
#include "base/testing/hex.h"

namespace streamhop::rtc::rtp {
namespace {

using base::testing::Bytes;
using base::testing::Hex;

std::vector<uint8_t> Filled(size_t n, uint8_t v) { return std::vector<uint8_t>(n, v); }

// A minimal header with version 2 and no CSRCs or extensions, so every expected wire string begins
// with the same 12 fixed bytes.
Header Base() {
  Header h;
  h.payloadType = 96;
  h.sequenceNumber = 1;
  h.ssrc = 1;
  return h;
}

TEST(HeaderExtension, FormChosenByFirstElement) {
  struct Case {
    const char* name;
    uint8_t id;
    size_t len;
    uint16_t profile;
    const char* wire;  // header as written
  };
  // Worked sizes: id 14 with 16 bytes makes 17 element bytes, rounded up to 20. That gives a
  // length of 5 words and three pad bytes. Id 15, 17 bytes or an empty payload each fail
  // FitsOneByte and select the two-byte form.
  const Case cases[] = {
      {"one_byte", 1, 1, kOneByteProfile, "90600001 00000000 00000001 bede0001 10aa0000"},
      {"one_byte_16_bytes", 14, 16, kOneByteProfile,
       "90600001 00000000 00000001 bede0005 efaaaaaa aaaaaaaa aaaaaaaa aaaaaaaa aa000000"},
      {"id_15_needs_two_byte", 15, 1, kTwoByteProfile, "90600001 00000000 00000001 10000001 0f01aa00"},
      {"17_bytes_need_two_byte", 1, 17, kTwoByteProfile,
       "90600001 00000000 00000001 10000005 0111aaaa aaaaaaaa aaaaaaaa aaaaaaaa aaaaaa00"},
      {"empty_needs_two_byte", 3, 0, kTwoByteProfile, "90600001 00000000 00000001 10000001 03000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Header h = Base();
    ASSERT_TRUE(h.SetExtension(c.id, Filled(c.len, 0xaa)));
    EXPECT_TRUE(h.extension);
    EXPECT_EQ(h.extensionProfile, c.profile);
    auto wire = h.Marshal();
    ASSERT_TRUE(wire) << wire.error().Message();
    EXPECT_EQ(*wire, Hex(c.wire));
    // MarshalSize and Marshal must agree, or callers of MarshalTo would size their buffers
    // wrongly.
    EXPECT_EQ(h.MarshalSize(), wire->size());
    Header back;
    auto n = back.Unmarshal(*wire);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, wire->size());
    // Equality covers the profile and the element order, so parsing must rebuild the list exactly
    // as SetExtension built it.
    EXPECT_EQ(back, h);
  }
}

TEST(HeaderExtension, MovesToTwoByteFormWhenNeeded) {
  Header h = Base();
  ASSERT_TRUE(h.SetExtension(1, Hex("aa")));
  ASSERT_TRUE(h.SetExtension(2, Hex("bbcc")));
  EXPECT_EQ(h.extensionProfile, kOneByteProfile);
  // Id 200 does not fit the one-byte form. In two-byte form the three elements take 3, 4 and 3
  // bytes, 10 in all, rounded up to 12, which is three words.
  ASSERT_TRUE(h.SetExtension(200, Hex("dd")));
  EXPECT_EQ(h.extensionProfile, kTwoByteProfile);
  auto wire = h.Marshal();
  ASSERT_TRUE(wire);
  EXPECT_EQ(*wire, Hex("90600001 00000000 00000001 10000003 0101aa02 02bbccc8 01dd0000"));
  // An element that fits the one-byte form added later keeps the two-byte form.
  ASSERT_TRUE(h.SetExtension(3, Hex("ee")));
  EXPECT_EQ(h.extensionProfile, kTwoByteProfile);
}

TEST(HeaderExtension, ReplaceGetDelete) {
  Header h = Base();
  ASSERT_TRUE(h.SetExtension(4, Hex("01")));
  ASSERT_TRUE(h.SetExtension(5, Hex("02")));
  ASSERT_TRUE(h.SetExtension(4, Hex("0304")));
  ASSERT_EQ(h.extensions.size(), 2u);
  EXPECT_EQ(Bytes(*h.GetExtension(4)), Hex("0304"));
  EXPECT_FALSE(h.GetExtension(6));

  EXPECT_FALSE(h.DelExtension(6));
  EXPECT_TRUE(h.DelExtension(4));
  EXPECT_FALSE(h.GetExtension(4));
  EXPECT_TRUE(h.extension);
  EXPECT_TRUE(h.DelExtension(5));
  EXPECT_FALSE(h.extension);  // no empty block left behind
  auto wire = h.Marshal();
  ASSERT_TRUE(wire);
  // Twelve bytes is the fixed header alone: with the flag cleared, no extension block is written.
  EXPECT_EQ(wire->size(), 12u);
}

TEST(HeaderExtension, Refusals) {
  Header h = Base();
  // Id 0 and a 256-byte payload both fail FitsTwoByte, and neither refusal turns the extension
  // flag on.
  EXPECT_TRUE(Is(h.SetExtension(0, Hex("01")).error(), ErrInvalidExtension()));
  EXPECT_TRUE(Is(h.SetExtension(1, Filled(256, 1)).error(), ErrInvalidExtension()));
  EXPECT_FALSE(h.extension);

  // A block of a foreign profile is not mixed with RFC 8285 elements.
  Header foreign = Base();
  foreign.extension = true;
  foreign.extensionProfile = 1;
  foreign.extensions.push_back({0, {1, 2, 3, 4}});
  // The refusal leaves the existing foreign element untouched.
  EXPECT_TRUE(Is(foreign.SetExtension(1, Hex("01")).error(), ErrInvalidExtension()));
  EXPECT_EQ(foreign.extensions.size(), 1u);
}

TEST(HeaderExtension, MarshalRefusesInconsistentRecords) {
  struct Case {
    const char* name;
    Header h;
    const base::Error& want;
  };
  Header oneByteTooLong = Base();
  oneByteTooLong.extension = true;
  oneByteTooLong.extensionProfile = kOneByteProfile;
  oneByteTooLong.extensions.push_back({1, Filled(17, 0)});
  Header oneByteId15 = oneByteTooLong;
  oneByteId15.extensions[0] = {15, {1}};
  Header twoByteId0 = Base();
  twoByteId0.extension = true;
  twoByteId0.extensionProfile = kTwoByteProfile;
  twoByteId0.extensions.push_back({0, {1}});
  Header foreignUnaligned = Base();
  foreignUnaligned.extension = true;
  foreignUnaligned.extensionProfile = 7;
  foreignUnaligned.extensions.push_back({0, {1, 2, 3}});
  Header csrcs = Base();
  csrcs.csrc.assign(16, 1);
  // Each record is built without SetExtension, so only the checks in MarshalTo stand between it
  // and the wire.
  const Case cases[] = {
      {"one_byte_17_bytes", oneByteTooLong, ErrInvalidExtension()},
      {"one_byte_id_15", oneByteId15, ErrInvalidExtension()},
      {"two_byte_id_0", twoByteId0, ErrInvalidExtension()},
      {"foreign_unaligned", foreignUnaligned, ErrInvalidExtension()},
      {"sixteen_csrcs", csrcs, ErrTooManyCsrc()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = c.h.Marshal();
    ASSERT_FALSE(out);
    EXPECT_TRUE(Is(out.error(), c.want));
  }
}

TEST(HeaderExtension, FlagWithoutElementsWritesEmptyBlock) {
  // A header rebuilt from another one keeps the flag but may carry no elements.
  Header h = Base();
  h.extension = true;
  auto wire = h.Marshal();
  ASSERT_TRUE(wire);
  // The flag alone writes profile 0 with a length of 0 words.
  EXPECT_EQ(*wire, Hex("90600001 00000000 00000001 00000000"));
}

TEST(HeaderExtension, CopiesAreDeep) {
  Header a = Base();
  a.csrc = {1, 2};
  ASSERT_TRUE(a.SetExtension(1, Hex("01")));
  // The defaulted copy copies the vectors, so changes made through b must not reach a.
  Header b = a;
  b.extensions[0].payload[0] = 9;
  b.csrc[0] = 7;
  EXPECT_EQ(Bytes(*a.GetExtension(1)), Hex("01"));
  EXPECT_EQ(a.csrc[0], 1u);
}

}  // namespace
}  // namespace streamhop::rtc::rtp
