// Reads the retransmission stream (RFC 4588) of a received track without blocking on the
// application: every retransmission becomes the packet it repairs again and is handed to the
// track's repair queue, which the track's next read empties first. A full queue drops.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "rtc/interceptor/interceptor.h"

namespace streamhop::rtc::interceptor {

// Attribute keys added to each rewritten packet.
inline constexpr const char* kRtxPayloadTypeAttr = "rtx_payload_type";        // uint8_t
inline constexpr const char* kRtxSequenceNumberAttr = "rtx_sequence_number";  // uint16_t
inline constexpr const char* kRtxSSRCAttr = "rtx_ssrc";                       // uint32_t

// Rewrites one retransmission in place into the packet it repairs (payload type and SSRC of
// the track, the original sequence number); returns its new length, or nothing for a packet
// to drop (malformed, or fewer than 2 payload bytes after padding: a padding probe).
std::optional<size_t> RewriteRetransmission(std::span<uint8_t> packet, uint8_t payloadType, uint32_t ssrc,
                                            Attributes& attrs);

// A rewritten retransmission on its way to the application; release takes the buffer back
// once the track's read has copied it out.
struct RepairedPacket {
  std::vector<uint8_t> data;
  size_t size = 0;
  Attributes attrs;
  std::function<void(std::vector<uint8_t>)> release;
};

// The received track a retransmission stream repairs, as its reading task sees it.
struct RepairTarget {
  uint8_t payloadType = 0;
  uint32_t ssrc = 0;
  // Queues one repair without waiting (a full queue drops and counts it); false once the
  // track is closed, which ends the task.
  std::function<bool(RepairedPacket)> offer;
};

// Starts the reading task of one retransmission stream, read through the interceptor chain;
// a failing read ends it.
void StartRepairStreamReader(RTPReaderPtr reader, RepairTarget target);

}  // namespace streamhop::rtc::interceptor
