// STUN message codec (RFC 5389 / RFC 8489): header, transaction id and the ordered attribute
// list. The encoded form is kept in step with every change, so MESSAGE-INTEGRITY and
// FINGERPRINT can be computed over exactly the bytes that go on the wire.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace streamhop::rtc::stun {

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr size_t kHeaderSize = 20;
inline constexpr size_t kAttributeHeaderSize = 4;

enum class Class : uint8_t { kRequest = 0, kIndication = 1, kSuccessResponse = 2, kErrorResponse = 3 };

enum class Method : uint16_t { kBinding = 0x001 };

class Message;

struct MessageType {
  Method method = Method::kBinding;
  Class cls = Class::kRequest;

  // The 14-bit wire form: method bits interleaved with the two class bits.
  uint16_t Value() const;
  static MessageType FromValue(uint16_t value);
  // Lets a type be given to Build like any attribute.
  base::Status AddTo(Message& m) const;
  bool operator==(const MessageType&) const = default;
};

inline constexpr MessageType kBindingRequest{Method::kBinding, Class::kRequest};
inline constexpr MessageType kBindingSuccess{Method::kBinding, Class::kSuccessResponse};
inline constexpr MessageType kBindingError{Method::kBinding, Class::kErrorResponse};
inline constexpr MessageType kBindingIndication{Method::kBinding, Class::kIndication};

using TransactionId = std::array<uint8_t, 12>;
// 96 random bits from the OpenSSL CSPRNG.
base::Result<TransactionId> NewTransactionId();

// Attribute type code points.
namespace attr {
inline constexpr uint16_t kMappedAddress = 0x0001;
inline constexpr uint16_t kUsername = 0x0006;
inline constexpr uint16_t kMessageIntegrity = 0x0008;
inline constexpr uint16_t kErrorCode = 0x0009;
inline constexpr uint16_t kUnknownAttributes = 0x000A;
inline constexpr uint16_t kMessageIntegritySha256 = 0x001C;
inline constexpr uint16_t kXorMappedAddress = 0x0020;
inline constexpr uint16_t kPriority = 0x0024;
inline constexpr uint16_t kUseCandidate = 0x0025;
inline constexpr uint16_t kSoftware = 0x8022;
inline constexpr uint16_t kFingerprint = 0x8028;
inline constexpr uint16_t kIceControlled = 0x8029;
inline constexpr uint16_t kIceControlling = 0x802A;
}  // namespace attr

// True for the types this codec understands; an agent answers others in the
// comprehension-required range (below 0x8000) with 420 and UNKNOWN-ATTRIBUTES.
bool IsKnownAttribute(uint16_t type);

struct Attribute {
  uint16_t type = 0;
  std::vector<uint8_t> value;  // without padding
  size_t offset = 0;           // of the attribute header within Raw()
};

class Message {
 public:
  // A Binding request with an all-zero transaction id and no attributes.
  Message();

  // Parses one datagram. Attributes after MESSAGE-INTEGRITY other than
  // MESSAGE-INTEGRITY-SHA256 and FINGERPRINT, and anything after FINGERPRINT, are dropped
  // (unauthenticated); Raw() still holds every byte received.
  static base::Result<Message> Decode(std::span<const uint8_t> bytes);

  MessageType Type() const { return type_; }
  void SetType(MessageType type);
  const TransactionId& Transaction() const { return transaction_id_; }
  void SetTransactionId(const TransactionId& id);

  // Appends an attribute, zero-padded to four bytes. Values longer than 65535 bytes are
  // refused.
  base::Status Add(uint16_t type, std::span<const uint8_t> value);

  const std::vector<Attribute>& Attributes() const { return attributes_; }
  // The first attribute of that type, or nullptr.
  const Attribute* Get(uint16_t type) const;
  bool Contains(uint16_t type) const { return Get(type) != nullptr; }
  // Types below 0x8000 that IsKnownAttribute does not know, in order, without repeats.
  std::vector<uint16_t> UnknownComprehensionRequired() const;

  // The encoded message.
  std::span<const uint8_t> Raw() const { return raw_; }

 private:
  MessageType type_;
  TransactionId transaction_id_{};
  std::vector<Attribute> attributes_;
  std::vector<uint8_t> raw_;
};

// RFC 7983 demultiplexing: first byte 0..3, long enough for a header, and the magic cookie.
bool IsStunMessage(std::span<const uint8_t> bytes);

// Error matched by base::Is when a typed getter finds no attribute of its type.
const base::Error& AttributeNotFound();

// One step of building a message: a message type, an attribute value (anything with
// `Status AddTo(Message&) const`), or any callable taking Message&.
class Setter {
 public:
  template <class F>
    requires std::is_invocable_r_v<base::Status, const F&, Message&>
  Setter(F f) : fn_(std::move(f)) {}  // NOLINT: implicit by design

  template <class A>
    requires requires(const A& a, Message& m) {
      { a.AddTo(m) } -> std::same_as<base::Status>;
    }
  Setter(A a) : fn_([a = std::move(a)](Message& m) { return a.AddTo(m); }) {}  // NOLINT

  base::Status operator()(Message& m) const { return fn_(m); }

 private:
  std::function<base::Status(Message&)> fn_;
};

// Replaces the random transaction id Build starts with.
Setter WithTransactionId(const TransactionId& id);

// A new message with a fresh random transaction id, then the setters applied in order
// (so MESSAGE-INTEGRITY and FINGERPRINT go last).
base::Result<Message> Build(std::initializer_list<Setter> setters);
base::Result<Message> Build(std::span<const Setter> setters);

}  // namespace streamhop::rtc::stun
