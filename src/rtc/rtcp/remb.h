// Receiver estimated maximum bitrate, an application-layer feedback message
// (draft-alvestrand-rmcat-remb).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "rtc/rtcp/packet.h"

namespace streamhop::rtc::rtcp {

struct ReceiverEstimatedMaximumBitrate : Packet {
  uint32_t senderSSRC = 0;
  // Bits per second. Written as an 18-bit mantissa and a 6-bit exponent, so large values
  // lose their low bits; a parsed value too large for 64 bits saturates.
  uint64_t bitrate = 0;
  std::vector<uint32_t> ssrcs;  // at most 255

  static base::Result<ReceiverEstimatedMaximumBitrate> Unmarshal(std::span<const uint8_t> buf);
  // True when a PSFB body (after the common header) carries the REMB identifier.
  static bool IsRemb(std::span<const uint8_t> body);
  PacketType Type() const override { return PacketType::PayloadSpecificFeedback; }
  std::vector<uint32_t> DestinationSSRC() const override { return ssrcs; }
  size_t MarshalSize() const override { return kHeaderSize + 16 + 4 * ssrcs.size(); }
  base::Result<size_t> MarshalTo(uint8_t* buf, size_t cap) const override;
  bool operator==(const ReceiverEstimatedMaximumBitrate&) const = default;
};

}  // namespace streamhop::rtc::rtcp
