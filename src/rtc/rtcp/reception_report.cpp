/*
 * Reads and writes one report block through a raw pointer; the caller must have kSize bytes there.
 */
#include "rtc/rtcp/reception_report.h"

#include <algorithm>

#include "rtc/bytes.h"

namespace streamhop::rtc::rtcp {

ReceptionReport ReceptionReport::Read(const uint8_t* p) {
  ReceptionReport r;
  r.ssrc = Get32(p);
  r.fractionLost = p[4];
  const uint32_t lost = Get24(p + 5);
  // Sign-extends the 24-bit field: 0xFFFFFF becomes -1 and 0x800000 becomes -8388608.
  r.totalLost = (lost & 0x800000) ? static_cast<int32_t>(lost) - 0x1000000 : static_cast<int32_t>(lost);
  r.lastSequenceNumber = Get32(p + 8);
  r.jitter = Get32(p + 12);
  r.lastSenderReport = Get32(p + 16);
  r.delay = Get32(p + 20);
  return r;
}

void ReceptionReport::Write(uint8_t* p) const {
  Put32(p, ssrc);
  p[4] = fractionLost;
  // A total of -9000000 is clamped to -0x800000, and masking keeps the low 24 bits of its two's
  // complement, 0x800000.
  const int32_t lost = std::clamp(totalLost, kMinTotalLost, kMaxTotalLost);
  Put24(p + 5, static_cast<uint32_t>(lost) & 0xFFFFFF);
  Put32(p + 8, lastSequenceNumber);
  Put32(p + 12, jitter);
  Put32(p + 16, lastSenderReport);
  Put32(p + 20, delay);
}

}  // namespace streamhop::rtc::rtcp
