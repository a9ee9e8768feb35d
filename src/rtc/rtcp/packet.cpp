/*
 * Holds the RTCP common-header codec, the sentinel errors, Packet::Marshal and the detail helpers
 * the packet types share. A type's Unmarshal calls ParseFrame to check version, type and length
 * and to strip padding, then reads its own body. A type's MarshalTo calls CheckRoom before
 * WriteHeader and its own field writes. Marshal allocates MarshalSize bytes and hands them to the
 * virtual MarshalTo.
 */
#include "rtc/rtcp/packet.h"

#include "rtc/bytes.h"

namespace streamhop::rtc::rtcp {

using base::Error;
using base::Fail;
using base::Result;

// Each error lives in a function-local static, so every call returns a reference to the same
// object, built on first use.
#define STREAMHOP_RTCP_ERROR(name, text) \
  const Error& name() {                  \
    static const Error e(text);          \
    return e;                            \
  }
STREAMHOP_RTCP_ERROR(ErrPacketTooShort, "RTCP packet too short")
STREAMHOP_RTCP_ERROR(ErrBadVersion, "RTCP version must be 2")
STREAMHOP_RTCP_ERROR(ErrBadLength, "RTCP length field does not match the packet")
STREAMHOP_RTCP_ERROR(ErrBadPadding, "invalid RTCP padding length")
STREAMHOP_RTCP_ERROR(ErrWrongType, "RTCP packet of another type")
STREAMHOP_RTCP_ERROR(ErrMalformed, "malformed RTCP packet")
STREAMHOP_RTCP_ERROR(ErrShortBuffer, "buffer too small for RTCP packet")
STREAMHOP_RTCP_ERROR(ErrTooManyItems, "too many items for an RTCP count field")
STREAMHOP_RTCP_ERROR(ErrInvalidValue, "RTCP field value cannot be written")
#undef STREAMHOP_RTCP_ERROR

Result<Header> Header::Unmarshal(std::span<const uint8_t> buf) {
  if (buf.size() < kHeaderSize) return Fail(ErrPacketTooShort());
  // The top two bits hold the version, so a first byte of 0x80 gives 2.
  if ((buf[0] >> 6) != 2) return Fail(ErrBadVersion());
  Header h;
  h.padding = (buf[0] & 0x20) != 0;
  h.count = buf[0] & 0x1F;
  h.type = static_cast<PacketType>(buf[1]);
  h.length = Get16(buf.data() + 2);
  return h;
}

void Header::MarshalTo(uint8_t* buf) const {
  // Version 2 is always written; masking count to five bits keeps it from spilling into the
  // padding and version bits.
  buf[0] = static_cast<uint8_t>(0x80 | (padding ? 0x20 : 0) | (count & 0x1F));
  buf[1] = static_cast<uint8_t>(type);
  Put16(buf + 2, length);
}

Result<std::vector<uint8_t>> Packet::Marshal() const {
  std::vector<uint8_t> out(MarshalSize());
  auto n = MarshalTo(out.data(), out.size());
  if (!n) return Fail(n.error());
  // Trimmed to the byte count MarshalTo reports, in case it wrote fewer than MarshalSize.
  out.resize(*n);
  return out;
}

namespace detail {

Result<Frame> ParseFrame(std::span<const uint8_t> buf, PacketType want) {
  auto h = Header::Unmarshal(buf);
  if (!h) return Fail(h.error());
  if (h->type != want) return Fail(ErrWrongType());
  // Length 3 means (3+1)*4 = 16 bytes; buf must match exactly, so trailing bytes fail here, and
  // the widening to size_t keeps 0xFFFF+1 from overflowing.
  if ((size_t{h->length} + 1) * 4 != buf.size()) return Fail(ErrBadLength());
  auto body = buf.subspan(kHeaderSize);
  if (h->padding) {
    // The count includes itself and may not reach into the header.
    const uint8_t count = buf.back();
    // In a0c90002 902f9e2e 00000009 the body is 8 bytes, and a count of 9 fails.
    if (count == 0 || count > body.size()) return Fail(ErrBadPadding());
    body = body.first(body.size() - count);
  }
  return Frame{*h, body};
}

void WriteHeader(uint8_t* buf, uint8_t count, PacketType type, size_t size) {
  Header h;
  h.count = count;
  h.type = type;
  // A 16-byte packet gets length 16/4-1 = 3.
  h.length = static_cast<uint16_t>(size / 4 - 1);
  h.MarshalTo(buf);
}

base::Status CheckRoom(size_t size, size_t cap) {
  // A 262148-byte packet would need length 65537-1 = 65536, one more than the field holds.
  if (size / 4 - 1 > 0xFFFF) return Fail(ErrTooManyItems());
  if (cap < size) return Fail(ErrShortBuffer());
  return base::Ok();
}

}  // namespace detail
}  // namespace streamhop::rtc::rtcp
