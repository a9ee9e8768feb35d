// Transport-wide congestion control feedback, a transport-layer feedback message
// (draft-holmer-rmcat-transport-wide-cc-extensions-01).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/error.h"
#include "rtc/rtcp/packet.h"

namespace streamhop::rtc::rtcp {

enum class StatusSymbol : uint8_t {
  NotReceived = 0,
  SmallDelta = 1,  // received, delta in one unsigned byte
  LargeDelta = 2,  // received, delta in two signed bytes (or negative)
};

// One status repeated runLength times (at most 8191).
struct RunLengthChunk {
  StatusSymbol symbol = StatusSymbol::NotReceived;
  uint16_t runLength = 0;
  bool operator==(const RunLengthChunk&) const = default;
};

// Up to 14 one-bit symbols (NotReceived or SmallDelta) or 7 two-bit symbols; fewer are
// padded with NotReceived when written.
struct StatusVectorChunk {
  bool twoBit = false;
  std::vector<StatusSymbol> symbols;
  bool operator==(const StatusVectorChunk&) const = default;
};

using PacketStatusChunk = std::variant<RunLengthChunk, StatusVectorChunk>;

struct RecvDelta {
  StatusSymbol type = StatusSymbol::SmallDelta;
  int64_t delta = 0;  // microseconds; written in 250 µs units, rounded toward zero
  bool operator==(const RecvDelta&) const = default;
};

struct TransportLayerCC : Packet {
  static constexpr int64_t kDeltaUnitUs = 250;
  static constexpr int64_t kReferenceTimeUnitUs = 64000;

  uint32_t senderSSRC = 0;
  uint32_t mediaSSRC = 0;
  uint16_t baseSequenceNumber = 0;
  uint16_t packetStatusCount = 0;
  uint32_t referenceTime = 0;  // 24 bits, in 64 ms units
  uint8_t fbPktCount = 0;
  std::vector<PacketStatusChunk> packetChunks;
  // One per received packet among the first packetStatusCount statuses, in order; the
  // first is relative to the reference time, each further one to the packet before.
  std::vector<RecvDelta> recvDeltas;

  static base::Result<TransportLayerCC> Unmarshal(std::span<const uint8_t> buf);
  // Feedback for the packets baseSequenceNumber, baseSequenceNumber + 1, ...: arrivalsUs[i]
  // is the arrival time in microseconds of packet i on any steady clock, or nullopt when it
  // did not arrive. Deltas come from quantised absolute times, so rounding does not add up.
  // Fails when a gap between two arrivals does not fit a delta (about 8 s): the caller then
  // splits the feedback.
  static base::Result<TransportLayerCC> Build(uint32_t senderSSRC, uint32_t mediaSSRC, uint16_t baseSequenceNumber,
                                              uint8_t fbPktCount, std::span<const std::optional<int64_t>> arrivalsUs);
  // The status of each of the packetStatusCount packets.
  std::vector<StatusSymbol> Statuses() const;

  PacketType Type() const override { return PacketType::TransportSpecificFeedback; }
  std::vector<uint32_t> DestinationSSRC() const override { return {mediaSSRC}; }
  size_t MarshalSize() const override;
  base::Result<size_t> MarshalTo(uint8_t* buf, size_t cap) const override;
  bool operator==(const TransportLayerCC&) const = default;
};

}  // namespace streamhop::rtc::rtcp
