// Full intra request, a payload-specific feedback message (RFC 5104 4.3.1).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "rtc/rtcp/packet.h"

namespace streamhop::rtc::rtcp {

struct FirEntry {
  uint32_t ssrc = 0;  // the source asked for a decoder refresh
  uint8_t sequenceNumber = 0;
  bool operator==(const FirEntry&) const = default;
};

struct FullIntraRequest : Packet {
  uint32_t senderSSRC = 0;
  uint32_t mediaSSRC = 0;  // unused by FIR; written as given (0 per RFC 5104)
  std::vector<FirEntry> fir;  // at least one

  static base::Result<FullIntraRequest> Unmarshal(std::span<const uint8_t> buf);
  PacketType Type() const override { return PacketType::PayloadSpecificFeedback; }
  std::vector<uint32_t> DestinationSSRC() const override;  // the entries' sources
  size_t MarshalSize() const override { return kHeaderSize + 8 + 8 * fir.size(); }
  base::Result<size_t> MarshalTo(uint8_t* buf, size_t cap) const override;
  bool operator==(const FullIntraRequest&) const = default;
};

}  // namespace streamhop::rtc::rtcp
