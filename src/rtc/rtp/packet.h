// An owning RTP packet: header record, payload and padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "rtc/rtp/header.h"
#include "rtc/rtp/view.h"

namespace streamhop::rtc::rtp {

struct Packet {
  Header header;
  std::vector<uint8_t> payload;  // padding excluded
  // Padding bytes after the payload, the count byte included. The padding flag on the wire
  // follows this, whatever header.padding says, so a packet is never written with a
  // padding flag that would eat payload bytes.
  uint8_t paddingSize = 0;

  static Packet FromView(const PacketView& v);

  size_t MarshalSize() const;
  // Writes the packet into buf without allocating; returns the bytes written.
  base::Result<size_t> MarshalTo(uint8_t* buf, size_t cap) const;
  base::Result<std::vector<uint8_t>> Marshal() const;

  bool operator==(const Packet&) const = default;
};

// Parses and validates one packet (see ParseView), copying it into owning storage.
base::Result<Packet> Unmarshal(std::span<const uint8_t> buf);

}  // namespace streamhop::rtc::rtp
