// Receiver report (RFC 3550 6.4.2).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "rtc/rtcp/packet.h"
#include "rtc/rtcp/reception_report.h"

namespace streamhop::rtc::rtcp {

struct ReceiverReport : Packet {
  uint32_t ssrc = 0;  // of the packet's sender
  std::vector<ReceptionReport> reports;
  std::vector<uint8_t> profileExtensions;  // kept as they came; a multiple of four bytes

  static base::Result<ReceiverReport> Unmarshal(std::span<const uint8_t> buf);
  PacketType Type() const override { return PacketType::ReceiverReport; }
  std::vector<uint32_t> DestinationSSRC() const override;  // the report blocks' sources
  size_t MarshalSize() const override;
  base::Result<size_t> MarshalTo(uint8_t* buf, size_t cap) const override;
  bool operator==(const ReceiverReport&) const = default;
};

}  // namespace streamhop::rtc::rtcp
