#include "media/oggwriter.h"

#include <gtest/gtest.h>
#include <ogg/ogg.h>

#include <cstring>

#include "media/testing/files.h"

namespace streamhop::media {
namespace {

using testing::ScratchDir;
using testing::Shell;

struct OggPacket {
  std::vector<uint8_t> data;
  int64_t granule = 0;  // of the page the packet ends on
  bool bos = false, eos = false;
};

struct OggFile {
  bool ok = true;  // every byte belonged to a page with a good checksum
  int pages = 0;
  std::vector<OggPacket> packets;
  std::vector<int64_t> pageGranules;
  std::vector<int> packetsPerPage;
};

// Reads a whole single-stream Ogg file with libogg, checking page checksums.
OggFile ReadOgg(const std::vector<uint8_t>& bytes) {
  OggFile f;
  ogg_sync_state oy;
  ogg_sync_init(&oy);
  ogg_stream_state os;
  bool streamInit = false;
  char* buf = ogg_sync_buffer(&oy, static_cast<long>(bytes.size()));
  std::memcpy(buf, bytes.data(), bytes.size());
  ogg_sync_wrote(&oy, static_cast<long>(bytes.size()));
  ogg_page og;
  for (;;) {
    int r = ogg_sync_pageout(&oy, &og);
    if (r == 0) break;
    if (r < 0) {
      f.ok = false;
      continue;
    }
    f.pages++;
    f.pageGranules.push_back(ogg_page_granulepos(&og));
    if (!streamInit) {
      ogg_stream_init(&os, ogg_page_serialno(&og));
      streamInit = true;
    }
    if (ogg_stream_pagein(&os, &og) != 0) f.ok = false;
    ogg_packet op;
    int n = 0;
    while (ogg_stream_packetout(&os, &op) == 1) {
      f.packets.push_back(
          {std::vector<uint8_t>(op.packet, op.packet + op.bytes), op.granulepos, op.b_o_s != 0, op.e_o_s != 0});
      n++;
    }
    f.packetsPerPage.push_back(n);
  }
  // Bytes left over that never formed a page mean a broken tail.
  if (oy.fill != oy.returned) f.ok = false;
  if (streamInit) ogg_stream_clear(&os);
  ogg_sync_clear(&oy);
  return f;
}

std::vector<std::vector<uint8_t>> AudioPackets(const OggFile& f) {
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = 2; i < f.packets.size(); i++) out.push_back(f.packets[i].data);
  return out;
}

rtc::rtp::Packet Rtp(uint16_t seq, uint32_t ts, std::vector<uint8_t> payload) {
  rtc::rtp::Packet p;
  p.header.payloadType = 111;
  p.header.sequenceNumber = seq;
  p.header.timestamp = ts;
  p.header.ssrc = 0x1234;
  p.payload = std::move(payload);
  return p;
}

void ExpectHeaders(const OggFile& f, uint32_t rate, uint8_t channels) {
  ASSERT_GE(f.packets.size(), 2u);
  const auto& head = f.packets[0].data;
  ASSERT_EQ(head.size(), 19u);
  EXPECT_EQ(std::string(head.begin(), head.begin() + 8), "OpusHead");
  EXPECT_EQ(head[8], 1);
  EXPECT_EQ(head[9], channels);
  EXPECT_EQ(head[10] | head[11] << 8, OggWriter::kPreSkip);
  EXPECT_EQ(uint32_t(head[12] | head[13] << 8 | head[14] << 16 | uint32_t(head[15]) << 24), rate);
  EXPECT_EQ(head[18], 0);
  EXPECT_TRUE(f.packets[0].bos);
  EXPECT_EQ(std::string(f.packets[1].data.begin(), f.packets[1].data.begin() + 8), "OpusTags");
  // Each header ends its page, at granule 0.
  ASSERT_GE(f.pages, 2);
  EXPECT_EQ(f.packetsPerPage[0], 1);
  EXPECT_EQ(f.packetsPerPage[1], 1);
  EXPECT_EQ(f.pageGranules[0], 0);
  EXPECT_EQ(f.pageGranules[1], 0);
}

// Real Opus packets from an encoder, via an Ogg file ffmpeg writes.
std::vector<std::vector<uint8_t>> EncodeOpus(const ScratchDir& dir, int channels, const char* duration) {
  const auto src = dir.File("src.ogg");
  auto r = Shell("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:duration=" + std::string(duration) +
                 " -ac " + std::to_string(channels) + " -c:a libopus -b:a 48k -frame_duration 20 " + src);
  EXPECT_EQ(r.exit_status, 0) << r.out;
  auto f = ReadOgg(testing::ReadAll(src));
  EXPECT_TRUE(f.ok);
  return AudioPackets(f);
}

TEST(OggWriter, EncodedStreamRoundTripsAndPassesTools) {
  if (!testing::HaveTool("ffmpeg") || !testing::HaveTool("opusinfo") || !testing::HaveTool("ffprobe"))
    GTEST_SKIP() << "ffmpeg, ffprobe or opusinfo missing";
  ScratchDir dir;
  auto packets = EncodeOpus(dir, 2, "3");
  ASSERT_GT(packets.size(), 100u);

  const auto out = dir.File("audio-s1-0-0.ogg");
  auto w = OggWriter::New(out, 48000, 2);
  ASSERT_TRUE(w) << w.error().Message();
  // Sequence numbers and timestamps both wrap during the stream.
  uint16_t seq = 65500;
  uint32_t ts = 0xFFFFFFFFu - 960 * 20;
  for (const auto& p : packets) {
    ASSERT_TRUE((*w)->WriteRTP(Rtp(seq++, ts, p)));
    ts += 960;
  }
  ASSERT_TRUE((*w)->Close());

  auto f = ReadOgg(testing::ReadAll(out));
  EXPECT_TRUE(f.ok);
  ExpectHeaders(f, 48000, 2);
  EXPECT_EQ(AudioPackets(f), packets);
  // One audio packet per page; granule = end of that packet's 20 ms.
  for (size_t i = 2; i < f.packets.size(); i++) {
    EXPECT_EQ(f.packets[i].granule, int64_t(i - 1) * 960) << i;
    EXPECT_EQ(f.packetsPerPage[i], 1);
  }
  EXPECT_TRUE(f.packets.back().eos);

  auto info = Shell("opusinfo " + out);
  EXPECT_EQ(info.exit_status, 0) << info.out;
  EXPECT_EQ(info.out.find("WARNING"), std::string::npos) << info.out;
  EXPECT_EQ(info.out.find("ERROR"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Channels: 2"), std::string::npos) << info.out;

  auto probe = Shell("ffprobe -v error -show_entries stream=codec_name,channels,sample_rate -of default=nw=1 " + out);
  EXPECT_EQ(probe.exit_status, 0) << probe.out;
  EXPECT_NE(probe.out.find("codec_name=opus"), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("channels=2"), std::string::npos) << probe.out;

  auto decode = Shell("ffmpeg -nostdin -v error -i " + out + " -f null -");
  EXPECT_EQ(decode.exit_status, 0) << decode.out;
  EXPECT_EQ(decode.out, "");
}

TEST(OggWriter, MonoHeaderAndInputRate) {
  ScratchDir dir;
  const auto out = dir.File("mono.ogg");
  auto w = OggWriter::New(out, 16000, 1);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->WriteRTP(Rtp(1, 0, {0x08, 0x01, 0x02})));  // SILK 20 ms, one frame
  ASSERT_TRUE((*w)->Close());
  auto f = ReadOgg(testing::ReadAll(out));
  EXPECT_TRUE(f.ok);
  ExpectHeaders(f, 16000, 1);
  ASSERT_EQ(f.packets.size(), 3u);
  EXPECT_EQ(f.packets[2].granule, 960);
}

TEST(OggWriter, TimestampsGapsAndOddInput) {
  ScratchDir dir;
  const auto out = dir.File("odd.ogg");
  auto w = OggWriter::New(out, 48000, 2);
  ASSERT_TRUE(w);
  const std::vector<uint8_t> p20 = {0xfc, 0xaa};  // CELT 20 ms, one frame
  const std::vector<uint8_t> p10x3 = {0xf3, 0x03, 0x01};  // CELT 10 ms, code 3, three frames
  struct Step {
    uint32_t ts;
    std::vector<uint8_t> payload;
    int64_t wantGranule;  // -1: nothing written for it
  };
  const Step steps[] = {
      {1000, p20, 960},
      {1960, {}, -1},                   // empty payload: skipped
      {2920, p20, 2880},                // a lost packet leaves a gap in the granules
      {1960, p20, 2880},                // late packet: granule does not move back
      {3880, p10x3, 960 * 3 + 1440},    // 30 ms in three frames
      {3880 + 1440, {0xfb}, 4320},      // code 3 without its count byte: no duration known
      {900, p20, 4320},                 // before the first packet
  };
  for (const auto& s : steps) ASSERT_TRUE((*w)->WriteRTP(Rtp(0, s.ts, s.payload)));
  ASSERT_TRUE((*w)->Close());
  auto f = ReadOgg(testing::ReadAll(out));
  EXPECT_TRUE(f.ok);
  std::vector<int64_t> got, want;
  for (size_t i = 2; i < f.packets.size(); i++) got.push_back(f.packets[i].granule);
  for (const auto& s : steps)
    if (s.wantGranule >= 0) want.push_back(s.wantGranule);
  EXPECT_EQ(got, want);
  EXPECT_TRUE(f.packets.back().eos);
}

TEST(OggWriter, OpusPacketSamples) {
  struct Case {
    std::vector<uint8_t> p;
    uint32_t want;
  };
  const Case cases[] = {
      {{}, 0},
      {{0x00}, 480},          // SILK NB 10 ms
      {{0x18}, 2880},         // SILK NB 60 ms
      {{0x60}, 480},          // hybrid SWB 10 ms
      {{0x78}, 960},          // hybrid FB 20 ms
      {{0x80}, 120},          // CELT 2.5 ms
      {{0xf8}, 960},          // CELT FB 20 ms
      {{0xf9}, 1920},         // two frames, equal sizes
      {{0xfa}, 1920},         // two frames, different sizes
      {{0xfb, 0x06}, 5760},   // six frames of 20 ms: 120 ms
      {{0xfb, 0x3f}, 5760},   // more than 120 ms is capped
      {{0xfb}, 0},            // count byte missing
  };
  for (const auto& c : cases)
    EXPECT_EQ(OpusPacketSamples(c.p.data(), c.p.size()), c.want) << int(c.p.empty() ? -1 : c.p[0]);
}

TEST(OggWriter, HeadersOnlyStreamIsComplete) {
  ScratchDir dir;
  const auto out = dir.File("empty.ogg");
  auto w = OggWriter::New(out, 48000, 2);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Close());
  auto f = ReadOgg(testing::ReadAll(out));
  EXPECT_TRUE(f.ok);
  ExpectHeaders(f, 48000, 2);
  ASSERT_EQ(f.packets.size(), 2u);
  EXPECT_TRUE(f.packets[1].eos);
}

TEST(OggWriter, FileCreationAndLifecycle) {
  ScratchDir dir;
  {
    testing::UmaskScope u(022);
    auto w = OggWriter::New(dir.File("a.ogg"), 48000, 2);
    ASSERT_TRUE(w);
    EXPECT_EQ(testing::ModeOf(dir.File("a.ogg")), 0644u);
  }
  {
    testing::UmaskScope u(077);
    auto w = OggWriter::New(dir.File("b.ogg"), 48000, 2);
    ASSERT_TRUE(w);
    EXPECT_EQ(testing::ModeOf(dir.File("b.ogg")), 0600u);
  }
  // An existing file is emptied, not appended to.
  {
    std::ofstream(dir.File("c.ogg")) << std::string(100000, 'x');
    auto w = OggWriter::New(dir.File("c.ogg"), 48000, 2);
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->Close());
    auto f = ReadOgg(testing::ReadAll(dir.File("c.ogg")));
    EXPECT_TRUE(f.ok);
    EXPECT_EQ(f.packets.size(), 2u);
  }
  for (uint16_t ch : {0, 3, 8}) EXPECT_FALSE(OggWriter::New(dir.File("x.ogg"), 48000, ch)) << ch;
  auto bad = OggWriter::New(dir.File("missing/dir.ogg"), 48000, 2);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("missing/dir.ogg"), std::string::npos);

  auto w = OggWriter::New(dir.File("d.ogg"), 48000, 2);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Close());
  EXPECT_FALSE((*w)->WriteRTP(Rtp(1, 0, {0xf8})));
  EXPECT_FALSE((*w)->Close());
}

TEST(OggWriter, WriteErrorsAreReported) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  auto w = OggWriter::New("/dev/full", 48000, 2);
  EXPECT_FALSE(w);  // the identification header already fails
}

}  // namespace
}  // namespace streamhop::media
