// Source description (RFC 3550 6.5).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "rtc/rtcp/packet.h"

namespace streamhop::rtc::rtcp {

enum class SdesType : uint8_t {
  End = 0,
  CNAME = 1,
  Name = 2,
  Email = 3,
  Phone = 4,
  Location = 5,
  Tool = 6,
  Note = 7,
  Private = 8,  // text holds prefix length, prefix and value as on the wire
};

struct SourceDescriptionItem {
  SdesType type = SdesType::CNAME;
  std::string text;  // at most 255 bytes
  bool operator==(const SourceDescriptionItem&) const = default;
};

struct SourceDescriptionChunk {
  uint32_t source = 0;  // SSRC or CSRC
  std::vector<SourceDescriptionItem> items;
  bool operator==(const SourceDescriptionChunk&) const = default;
};

struct SourceDescription : Packet {
  std::vector<SourceDescriptionChunk> chunks;

  static base::Result<SourceDescription> Unmarshal(std::span<const uint8_t> buf);
  PacketType Type() const override { return PacketType::SourceDescription; }
  std::vector<uint32_t> DestinationSSRC() const override;  // the chunks' sources
  size_t MarshalSize() const override;
  base::Result<size_t> MarshalTo(uint8_t* buf, size_t cap) const override;
  bool operator==(const SourceDescription&) const = default;
};

}  // namespace streamhop::rtc::rtcp
