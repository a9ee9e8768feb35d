/*
 * Parses an RTP packet in place. ParseHeaderView reads the fixed header, the CSRC list and any
 * extension block, and leaves payload as the rest of the buffer. ParseView then strips padding
 * using the count in the last byte. The accessors on PacketView read CSRCs and extension elements
 * back through the same WalkExtensions routine the parser used to check the block.
 */
#include "rtc/rtp/view.h"

#include "rtc/bytes.h"
#include "rtc/rtp/errors.h"

namespace streamhop::rtc::rtp {

using base::Fail;
using base::Result;

// Reads the i-th 4-byte big-endian word of csrcBytes; i must be below csrcCount.
uint32_t PacketView::Csrc(size_t i) const { return Get32(csrcBytes.data() + 4 * i); }

std::optional<std::span<const uint8_t>> PacketView::GetExtension(uint8_t id) const {
  std::optional<std::span<const uint8_t>> out;
  if (!extension) return out;
  // The walk stops at the first element whose id matches, so a later element with the same id is
  // never returned.
  detail::WalkExtensions(extensionProfile, extensionData, [&](uint8_t eid, std::span<const uint8_t> p) {
    if (eid != id) return true;
    out = p;
    return false;
  });
  return out;
}

Result<PacketView> ParseHeaderView(std::span<const uint8_t> buf) {
  const size_t n = buf.size();
  if (n < kFixedHeaderSize) return Fail(ErrHeaderTooShort());
  const uint8_t* p = buf.data();
  PacketView v;
  v.version = p[0] >> 6;
  if (v.version != 2) return Fail(ErrBadVersion());
  v.padding = (p[0] & 0x20) != 0;
  v.extension = (p[0] & 0x10) != 0;
  v.csrcCount = p[0] & 0x0F;
  v.marker = (p[1] & 0x80) != 0;
  v.payloadType = p[1] & 0x7F;
  v.sequenceNumber = Get16(p + 2);
  v.timestamp = Get32(p + 4);
  v.ssrc = Get32(p + 8);

  size_t off = kFixedHeaderSize;
  const size_t csrcLen = size_t{v.csrcCount} * 4;
  // Comparing n - off with the needed length cannot overflow, because off never exceeds n at this
  // point.
  if (n - off < csrcLen) return Fail(ErrHeaderTooShort());
  v.csrcBytes = buf.subspan(off, csrcLen);
  off += csrcLen;

  if (v.extension) {
    if (n - off < 4) return Fail(ErrHeaderTooShort());
    v.extensionProfile = Get16(p + off);
    // The length word counts 32-bit words, so a value of 3 means 12 bytes of extension data.
    const size_t extLen = size_t{Get16(p + off + 2)} * 4;
    off += 4;
    if (n - off < extLen) return Fail(ErrHeaderTooShort());
    v.extensionData = buf.subspan(off, extLen);
    off += extLen;
    // A walk with a callback that does nothing, only to reject malformed elements before any view
    // is handed out.
    if (!detail::WalkExtensions(v.extensionProfile, v.extensionData,
                                [](uint8_t, std::span<const uint8_t>) { return true; })) {
      return Fail(ErrBadExtension());
    }
  }
  v.headerSize = off;
  v.payload = buf.subspan(off);
  return v;
}

Result<PacketView> ParseView(std::span<const uint8_t> buf) {
  auto v = ParseHeaderView(buf);
  if (!v) return v;
  if (v->padding) {
    // The count includes itself, so 0 is not a valid count.
    const size_t avail = v->payload.size();
    if (avail == 0) return Fail(ErrBadPadding());
    // The count is the last byte of the whole packet; for example, payload 010203 000003 has count
    // 3 and leaves 010203.
    const uint8_t count = buf.back();
    if (count == 0 || count > avail) return Fail(ErrBadPadding());
    v->paddingSize = count;
    v->payload = v->payload.first(avail - count);
  }
  return v;
}

}  // namespace streamhop::rtc::rtp
