// An RTCP packet of a type this codec does not decode (APP, XR, other feedback), kept whole.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "rtc/rtcp/packet.h"

namespace streamhop::rtc::rtcp {

struct RawPacket : Packet {
  std::vector<uint8_t> data;  // the whole packet, header included

  // Takes one packet of any type whose length field matches buf.
  static base::Result<RawPacket> Unmarshal(std::span<const uint8_t> buf);
  PacketType Type() const override;
  // Undecoded, so about nobody in particular.
  std::vector<uint32_t> DestinationSSRC() const override { return {}; }
  size_t MarshalSize() const override { return data.size(); }
  base::Result<size_t> MarshalTo(uint8_t* buf, size_t cap) const override;
  bool operator==(const RawPacket&) const = default;
};

}  // namespace streamhop::rtc::rtcp
