/*
 * Parses and writes the RTCP sender report. ParseFrame checks the common header and yields the
 * body. The body holds the sender's SSRC and sender info, then as many reception report blocks as
 * the header count says, then profile extensions kept as raw bytes. MarshalTo validates the block
 * count and extension length, then checks room against MarshalSize before it writes anything.
 */
#include "rtc/rtcp/sender_report.h"

#include <cstring>

#include "rtc/bytes.h"

namespace streamhop::rtc::rtcp {

using base::Fail;
using base::Result;

namespace {
constexpr size_t kSenderInfoSize = 24;  // SSRC and sender info
}

Result<SenderReport> SenderReport::Unmarshal(std::span<const uint8_t> buf) {
  auto f = detail::ParseFrame(buf, PacketType::SenderReport);
  if (!f) return Fail(f.error());
  const auto body = f->body;
  // The blocks are counted from the header's count field, not inferred from the body length;
  // anything after them is profile extension.
  const size_t blocks = size_t{f->header.count} * ReceptionReport::kSize;
  if (body.size() < kSenderInfoSize + blocks) return Fail(ErrPacketTooShort());
  SenderReport sr;
  const uint8_t* p = body.data();
  sr.ssrc = Get32(p);
  sr.ntpTime = Get64(p + 4);
  sr.rtpTime = Get32(p + 12);
  sr.packetCount = Get32(p + 16);
  sr.octetCount = Get32(p + 20);
  sr.reports.reserve(f->header.count);
  for (size_t i = 0; i < f->header.count; ++i) {
    // Each block is read at its fixed offset after the 24-byte sender info; the size check above
    // guarantees every block lies inside the body.
    sr.reports.push_back(ReceptionReport::Read(p + kSenderInfoSize + i * ReceptionReport::kSize));
  }
  // Profile extensions come in whole words; a ragged tail means a broken packet.
  if ((body.size() - kSenderInfoSize - blocks) % 4 != 0) return Fail(ErrMalformed());
  sr.profileExtensions.assign(body.begin() + kSenderInfoSize + blocks, body.end());
  return sr;
}

std::vector<uint32_t> SenderReport::DestinationSSRC() const {
  std::vector<uint32_t> out;
  out.reserve(reports.size() + 1);
  for (const auto& r : reports) out.push_back(r.ssrc);
  out.push_back(ssrc);
  return out;
}

size_t SenderReport::MarshalSize() const {
  return kHeaderSize + kSenderInfoSize + reports.size() * ReceptionReport::kSize + profileExtensions.size();
}

Result<size_t> SenderReport::MarshalTo(uint8_t* buf, size_t cap) const {
  // The header count field holds at most kMaxCount blocks, so a longer list cannot be described on
  // the wire.
  if (reports.size() > kMaxCount) return Fail(ErrTooManyItems());
  if (profileExtensions.size() % 4 != 0) return Fail(ErrInvalidValue());
  const size_t size = MarshalSize();
  // The room check comes before any write, so a refused call leaves buf untouched.
  if (auto ok = detail::CheckRoom(size, cap); !ok) return Fail(ok.error());
  // The count field carries the block number, and size is the whole packet in bytes, header
  // included.
  detail::WriteHeader(buf, static_cast<uint8_t>(reports.size()), Type(), size);
  uint8_t* p = buf + kHeaderSize;
  Put32(p, ssrc);
  Put64(p + 4, ntpTime);
  Put32(p + 12, rtpTime);
  Put32(p + 16, packetCount);
  Put32(p + 20, octetCount);
  p += kSenderInfoSize;
  for (const auto& r : reports) {
    r.Write(p);
    p += ReceptionReport::kSize;
  }
  // Extensions are copied as they came, so an unrecognised profile round-trips byte for byte.
  if (!profileExtensions.empty()) std::memcpy(p, profileExtensions.data(), profileExtensions.size());
  return size;
}

}  // namespace streamhop::rtc::rtcp
