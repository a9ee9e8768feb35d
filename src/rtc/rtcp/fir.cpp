/*
 * Decodes and encodes the full intra request feedback packet. Sender and media SSRCs are followed
 * by 8-byte entries, each a source SSRC, a sequence number and three reserved bytes.
 */
#include "rtc/rtcp/fir.h"

#include <cstring>

#include "rtc/bytes.h"

namespace streamhop::rtc::rtcp {

using base::Fail;
using base::Result;

Result<FullIntraRequest> FullIntraRequest::Unmarshal(std::span<const uint8_t> buf) {
  auto f = detail::ParseFrame(buf, PacketType::PayloadSpecificFeedback);
  if (!f) return Fail(f.error());
  if (f->header.count != kFormatFir) return Fail(ErrWrongType());
  const auto body = f->body;
  // At least one entry is required: 8 bytes of SSRCs plus one 8-byte entry makes 16. For example,
  // a 20-byte body leaves 12 after the SSRCs, which is not a multiple of 8, so it fails with
  // ErrBadLength.
  if (body.size() < 16) return Fail(ErrPacketTooShort());
  if ((body.size() - 8) % 8 != 0) return Fail(ErrBadLength());
  FullIntraRequest r;
  r.senderSSRC = Get32(body.data());
  r.mediaSSRC = Get32(body.data() + 4);
  r.fir.reserve((body.size() - 8) / 8);
  for (size_t off = 8; off < body.size(); off += 8) {
    // The three reserved bytes of each entry are ignored on read. MarshalTo writes them as zeros.
    r.fir.push_back(FirEntry{Get32(body.data() + off), body[off + 4]});
  }
  return r;
}

std::vector<uint32_t> FullIntraRequest::DestinationSSRC() const {
  std::vector<uint32_t> out;
  out.reserve(fir.size());
  for (const auto& e : fir) out.push_back(e.ssrc);
  return out;
}

Result<size_t> FullIntraRequest::MarshalTo(uint8_t* buf, size_t cap) const {
  // An empty list would produce a packet the decoder refuses, so it is rejected here.
  if (fir.empty()) return Fail(ErrInvalidValue());
  const size_t size = MarshalSize();
  if (auto ok = detail::CheckRoom(size, cap); !ok) return Fail(ok.error());
  detail::WriteHeader(buf, kFormatFir, Type(), size);
  Put32(buf + 4, senderSSRC);
  Put32(buf + 8, mediaSSRC);
  size_t off = 12;
  for (const auto& e : fir) {
    Put32(buf + off, e.ssrc);
    buf[off + 4] = e.sequenceNumber;
    std::memset(buf + off + 5, 0, 3);
    off += 8;
  }
  return size;
}

}  // namespace streamhop::rtc::rtcp
