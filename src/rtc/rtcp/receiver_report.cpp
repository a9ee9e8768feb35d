/*
 * Decodes and encodes receiver reports: the sender SSRC, then header-count report blocks of
 * ReceptionReport::kSize bytes each, then any remaining profile-extension bytes kept as they came.
 * MarshalSize and MarshalTo lay out the same fields, so the size returned matches the bytes
 * written.
 */
#include "rtc/rtcp/receiver_report.h"

#include <cstring>

#include "rtc/bytes.h"

namespace streamhop::rtc::rtcp {

using base::Fail;
using base::Result;

Result<ReceiverReport> ReceiverReport::Unmarshal(std::span<const uint8_t> buf) {
  auto f = detail::ParseFrame(buf, PacketType::ReceiverReport);
  if (!f) return Fail(f.error());
  const auto body = f->body;
  const size_t blocks = size_t{f->header.count} * ReceptionReport::kSize;
  // A count of 1 needs 4+24 = 28 body bytes, so an 8-byte body fails.
  if (body.size() < 4 + blocks) return Fail(ErrPacketTooShort());
  ReceiverReport rr;
  rr.ssrc = Get32(body.data());
  rr.reports.reserve(f->header.count);
  for (size_t i = 0; i < f->header.count; ++i) {
    rr.reports.push_back(ReceptionReport::Read(body.data() + 4 + i * ReceptionReport::kSize));
  }
  // Profile extensions come in whole words; a ragged tail means a broken packet.
  if ((body.size() - 4 - blocks) % 4 != 0) return Fail(ErrMalformed());
  rr.profileExtensions.assign(body.begin() + 4 + blocks, body.end());
  return rr;
}

std::vector<uint32_t> ReceiverReport::DestinationSSRC() const {
  std::vector<uint32_t> out;
  out.reserve(reports.size());
  for (const auto& r : reports) out.push_back(r.ssrc);
  return out;
}

size_t ReceiverReport::MarshalSize() const {
  return kHeaderSize + 4 + reports.size() * ReceptionReport::kSize + profileExtensions.size();
}

Result<size_t> ReceiverReport::MarshalTo(uint8_t* buf, size_t cap) const {
  // The count field has five bits, so 32 reports would be written as 0.
  if (reports.size() > kMaxCount) return Fail(ErrTooManyItems());
  // The extensions are refused rather than padded, so the written length always matches the bytes.
  if (profileExtensions.size() % 4 != 0) return Fail(ErrInvalidValue());
  const size_t size = MarshalSize();
  if (auto ok = detail::CheckRoom(size, cap); !ok) return Fail(ok.error());
  detail::WriteHeader(buf, static_cast<uint8_t>(reports.size()), Type(), size);
  uint8_t* p = buf + kHeaderSize;
  Put32(p, ssrc);
  p += 4;
  for (const auto& r : reports) {
    r.Write(p);
    p += ReceptionReport::kSize;
  }
  if (!profileExtensions.empty()) std::memcpy(p, profileExtensions.data(), profileExtensions.size());
  return size;
}

}  // namespace streamhop::rtc::rtcp
