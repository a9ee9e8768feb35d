// Reads the retransmission stream (RFC 4588) of each received track without blocking on the
// application: every retransmission becomes the packet it repairs again and waits in the
// track's repair queue, which the track's next read empties first. A full queue drops.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "rtc/interceptor/interceptor.h"
#include "rtc/pc/api.h"
#include "rtc/pc/track.h"

namespace streamhop::stackext {

// Attribute keys added to each rewritten packet.
inline constexpr const char* kRtxPayloadTypeAttr = "rtx_payload_type";          // uint8_t
inline constexpr const char* kRtxSequenceNumberAttr = "rtx_sequence_number";    // uint16_t
inline constexpr const char* kRtxSSRCAttr = "rtx_ssrc";                         // uint32_t

// Rewrites one retransmission in place into the packet it repairs (payload type and SSRC of
// the track, the original sequence number); returns its new length, or nothing for a packet
// to drop (malformed, or fewer than 2 payload bytes after padding: a padding probe).
std::optional<size_t> RewriteRetransmission(std::span<uint8_t> packet, uint8_t payloadType, uint32_t ssrc,
                                            rtc::interceptor::Attributes& attrs);

// Starts the reading task of one bound retransmission stream.
void StartRepairStreamReader(rtc::pc::RepairStream stream);

// Installs the reader in a setting engine: every peer connection built from it then binds its
// retransmission streams to the interceptor chain and reads them with it.
void ConfigureRepairStreamReader(rtc::pc::SettingEngine& settings);

}  // namespace streamhop::stackext
