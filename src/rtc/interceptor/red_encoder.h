// Redundant audio (RFC 2198, "audio/red"): every outgoing audio packet also carries the
// payload of the packet sent just before it, so a packet lost on one path can be rebuilt
// from the next one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "base/mutex.h"
#include "rtc/interceptor/interceptor.h"
#include "rtc/interceptor/logger.h"
#include "rtc/interceptor/rtp_buffer.h"

namespace streamhop::rtc::interceptor {

// One RED block header before it is written.
struct redHeader {
  bool f = false;  // another block follows; clear only for the primary block
  uint8_t blockPT = 0;
  uint32_t tsOffset = 0;     // 14 bits on the wire
  uint16_t blockLength = 0;  // 10 bits on the wire
  // Writes 4 bytes (f set) or 1 byte (f clear) into buf; returns the bytes written.
  base::Result<size_t> Marshal(std::span<uint8_t> buf) const;
};
// Marshal's refusal of a missing buffer ("buffer cannot be nil").
base::Result<size_t> MarshalRedHeader(const redHeader& h, uint8_t* buf, size_t len);

bool streamSupportsRed(const StreamInfo&);

class RedundantAudioEncoderInterceptor : public Interceptor,
                                         public std::enable_shared_from_this<RedundantAudioEncoderInterceptor> {
 public:
  // redPayloadType: written into every RED packet (the payload type negotiated for "audio/red").
  explicit RedundantAudioEncoderInterceptor(uint8_t redPayloadType);

  RTPWriterPtr BindLocalStream(const StreamInfo& info, RTPWriterPtr writer) override;
  void UnbindLocalStream(const StreamInfo& info) override;

  struct encoderStream {
    std::unique_ptr<RTPBuffer> rtpBuffer PT_GUARDED_BY(rtpBufferMutex);
    base::Mutex rtpBufferMutex;  // held across the write below
    // Fixed before the stream is published.
    uint8_t originalPT = 0;
    uint8_t redPayloadType = 0;
    uint8_t redundancyLevels = 0;
    // Per-packet warnings: at most one line per interval each.
    std::unique_ptr<base::LogLimiter> buildWarn, storeWarn;
  };
  base::Result<size_t> writeRedPacket(encoderStream& s, const rtp::Header& header, std::span<const uint8_t> payload,
                                      Attributes& attrs, RTPWriter& next);
  // Fills header and payload of the RED packet; fails when a block exceeds a field's limit.
  static base::Status buildRedPacket(const rtp::Header& header, std::span<const uint8_t> payload,
                                     const std::vector<RetainablePacketPtr>& redundant, const encoderStream& s,
                                     rtp::Header& outHeader, std::vector<uint8_t>& outPayload);

  std::function<bool(const StreamInfo&)> streamsFilter = streamSupportsRed;
  uint16_t size = 1024;
  uint8_t redundancyLevels = 1;
  uint8_t redPayloadType;
  LeveledLoggerPtr log;
  base::Duration logInterval = std::chrono::seconds(1);
  std::shared_ptr<PacketFactory> packetFactory;

 private:
  std::map<uint32_t, std::shared_ptr<encoderStream>> streams_ GUARDED_BY(streamsMu_);
  base::PlainMutex streamsMu_;
};

class RedundantAudioEncoderInterceptorFactory : public Factory {
 public:
  explicit RedundantAudioEncoderInterceptorFactory(uint8_t redPayloadType) : redPayloadType_(redPayloadType) {}
  base::Result<InterceptorPtr> NewInterceptor(const std::string& id) override;

 private:
  uint8_t redPayloadType_;
};

std::shared_ptr<RedundantAudioEncoderInterceptorFactory> NewRedundantAudioEncoderInterceptor(uint8_t redPayloadType);

}  // namespace streamhop::rtc::interceptor
