/*
 * Reads, builds and writes transport-wide congestion control feedback. After the common header the
 * body holds a 16-byte fixed part, then 16-bit status chunks covering packetStatusCount packets,
 * then one delta per received packet (one byte or two by its symbol), then zero padding.
 * ForEachStatus expands chunks into per-packet statuses for Unmarshal, Statuses and MarshalTo, so
 * all of them cut the last chunk at packetStatusCount in the same way. Build turns arrival times
 * into symbols and deltas and lets EncodeChunks pick the chunks. MarshalTo refuses chunk lists and
 * deltas that disagree before writing anything.
 */
#include "rtc/rtcp/twcc.h"

#include <algorithm>

#include "rtc/bytes.h"

namespace streamhop::rtc::rtcp {

using base::Fail;
using base::Result;

namespace {

// Two four-byte SSRCs, two bytes each of base sequence and count, three bytes of reference time
// and one byte of feedback count: 16 bytes.
constexpr size_t kFixedSize = 16;  // after the common header: SSRCs, base, count, time, fb count
// Thirteen bits of run length, the width left after the chunk-type bit and the two-bit symbol.
constexpr uint16_t kMaxRunLength = 0x1FFF;

bool Received(StatusSymbol s) { return s == StatusSymbol::SmallDelta || s == StatusSymbol::LargeDelta; }

// Calls f(symbol) for each status the chunks give, up to count; returns how many it gave.
template <class F>
size_t ForEachStatus(const std::vector<PacketStatusChunk>& chunks, size_t count, F&& f) {
  size_t done = 0;
  for (const auto& c : chunks) {
    if (done >= count) break;
    if (const auto* run = std::get_if<RunLengthChunk>(&c)) {
      // A run is cut at the count; for example, a run of 8191 with 5 statuses left yields only 5.
      const size_t n = std::min<size_t>(run->runLength, count - done);
      for (size_t i = 0; i < n; ++i) f(run->symbol);
      done += n;
    } else {
      const auto& v = std::get<StatusVectorChunk>(c);
      // A vector uses all its slots up to the count, and symbols missing from a short vector read
      // as NotReceived, matching the zero bits MarshalTo leaves in unfilled slots.
      const size_t cap = v.twoBit ? 7 : 14;
      for (size_t i = 0; i < cap && done < count; ++i, ++done) {
        f(i < v.symbols.size() ? v.symbols[i] : StatusSymbol::NotReceived);
      }
    }
  }
  return done;
}

// Division rounding toward minus infinity: FloorDiv(-1, 250) is -1 where plain division gives 0,
// so negative times map to the unit at or before them.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Greedily packs statuses into chunks. A run is taken when it is at least 14 long or reaches the
// end. Otherwise a one-bit vector of up to 14 is taken if none of them is LargeDelta, else a run
// of 7 or more, else a two-bit vector of up to 7. For example, Sm,N,Sm,Sm,L,Sm has a first run of
// 1 and an L among the six, so one two-bit vector holds all six.
std::vector<PacketStatusChunk> EncodeChunks(const std::vector<StatusSymbol>& s) {
  std::vector<PacketStatusChunk> out;
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    size_t run = 1;
    while (i + run < n && run < kMaxRunLength && s[i + run] == s[i]) ++run;
    const size_t rem = n - i;
    // run == rem catches a tail of equal symbols; for example, five lost packets become one run of
    // 5 rather than a padded vector.
    if (run >= 14 || run == rem) {
      out.push_back(RunLengthChunk{s[i], static_cast<uint16_t>(run)});
      i += run;
      continue;
    }
    size_t take = std::min<size_t>(14, rem);
    if (std::all_of(s.begin() + i, s.begin() + i + take,
                    [](StatusSymbol x) { return x != StatusSymbol::LargeDelta; })) {
      StatusVectorChunk v{false, std::vector<StatusSymbol>(s.begin() + i, s.begin() + i + take)};
      v.symbols.resize(14, StatusSymbol::NotReceived);
      out.push_back(std::move(v));
      i += take;
      continue;
    }
    // A LargeDelta lies among the next 14, so a one-bit vector is ruled out; a run of 7 or more
    // covers at least as much as a two-bit vector would.
    if (run >= 7) {
      out.push_back(RunLengthChunk{s[i], static_cast<uint16_t>(run)});
      i += run;
      continue;
    }
    take = std::min<size_t>(7, rem);
    StatusVectorChunk v{true, std::vector<StatusSymbol>(s.begin() + i, s.begin() + i + take)};
    v.symbols.resize(7, StatusSymbol::NotReceived);
    out.push_back(std::move(v));
    i += take;
  }
  return out;
}

// The delta in 250 µs units if it fits its symbol's field.
std::optional<int64_t> DeltaUnits(const RecvDelta& d) {
  // Division truncates toward zero, so -300 µs gives -1 unit and 300 µs gives 1.
  const int64_t u = d.delta / TransportLayerCC::kDeltaUnitUs;
  if (d.type == StatusSymbol::SmallDelta && u >= 0 && u <= 0xFF) return u;
  // A LargeDelta is a signed 16-bit count of units, so about ±8.19 s.
  if (d.type == StatusSymbol::LargeDelta && u >= INT16_MIN && u <= INT16_MAX) return u;
  return std::nullopt;
}

}  // namespace

Result<TransportLayerCC> TransportLayerCC::Unmarshal(std::span<const uint8_t> buf) {
  auto f = detail::ParseFrame(buf, PacketType::TransportSpecificFeedback);
  if (!f) return Fail(f.error());
  // For feedback the header's count field carries the message format, so other formats (such as
  // NACK) are refused here.
  if (f->header.count != kFormatTransportCC) return Fail(ErrWrongType());
  const auto body = f->body;
  const size_t n = body.size();
  if (n < kFixedSize) return Fail(ErrPacketTooShort());
  const uint8_t* p = body.data();
  TransportLayerCC t;
  t.senderSSRC = Get32(p);
  t.mediaSSRC = Get32(p + 4);
  t.baseSequenceNumber = Get16(p + 8);
  t.packetStatusCount = Get16(p + 10);
  t.referenceTime = Get24(p + 12);
  t.fbPktCount = p[15];

  size_t off = kFixedSize;
  size_t statuses = 0;
  while (statuses < t.packetStatusCount) {
    // Checking n - off before each read keeps off at or below n, so the unsigned subtraction
    // cannot wrap.
    if (n - off < 2) return Fail(ErrPacketTooShort());
    const uint16_t c = Get16(p + off);
    off += 2;
    if ((c & 0x8000) == 0) {
      const uint8_t sym = (c >> 13) & 0x3;
      // Symbol value 3 is reserved.
      if (sym == 3) return Fail(ErrMalformed());
      const uint16_t run = c & kMaxRunLength;
      t.packetChunks.push_back(RunLengthChunk{static_cast<StatusSymbol>(sym), run});
      // A run of zero adds no statuses; the loop then simply reads the next chunk.
      statuses += run;
    } else if ((c & 0x4000) == 0) {
      StatusVectorChunk v{false, {}};
      v.symbols.reserve(14);
      // The first symbol sits in the highest slot, bit 13, so the symbols come out in packet
      // order.
      for (int i = 13; i >= 0; --i) v.symbols.push_back(static_cast<StatusSymbol>((c >> i) & 0x1));
      t.packetChunks.push_back(std::move(v));
      // All 14 slots are counted even when they reach past packetStatusCount; ForEachStatus later
      // ignores the excess.
      statuses += 14;
    } else {
      StatusVectorChunk v{true, {}};
      v.symbols.reserve(7);
      for (int i = 12; i >= 0; i -= 2) {
        const uint8_t sym = (c >> i) & 0x3;
        if (sym == 3) return Fail(ErrMalformed());
        v.symbols.push_back(static_cast<StatusSymbol>(sym));
      }
      t.packetChunks.push_back(std::move(v));
      statuses += 7;
    }
  }

  // The lambda cannot return from Unmarshal, so a cut delta is flagged and the remaining statuses
  // are skipped.
  bool shortDeltas = false;
  ForEachStatus(t.packetChunks, t.packetStatusCount, [&](StatusSymbol s) {
    if (shortDeltas || !Received(s)) return;
    if (s == StatusSymbol::SmallDelta) {
      if (n - off < 1) {
        shortDeltas = true;
        return;
      }
      // Small deltas are unsigned units; for example, 0xff is 255 × 250 = 63750 µs.
      t.recvDeltas.push_back({s, int64_t{p[off]} * kDeltaUnitUs});
      off += 1;
    } else {
      if (n - off < 2) {
        shortDeltas = true;
        return;
      }
      // The two bytes are read as signed; for example, 0xfff0 is -16 units, or -4000 µs.
      t.recvDeltas.push_back({s, int64_t{static_cast<int16_t>(Get16(p + off))} * kDeltaUnitUs});
      off += 2;
    }
  });
  if (shortDeltas) return Fail(ErrPacketTooShort());
  // What follows the deltas is padding to the word.
  return t;
}

Result<TransportLayerCC> TransportLayerCC::Build(uint32_t senderSSRC, uint32_t mediaSSRC, uint16_t baseSequenceNumber,
                                                 uint8_t fbPktCount,
                                                 std::span<const std::optional<int64_t>> arrivalsUs) {
  // packetStatusCount is 16 bits, so at most 65535 packets can be described.
  if (arrivalsUs.size() > 0xFFFF) return Fail(ErrTooManyItems());
  TransportLayerCC t;
  t.senderSSRC = senderSSRC;
  t.mediaSSRC = mediaSSRC;
  t.baseSequenceNumber = baseSequenceNumber;
  t.packetStatusCount = static_cast<uint16_t>(arrivalsUs.size());
  t.fbPktCount = fbPktCount;

  // 64000 / 250 gives 256 delta units per reference step.
  constexpr int64_t kUnitsPerReference = kReferenceTimeUnitUs / kDeltaUnitUs;
  int64_t prevUnits = 0;
  for (const auto& a : arrivalsUs) {
    if (a) {
      // The reference comes from the first arrival, floored to 64 ms; for example, 1,000,000 µs
      // gives 15, and the first delta is measured from 15 × 256 units (960,000 µs).
      const int64_t ref = FloorDiv(*a, kReferenceTimeUnitUs);
      // Only the low 24 bits go on the wire, while prevUnits keeps the full value so the first
      // delta stays right.
      t.referenceTime = static_cast<uint32_t>(ref) & 0xFFFFFF;
      prevUnits = ref * kUnitsPerReference;
      break;
    }
  }
  std::vector<StatusSymbol> symbols;
  symbols.reserve(arrivalsUs.size());
  for (const auto& a : arrivalsUs) {
    if (!a) {
      symbols.push_back(StatusSymbol::NotReceived);
      continue;
    }
    // Quantising the absolute time rather than each gap keeps rounding from adding up; for
    // example, 1,100,100 µs floors to 4400 units, the same as 1,100,000, so its delta is 0.
    const int64_t units = FloorDiv(*a, kDeltaUnitUs);
    const int64_t d = units - prevUnits;
    prevUnits = units;
    StatusSymbol s;
    // A negative gap, as with reordered packets, needs LargeDelta however small it is.
    if (d >= 0 && d <= 0xFF) {
      s = StatusSymbol::SmallDelta;
    } else if (d >= INT16_MIN && d <= INT16_MAX) {
      s = StatusSymbol::LargeDelta;
    } else {
      return Fail(ErrInvalidValue());
    }
    symbols.push_back(s);
    // The stored delta is already quantised, so MarshalTo writes it back without loss.
    t.recvDeltas.push_back({s, d * kDeltaUnitUs});
  }
  t.packetChunks = EncodeChunks(symbols);
  return t;
}

std::vector<StatusSymbol> TransportLayerCC::Statuses() const {
  std::vector<StatusSymbol> out;
  ForEachStatus(packetChunks, packetStatusCount, [&](StatusSymbol s) { out.push_back(s); });
  return out;
}

size_t TransportLayerCC::MarshalSize() const {
  size_t n = kHeaderSize + kFixedSize + 2 * packetChunks.size();
  // Each delta takes one or two bytes by its symbol, and the total is padded to the word; for
  // example, 35 bytes become 36.
  for (const auto& d : recvDeltas) n += d.type == StatusSymbol::LargeDelta ? 2 : 1;
  return Align4(n);
}

Result<size_t> TransportLayerCC::MarshalTo(uint8_t* buf, size_t cap) const {
  // Each chunk must fit its wire form: a run needs at most 13 bits of length and a non-reserved
  // symbol, and a vector must be no longer than its slots with symbols that fit one or two bits.
  for (const auto& c : packetChunks) {
    if (const auto* run = std::get_if<RunLengthChunk>(&c)) {
      if (run->runLength > kMaxRunLength || static_cast<uint8_t>(run->symbol) > 2) return Fail(ErrInvalidValue());
    } else {
      const auto& v = std::get<StatusVectorChunk>(c);
      if (v.symbols.size() > (v.twoBit ? 7u : 14u)) return Fail(ErrInvalidValue());
      for (auto s : v.symbols) {
        if (static_cast<uint8_t>(s) > (v.twoBit ? 2 : 1)) return Fail(ErrInvalidValue());
      }
    }
  }
  // A chunk past the announced count would be read as deltas.
  size_t covered = 0;
  for (const auto& c : packetChunks) {
    // Coverage is checked before adding each chunk, so a chunk that starts once the count is
    // covered is refused; chunks that fall short are caught by the status total below.
    if (covered >= packetStatusCount) return Fail(ErrInvalidValue());
    if (const auto* run = std::get_if<RunLengthChunk>(&c)) {
      covered += run->runLength;
    } else {
      covered += std::get<StatusVectorChunk>(c).twoBit ? 7 : 14;
    }
  }
  // The deltas must be exactly those the statuses announce, each fitting its field.
  size_t next = 0;
  bool mismatch = false;
  const size_t statuses = ForEachStatus(packetChunks, packetStatusCount, [&](StatusSymbol s) {
    if (!Received(s) || mismatch) return;
    // DeltaUnits fails on a value outside its symbol's field, such as a SmallDelta of -250 µs or
    // of 256 units.
    if (next >= recvDeltas.size() || recvDeltas[next].type != s || !DeltaUnits(recvDeltas[next])) mismatch = true;
    ++next;
  });
  // All three must hold: no mismatched delta, no spare delta, and chunks that cover the full
  // packetStatusCount.
  if (mismatch || next != recvDeltas.size() || statuses != packetStatusCount) return Fail(ErrInvalidValue());

  const size_t size = MarshalSize();
  if (auto ok = detail::CheckRoom(size, cap); !ok) return Fail(ok.error());
  // The format field takes kFormatTransportCC where other packets put a count.
  detail::WriteHeader(buf, kFormatTransportCC, Type(), size);
  uint8_t* p = buf + kHeaderSize;
  Put32(p, senderSSRC);
  Put32(p + 4, mediaSSRC);
  Put16(p + 8, baseSequenceNumber);
  Put16(p + 10, packetStatusCount);
  Put24(p + 12, referenceTime & 0xFFFFFF);
  p[15] = fbPktCount;
  size_t off = kHeaderSize + kFixedSize;
  for (const auto& c : packetChunks) {
    uint16_t word = 0;
    if (const auto* run = std::get_if<RunLengthChunk>(&c)) {
      // A run chunk has top bit 0, the symbol in bits 13 and 14, and the length in the low 13
      // bits.
      word = static_cast<uint16_t>((static_cast<uint16_t>(run->symbol) << 13) | run->runLength);
    } else {
      const auto& v = std::get<StatusVectorChunk>(c);
      // A vector chunk has top bit 1, and the next bit selects two-bit symbols; symbol i fills
      // slot i from the top, and unfilled slots stay zero, which reads as NotReceived.
      word = v.twoBit ? 0xC000 : 0x8000;
      const int bits = v.twoBit ? 2 : 1;
      const int slots = v.twoBit ? 7 : 14;
      for (int i = 0; i < static_cast<int>(v.symbols.size()); ++i) {
        word |= static_cast<uint16_t>(static_cast<uint16_t>(v.symbols[i]) << (bits * (slots - 1 - i)));
      }
    }
    Put16(buf + off, word);
    off += 2;
  }
  for (const auto& d : recvDeltas) {
    // Dereferencing is valid because every delta passed DeltaUnits in the check above.
    const int64_t u = *DeltaUnits(d);
    if (d.type == StatusSymbol::SmallDelta) {
      buf[off++] = static_cast<uint8_t>(u);
    } else {
      Put16(buf + off, static_cast<uint16_t>(static_cast<int16_t>(u)));
      off += 2;
    }
  }
  // Padding is zeroed up to the word, and the header carries no RTCP padding flag.
  std::fill(buf + off, buf + size, uint8_t{0});
  return size;
}

}  // namespace streamhop::rtc::rtcp
