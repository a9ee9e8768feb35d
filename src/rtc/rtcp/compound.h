// Compound RTCP packets: several packets back to back in one datagram.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "rtc/rtcp/bye.h"
#include "rtc/rtcp/fir.h"
#include "rtc/rtcp/nack.h"
#include "rtc/rtcp/packet.h"
#include "rtc/rtcp/pli.h"
#include "rtc/rtcp/raw.h"
#include "rtc/rtcp/receiver_report.h"
#include "rtc/rtcp/remb.h"
#include "rtc/rtcp/sdes.h"
#include "rtc/rtcp/sender_report.h"
#include "rtc/rtcp/twcc.h"

namespace streamhop::rtc::rtcp {

// Decodes every packet in buf. Types without a decoder here (APP, XR, other feedback
// messages) come back as RawPacket; a malformed packet of a decoded type fails the whole.
base::Result<std::vector<PacketPtr>> Unmarshal(std::span<const uint8_t> buf);
// Decodes one packet that fills buf exactly.
base::Result<PacketPtr> UnmarshalOne(std::span<const uint8_t> buf);

size_t MarshalSize(std::span<const PacketPtr> packets);
base::Result<size_t> MarshalTo(std::span<const PacketPtr> packets, uint8_t* buf, size_t cap);
base::Result<std::vector<uint8_t>> Marshal(std::span<const PacketPtr> packets);

}  // namespace streamhop::rtc::rtcp
