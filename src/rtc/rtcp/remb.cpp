/*
 * Parses and writes REMB inside a payload-specific feedback packet with format 15. After the
 * sender SSRC and a zero media SSRC the body holds the identifier, an SSRC count byte, a 6-bit
 * exponent with an 18-bit mantissa, and the SSRC list. IsRemb tells REMB apart from other
 * format-15 bodies by the identifier at body offset 8.
 */
#include "rtc/rtcp/remb.h"

#include <bit>
#include <cstring>
#include <limits>

#include "rtc/bytes.h"

namespace streamhop::rtc::rtcp {

using base::Fail;
using base::Result;

namespace {
constexpr uint8_t kIdentifier[4] = {'R', 'E', 'M', 'B'};
// An encoded mantissa must stay below 2^18.
constexpr uint64_t kMantissaLimit = uint64_t{1} << 18;
}  // namespace

bool ReceiverEstimatedMaximumBitrate::IsRemb(std::span<const uint8_t> body) {
  return body.size() >= 12 && std::memcmp(body.data() + 8, kIdentifier, 4) == 0;
}

Result<ReceiverEstimatedMaximumBitrate> ReceiverEstimatedMaximumBitrate::Unmarshal(std::span<const uint8_t> buf) {
  auto f = detail::ParseFrame(buf, PacketType::PayloadSpecificFeedback);
  if (!f) return Fail(f.error());
  if (f->header.count != kFormatAfb) return Fail(ErrWrongType());
  const auto body = f->body;
  if (body.size() < 16) return Fail(ErrPacketTooShort());
  if (!IsRemb(body)) return Fail(ErrWrongType());
  const size_t num = body[12];
  // A count byte of 2 with a 16-byte body has no room for its SSRCs.
  if (body.size() != 16 + 4 * num) return Fail(ErrBadLength());
  ReceiverEstimatedMaximumBitrate r;
  r.senderSSRC = Get32(body.data());
  const unsigned exp = body[13] >> 2;
  const uint64_t mantissa = (uint64_t{body[13] & 0x03u} << 16) | Get16(body.data() + 14);
  // mantissa << exp overflows when exp exceeds the mantissa's leading zeros: mantissa 2 has 62, so
  // exponent 63 saturates while 62 gives 2^63.
  if (mantissa != 0 && exp > static_cast<unsigned>(std::countl_zero(mantissa))) {
    r.bitrate = std::numeric_limits<uint64_t>::max();
  } else {
    r.bitrate = mantissa << exp;
  }
  r.ssrcs.reserve(num);
  for (size_t i = 0; i < num; ++i) r.ssrcs.push_back(Get32(body.data() + 16 + 4 * i));
  return r;
}

Result<size_t> ReceiverEstimatedMaximumBitrate::MarshalTo(uint8_t* buf, size_t cap) const {
  // The SSRC count is a single byte.
  if (ssrcs.size() > 255) return Fail(ErrTooManyItems());
  const size_t size = MarshalSize();
  if (auto ok = detail::CheckRoom(size, cap); !ok) return Fail(ok.error());
  unsigned exp = 0;
  while ((bitrate >> exp) >= kMantissaLimit) ++exp;
  const uint32_t mantissa = static_cast<uint32_t>(bitrate >> exp);
  detail::WriteHeader(buf, kFormatAfb, Type(), size);
  Put32(buf + 4, senderSSRC);
  Put32(buf + 8, 0);  // media source: always 0 for REMB
  std::memcpy(buf + 12, kIdentifier, 4);
  buf[16] = static_cast<uint8_t>(ssrcs.size());
  buf[17] = static_cast<uint8_t>((exp << 2) | (mantissa >> 16));
  Put16(buf + 18, static_cast<uint16_t>(mantissa));
  for (size_t i = 0; i < ssrcs.size(); ++i) Put32(buf + 20 + 4 * i, ssrcs[i]);
  return size;
}

}  // namespace streamhop::rtc::rtcp
