// RTP parser: never crashes; whatever parses is written again and parses to the same packet.
#include <cstdint>
#include <span>

#include "fuzz_check.h"
#include "rtc/rtp/packet.h"

using namespace streamhop::rtc::rtp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  auto head = ParseHeaderView(in);
  auto view = ParseView(in);
  auto pkt = Unmarshal(in);
  // The zero-copy view and the full parse must accept the same inputs.
  FUZZ_CHECK(view.has_value() == pkt.has_value());
  // A valid view implies a valid header, but not the reverse: payload or padding can still fail
  // after the header parses.
  if (view) FUZZ_CHECK(head.has_value());
  if (head) {
    Header h;
    auto n = h.Unmarshal(in);
    // Header::Unmarshal returns the bytes it consumed, which must equal the header view's size.
    FUZZ_CHECK(n && *n == head->headerSize);
  }
  if (!pkt) return 0;

  // A parsed packet accounts for every input byte.
  FUZZ_CHECK(view->headerSize + view->payload.size() + view->paddingSize == size);
  // Every possible extension id must be found, or not found, identically by the view and the
  // packet, with equal bytes.
  for (int id = 0; id < 256; ++id) {
    auto a = view->GetExtension(static_cast<uint8_t>(id));
    auto b = pkt->header.GetExtension(static_cast<uint8_t>(id));
    FUZZ_CHECK(a.has_value() == b.has_value());
    if (a) FUZZ_CHECK(std::equal(a->begin(), a->end(), b->begin(), b->end()));
  }

  auto wire = pkt->Marshal();
  FUZZ_CHECK(wire.has_value());
  FUZZ_CHECK(wire->size() == pkt->MarshalSize());
  auto again = Unmarshal(*wire);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *pkt);

  // Editing extensions keeps the packet writable and readable.
  Packet edited = *pkt;
  // The id comes from the last byte, forced odd so it is never 0: a last byte of 0x10 gives 17,
  // and the payload is then the first 17 bytes, or fewer when the input is shorter.
  const uint8_t id = size > 0 ? static_cast<uint8_t>(data[size - 1] | 1) : 1;
  const auto payload = in.first(std::min<size_t>(size, id % 40));
  // SetExtension may refuse; only an accepted edit must survive writing and parsing.
  if (edited.header.SetExtension(id, payload)) {
    auto w = edited.Marshal();
    FUZZ_CHECK(w.has_value());
    auto back = Unmarshal(*w);
    FUZZ_CHECK(back.has_value());
    auto got = back->header.GetExtension(id);
    FUZZ_CHECK(got && std::equal(got->begin(), got->end(), payload.begin(), payload.end()));
    FUZZ_CHECK(edited.header.DelExtension(id));
    FUZZ_CHECK(edited.Marshal().has_value());
  }
  return 0;
}
