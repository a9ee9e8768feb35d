// RTCP parser: never crashes; whatever parses is written again, and that writing is stable.
#include <cstdint>
#include <memory>
#include <span>

#include "fuzz_check.h"
#include "rtc/rtcp/compound.h"

using namespace streamhop::rtc::rtcp;

namespace {

void Exercise(const PacketPtr& p) {
  (void)p->Type();
  (void)p->DestinationSSRC();
  if (auto n = std::dynamic_pointer_cast<TransportLayerNack>(p)) {
    auto seqs = SequenceNumbersFromNackPairs(n->nacks);
    auto pairs = NackPairsFromSequenceNumbers(seqs);
    FUZZ_CHECK(!pairs.empty());
  }
  if (auto t = std::dynamic_pointer_cast<TransportLayerCC>(p)) {
    FUZZ_CHECK(t->Statuses().size() == t->packetStatusCount);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  (void)UnmarshalOne(in);
  auto list = Unmarshal(in);
  if (!list) return 0;
  FUZZ_CHECK(!list->empty());
  for (const auto& p : *list) Exercise(p);

  auto wire = Marshal(*list);
  FUZZ_CHECK(wire.has_value());
  FUZZ_CHECK(wire->size() == MarshalSize(*list));
  auto again = Unmarshal(*wire);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->size() == list->size());
  auto wire2 = Marshal(*again);
  FUZZ_CHECK(wire2.has_value() && *wire2 == *wire);
  return 0;
}
