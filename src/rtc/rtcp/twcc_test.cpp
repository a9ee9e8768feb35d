/*
 * Tests for transport-wide feedback. Golden packets with mixed chunk kinds are parsed and
 * round-tripped, and a form using the RTCP padding flag must parse to the same feedback. Malformed
 * inputs must map to errors, and Build's choice of reference time, symbols and chunks is checked
 * against known arrivals. Marshal must refuse records whose chunks, count and deltas disagree.
 */
#include "rtc/rtcp/twcc.h"

#include <gtest/gtest.h>

#include <functional>

#include "rtc/rtcp/testing/roundtrip.h"

namespace streamhop::rtc::rtcp {
namespace {

using base::testing::Hex;
using testing::ParseGolden;
using S = StatusSymbol;

// Short names keep the status lists readable.
constexpr S N = S::NotReceived, Sm = S::SmallDelta, L = S::LargeDelta;

// Run of three small deltas, a one-bit vector, a two-bit vector whose last five symbols lie
// beyond the status count, eight deltas (one large and negative), one byte of zero padding.
constexpr const char* kMixed =
    "8fcd0008 902f9e2e 4bc4fcb4 00640013 01020307"
    " 2003ac00 e4000400 1008ff01 fff00200";

TEST(TransportLayerCC, GoldenMixedChunks) {
  auto t = ParseGolden<TransportLayerCC>(kMixed);
  EXPECT_EQ(t.senderSSRC, 0x902f9e2eu);
  EXPECT_EQ(t.mediaSSRC, 0x4bc4fcb4u);
  EXPECT_EQ(t.baseSequenceNumber, 100);
  EXPECT_EQ(t.packetStatusCount, 19);
  EXPECT_EQ(t.referenceTime, 0x010203u);
  EXPECT_EQ(t.fbPktCount, 7);
  ASSERT_EQ(t.packetChunks.size(), 3u);
  EXPECT_EQ(std::get<RunLengthChunk>(t.packetChunks[0]), (RunLengthChunk{Sm, 3}));
  EXPECT_EQ(std::get<StatusVectorChunk>(t.packetChunks[1]),
            (StatusVectorChunk{false, {Sm, N, Sm, Sm, N, N, N, N, N, N, N, N, N, N}}));
  EXPECT_EQ(std::get<StatusVectorChunk>(t.packetChunks[2]), (StatusVectorChunk{true, {L, Sm, N, N, N, N, N}}));
  // The run gives three statuses, the one-bit vector fourteen, and the two-bit vector only two
  // before the count of 19 is reached.
  EXPECT_EQ(t.Statuses(), (std::vector<S>{Sm, Sm, Sm, Sm, N, Sm, Sm, N, N, N, N, N, N, N, N, N, N, L, Sm}));
  // There are eight deltas for the eight received statuses: byte 0xff is 255 units (63750 µs), and
  // the signed pair 0xfff0 is -16 units (-4000 µs).
  EXPECT_EQ(t.recvDeltas,
            (std::vector<RecvDelta>{
                {Sm, 1000}, {Sm, 0}, {Sm, 4000}, {Sm, 2000}, {Sm, 63750}, {Sm, 250}, {L, -4000}, {Sm, 500}}));
  EXPECT_EQ(t.DestinationSSRC(), (std::vector<uint32_t>{0x4bc4fcb4}));
  testing::ExpectRoomChecked(t);
}

TEST(TransportLayerCC, GoldenSingleLargeDelta) {
  // A run of one LargeDelta with the delta 0x0100, which is 256 units or one 64 ms step; 4 + 16 +
  // 2 + 2 bytes fill six words, so no padding is needed.
  auto t = ParseGolden<TransportLayerCC>("8fcd0005 902f9e2e 4bc4fcb4 00010001 00000001 40010100");
  EXPECT_EQ(t.Statuses(), (std::vector<S>{L}));
  EXPECT_EQ(t.recvDeltas, (std::vector<RecvDelta>{{L, 64000}}));
}

TEST(TransportLayerCC, PaddingFlagFormParses) {
  // The same feedback with its last byte as an RTCP padding count (as some senders write).
  auto t =
      TransportLayerCC::Unmarshal(Hex("afcd0008 902f9e2e 4bc4fcb4 00640013 01020307"
                                      " 2003ac00 e4000400 1008ff01 fff00201"));
  ASSERT_TRUE(t) << t.error().Message();
  auto ref = TransportLayerCC::Unmarshal(Hex(kMixed));
  ASSERT_TRUE(ref);
  // The padding byte is not part of the feedback, so both parse to equal records, and writing
  // gives kMixed without the padding flag.
  EXPECT_TRUE(*t == *ref);
  EXPECT_EQ(*t->Marshal(), Hex(kMixed));
}

TEST(TransportLayerCC, Malformed) {
  struct Case {
    const char* name;
    const char* hex;
    const base::Error& want;
  };
  // chunks_missing has a count of five but no chunk word; deltas_missing has a run of three small
  // deltas with only two delta bytes; large_delta_cut has a run of two large deltas with bytes for
  // only one.
  const Case cases[] = {
      {"fixed_part_cut", "8fcd0003 902f9e2e 4bc4fcb4 00640001", ErrPacketTooShort()},
      {"chunks_missing", "8fcd0004 902f9e2e 4bc4fcb4 00640005 00000000", ErrPacketTooShort()},
      {"deltas_missing", "8fcd0005 902f9e2e 4bc4fcb4 00640003 00000000 20030000", ErrPacketTooShort()},
      {"large_delta_cut", "8fcd0005 902f9e2e 4bc4fcb4 00640002 00000000 40020100", ErrPacketTooShort()},
      {"reserved_run_symbol", "8fcd0005 902f9e2e 4bc4fcb4 00640001 00000000 60010000", ErrMalformed()},
      {"reserved_vector_symbol", "8fcd0005 902f9e2e 4bc4fcb4 00640001 00000000 f0000000", ErrMalformed()},
      {"nack_format", "81cd0005 902f9e2e 4bc4fcb4 00640001 00000000 20010100", ErrWrongType()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = TransportLayerCC::Unmarshal(Hex(c.hex));
    ASSERT_FALSE(p);
    EXPECT_TRUE(Is(p.error(), c.want)) << p.error().Message();
  }
}

TEST(TransportLayerCC, BuildChoosesSymbolsAndChunks) {
  // The first arrival floors to reference 15 (960 ms), so its delta is 40 ms; the lost packet gets
  // a status but no delta; 1,100,000 is 98,750 µs (395 units) after 1,001,250, which is too many
  // for one byte.
  const std::vector<std::optional<int64_t>> arrivals = {1'000'000, std::nullopt, 1'001'000,
                                                        1'001'250, 1'100'000,    1'100'100};
  auto t = TransportLayerCC::Build(1, 2, 65534, 9, arrivals);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->referenceTime, 15u);  // 960 ms, the 64 ms step at or before the first arrival
  EXPECT_EQ(t->packetStatusCount, 6);
  EXPECT_EQ(t->Statuses(), (std::vector<S>{Sm, N, Sm, Sm, L, Sm}));
  EXPECT_EQ(t->recvDeltas, (std::vector<RecvDelta>{{Sm, 40000}, {Sm, 1000}, {Sm, 250}, {L, 98750}, {Sm, 0}}));
  ASSERT_EQ(t->packetChunks.size(), 1u);
  // The LargeDelta among the six rules out a one-bit vector, and no run reaches 7, so one two-bit
  // vector holds them all.
  EXPECT_TRUE(std::get<StatusVectorChunk>(t->packetChunks[0]).twoBit);

  auto wire = t->Marshal();
  ASSERT_TRUE(wire) << wire.error().Message();
  auto back = TransportLayerCC::Unmarshal(*wire);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_TRUE(*back == *t);
}

TEST(TransportLayerCC, BuildChunkShapes) {
  struct Case {
    const char* name;
    std::vector<std::optional<int64_t>> arrivals;
    size_t chunks;
  };
  std::vector<std::optional<int64_t>> run20, alternating14, lost5, long9000;
  for (int i = 0; i < 20; ++i) run20.push_back(i * 1000);
  for (int i = 0; i < 14; ++i) alternating14.push_back(i % 2 ? std::optional<int64_t>{} : i * 1000);
  lost5.assign(5, std::nullopt);
  for (int i = 0; i < 9000; ++i) long9000.push_back(i * 250);
  // The expected counts follow EncodeChunks: twenty small deltas make one run, the alternating 14
  // fit one one-bit vector, and five losses reach the end so they form one run; 9000 exceeds 8191,
  // so it splits into runs of 8191 and 809.
  const Case cases[] = {
      {"run_of_twenty", run20, 1},
      {"alternating_one_bit_vector", alternating14, 1},
      {"all_lost", lost5, 1},
      {"run_longer_than_a_chunk", long9000, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = TransportLayerCC::Build(1, 2, 0, 0, c.arrivals);
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(t->packetChunks.size(), c.chunks);
    auto wire = t->Marshal();
    ASSERT_TRUE(wire) << wire.error().Message();
    auto back = TransportLayerCC::Unmarshal(*wire);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_TRUE(*back == *t);
    // Statuses expands the chunks back to exactly the input length, leaving out vector padding.
    EXPECT_EQ(back->Statuses().size(), c.arrivals.size());
  }
}

TEST(TransportLayerCC, BuildReorderedAndTooLongGap) {
  const std::vector<std::optional<int64_t>> reordered = {1'000'000, 999'000};
  auto t = TransportLayerCC::Build(1, 2, 0, 0, reordered);
  ASSERT_TRUE(t);
  // A packet arriving 1 ms before its predecessor gives a negative delta, which only LargeDelta
  // can hold.
  EXPECT_EQ(t->recvDeltas[1], (RecvDelta{L, -1000}));

  // 32768 units is one past INT16_MAX, so Build fails instead of wrapping.
  const std::vector<std::optional<int64_t>> gap = {0, 32768 * 250};
  EXPECT_TRUE(Is(TransportLayerCC::Build(1, 2, 0, 0, gap).error(), ErrInvalidValue()));
}

TEST(TransportLayerCC, MarshalRefusesInconsistentRecords) {
  auto base = TransportLayerCC::Unmarshal(Hex(kMixed));
  ASSERT_TRUE(base);
  struct Case {
    const char* name;
    std::function<void(TransportLayerCC&)> edit;
  };
  // Each edit breaks one rule that MarshalTo checks: deltas must match the received statuses, each
  // delta must fit its field, the chunks must cover the count with no chunk past it, and symbol
  // widths and run lengths must fit.
  const Case cases[] = {
      {"delta_missing", [](TransportLayerCC& t) { t.recvDeltas.pop_back(); }},
      {"delta_extra",
       [](TransportLayerCC& t) {
         // This delta has no received status left to match.
         t.recvDeltas.push_back({Sm, 0});
       }},
      {"delta_type_differs", [](TransportLayerCC& t) { t.recvDeltas[0].type = L; }},
      {"small_delta_too_big", [](TransportLayerCC& t) { t.recvDeltas[0].delta = int64_t{256} * 250; }},
      {"small_delta_negative", [](TransportLayerCC& t) { t.recvDeltas[0].delta = -250; }},
      {"count_beyond_chunks", [](TransportLayerCC& t) { t.packetStatusCount = 30; }},
      {"chunk_after_count",
       [](TransportLayerCC& t) {
         // The chunks already cover 24 of the 19 statuses, so this one starts past the count.
         t.packetChunks.push_back(RunLengthChunk{N, 1});
       }},
      {"one_bit_vector_large",
       [](TransportLayerCC& t) { std::get<StatusVectorChunk>(t.packetChunks[1]).symbols[1] = L; }},
      {"run_too_long", [](TransportLayerCC& t) { std::get<RunLengthChunk>(t.packetChunks[0]).runLength = 8192; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits its own copy of the parsed record.
    TransportLayerCC t = *base;
    c.edit(t);
    auto out = t.Marshal();
    ASSERT_FALSE(out);
    EXPECT_TRUE(Is(out.error(), ErrInvalidValue()));
  }
}

}  // namespace
}  // namespace streamhop::rtc::rtcp
