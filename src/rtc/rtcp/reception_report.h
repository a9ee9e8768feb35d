// The report block carried by sender and receiver reports (RFC 3550 6.4.1).
#pragma once

#include <cstddef>
#include <cstdint>

namespace streamhop::rtc::rtcp {

struct ReceptionReport {
  static constexpr size_t kSize = 24;
  // Cumulative loss is a signed 24-bit field; larger values are clamped when written.
  static constexpr int32_t kMaxTotalLost = 0x7FFFFF;
  static constexpr int32_t kMinTotalLost = -0x800000;

  uint32_t ssrc = 0;
  uint8_t fractionLost = 0;
  int32_t totalLost = 0;
  uint32_t lastSequenceNumber = 0;  // extended highest sequence number received
  uint32_t jitter = 0;
  uint32_t lastSenderReport = 0;  // middle 32 bits of the last SR's NTP time
  uint32_t delay = 0;             // since that SR, in 1/65536 s

  static ReceptionReport Read(const uint8_t* p);  // kSize bytes
  void Write(uint8_t* p) const;                   // kSize bytes
  bool operator==(const ReceptionReport&) const = default;
};

}  // namespace streamhop::rtc::rtcp
