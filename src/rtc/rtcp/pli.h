// Picture loss indication, a payload-specific feedback message (RFC 4585 6.3.1).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "rtc/rtcp/packet.h"

namespace streamhop::rtc::rtcp {

// Holds only the two SSRCs, so MarshalSize is a fixed 12 bytes: the header plus both SSRCs.
// DestinationSSRC names only the media source.
struct PictureLossIndication : Packet {
  uint32_t senderSSRC = 0;
  uint32_t mediaSSRC = 0;

  static base::Result<PictureLossIndication> Unmarshal(std::span<const uint8_t> buf);
  PacketType Type() const override { return PacketType::PayloadSpecificFeedback; }
  std::vector<uint32_t> DestinationSSRC() const override { return {mediaSSRC}; }
  size_t MarshalSize() const override { return kHeaderSize + 8; }
  base::Result<size_t> MarshalTo(uint8_t* buf, size_t cap) const override;
  bool operator==(const PictureLossIndication&) const = default;
};

}  // namespace streamhop::rtc::rtcp
