/*
 * Converts between lost sequence numbers and generic NACK pairs, each a packet ID plus a 16-bit
 * mask for the next 16 numbers. It also decodes and encodes transport-layer NACK packets, which
 * carry 4-byte pairs after the sender and media SSRCs.
 */
#include "rtc/rtcp/nack.h"

#include "rtc/bytes.h"

namespace streamhop::rtc::rtcp {

using base::Fail;
using base::Result;

// Bit i marks packetID + i + 1 as lost. The sum wraps in 16 bits, so packetID 65535 with bit 0 set
// also lists 0.
std::vector<uint16_t> NackPair::PacketList() const {
  std::vector<uint16_t> out{packetID};
  for (int i = 0; i < 16; ++i) {
    if (lostPackets & (1u << i)) out.push_back(static_cast<uint16_t>(packetID + i + 1));
  }
  return out;
}

// Each number is compared only with the last pair, so input order matters. The distance is taken
// modulo 65536, so 65535 followed by 2 gives d = 3 and sets bit 2. A repeat of the packet ID is
// skipped. A number 17 or more ahead starts a new pair; for example, {10, 27} gives two pairs. A
// number behind the packet ID wraps to a large d and also starts a new pair.
std::vector<NackPair> NackPairsFromSequenceNumbers(std::span<const uint16_t> seqs) {
  std::vector<NackPair> out;
  for (uint16_t seq : seqs) {
    if (!out.empty()) {
      NackPair& p = out.back();
      const uint16_t d = static_cast<uint16_t>(seq - p.packetID);
      if (d == 0) continue;
      if (d <= 16) {
        p.lostPackets |= static_cast<uint16_t>(1u << (d - 1));
        continue;
      }
    }
    out.push_back(NackPair{seq, 0});
  }
  return out;
}

// Expands pairs in order, without sorting or removing duplicates.
std::vector<uint16_t> SequenceNumbersFromNackPairs(std::span<const NackPair> pairs) {
  std::vector<uint16_t> out;
  for (const auto& p : pairs) {
    auto l = p.PacketList();
    out.insert(out.end(), l.begin(), l.end());
  }
  return out;
}

Result<TransportLayerNack> TransportLayerNack::Unmarshal(std::span<const uint8_t> buf) {
  auto f = detail::ParseFrame(buf, PacketType::TransportSpecificFeedback);
  if (!f) return Fail(f.error());
  if (f->header.count != kFormatNack) return Fail(ErrWrongType());
  const auto body = f->body;
  // At least one pair must follow the two SSRCs, which makes 12 bytes, and the body must be whole
  // 4-byte words.
  if (body.size() < 12) return Fail(ErrPacketTooShort());
  if (body.size() % 4 != 0) return Fail(ErrBadLength());
  TransportLayerNack n;
  n.senderSSRC = Get32(body.data());
  n.mediaSSRC = Get32(body.data() + 4);
  n.nacks.reserve((body.size() - 8) / 4);
  for (size_t off = 8; off < body.size(); off += 4) {
    n.nacks.push_back(NackPair{Get16(body.data() + off), Get16(body.data() + off + 2)});
  }
  return n;
}

Result<size_t> TransportLayerNack::MarshalTo(uint8_t* buf, size_t cap) const {
  // A NACK with no pairs is refused instead of written.
  if (nacks.empty()) return Fail(ErrInvalidValue());
  const size_t size = MarshalSize();
  if (auto ok = detail::CheckRoom(size, cap); !ok) return Fail(ok.error());
  detail::WriteHeader(buf, kFormatNack, Type(), size);
  Put32(buf + 4, senderSSRC);
  Put32(buf + 8, mediaSSRC);
  size_t off = 12;
  for (const auto& p : nacks) {
    Put16(buf + off, p.packetID);
    Put16(buf + off + 2, p.lostPackets);
    off += 4;
  }
  return size;
}

}  // namespace streamhop::rtc::rtcp
