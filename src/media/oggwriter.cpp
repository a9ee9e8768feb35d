/*
 * Builds an Ogg Opus file from RTP payloads. New writes OpusHead, flushed alone on the first page,
 * and holds OpusTags back as the pending packet. Each WriteRTP derives a granule from the
 * unwrapped RTP timestamp plus the payload's decoded sample count, writes the previously held
 * packet and then holds the new one. Close writes the held packet with end-of-stream set, so even
 * a stream with no audio ends on a flagged page. writePacket flushes libogg after every packet, so
 * each page carries exactly one packet.
 */
#include "media/oggwriter.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace streamhop::media {

namespace {

constexpr char kVendor[] = "streamhop";

// Ogg Opus header fields are little-endian.
void PutLE16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

void PutLE32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void PutText(std::vector<uint8_t>& b, const char* s) { b.insert(b.end(), s, s + std::strlen(s)); }

// 19 bytes in all: 8 magic, version, channels, 2 pre-skip, 4 rate, 2 gain and 1 mapping family.
std::vector<uint8_t> OpusHead(uint32_t sampleRate, uint16_t channels) {
  std::vector<uint8_t> b;
  PutText(b, "OpusHead");
  b.push_back(1);  // version
  b.push_back(static_cast<uint8_t>(channels));
  PutLE16(b, OggWriter::kPreSkip);
  PutLE32(b, sampleRate);
  PutLE16(b, 0);   // output gain
  b.push_back(0);  // channel mapping family 0: mono or stereo
  return b;
}

std::vector<uint8_t> OpusTags() {
  std::vector<uint8_t> b;
  PutText(b, "OpusTags");
  // sizeof counts the terminating NUL, which is not part of the vendor string.
  PutLE32(b, sizeof(kVendor) - 1);
  PutText(b, kVendor);
  PutLE32(b, 0);  // no user comments
  return b;
}

}  // namespace

// Example: TOC 0xf3 gives config 30, so celt[2] = 480; code 3 with count byte 0x03 gives 3 × 480 =
// 1440.
uint32_t OpusPacketSamples(const uint8_t* data, size_t n) {
  if (n < 1) return 0;
  const uint8_t toc = data[0];
  const uint8_t config = toc >> 3;
  uint32_t frame;
  if (config < 12) {
    static constexpr uint32_t silk[4] = {480, 960, 1920, 2880};
    frame = silk[config % 4];
  } else if (config < 16) {
    frame = config % 2 == 0 ? 480 : 960;
  } else {
    static constexpr uint32_t celt[4] = {120, 240, 480, 960};
    frame = celt[config % 4];
  }
  uint32_t frames;
  switch (toc & 3) {
    case 0:
      frames = 1;
      break;
    case 1:
    case 2:
      frames = 2;
      break;
    // Code 3 keeps the frame count in the low six bits of the second byte; a count of 0 yields 0
    // samples.
    default:
      if (n < 2) return 0;
      frames = data[1] & 0x3f;
  }
  // A packet holds at most 120 ms.
  return std::min<uint32_t>(frames * frame, 5760);
}

base::Result<std::unique_ptr<OggWriter>> OggWriter::New(const std::string& path, uint32_t sampleRate,
                                                        uint16_t channelCount) {
  if (channelCount < 1 || channelCount > 2) {
    return base::Fail("ogg writer: unsupported channel count " + std::to_string(channelCount));
  }
  auto file = File::Create(path);
  if (!file) return std::unexpected(file.error());
  uint32_t serial = 0;
  // When random bytes cannot be had, a fixed serial is used instead of failing.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1) serial = 0x5348;
  std::unique_ptr<OggWriter> w(new OggWriter(std::move(*file), serial));
  // The identification header sits alone on the first page.
  auto st = w->writePacket(OpusHead(sampleRate, channelCount), 0, true, false);
  if (!st) return std::unexpected(st.error());
  // The comment header waits like any packet, so a stream without audio still ends properly.
  w->pending_ = OpusTags();
  w->pendingGranule_ = 0;
  w->havePending_ = true;
  return w;
}

OggWriter::OggWriter(File file, uint32_t serial) : file_(std::move(file)) {
  ogg_stream_init(&os_, static_cast<int>(serial));
}

OggWriter::~OggWriter() {
  if (!closed_) (void)Close();
  ogg_stream_clear(&os_);
}

base::Status OggWriter::writePacket(const std::vector<uint8_t>& data, int64_t granule, bool bos, bool eos) {
  ogg_packet op{};
  op.packet = const_cast<unsigned char*>(data.data());
  op.bytes = static_cast<long>(data.size());
  op.b_o_s = bos ? 1 : 0;
  op.e_o_s = eos ? 1 : 0;
  op.granulepos = granule;
  op.packetno = packetNo_++;
  if (ogg_stream_packetin(&os_, &op) != 0) return base::Fail("ogg writer: packet refused");
  // One packet per page: headers must end their pages, and audio pages then stay small.
  ogg_page og;
  // Flushing forces a page out even when it is not full; the header is written before the body,
  // and writing stops at the first failure.
  while (ogg_stream_flush(&os_, &og) != 0) {
    auto st = file_.Write(og.header, static_cast<size_t>(og.header_len));
    if (st) st = file_.Write(og.body, static_cast<size_t>(og.body_len));
    if (!st) return st;
  }
  return {};
}

base::Status OggWriter::WriteRTP(const rtc::rtp::Packet& packet) {
  if (closed_) return base::Fail("ogg writer: closed");
  if (packet.payload.empty()) return {};

  const uint32_t ts = packet.header.timestamp;
  if (!started_) {
    started_ = true;
    extTs_ = 0;
  } else {
    // The unsigned difference cast to signed unwraps a wrap: from 0xFFFFFF00 to 0x40, ts − lastTs_
    // is 0x140, so extTs_ grows by 320. A step back gives a negative difference.
    extTs_ += static_cast<int32_t>(ts - lastTs_);
  }
  lastTs_ = ts;

  // Granule = decoded samples up to the end of this packet (pre-skip included, as the decoder
  // counts them); a late packet never moves it back.
  int64_t granule = std::max<int64_t>(extTs_, 0) + OpusPacketSamples(packet.payload.data(), packet.payload.size());
  // Example: packets at 1000, 2920 and then 1960, each 960 samples, give granules 960, 2880, then
  // 960 + 960 = 1920, which the max lifts back to 2880.
  granule = std::max(granule, lastGranule_);
  lastGranule_ = granule;

  if (havePending_) {
    // The held packet goes out with the granule it got when it arrived, not with the new one.
    auto st = writePacket(pending_, pendingGranule_, false, false);
    if (!st) return st;
  }
  pending_.assign(packet.payload.begin(), packet.payload.end());
  pendingGranule_ = granule;
  havePending_ = true;
  return {};
}

base::Status OggWriter::Close() {
  if (closed_) return base::Fail("ogg writer: closed");
  closed_ = true;
  base::Status st;
  if (havePending_) {
    st = writePacket(pending_, pendingGranule_, false, true);
    havePending_ = false;
  }
  // The file is closed even if the last packet failed, and the packet error is returned ahead of
  // the close error.
  auto cst = file_.Close();
  if (!st) return st;
  return cst;
}

}  // namespace streamhop::media
