/*
 * Decodes and encodes the RTCP Goodbye packet. It holds a list of 32-bit sources, counted by the
 * header's count field, optionally followed by a one-byte-length reason padded to a whole word.
 */
#include "rtc/rtcp/bye.h"

#include <cstring>

#include "rtc/bytes.h"

namespace streamhop::rtc::rtcp {

using base::Fail;
using base::Result;

Result<Goodbye> Goodbye::Unmarshal(std::span<const uint8_t> buf) {
  auto f = detail::ParseFrame(buf, PacketType::Goodbye);
  if (!f) return Fail(f.error());
  const auto body = f->body;
  // Each source takes 4 bytes. For example, a count of 2 needs at least 8 body bytes.
  const size_t list = size_t{f->header.count} * 4;
  if (body.size() < list) return Fail(ErrPacketTooShort());
  Goodbye bye;
  bye.sources.reserve(f->header.count);
  for (size_t i = 0; i < f->header.count; ++i) bye.sources.push_back(Get32(body.data() + 4 * i));
  const auto rest = body.subspan(list);
  if (!rest.empty()) {
    // Length-prefixed reason; what follows it is padding to the word.
    const size_t len = rest[0];
    // For example, a rest of "05 67 6f 00" holds only 3 bytes after the prefix, fewer than 5, so
    // it fails. A zero length byte gives an empty reason.
    if (rest.size() - 1 < len) return Fail(ErrMalformed());
    bye.reason.assign(reinterpret_cast<const char*>(rest.data() + 1), len);
  }
  return bye;
}

// A reason adds its length byte plus its text, rounded up to 4. For example, "going" gives 6,
// rounded to 8, and "bye" gives exactly 4.
size_t Goodbye::MarshalSize() const {
  return kHeaderSize + 4 * sources.size() + (reason.empty() ? 0 : Align4(1 + reason.size()));
}

Result<size_t> Goodbye::MarshalTo(uint8_t* buf, size_t cap) const {
  // The count must fit the header's count field, and the reason length must fit its single prefix
  // byte.
  if (sources.size() > kMaxCount) return Fail(ErrTooManyItems());
  if (reason.size() > 255) return Fail(ErrInvalidValue());
  const size_t size = MarshalSize();
  if (auto ok = detail::CheckRoom(size, cap); !ok) return Fail(ok.error());
  detail::WriteHeader(buf, static_cast<uint8_t>(sources.size()), Type(), size);
  size_t off = kHeaderSize;
  for (uint32_t s : sources) {
    Put32(buf + off, s);
    off += 4;
  }
  if (!reason.empty()) {
    buf[off++] = static_cast<uint8_t>(reason.size());
    std::memcpy(buf + off, reason.data(), reason.size());
    off += reason.size();
    // Zero-fills from the end of the reason up to size, which is the alignment padding.
    std::memset(buf + off, 0, size - off);
  }
  return size;
}

}  // namespace streamhop::rtc::rtcp
