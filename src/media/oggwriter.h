// Records an Opus RTP stream as an Ogg Opus file: one Ogg packet per RTP payload, granule
// positions from the RTP timestamps (48 kHz), OpusHead and OpusTags written here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <ogg/ogg.h>

#include "base/error.h"
#include "media/file.h"
#include "rtc/rtp/packet.h"

namespace streamhop::media {

class OggWriter {
 public:
  // Creates the file, or empties an existing one (permissions 0666 less the umask), and writes
  // the identification header. sampleRate is the input rate the header reports; channelCount
  // must be 1 or 2.
  static base::Result<std::unique_ptr<OggWriter>> New(const std::string& path, uint32_t sampleRate,
                                                      uint16_t channelCount);
  ~OggWriter();
  OggWriter(const OggWriter&) = delete;
  OggWriter& operator=(const OggWriter&) = delete;

  // Appends the packet's payload; an empty payload is skipped. Not safe for concurrent use.
  base::Status WriteRTP(const rtc::rtp::Packet& packet);
  // Writes what is held back, ending the stream, and closes the file.
  base::Status Close();

  // Decoder samples dropped at the start: the stream is cut from a running one.
  static constexpr uint16_t kPreSkip = 3840;

 private:
  explicit OggWriter(File file, uint32_t serial);
  base::Status writePacket(const std::vector<uint8_t>& data, int64_t granule, bool bos, bool eos);

  File file_;
  ogg_stream_state os_{};
  int64_t packetNo_ = 0;
  bool closed_ = false;

  // The latest packet waits for the next one so that the last page can carry end-of-stream.
  bool havePending_ = false;
  std::vector<uint8_t> pending_;
  int64_t pendingGranule_ = 0;

  bool started_ = false;
  uint32_t lastTs_ = 0;
  int64_t extTs_ = 0;  // unwrapped timestamp relative to the first packet
  int64_t lastGranule_ = 0;
};

// Samples at 48 kHz that one Opus packet decodes to, from its TOC byte (0 when unreadable).
uint32_t OpusPacketSamples(const uint8_t* data, size_t n);

}  // namespace streamhop::media
