// Sender report (RFC 3550 6.4.1).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "rtc/rtcp/packet.h"
#include "rtc/rtcp/reception_report.h"

namespace streamhop::rtc::rtcp {

struct SenderReport : Packet {
  uint32_t ssrc = 0;
  uint64_t ntpTime = 0;
  uint32_t rtpTime = 0;
  uint32_t packetCount = 0;
  uint32_t octetCount = 0;
  std::vector<ReceptionReport> reports;
  std::vector<uint8_t> profileExtensions;  // kept as they came; a multiple of four bytes

  static base::Result<SenderReport> Unmarshal(std::span<const uint8_t> buf);
  PacketType Type() const override { return PacketType::SenderReport; }
  // The report blocks' sources, then the sender itself.
  std::vector<uint32_t> DestinationSSRC() const override;
  size_t MarshalSize() const override;
  base::Result<size_t> MarshalTo(uint8_t* buf, size_t cap) const override;
  bool operator==(const SenderReport&) const = default;
};

}  // namespace streamhop::rtc::rtcp
