/*
 * Encodes and decodes STUN messages, keeping each Message's parsed fields and its wire bytes in
 * raw_ in step. Every setter and Add rewrites the affected header bytes at once, so Raw() is the
 * current encoding after each change. Decode validates the header and copies the whole datagram.
 * It then splits the attributes, dropping those not allowed after an integrity or fingerprint
 * attribute. Build starts from a header with a fresh random transaction id and runs Setter steps
 * in order, stopping at the first failure; MessageType and WithTransactionId are two such steps.
 */
#include "rtc/stun/message.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "rtc/bytes.h"

namespace streamhop::rtc::stun {

using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

uint16_t MessageType::Value() const {
  // The method is masked to 12 bits and split at bit 4 and bit 7 to leave room for the class bits
  // at 4 and 8. Example: Binding (0x001) as a success response (class 2) gives 0x0001 | (2 & 2) <<
  // 7 = 0x0101.
  const auto m = static_cast<uint16_t>(method) & 0x0FFF;
  const auto c = static_cast<uint16_t>(cls);
  return static_cast<uint16_t>((m & 0x000F) | ((m & 0x0070) << 1) | ((m & 0x0F80) << 2) | ((c & 1) << 4) |
                               ((c & 2) << 7));
}

MessageType MessageType::FromValue(uint16_t v) {
  // Reverses Value: bits 4 and 8 become the class, and the rest shift back down into a 12-bit
  // method; bits 14 and 15 are ignored.
  const uint16_t m = (v & 0x000F) | ((v >> 1) & 0x0070) | ((v >> 2) & 0x0F80);
  const uint16_t c = ((v >> 4) & 1) | ((v >> 7) & 2);
  return MessageType{static_cast<Method>(m), static_cast<Class>(c)};
}

Status MessageType::AddTo(Message& m) const {
  m.SetType(*this);
  return Ok();
}

Result<TransactionId> NewTransactionId() {
  TransactionId id;
  // RAND_bytes returns 1 only on success; any other result becomes an error instead of returning
  // an unfilled id.
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) return Fail("failed to generate STUN transaction id");
  return id;
}

bool IsKnownAttribute(uint16_t type) {
  switch (type) {
    case attr::kMappedAddress:
    case attr::kUsername:
    case attr::kMessageIntegrity:
    case attr::kErrorCode:
    case attr::kUnknownAttributes:
    case attr::kMessageIntegritySha256:
    case attr::kXorMappedAddress:
    case attr::kPriority:
    case attr::kUseCandidate:
    case attr::kSoftware:
    case attr::kFingerprint:
    case attr::kIceControlled:
    case attr::kIceControlling:
      return true;
    default:
      return false;
  }
}

// Starts as a bare 20-byte header: the default type, body length 0, the magic cookie, and
// transaction id bytes left zero to match transaction_id_{}.
Message::Message() : raw_(kHeaderSize, 0) {
  Put16(raw_.data(), type_.Value());
  Put32(raw_.data() + 4, kMagicCookie);
}

void Message::SetType(MessageType type) {
  type_ = type;
  Put16(raw_.data(), type.Value());
}

void Message::SetTransactionId(const TransactionId& id) {
  transaction_id_ = id;
  // The transaction id occupies header bytes 8 to 19, right after the 4-byte cookie.
  std::copy(id.begin(), id.end(), raw_.begin() + 8);
}

Status Message::Add(uint16_t type, std::span<const uint8_t> value) {
  // The attribute length field is 16 bits, so a longer value cannot be described.
  if (value.size() > 0xFFFF) return Fail("STUN attribute value too long");
  const size_t padded = Align4(value.size());
  // The new body length (existing body, plus the 4-byte header, plus the padded value) is checked
  // against the 16-bit length field before anything is written, so a refused Add leaves the
  // message unchanged. Example: a 5-byte value pads to 8 and adds 12 bytes.
  if (raw_.size() - kHeaderSize + kAttributeHeaderSize + padded > 0xFFFF) return Fail("STUN message too long");
  const size_t offset = raw_.size();
  raw_.resize(offset + kAttributeHeaderSize + padded, 0);
  Put16(raw_.data() + offset, type);
  Put16(raw_.data() + offset + 2, static_cast<uint16_t>(value.size()));
  std::copy(value.begin(), value.end(), raw_.begin() + static_cast<std::ptrdiff_t>(offset + kAttributeHeaderSize));
  // The header length is rewritten after every append, so Raw() is a complete, decodable message
  // after each Add.
  Put16(raw_.data() + 2, static_cast<uint16_t>(raw_.size() - kHeaderSize));
  // offset records where this attribute's header starts in raw_, the same position Decode records.
  attributes_.push_back(Attribute{type, {value.begin(), value.end()}, offset});
  return Ok();
}

const Attribute* Message::Get(uint16_t type) const {
  for (const auto& a : attributes_) {
    if (a.type == type) return &a;
  }
  return nullptr;
}

std::vector<uint16_t> Message::UnknownComprehensionRequired() const {
  std::vector<uint16_t> out;
  for (const auto& a : attributes_) {
    // Types from 0x8000 up are comprehension-optional and never listed; the find keeps each type
    // once, in first-seen order.
    if (a.type < 0x8000 && !IsKnownAttribute(a.type) && std::find(out.begin(), out.end(), a.type) == out.end()) {
      out.push_back(a.type);
    }
  }
  return out;
}

Result<Message> Message::Decode(std::span<const uint8_t> b) {
  if (b.size() < kHeaderSize) return Fail("STUN message shorter than its 20-byte header");
  if ((b[0] & 0xC0) != 0) return Fail("not a STUN message: leading bits set");
  if (Get32(b.data() + 4) != kMagicCookie) return Fail("not a STUN message: no magic cookie");
  const size_t length = Get16(b.data() + 2);
  if (length % 4 != 0) return Fail("STUN message length " + std::to_string(length) + " not a multiple of 4");
  // The length field must cover exactly the bytes received; trailing bytes after the last
  // attribute are an error rather than being ignored.
  if (length + kHeaderSize != b.size()) {
    return Fail("STUN message length " + std::to_string(length) + " does not match " +
                std::to_string(b.size() - kHeaderSize) + " bytes after the header");
  }
  Message m;
  // The message owns a copy of the datagram, so the caller's buffer may go away after Decode;
  // attribute offsets index into this copy.
  m.raw_.assign(b.begin(), b.end());
  m.type_ = MessageType::FromValue(Get16(b.data()));
  std::copy(b.begin() + 8, b.begin() + 20, m.transaction_id_.begin());

  // What may still follow: 0 anything, 1 after MESSAGE-INTEGRITY, 2 after the SHA256 one,
  // 3 after FINGERPRINT.
  int stage = 0;
  // pos stays on a 4-aligned attribute boundary because each step advances by the padded length.
  size_t pos = kHeaderSize;
  while (pos < b.size()) {
    if (b.size() - pos < kAttributeHeaderSize) return Fail("truncated STUN attribute header");
    const uint16_t type = Get16(b.data() + pos);
    const size_t len = Get16(b.data() + pos + 2);
    const size_t start = pos + kAttributeHeaderSize;
    // A declared length longer than the bytes left is refused; example: 4 bytes left and a length
    // of 5 fails here.
    if (len > b.size() - start) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "STUN attribute 0x%04x of length %zu runs past the message", type, len);
      return Fail(buf);
    }
    if (Align4(len) > b.size() - start) return Fail("STUN attribute padding runs past the message");
    bool keep;
    // stage only rises. Trace: USERNAME (stage 0), MESSAGE-INTEGRITY (stage 1), USE-CANDIDATE
    // dropped, MESSAGE-INTEGRITY-SHA256 kept (stage 2), PRIORITY dropped, FINGERPRINT kept (stage
    // 3), anything later dropped.
    switch (stage) {
      case 0:
        keep = true;
        break;
      case 1:
        keep = type == attr::kMessageIntegritySha256 || type == attr::kFingerprint;
        break;
      case 2:
        keep = type == attr::kFingerprint;
        break;
      default:
        keep = false;
    }
    if (keep) {
      m.attributes_.push_back(Attribute{
          type,
          {b.begin() + static_cast<std::ptrdiff_t>(start), b.begin() + static_cast<std::ptrdiff_t>(start + len)},
          pos});
      // Only kept attributes move stage, and max keeps a repeat from lowering it.
      if (type == attr::kMessageIntegrity) stage = std::max(stage, 1);
      if (type == attr::kMessageIntegritySha256) stage = std::max(stage, 2);
      if (type == attr::kFingerprint) stage = 3;
    }
    // Dropped attributes are still stepped over, so dropping affects only attributes_, never
    // Raw().
    pos = start + Align4(len);
  }
  return m;
}

bool IsStunMessage(std::span<const uint8_t> b) {
  // The first-byte range 0..3 is narrower than Decode's top-two-bits test, and no length or
  // attribute check is made, so a datagram passing here can still fail Decode.
  return b.size() >= kHeaderSize && b[0] <= 3 && Get32(b.data() + 4) == kMagicCookie;
}

const base::Error& AttributeNotFound() {
  // A function-local static built on first call and returned by reference, so every caller gets
  // the same Error object.
  static const base::Error e("STUN attribute not found");
  return e;
}

Setter WithTransactionId(const TransactionId& id) {
  // The id is captured by value, so the Setter stays valid after the caller's array is gone.
  return Setter([id](Message& m) {
    m.SetTransactionId(id);
    return Ok();
  });
}

Result<Message> Build(std::span<const Setter> setters) {
  // The random id is drawn before any setter runs; a WithTransactionId in the list simply
  // overwrites it.
  auto id = NewTransactionId();
  if (!id) return Fail(id.error());
  Message m;
  m.SetTransactionId(*id);
  for (const auto& set : setters) {
    // Setters run in list order, and the first failure ends the build: later setters are not
    // called and no partial message is returned.
    if (auto st = set(m); !st) return Fail(st.error());
  }
  return m;
}

Result<Message> Build(std::initializer_list<Setter> setters) {
  // The span views the initializer list's backing array, which lives until the caller's full
  // expression ends, so it outlasts this call.
  return Build(std::span<const Setter>(setters.begin(), setters.size()));
}

}  // namespace streamhop::rtc::stun
