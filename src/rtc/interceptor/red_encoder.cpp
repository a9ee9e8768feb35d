/*
 * Wraps the outgoing audio of selected streams into RFC 2198 RED packets. BindLocalStream gives
 * each stream an encoderStream with its own RTPBuffer of earlier packets and returns a RedWriter.
 * Each write on that SSRC goes through writeRedPacket, which fetches the previous packets from the
 * buffer, lets buildRedPacket lay out headers and payloads, stores a copy of the original packet
 * and forwards the result. When a block breaks a field limit, the original packet goes out
 * instead, and warnings are rate-limited per stream.
 */
#include "rtc/interceptor/red_encoder.h"

#include <cstring>

namespace streamhop::rtc::interceptor {

// Accepts every stream. It is the default streamsFilter, so every bound stream is encoded unless
// the filter is replaced.
bool streamSupportsRed(const StreamInfo&) { return true; }

// All checks run before any byte is written, so a failed call leaves buf untouched.
base::Result<size_t> MarshalRedHeader(const redHeader& h, uint8_t* buf, size_t len) {
  if (!buf) return base::Fail("buffer cannot be nil");
  if (h.f && len < 4) return base::Fail("buffer too short for redundant block header");
  if (!h.f && len < 1) return base::Fail("buffer too short for primary block header");
  if (h.tsOffset > 0x3FFF) return base::Fail("timestamp offset exceeds 14-bit limit");
  if (h.blockLength >= 1024) return base::Fail("block length exceeds 10-bit limit");
  // Primary block: a single byte with the F bit clear and the 7-bit payload type.
  if (!h.f) {
    buf[0] = h.blockPT & 0x7F;
    return size_t{1};
  }
  // Redundant block: F bit and payload type, then the 14-bit offset split into its high 8 bits in
  // byte 1 and its low 6 bits in the top of byte 2, then the 10-bit length as the low 2 bits of
  // byte 2 and all of byte 3. For type 111, offset 960 and length 33 this gives 0x80|111=0xEF,
  // 960>>6=0x0F, (960&0x3F)<<2=0x00 and 33=0x21.
  buf[0] = static_cast<uint8_t>(0x80 | h.blockPT);
  buf[1] = static_cast<uint8_t>(h.tsOffset >> 6);
  buf[2] = static_cast<uint8_t>(((h.tsOffset & 0x3F) << 2) | ((h.blockLength >> 8) & 0x03));
  buf[3] = static_cast<uint8_t>(h.blockLength & 0xFF);
  return size_t{4};
}

base::Result<size_t> redHeader::Marshal(std::span<uint8_t> buf) const {
  return MarshalRedHeader(*this, buf.data(), buf.size());
}

namespace {

class RedWriter : public RTPWriter {
 public:
  RedWriter(std::shared_ptr<RedundantAudioEncoderInterceptor> owner,
            std::shared_ptr<RedundantAudioEncoderInterceptor::encoderStream> s, uint32_t ssrc, RTPWriterPtr next)
      : owner_(std::move(owner)), s_(std::move(s)), ssrc_(ssrc), next_(std::move(next)) {}
  base::Result<size_t> Write(const rtc::rtp::Header& h, std::span<const uint8_t> payload, Attributes& a) override {
    // Packets of any other SSRC pass to the next writer unchanged.
    if (h.ssrc != ssrc_) return next_->Write(h, payload, a);
    return owner_->writeRedPacket(*s_, h, payload, a, *next_);
  }

 private:
  // Shared ownership of the interceptor and the stream keeps both alive while this writer exists,
  // even after UnbindLocalStream has erased the stream from streams_.
  std::shared_ptr<RedundantAudioEncoderInterceptor> owner_;
  std::shared_ptr<RedundantAudioEncoderInterceptor::encoderStream> s_;
  uint32_t ssrc_;
  RTPWriterPtr next_;
};

}  // namespace

RedundantAudioEncoderInterceptor::RedundantAudioEncoderInterceptor(uint8_t redPayloadType)
    : redPayloadType(redPayloadType),
      log(DefaultLoggerFactory()->NewLogger("red_encoder")),
      packetFactory(NewPacketFactoryCopy()) {}

RTPWriterPtr RedundantAudioEncoderInterceptor::BindLocalStream(const StreamInfo& info, RTPWriterPtr writer) {
  // A filtered-out stream keeps its original writer, and no RED state is created for it.
  if (!streamsFilter(info)) return writer;
  auto buf = NewRTPBuffer(size);
  // When the buffer cannot be made, the stream also goes unencoded; the error is only logged.
  if (!buf) {
    log->Error("failed to create RTP buffer: " + buf.error().Message());
    return writer;
  }
  // Settings are copied into the stream here, so later changes to the interceptor's
  // redundancyLevels or logInterval reach only streams bound afterwards.
  auto s = std::make_shared<encoderStream>();
  s->rtpBuffer = std::move(*buf);
  s->originalPT = info.payload_type;
  s->redPayloadType = redPayloadType;
  s->redundancyLevels = redundancyLevels;
  s->buildWarn = std::make_unique<base::LogLimiter>(logInterval);
  s->storeWarn = std::make_unique<base::LogLimiter>(logInterval);
  {
    base::LockGuard g(streamsMu_);
    streams_[info.ssrc] = s;
  }
  return std::make_shared<RedWriter>(shared_from_this(), s, info.ssrc, std::move(writer));
}

void RedundantAudioEncoderInterceptor::UnbindLocalStream(const StreamInfo& info) {
  base::LockGuard g(streamsMu_);
  streams_.erase(info.ssrc);
}

base::Result<size_t> RedundantAudioEncoderInterceptor::writeRedPacket(encoderStream& s, const rtc::rtp::Header& header,
                                                                      std::span<const uint8_t> payload,
                                                                      Attributes& attrs, RTPWriter& next) {
  // The stream's mutex is held through building, storing and forwarding, so the packets of one
  // stream are buffered and written one at a time, in that order.
  base::LockGuard lk(s.rtpBufferMutex);
  std::vector<RetainablePacketPtr> redundant;
  // Fetches from the oldest to the newest: with redundancyLevels 1 and sequence 101, only 100 is
  // looked up. Missing numbers are skipped, so a gap before this packet yields fewer blocks. The
  // subtraction wraps at 16 bits.
  for (int i = s.redundancyLevels; i >= 1; --i) {
    if (auto p = s.rtpBuffer->Get(static_cast<uint16_t>(header.sequenceNumber - i))) redundant.push_back(std::move(p));
  }
  rtc::rtp::Header redH;
  std::vector<uint8_t> redPayload;
  auto built = buildRedPacket(header, payload, redundant, s, redH, redPayload);
  // buildRedPacket has already copied the payloads, so the references taken by Get are dropped
  // whether or not building succeeded.
  for (auto& p : redundant) p->Release();
  if (!built) {
    LogLimited(*log, LogLevel::kWarn, *s.buildWarn,
               "failed to build RED packet: " + built.error().Message() + ", sending original packet");
    // The original is stored even when building fails, so the next packet can still carry it as
    // redundancy. A store failure on this path is not logged.
    if (auto copy = packetFactory->NewPacket(header, payload)) s.rtpBuffer->Add(std::move(*copy));
    return next.Write(header, payload, attrs);
  }
  // The buffer keeps the original header and payload, not the RED packet, because later packets
  // embed only the plain payload.
  if (auto copy = packetFactory->NewPacket(header, payload)) {
    s.rtpBuffer->Add(std::move(*copy));
  } else {
    LogLimited(*log, LogLevel::kWarn, *s.storeWarn, "failed to create packet for buffer: " + copy.error().Message());
  }
  return next.Write(redH, redPayload, attrs);
}

base::Status RedundantAudioEncoderInterceptor::buildRedPacket(const rtc::rtp::Header& header,
                                                              std::span<const uint8_t> payload,
                                                              const std::vector<RetainablePacketPtr>& redundant,
                                                              const encoderStream& s, rtc::rtp::Header& outHeader,
                                                              std::vector<uint8_t>& outPayload) {
  // One 4-byte header per redundant block, one byte for the primary header, then every payload. A
  // 33-byte previous payload and a 40-byte current one give 4 + 1 + 33 + 40 = 78 bytes.
  size_t total = 4 * redundant.size() + 1 + payload.size();
  for (const auto& r : redundant) total += r->Payload().size();
  outPayload.assign(total, 0);
  uint8_t* w = outPayload.data();
  size_t left = total;
  // All block headers come first, and the payloads follow in the same order, with the primary
  // payload last.
  for (const auto& r : redundant) {
    if (r->Payload().size() >= 1024) return base::Fail("redundant packet payload exceeds 10-bit limit");
    // Unsigned subtraction: a redundant packet with a later timestamp than the current one wraps
    // to a value above 0x3FFF and fails here.
    uint32_t off = header.timestamp - r->Header()->timestamp;
    if (off > 0x3FFF) return base::Fail("timestamp offset exceeds 14-bit limit");
    redHeader rh{true, s.originalPT, off, static_cast<uint16_t>(r->Payload().size())};
    auto n = MarshalRedHeader(rh, w, left);
    if (!n) return base::Fail(n.error());
    w += *n;
    left -= *n;
  }
  // The primary block header takes the last byte before the payloads; left is exactly enough for
  // it at this point.
  auto n = MarshalRedHeader(redHeader{false, s.originalPT, 0, 0}, w, left);
  if (!n) return base::Fail(n.error());
  w += *n;
  for (const auto& r : redundant) {
    auto p = r->Payload();
    if (!p.empty()) std::memcpy(w, p.data(), p.size());
    w += p.size();
  }
  if (!payload.empty()) std::memcpy(w, payload.data(), payload.size());

  // The output header starts blank and copies chosen fields. The extension flag is copied but the
  // extension elements are not, and the payload type becomes the RED type.
  outHeader = rtc::rtp::Header{};
  outHeader.version = header.version;
  outHeader.padding = header.padding;
  outHeader.extension = header.extension;
  outHeader.marker = header.marker;
  outHeader.payloadType = s.redPayloadType;
  outHeader.sequenceNumber = header.sequenceNumber;
  outHeader.timestamp = header.timestamp;
  outHeader.ssrc = header.ssrc;
  outHeader.csrc = header.csrc;
  return {};
}

base::Result<InterceptorPtr> RedundantAudioEncoderInterceptorFactory::NewInterceptor(const std::string&) {
  auto i = std::make_shared<RedundantAudioEncoderInterceptor>(redPayloadType_);
  // A buffer of the interceptor's size is built and dropped only so that an invalid size is
  // reported by the factory.
  if (auto b = NewRTPBuffer(i->size); !b) return base::Fail(b.error());
  return i;
}

std::shared_ptr<RedundantAudioEncoderInterceptorFactory> NewRedundantAudioEncoderInterceptor(uint8_t redPayloadType) {
  return std::make_shared<RedundantAudioEncoderInterceptorFactory>(redPayloadType);
}

}  // namespace streamhop::rtc::interceptor
