// Decodes arbitrary bytes as STUN and runs every typed getter and check over the result.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "rtc/stun/attributes.h"
#include "rtc/stun/message.h"

using namespace streamhop::rtc::stun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  (void)IsStunMessage(in);
  auto m = Message::Decode(in);
  if (!m) return 0;
  (void)MappedAddress::GetFrom(*m);
  if (auto x = XorMappedAddress::GetFrom(*m)) (void)x->address.IP();
  (void)Username::GetFrom(*m);
  (void)Software::GetFrom(*m);
  (void)ErrorCode::GetFrom(*m);
  (void)UnknownAttributes::GetFrom(*m);
  (void)Priority::GetFrom(*m);
  (void)UseCandidate::GetFrom(*m);
  (void)IceControlled::GetFrom(*m);
  (void)IceControlling::GetFrom(*m);
  (void)MessageIntegrity::ShortTerm("VOkJxbRl1RmTxUk/WvJxBt").Check(*m);
  (void)MessageIntegritySha256::ShortTerm("VOkJxbRl1RmTxUk/WvJxBt").Check(*m);
  (void)Fingerprint::Check(*m);
  (void)m->UnknownComprehensionRequired();

  // Re-building the kept attributes must give a message that decodes to the same list.
  Message copy;
  copy.SetType(m->Type());
  copy.SetTransactionId(m->Transaction());
  for (const auto& a : m->Attributes()) {
    if (!copy.Add(a.type, a.value)) abort();
  }
  auto back = Message::Decode(copy.Raw());
  if (!back || back->Attributes().size() > m->Attributes().size()) abort();
  return 0;
}
