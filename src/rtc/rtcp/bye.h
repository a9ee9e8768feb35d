// Goodbye (RFC 3550 6.6).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "rtc/rtcp/packet.h"

namespace streamhop::rtc::rtcp {

struct Goodbye : Packet {
  // Written in order, with their number in the header's count field. That is why MarshalTo refuses
  // more than kMaxCount.
  std::vector<uint32_t> sources;
  std::string reason;  // optional, at most 255 bytes

  static base::Result<Goodbye> Unmarshal(std::span<const uint8_t> buf);
  PacketType Type() const override { return PacketType::Goodbye; }
  // Returns the leaving sources themselves.
  std::vector<uint32_t> DestinationSSRC() const override { return sources; }
  size_t MarshalSize() const override;
  base::Result<size_t> MarshalTo(uint8_t* buf, size_t cap) const override;
  bool operator==(const Goodbye&) const = default;
};

}  // namespace streamhop::rtc::rtcp
