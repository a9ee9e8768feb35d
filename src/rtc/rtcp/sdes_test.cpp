/*
 * Tests for the source description packet. Golden wire bytes are parsed and written back through
 * ParseGolden, and a packet built in code must give the same bytes. Malformed inputs must each
 * yield a named error, and Marshal must refuse an over-long item text and a chunk count the header
 * cannot carry.
 */
#include "rtc/rtcp/sdes.h"

#include <gtest/gtest.h>

#include "rtc/rtcp/testing/roundtrip.h"

namespace streamhop::rtc::rtcp {
namespace {

using base::testing::Hex;
using testing::ParseGolden;

TEST(SourceDescription, GoldenCname) {
  // The item length byte 0x10 gives the 16 bytes of the address; the two zero bytes after it end
  // the item list and pad the chunk to the word.
  auto sd = ParseGolden<SourceDescription>("81ca0006 902f9e2e 01107573 65724065 78616d70 6c652e63 6f6d0000");
  ASSERT_EQ(sd.chunks.size(), 1u);
  EXPECT_EQ(sd.chunks[0].source, 0x902f9e2eu);
  ASSERT_EQ(sd.chunks[0].items.size(), 1u);
  EXPECT_EQ(sd.chunks[0].items[0].type, SdesType::CNAME);
  EXPECT_EQ(sd.chunks[0].items[0].text, "user@example.com");
  // The packet is seven words (length field 6 plus one), so every capacity from 0 to 27 must fail
  // with ErrShortBuffer and 28 must succeed.
  testing::ExpectRoomChecked(sd);
}

TEST(SourceDescription, GoldenChunks) {
  // Two items; a chunk without items; a chunk whose items end on a word boundary and so
  // needs a whole word of zeros.
  auto sd = ParseGolden<SourceDescription>(
      "83ca0009 00000001 01016102 03626f62 00000000 00000002 00000000 00000003 01026162 00000000");
  ASSERT_EQ(sd.chunks.size(), 3u);
  EXPECT_EQ(sd.chunks[0].items, (std::vector<SourceDescriptionItem>{{SdesType::CNAME, "a"}, {SdesType::Name, "bob"}}));
  EXPECT_TRUE(sd.chunks[1].items.empty());
  EXPECT_EQ(sd.chunks[2].items, (std::vector<SourceDescriptionItem>{{SdesType::CNAME, "ab"}}));
  EXPECT_EQ(sd.DestinationSSRC(), (std::vector<uint32_t>{1, 2, 3}));
}

TEST(SourceDescription, BuiltMatchesWire) {
  SourceDescription sd;
  sd.chunks.push_back({0x902f9e2e, {{SdesType::CNAME, "user@example.com"}}});
  auto out = sd.Marshal();
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, Hex("81ca0006 902f9e2e 01107573 65724065 78616d70 6c652e63 6f6d0000"));
}

TEST(SourceDescription, Malformed) {
  struct Case {
    const char* name;
    const char* hex;
    const base::Error& want;
  };
  // The header count is checked against the chunks found: a count of two with only one chunk is a
  // short packet, while a count of one followed by a spare zero word is a length error.
  const Case cases[] = {
      {"no_terminator", "81ca0002 00000001 01026162", ErrMalformed()},
      {"item_overruns", "81ca0002 00000001 01056162", ErrMalformed()},
      {"item_length_missing", "81ca0002 00000001 01016102", ErrMalformed()},
      {"chunk_missing", "82ca0002 00000001 00000000", ErrPacketTooShort()},
      {"bytes_after_chunks", "81ca0003 00000001 00000000 00000000", ErrBadLength()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = SourceDescription::Unmarshal(Hex(c.hex));
    ASSERT_FALSE(p);
    EXPECT_TRUE(Is(p.error(), c.want)) << p.error().Message();
  }
}

TEST(SourceDescription, Refusals) {
  SourceDescription longText;
  // 256 bytes cannot be stated in the one-byte item length.
  longText.chunks.push_back({1, {{SdesType::Note, std::string(256, 'x')}}});
  EXPECT_TRUE(Is(longText.Marshal().error(), ErrInvalidValue()));
  SourceDescription many;
  // Thirty-two chunks is one more than the five-bit header count can hold.
  many.chunks.resize(32);
  EXPECT_TRUE(Is(many.Marshal().error(), ErrTooManyItems()));
}

}  // namespace
}  // namespace streamhop::rtc::rtcp
