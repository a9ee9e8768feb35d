// Typed STUN attributes. Each has AddTo(Message&) (so it can be given to Build) and a
// GetFrom(const Message&) that validates the value; unknown attributes stay raw in Message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rtc/net/net.h"
#include "rtc/stun/message.h"

namespace streamhop::rtc::stun {

// Address family 1 for IPv4 (IPv4-mapped IPv6 included), 2 for IPv6.
struct MappedAddress {
  net::Addr address;
  base::Status AddTo(Message& m) const;
  static base::Result<MappedAddress> GetFrom(const Message& m);
};

// Port xor'ed with the cookie's top half, address with the cookie (and, for IPv6, the
// transaction id).
struct XorMappedAddress {
  net::Addr address;
  base::Status AddTo(Message& m) const;
  static base::Result<XorMappedAddress> GetFrom(const Message& m);
};

// Below 513 bytes.
struct Username {
  std::string value;
  base::Status AddTo(Message& m) const;
  static base::Result<Username> GetFrom(const Message& m);
};

// Below 764 bytes.
struct Software {
  std::string value;
  base::Status AddTo(Message& m) const;
  static base::Result<Software> GetFrom(const Message& m);
};

namespace code {
inline constexpr int kTryAlternate = 300;
inline constexpr int kBadRequest = 400;
inline constexpr int kUnauthorized = 401;
inline constexpr int kUnknownAttribute = 420;
inline constexpr int kRoleConflict = 487;
inline constexpr int kServerError = 500;
}  // namespace code

// Code 300..699 and a reason phrase below 764 bytes.
struct ErrorCode {
  int code = 0;
  std::string reason;
  base::Status AddTo(Message& m) const;
  static base::Result<ErrorCode> GetFrom(const Message& m);
};

struct UnknownAttributes {
  std::vector<uint16_t> types;
  base::Status AddTo(Message& m) const;
  static base::Result<UnknownAttributes> GetFrom(const Message& m);
};

struct Priority {
  uint32_t value = 0;
  base::Status AddTo(Message& m) const;
  static base::Result<Priority> GetFrom(const Message& m);
};

// A flag with no value; GetFrom fails with AttributeNotFound when absent.
struct UseCandidate {
  base::Status AddTo(Message& m) const;
  static base::Result<UseCandidate> GetFrom(const Message& m);
};

// 64-bit tie-breakers for role conflicts.
struct IceControlled {
  uint64_t tie_breaker = 0;
  base::Status AddTo(Message& m) const;
  static base::Result<IceControlled> GetFrom(const Message& m);
};

struct IceControlling {
  uint64_t tie_breaker = 0;
  base::Status AddTo(Message& m) const;
  static base::Result<IceControlling> GetFrom(const Message& m);
};

// Error matched by base::Is when an integrity or fingerprint check fails on a present
// attribute (wrong key, tampered bytes).
const base::Error& IntegrityMismatch();

// HMAC-SHA1 over the message so far, its length field counting the attribute itself. With
// short-term credentials (ICE) the key is the password's bytes.
struct MessageIntegrity {
  std::vector<uint8_t> key;
  static MessageIntegrity ShortTerm(std::string_view password);
  base::Status AddTo(Message& m) const;
  // Fails with AttributeNotFound, IntegrityMismatch, or a malformed-attribute error.
  base::Status Check(const Message& m) const;
};

// HMAC-SHA256 variant (RFC 8489); a received value may be truncated to 16..32 bytes.
struct MessageIntegritySha256 {
  std::vector<uint8_t> key;
  static MessageIntegritySha256 ShortTerm(std::string_view password);
  base::Status AddTo(Message& m) const;
  base::Status Check(const Message& m) const;
};

// CRC-32 of the message so far xor 0x5354554e; always the last attribute.
struct Fingerprint {
  base::Status AddTo(Message& m) const;
  static base::Status Check(const Message& m);
};

// CRC-32 (ISO-HDLC, as zlib) of bytes.
uint32_t Crc32(std::span<const uint8_t> bytes);

}  // namespace streamhop::rtc::stun
