/*
 * Splits a compound RTCP datagram into packets using each header's length field. Each packet goes
 * to a decoder chosen by packet type and, for feedback, by the format held in the count field.
 * Anything without a decoder becomes a RawPacket, which still validates its header. Encoding
 * writes the packets back to back into one buffer.
 */
#include "rtc/rtcp/compound.h"

#include <memory>

#include "rtc/bytes.h"

namespace streamhop::rtc::rtcp {

using base::Fail;
using base::Result;

namespace {

template <class T>
Result<PacketPtr> Decode(std::span<const uint8_t> buf) {
  auto p = T::Unmarshal(buf);
  if (!p) return Fail(p.error());
  return std::make_shared<T>(std::move(*p));
}

}  // namespace

// Payload-specific AFB is decoded as REMB only when IsRemb accepts the bytes after the common
// header. Unmatched feedback formats fall through to RawPacket.
Result<PacketPtr> UnmarshalOne(std::span<const uint8_t> buf) {
  auto h = Header::Unmarshal(buf);
  if (!h) return Fail(h.error());
  switch (h->type) {
    case PacketType::SenderReport:
      return Decode<SenderReport>(buf);
    case PacketType::ReceiverReport:
      return Decode<ReceiverReport>(buf);
    case PacketType::SourceDescription:
      return Decode<SourceDescription>(buf);
    case PacketType::Goodbye:
      return Decode<Goodbye>(buf);
    case PacketType::TransportSpecificFeedback:
      if (h->count == kFormatNack) return Decode<TransportLayerNack>(buf);
      if (h->count == kFormatTransportCC) return Decode<TransportLayerCC>(buf);
      break;
    case PacketType::PayloadSpecificFeedback:
      if (h->count == kFormatPli) return Decode<PictureLossIndication>(buf);
      if (h->count == kFormatFir) return Decode<FullIntraRequest>(buf);
      if (h->count == kFormatAfb && ReceiverEstimatedMaximumBitrate::IsRemb(buf.subspan(kHeaderSize))) {
        return Decode<ReceiverEstimatedMaximumBitrate>(buf);
      }
      break;
    default:
      break;
  }
  return Decode<RawPacket>(buf);
}

Result<std::vector<PacketPtr>> Unmarshal(std::span<const uint8_t> buf) {
  if (buf.empty()) return Fail(ErrPacketTooShort());
  std::vector<PacketPtr> out;
  while (!buf.empty()) {
    auto h = Header::Unmarshal(buf);
    if (!h) return Fail(h.error());
    // The length field counts 32-bit words minus one. For example, a length of 1 means 8 bytes,
    // and a length longer than what remains fails with ErrBadLength.
    const size_t len = (size_t{h->length} + 1) * 4;
    if (len > buf.size()) return Fail(ErrBadLength());
    auto p = UnmarshalOne(buf.first(len));
    if (!p) return Fail(p.error());
    out.push_back(std::move(*p));
    // No bytes may be left over. A two-byte tail fails inside Header::Unmarshal, as the
    // trailing_bytes test shows.
    buf = buf.subspan(len);
  }
  return out;
}

size_t MarshalSize(std::span<const PacketPtr> packets) {
  size_t n = 0;
  // Null entries count as zero here, but MarshalTo rejects them, so Marshal fails for any list
  // that contains one.
  for (const auto& p : packets) n += p ? p->MarshalSize() : 0;
  return n;
}

Result<size_t> MarshalTo(std::span<const PacketPtr> packets, uint8_t* buf, size_t cap) {
  size_t off = 0;
  for (const auto& p : packets) {
    if (!p) return Fail(ErrInvalidValue());
    // Each packet gets the remaining capacity and checks its own room, so a buffer that is too
    // short fails on the packet that overflows.
    auto n = p->MarshalTo(buf + off, cap - off);
    if (!n) return Fail(n.error());
    off += *n;
  }
  return off;
}

Result<std::vector<uint8_t>> Marshal(std::span<const PacketPtr> packets) {
  std::vector<uint8_t> out(MarshalSize(packets));
  auto n = MarshalTo(packets, out.data(), out.size());
  if (!n) return Fail(n.error());
  // Trims the vector to the bytes actually written.
  out.resize(*n);
  return out;
}

}  // namespace streamhop::rtc::rtcp
