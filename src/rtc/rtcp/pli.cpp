/*
 * Reads and writes the fixed 12-byte PLI. ParseFrame checks the frame, the count bits must hold
 * kFormatPli, and the body must be exactly the two SSRCs.
 */
#include "rtc/rtcp/pli.h"

#include "rtc/bytes.h"

namespace streamhop::rtc::rtcp {

using base::Fail;
using base::Result;

Result<PictureLossIndication> PictureLossIndication::Unmarshal(std::span<const uint8_t> buf) {
  auto f = detail::ParseFrame(buf, PacketType::PayloadSpecificFeedback);
  if (!f) return Fail(f.error());
  if (f->header.count != kFormatPli) return Fail(ErrWrongType());
  // A body shorter than 8 bytes is too short; a longer one is reported as a length error instead.
  if (f->body.size() < 8) return Fail(ErrPacketTooShort());
  if (f->body.size() != 8) return Fail(ErrBadLength());
  PictureLossIndication p;
  p.senderSSRC = Get32(f->body.data());
  p.mediaSSRC = Get32(f->body.data() + 4);
  return p;
}

Result<size_t> PictureLossIndication::MarshalTo(uint8_t* buf, size_t cap) const {
  const size_t size = MarshalSize();
  if (auto ok = detail::CheckRoom(size, cap); !ok) return Fail(ok.error());
  // For feedback packets the format goes in the header's count field.
  detail::WriteHeader(buf, kFormatPli, Type(), size);
  Put32(buf + 4, senderSSRC);
  Put32(buf + 8, mediaSSRC);
  return size;
}

}  // namespace streamhop::rtc::rtcp
