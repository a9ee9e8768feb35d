/*
 * Packet codec tests: captured packets must round-trip byte for byte, and their parsed fields are
 * checked. Malformed inputs must fail with the expected sentinel, the padding flag must follow
 * paddingSize, and MarshalTo must refuse any capacity short of the packet. Parsing must allocate
 * no more than the payload copy. The global operator new below counts every heap allocation in the
 * test binary, so the last test can compare counts around each call.
 */
#include "rtc/rtp/packet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "rtc/rtp/errors.h"
#include "base/testing/hex.h"

// Counts heap allocations so a test can check what one parse costs.
static std::atomic<long> g_allocs{0};
// Replacing the global allocation functions affects the whole program. malloc is asked for at
// least one byte, so a zero-sized request still gets a real pointer.
void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Frees with free because new obtained the memory from malloc; the sized form ignores the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace streamhop::rtc::rtp {
namespace {

using base::testing::Hex;

struct Golden {
  const char* name;
  const char* hex;
};

// Captured-style packets that must come back byte for byte.
const Golden kRoundTrip[] = {
    {"plain", "80600001 00000000 00000001 cafe"},
    {"marker_csrc_padding", "a2ef0001 000003c0 deadbeef 00000001 00000002 010203 000003"},
    {"one_byte_extension", "90e0698f d9c293da 1c642782 bede0001 50aa0000 98 36 be 88 9e"},
    {"one_byte_three_elements", "90600002 00000010 00000002 bede0003 10aa22bb ccdd31ee ff000000 01"},
    {"two_byte_extension", "90600003 00000020 00000003 10000002 01000203 aabbcc00 02"},
    {"two_byte_appbits", "9060000a 00000020 00000003 100f0001 05010700 02"},
    {"foreign_profile", "90600004 00000030 00000004 00010001 01020304 05"},
    {"empty_extension_block", "90600005 00000040 00000005 00000000 06"},
    {"padding_only", "a0600006 00000050 00000006 00000004"},
    {"no_payload", "80600007 00000060 00000007"},
};

// The size check comes first, so a failure shows whether MarshalSize or MarshalTo disagrees with
// the input.
TEST(Packet, GoldenRoundTrip) {
  for (const auto& g : kRoundTrip) {
    SCOPED_TRACE(g.name);
    auto in = Hex(g.hex);
    auto p = Unmarshal(in);
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->MarshalSize(), in.size());
    auto out = p->Marshal();
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(*out, in);
  }
}

TEST(Packet, FieldsOfOneByteExtensionPacket) {
  // These tests index kRoundTrip by position (2, 4, 6 and 8), so reordering the table changes what
  // they check.
  auto p = Unmarshal(Hex(kRoundTrip[2].hex));
  ASSERT_TRUE(p);
  const Header& h = p->header;
  EXPECT_TRUE(h.extension);
  EXPECT_TRUE(h.marker);
  EXPECT_EQ(h.payloadType, 96);
  EXPECT_EQ(h.sequenceNumber, 27023);
  EXPECT_EQ(h.timestamp, 3653407706u);
  EXPECT_EQ(h.ssrc, 476325762u);
  EXPECT_EQ(h.extensionProfile, kOneByteProfile);
  ASSERT_EQ(h.extensions.size(), 1u);
  EXPECT_EQ(h.extensions[0], (Extension{5, {0xaa}}));
  EXPECT_EQ(p->payload, Hex("9836be889e"));
  EXPECT_EQ(p->paddingSize, 0);
}

TEST(Packet, FieldsOfTwoByteAndForeignBlocks) {
  auto two = Unmarshal(Hex(kRoundTrip[4].hex));
  ASSERT_TRUE(two);
  ASSERT_EQ(two->header.extensions.size(), 2u);
  EXPECT_EQ(two->header.extensions[0], (Extension{1, {}}));
  EXPECT_EQ(two->header.extensions[1], (Extension{2, {0xaa, 0xbb, 0xcc}}));

  auto foreign = Unmarshal(Hex(kRoundTrip[6].hex));
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->header.extensionProfile, 1);
  ASSERT_EQ(foreign->header.extensions.size(), 1u);
  EXPECT_EQ(foreign->header.extensions[0], (Extension{0, {1, 2, 3, 4}}));

  auto padOnly = Unmarshal(Hex(kRoundTrip[8].hex));
  ASSERT_TRUE(padOnly);
  EXPECT_TRUE(padOnly->payload.empty());
  // paddingSize includes the count byte, so four padding bytes with no payload give 4.
  EXPECT_EQ(padOnly->paddingSize, 4);
}

TEST(Packet, MalformedInput) {
  struct Case {
    const char* name;
    const char* hex;
    const base::Error& want;
  };
  // Cases cover the header length, the version, CSRC and extension extents, elements that overrun
  // their block, and the padding count, including padding that would reach back into the header.
  const Case cases[] = {
      {"empty", "", ErrHeaderTooShort()},
      {"eleven_bytes", "80600001 00000000 000000", ErrHeaderTooShort()},
      {"version_1", "40600001 00000000 00000001", ErrBadVersion()},
      {"version_3", "c0600001 00000000 00000001", ErrBadVersion()},
      {"csrcs_cut", "82600001 00000000 00000001 00000001", ErrHeaderTooShort()},
      {"extension_header_cut", "90600001 00000000 00000001 bede", ErrHeaderTooShort()},
      {"extension_body_cut", "90600001 00000000 00000001 bede0002 10aa0000", ErrHeaderTooShort()},
      {"one_byte_element_overruns", "90600001 00000000 00000001 bede0001 13aabbcc", ErrBadExtension()},
      {"two_byte_length_missing", "90600001 00000000 00000001 10000001 00000005", ErrBadExtension()},
      {"two_byte_element_overruns", "90600001 00000000 00000001 10000001 0105aabb", ErrBadExtension()},
      {"padding_count_zero", "a0600001 00000000 00000001 010200", ErrBadPadding()},
      {"padding_beyond_payload", "a0600001 00000000 00000001 0104", ErrBadPadding()},
      {"padding_flag_no_bytes", "a0600001 00000000 00000001", ErrBadPadding()},
      {"padding_into_header", "b0600001 00000000 00000001 bede0001 10aa0000 05", ErrBadPadding()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Unmarshal(Hex(c.hex));
    ASSERT_FALSE(p);
    EXPECT_TRUE(Is(p.error(), c.want)) << p.error().Message();
  }
}

TEST(Packet, PaddingFlagFollowsPaddingSize) {
  Packet p;
  p.header.padding = true;  // stale flag with no padding must not eat payload bytes
  p.header.ssrc = 9;
  p.payload = {1, 2, 3};
  auto out = p.Marshal();
  ASSERT_TRUE(out);
  // The first byte keeps only the version bits, because the flag is cleared despite
  // header.padding.
  EXPECT_EQ(*out, Hex("80000000 00000000 00000009 010203"));

  p.header.padding = false;
  p.paddingSize = 2;
  out = p.Marshal();
  ASSERT_TRUE(out);
  // With paddingSize 2 the padding flag is set, and the tail is one zero byte followed by the
  // count 2.
  EXPECT_EQ(*out, Hex("a0000000 00000000 00000009 010203 0002"));
}

TEST(Packet, MarshalToChecksRoom) {
  auto in = Hex(kRoundTrip[2].hex);
  auto p = Unmarshal(in);
  ASSERT_TRUE(p);
  std::vector<uint8_t> buf(in.size());
  // Every capacity below the packet size must fail, including those that fit the header but not
  // the payload.
  for (size_t cap = 0; cap < in.size(); ++cap) {
    auto n = p->MarshalTo(buf.data(), cap);
    ASSERT_FALSE(n) << cap;
    EXPECT_TRUE(Is(n.error(), ErrShortBuffer()));
  }
  auto n = p->MarshalTo(buf.data(), buf.size());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, in.size());
  EXPECT_EQ(buf, in);
}

TEST(Packet, ParseAllocatesOnlyThePayload) {
  // A 1200-byte buffer with a 12-byte header and no CSRCs, extensions or padding, so the payload
  // is 1188 bytes.
  std::vector<uint8_t> buf(1200, 0x5a);
  auto head = Hex("80600001 00000000 00000001");
  std::copy(head.begin(), head.end(), buf.begin());

  long before = g_allocs.load();
  auto v = ParseView(buf);
  EXPECT_EQ(g_allocs.load() - before, 0);
  ASSERT_TRUE(v);

  before = g_allocs.load();
  auto p = Unmarshal(buf);
  // One allocation is expected, for the payload vector; the header's CSRC and extension vectors
  // stay empty.
  EXPECT_EQ(g_allocs.load() - before, 1);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->payload.size(), 1188u);

  std::vector<uint8_t> out(1500);
  before = g_allocs.load();
  // MarshalTo writes into the caller's buffer, so no allocation is expected.
  auto n = p->MarshalTo(out.data(), out.size());
  EXPECT_EQ(g_allocs.load() - before, 0);
  EXPECT_EQ(*n, 1200u);
}

}  // namespace
}  // namespace streamhop::rtc::rtp
