/*
 * Keeps an RTCP packet of any type byte for byte. Unmarshal checks only version and length, and
 * MarshalTo checks the stored bytes the same way before copying them out.
 */
#include "rtc/rtcp/raw.h"

#include <cstring>

namespace streamhop::rtc::rtcp {

using base::Fail;
using base::Result;

Result<RawPacket> RawPacket::Unmarshal(std::span<const uint8_t> buf) {
  auto h = Header::Unmarshal(buf);
  if (!h) return Fail(h.error());
  if ((size_t{h->length} + 1) * 4 != buf.size()) return Fail(ErrBadLength());
  RawPacket r;
  r.data.assign(buf.begin(), buf.end());
  return r;
}

// With fewer than two bytes there is no type byte, and a zero-valued PacketType comes back.
PacketType RawPacket::Type() const { return data.size() >= 2 ? static_cast<PacketType>(data[1]) : PacketType{}; }

Result<size_t> RawPacket::MarshalTo(uint8_t* buf, size_t cap) const {
  // Only a packet that frames itself may go into a compound packet.
  auto h = Header::Unmarshal(data);
  if (!h) return Fail(h.error());
  if ((size_t{h->length} + 1) * 4 != data.size()) return Fail(ErrBadLength());
  if (cap < data.size()) return Fail(ErrShortBuffer());
  std::memcpy(buf, data.data(), data.size());
  return data.size();
}

}  // namespace streamhop::rtc::rtcp
