/*
 * Copies parsed views into owning packets and writes them back out. MarshalTo writes the header
 * first, then the payload and padding, and overrides the header's padding bit to match
 * paddingSize. Marshal sizes a vector with MarshalSize and trims it to the bytes written.
 */
#include "rtc/rtp/packet.h"

#include <cstring>

#include "rtc/rtp/errors.h"

namespace streamhop::rtc::rtp {

using base::Fail;
using base::Result;

Packet Packet::FromView(const PacketView& v) {
  Packet p;
  p.header = Header::FromView(v);
  p.payload.assign(v.payload.begin(), v.payload.end());
  p.paddingSize = v.paddingSize;
  return p;
}

Result<Packet> Unmarshal(std::span<const uint8_t> buf) {
  auto v = ParseView(buf);
  if (!v) return Fail(v.error());
  return Packet::FromView(*v);
}

size_t Packet::MarshalSize() const { return header.MarshalSize() + payload.size() + paddingSize; }

Result<size_t> Packet::MarshalTo(uint8_t* buf, size_t cap) const {
  auto n = header.MarshalTo(buf, cap);
  if (!n) return n;
  size_t off = *n;
  // off is within cap because the header write succeeded.
  if (cap - off < payload.size() + paddingSize) return Fail(ErrShortBuffer());
  if (paddingSize > 0) {
    buf[0] |= 0x20;
  } else {
    buf[0] &= static_cast<uint8_t>(~0x20);
  }
  if (!payload.empty()) std::memcpy(buf + off, payload.data(), payload.size());
  off += payload.size();
  if (paddingSize > 0) {
    std::memset(buf + off, 0, paddingSize - 1u);
    off += paddingSize;
    // The count byte comes last; with paddingSize 2 the tail is one zero byte followed by 2.
    buf[off - 1] = paddingSize;
  }
  return off;
}

Result<std::vector<uint8_t>> Packet::Marshal() const {
  std::vector<uint8_t> out(MarshalSize());
  auto n = MarshalTo(out.data(), out.size());
  if (!n) return Fail(n.error());
  out.resize(*n);
  return out;
}

}  // namespace streamhop::rtc::rtp
