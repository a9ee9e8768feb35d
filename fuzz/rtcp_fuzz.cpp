// RTCP parser: never crashes; whatever parses is written again, and that writing is stable.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>
#include <span>

#include "fuzz_check.h"
#include "rtc/rtcp/compound.h"

using namespace streamhop::rtc::rtcp;

namespace {

// Calls the generic accessors on every parsed packet, then runs type-specific checks on the NACK
// and transport-wide feedback kinds.
void Exercise(const PacketPtr& p) {
  (void)p->Type();
  (void)p->DestinationSSRC();
  if (auto n = std::dynamic_pointer_cast<TransportLayerNack>(p)) {
    auto seqs = SequenceNumbersFromNackPairs(n->nacks);
    // Expanding the NACK pairs and packing the sequence numbers again must give at least one pair.
    auto pairs = NackPairsFromSequenceNumbers(seqs);
    FUZZ_CHECK(!pairs.empty());
  }
  if (auto t = std::dynamic_pointer_cast<TransportLayerCC>(p)) {
    // The decoded status list must hold exactly as many entries as the header's status count.
    FUZZ_CHECK(t->Statuses().size() == t->packetStatusCount);
  }
}

// Feedback built from arrival times taken from the input is writable and reads back the same.
void BuildTransportCC(std::span<const uint8_t> in) {
  std::vector<std::optional<int64_t>> arrivals;
  int64_t t = 1'000'000;
  // Every two input bytes give one arrival, up to 300 arrivals; an odd trailing byte is ignored.
  for (size_t i = 0; i + 1 < in.size() && arrivals.size() < 300; i += 2) {
    // A high bit in the first byte marks the packet lost, and its pair is consumed with no time
    // advance.
    if (in[i] & 0x80) {
      arrivals.push_back(std::nullopt);
      continue;
    }
    // The delta is a 15-bit value times 37 minus 100000, so times can go backwards: 0x00 0x00
    // gives -100000, and 0x7F 0xFF gives 32767*37-100000 = 1112379.
    t += (static_cast<int64_t>(in[i] & 0x7F) << 8 | in[i + 1]) * 37 - 100'000;
    arrivals.push_back(t);
  }
  auto fb = TransportLayerCC::Build(1, 2, static_cast<uint16_t>(in.size()), 0, arrivals);
  if (!fb) {
    // The only failure Build may report is ErrInvalidValue.
    FUZZ_CHECK(Is(fb.error(), ErrInvalidValue()));
    return;
  }
  FUZZ_CHECK(fb->Statuses().size() == arrivals.size());
  auto wire = fb->Marshal();
  FUZZ_CHECK(wire.has_value());
  auto back = TransportLayerCC::Unmarshal(*wire);
  FUZZ_CHECK(back.has_value() && *back == *fb);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  BuildTransportCC(in);
  (void)UnmarshalOne(in);
  auto list = Unmarshal(in);
  if (!list) return 0;
  FUZZ_CHECK(!list->empty());
  for (const auto& p : *list) Exercise(p);

  auto wire = Marshal(*list);
  FUZZ_CHECK(wire.has_value());
  // MarshalSize must predict Marshal's length exactly.
  FUZZ_CHECK(wire->size() == MarshalSize(*list));
  auto again = Unmarshal(*wire);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->size() == list->size());
  auto wire2 = Marshal(*again);
  // The first write may normalise the input, but writing the re-parsed list must repeat it byte
  // for byte.
  FUZZ_CHECK(wire2.has_value() && *wire2 == *wire);
  return 0;
}
