/*
 * Parses and writes source description packets. The header count gives the number of chunks; each
 * is an SSRC, then type-length-text items, then a zero type byte and zero fill to a word boundary.
 * Unmarshal walks all chunks with one offset and requires it to end exactly at the body's end.
 * ChunkSize gives each chunk's size, which MarshalSize sums and MarshalTo uses to place each
 * chunk's end.
 */
#include "rtc/rtcp/sdes.h"

#include <algorithm>
#include <cstring>

#include "rtc/bytes.h"

namespace streamhop::rtc::rtcp {

using base::Fail;
using base::Result;

namespace {
// Source, items, and at least one terminating zero, padded to a word.
size_t ChunkSize(const SourceDescriptionChunk& c) {
  // A source with one 4-byte text needs 4+6 = 10 bytes, plus the zero, 11, aligned to 12.
  size_t n = 4;
  for (const auto& it : c.items) n += 2 + it.text.size();
  return Align4(n + 1);
}
}  // namespace

Result<SourceDescription> SourceDescription::Unmarshal(std::span<const uint8_t> buf) {
  auto f = detail::ParseFrame(buf, PacketType::SourceDescription);
  if (!f) return Fail(f.error());
  const auto body = f->body;
  const size_t n = body.size();
  SourceDescription sd;
  sd.chunks.reserve(f->header.count);
  size_t off = 0;
  for (size_t i = 0; i < f->header.count; ++i) {
    // off never passes n here, because the terminator branch fails when alignment would carry it
    // past the end.
    if (n - off < 4) return Fail(ErrPacketTooShort());
    SourceDescriptionChunk c;
    c.source = Get32(body.data() + off);
    off += 4;
    while (true) {
      if (off >= n) return Fail(ErrMalformed());  // no terminating zero
      const uint8_t type = body[off];
      if (type == 0) {
        // Zeros fill the chunk up to the next word.
        off = Align4(off + 1);
        if (off > n) return Fail(ErrMalformed());
        break;
      }
      // A type byte needs a length byte after it.
      if (n - off < 2) return Fail(ErrMalformed());
      const size_t len = body[off + 1];
      off += 2;
      if (n - off < len) return Fail(ErrMalformed());
      c.items.push_back(
          {static_cast<SdesType>(type), std::string(reinterpret_cast<const char*>(body.data() + off), len)});
      off += len;
    }
    sd.chunks.push_back(std::move(c));
  }
  // Bytes left after the last chunk the header counts mean a length mismatch.
  if (off != n) return Fail(ErrBadLength());
  return sd;
}

std::vector<uint32_t> SourceDescription::DestinationSSRC() const {
  std::vector<uint32_t> out;
  out.reserve(chunks.size());
  for (const auto& c : chunks) out.push_back(c.source);
  return out;
}

size_t SourceDescription::MarshalSize() const {
  size_t n = kHeaderSize;
  for (const auto& c : chunks) n += ChunkSize(c);
  return n;
}

Result<size_t> SourceDescription::MarshalTo(uint8_t* buf, size_t cap) const {
  // The header count has five bits.
  if (chunks.size() > kMaxCount) return Fail(ErrTooManyItems());
  for (const auto& c : chunks) {
    for (const auto& it : c.items) {
      // The length byte holds at most 255, and End-type items are refused.
      if (it.text.size() > 255 || it.type == SdesType::End) return Fail(ErrInvalidValue());
    }
  }
  const size_t size = MarshalSize();
  if (auto ok = detail::CheckRoom(size, cap); !ok) return Fail(ok.error());
  detail::WriteHeader(buf, static_cast<uint8_t>(chunks.size()), Type(), size);
  size_t off = kHeaderSize;
  for (const auto& c : chunks) {
    // ChunkSize reserves at least one byte past the items, so the fill below always writes at
    // least one zero terminator.
    const size_t end = off + ChunkSize(c);
    Put32(buf + off, c.source);
    off += 4;
    for (const auto& it : c.items) {
      buf[off++] = static_cast<uint8_t>(it.type);
      buf[off++] = static_cast<uint8_t>(it.text.size());
      std::copy(it.text.begin(), it.text.end(), buf + off);  // length-prefixed, no terminator
      off += it.text.size();
    }
    std::memset(buf + off, 0, end - off);
    off = end;
  }
  return size;
}

}  // namespace streamhop::rtc::rtcp
