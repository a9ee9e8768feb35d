// Generic NACK, a transport-layer feedback message (RFC 4585 6.2.1).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "rtc/rtcp/packet.h"

namespace streamhop::rtc::rtcp {

// One lost packet and a bitmask of up to 16 more after it: bit i means packetID + i + 1.
struct NackPair {
  uint16_t packetID = 0;
  uint16_t lostPackets = 0;

  std::vector<uint16_t> PacketList() const;
  bool operator==(const NackPair&) const = default;
};

// Packs sequence numbers, oldest first (16-bit wrap-around allowed), into pairs: each pair
// starts at the oldest number not yet covered. Repeats of a pair's start are dropped.
std::vector<NackPair> NackPairsFromSequenceNumbers(std::span<const uint16_t> seqs);
// Every sequence number the pairs name, in pair order.
std::vector<uint16_t> SequenceNumbersFromNackPairs(std::span<const NackPair> pairs);

struct TransportLayerNack : Packet {
  uint32_t senderSSRC = 0;
  uint32_t mediaSSRC = 0;
  std::vector<NackPair> nacks;  // at least one

  static base::Result<TransportLayerNack> Unmarshal(std::span<const uint8_t> buf);
  PacketType Type() const override { return PacketType::TransportSpecificFeedback; }
  std::vector<uint32_t> DestinationSSRC() const override { return {mediaSSRC}; }
  size_t MarshalSize() const override { return kHeaderSize + 8 + 4 * nacks.size(); }
  base::Result<size_t> MarshalTo(uint8_t* buf, size_t cap) const override;
  bool operator==(const TransportLayerNack&) const = default;
};

}  // namespace streamhop::rtc::rtcp
