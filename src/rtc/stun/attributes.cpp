/*
 * Encodes and decodes the typed STUN attributes on a Message: addresses (plain and xor'ed), text,
 * error codes, fixed-size integers, HMAC integrity values and the CRC fingerprint. Each AddTo
 * builds the value bytes and appends them with Message::Add. Each GetFrom looks the attribute up
 * with Find, which reports absence as AttributeNotFound, then checks the length and range before
 * building the struct. The integrity and fingerprint helpers read Message::Raw() and rewrite the
 * header length in a copy, so each must be added after the attributes it covers.
 */
#include "rtc/stun/attributes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "rtc/bytes.h"

namespace streamhop::rtc::stun {

using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

namespace {

// XOR'ed into the CRC on both add and check, so the two sides must agree on it.
constexpr uint32_t kFingerprintXor = 0x5354554e;
// Length caps in bytes, enforced on AddTo and again in GetFrom; a value exactly at the cap is
// accepted.
constexpr size_t kMaxUsername = 512;
constexpr size_t kMaxText = 763;

// Formats a type as four hex digits for error text, e.g. 0x0020.
std::string TypeName(uint16_t type) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%04x", type);
  return buf;
}

// Error for an attribute that is present but whose value does not decode; the tests check that it
// is neither AttributeNotFound nor IntegrityMismatch.
base::Error Malformed(uint16_t type, const std::string& why) {
  return base::Error("malformed STUN attribute " + TypeName(type) + ": " + why);
}

// Wraps absence with AttributeNotFound so callers can tell a missing attribute from a bad one
// through base::Is.
Result<const Attribute*> Find(const Message& m, uint16_t type) {
  const Attribute* a = m.Get(type);
  if (!a)
    return Fail(base::Error::WrapWithMessage("STUN attribute " + TypeName(type) + " not found", AttributeNotFound()));
  return a;
}

// Views the string's bytes without copying; the span is valid only while the string lives.
std::span<const uint8_t> AsBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

constexpr uint8_t kFamilyIPv4 = 0x01;
constexpr uint8_t kFamilyIPv6 = 0x02;

// Family, port and address bytes; xor_mask (cookie + transaction id) applied when given.
Result<std::vector<uint8_t>> EncodeAddress(const net::Addr& a, const uint8_t* xor_mask) {
  // Only AF_INET and AF_INET6 addresses can be encoded; an invalid Addr fails before the family is
  // read.
  const sockaddr* sa = a.Raw();
  if (!a.IsValid() || (sa->sa_family != AF_INET && sa->sa_family != AF_INET6)) {
    return Fail("STUN address attribute needs an IP address");
  }
  const uint8_t* ip;
  if (sa->sa_family == AF_INET) {
    ip = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
  } else {
    ip = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr;
    // An IPv4-mapped IPv6 address keeps its IPv4 part in the last 4 of the 16 bytes, so skipping
    // 12 lets it go out as family IPv4 with a 4-byte address.
    if (a.IsV4()) ip += 12;
  }
  // Byte 0 of the value stays zero; byte 1 is the family and bytes 2..3 the port.
  const size_t n = a.IsV4() ? 4 : 16;
  std::vector<uint8_t> v(4 + n);
  v[1] = a.IsV4() ? kFamilyIPv4 : kFamilyIPv6;
  uint16_t port = a.Port();
  // The port is xor'ed with the upper 16 bits of the cookie, the same value as the first two mask
  // bytes.
  if (xor_mask) port ^= static_cast<uint16_t>(kMagicCookie >> 16);
  Put16(v.data() + 2, port);
  // IPv4 uses only mask bytes 0..3, the cookie; IPv6 also uses the 12 transaction id bytes.
  for (size_t i = 0; i < n; ++i) v[4 + i] = static_cast<uint8_t>(ip[i] ^ (xor_mask ? xor_mask[i] : 0));
  return v;
}

// Reverses EncodeAddress: the family byte decides whether 4 or 16 address bytes must follow, and
// the value length must match that exactly.
Result<net::Addr> DecodeAddress(uint16_t type, std::span<const uint8_t> v, const uint8_t* xor_mask) {
  if (v.size() < 4) return Fail(Malformed(type, "shorter than 4 bytes"));
  size_t n;
  if (v[1] == kFamilyIPv4) {
    n = 4;
  } else if (v[1] == kFamilyIPv6) {
    n = 16;
  } else {
    return Fail(Malformed(type, "unknown address family " + std::to_string(v[1])));
  }
  // E.g. family 1 with 12 bytes, or family 2 with 8 bytes, fails here.
  if (v.size() != 4 + n) return Fail(Malformed(type, "length " + std::to_string(v.size()) + " for its family"));
  uint16_t port = Get16(v.data() + 2);
  // The xor is its own inverse, so the same mask undoes EncodeAddress.
  if (xor_mask) port ^= static_cast<uint16_t>(kMagicCookie >> 16);
  uint8_t ip[16];
  for (size_t i = 0; i < n; ++i) ip[i] = static_cast<uint8_t>(v[4 + i] ^ (xor_mask ? xor_mask[i] : 0));
  if (n == 4) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    std::memcpy(&sa.sin_addr, ip, 4);
    return net::Addr::FromSockaddr(reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  }
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  std::memcpy(&sa.sin6_addr, ip, 16);
  return net::Addr::FromSockaddr(reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

// Builds the 16-byte mask as the cookie followed by the transaction id; it reads the message's
// current id, so set that id before adding or reading xor'ed addresses.
std::array<uint8_t, 16> XorMask(const Message& m) {
  std::array<uint8_t, 16> mask;
  Put32(mask.data(), kMagicCookie);
  std::copy(m.Transaction().begin(), m.Transaction().end(), mask.begin() + 4);
  return mask;
}

// Returns the value as a string of at most max bytes; its bytes are not otherwise checked.
Result<std::string> GetText(const Message& m, uint16_t type, size_t max) {
  auto a = Find(m, type);
  if (!a) return Fail(a.error());
  if ((*a)->value.size() > max) return Fail(Malformed(type, "longer than " + std::to_string(max) + " bytes"));
  return std::string((*a)->value.begin(), (*a)->value.end());
}

// Requires exactly size bytes and folds them big-endian into a 64-bit value.
Result<uint64_t> GetFixed(const Message& m, uint16_t type, size_t size) {
  auto a = Find(m, type);
  if (!a) return Fail(a.error());
  const auto& v = (*a)->value;
  if (v.size() != size)
    return Fail(Malformed(type, "length " + std::to_string(v.size()) + ", want " + std::to_string(size)));
  uint64_t out = 0;
  // E.g. bytes 00 00 01 02 give 0x0102; size 0 yields 0, which UseCandidate uses as a presence and
  // empty-value check.
  for (uint8_t b : v) out = (out << 8) | b;
  return out;
}

// The message bytes up to the attribute at offset, with the length field rewritten to end
// just after an attribute of value_len bytes there.
std::vector<uint8_t> PrefixWithLength(std::span<const uint8_t> raw, size_t offset, size_t value_len) {
  std::vector<uint8_t> prefix(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(offset));
  // The length counts everything after the header through the end of this attribute, so attributes
  // appended later do not change the MAC or CRC input; the prefix must reach at least past the
  // length field.
  Put16(prefix.data() + 2, static_cast<uint16_t>(offset - kHeaderSize + kAttributeHeaderSize + Align4(value_len)));
  return prefix;
}

// Signs every byte already in the message, so attributes added after this one are left out of the
// MAC.
Status AddHmac(Message& m, uint16_t type, const EVP_MD* md, std::span<const uint8_t> key) {
  const size_t mac_len = static_cast<size_t>(EVP_MD_get_size(md));
  // The new attribute will start at the current end, so that end is the offset.
  auto prefix = PrefixWithLength(m.Raw(), m.Raw().size(), mac_len);
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int out_len = 0;
  // HMAC gets a valid pointer even for an empty key; the length passed stays 0.
  static const uint8_t kNoKey = 0;
  if (!HMAC(md, key.empty() ? &kNoKey : key.data(), static_cast<int>(key.size()), prefix.data(), prefix.size(), mac,
            &out_len)) {
    return Fail("failed to compute STUN message integrity");
  }
  return m.Add(type, {mac, out_len});
}

// Recomputes the MAC over the bytes before the attribute and compares it with the received value,
// which may be a truncated prefix of the full MAC.
Status CheckHmac(const Message& m, uint16_t type, const EVP_MD* md, std::span<const uint8_t> key, size_t min_len) {
  auto a = Find(m, type);
  if (!a) return Fail(a.error());
  const auto& v = (*a)->value;
  const size_t mac_len = static_cast<size_t>(EVP_MD_get_size(md));
  // SHA-1 passes 20 as min_len, so its value must be exactly 20 bytes; SHA-256 allows 16, 20, 24,
  // 28 or 32, so 12 or 18 bytes fail.
  if (v.size() < min_len || v.size() > mac_len || v.size() % 4 != 0) {
    return Fail(Malformed(type, "length " + std::to_string(v.size())));
  }
  // The length used is the received value's, so a 16-byte SHA-256 value is checked against a MAC
  // computed with a length field for 16 bytes.
  auto prefix = PrefixWithLength(m.Raw(), (*a)->offset, v.size());
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int out_len = 0;
  static const uint8_t kNoKey = 0;
  if (!HMAC(md, key.empty() ? &kNoKey : key.data(), static_cast<int>(key.size()), prefix.data(), prefix.size(), mac,
            &out_len)) {
    return Fail("failed to compute STUN message integrity");
  }
  // Compares only v.size() bytes, in constant time.
  if (CRYPTO_memcmp(mac, v.data(), v.size()) != 0) {
    return Fail(base::Error::WrapWithMessage("STUN message integrity check failed", IntegrityMismatch()));
  }
  return Ok();
}

}  // namespace

// Carries the address as is, without the xor mask.
Status MappedAddress::AddTo(Message& m) const {
  auto v = EncodeAddress(address, nullptr);
  if (!v) return Fail(v.error());
  return m.Add(attr::kMappedAddress, *v);
}

Result<MappedAddress> MappedAddress::GetFrom(const Message& m) {
  auto a = Find(m, attr::kMappedAddress);
  if (!a) return Fail(a.error());
  auto addr = DecodeAddress(attr::kMappedAddress, (*a)->value, nullptr);
  if (!addr) return Fail(addr.error());
  return MappedAddress{*addr};
}

Status XorMappedAddress::AddTo(Message& m) const {
  // Uses the transaction id already set on m.
  auto mask = XorMask(m);
  auto v = EncodeAddress(address, mask.data());
  if (!v) return Fail(v.error());
  return m.Add(attr::kXorMappedAddress, *v);
}

Result<XorMappedAddress> XorMappedAddress::GetFrom(const Message& m) {
  auto a = Find(m, attr::kXorMappedAddress);
  if (!a) return Fail(a.error());
  auto mask = XorMask(m);
  auto addr = DecodeAddress(attr::kXorMappedAddress, (*a)->value, mask.data());
  if (!addr) return Fail(addr.error());
  return XorMappedAddress{*addr};
}

// A value of exactly 512 bytes is accepted; 513 fails.
Status Username::AddTo(Message& m) const {
  if (value.size() > kMaxUsername) return Fail("STUN USERNAME longer than 512 bytes");
  return m.Add(attr::kUsername, AsBytes(value));
}

Result<Username> Username::GetFrom(const Message& m) {
  auto s = GetText(m, attr::kUsername, kMaxUsername);
  if (!s) return Fail(s.error());
  return Username{std::move(*s)};
}

Status Software::AddTo(Message& m) const {
  if (value.size() > kMaxText) return Fail("STUN SOFTWARE longer than 763 bytes");
  return m.Add(attr::kSoftware, AsBytes(value));
}

Result<Software> Software::GetFrom(const Message& m) {
  auto s = GetText(m, attr::kSoftware, kMaxText);
  if (!s) return Fail(s.error());
  return Software{std::move(*s)};
}

// The class (hundreds) goes in byte 2 and the number in byte 3; 487 becomes 04 57 after two zero
// bytes.
Status ErrorCode::AddTo(Message& m) const {
  if (code < 300 || code > 699) return Fail("STUN error code " + std::to_string(code) + " outside 300..699");
  if (reason.size() > kMaxText) return Fail("STUN error reason longer than 763 bytes");
  std::vector<uint8_t> v(4 + reason.size());
  v[2] = static_cast<uint8_t>(code / 100);
  v[3] = static_cast<uint8_t>(code % 100);
  std::copy(reason.begin(), reason.end(), v.begin() + 4);
  return m.Add(attr::kErrorCode, v);
}

Result<ErrorCode> ErrorCode::GetFrom(const Message& m) {
  auto a = Find(m, attr::kErrorCode);
  if (!a) return Fail(a.error());
  const auto& v = (*a)->value;
  if (v.size() < 4) return Fail(Malformed(attr::kErrorCode, "shorter than 4 bytes"));
  if (v.size() - 4 > kMaxText) return Fail(Malformed(attr::kErrorCode, "reason longer than 763 bytes"));
  // Only the low 3 bits of byte 2 hold the class; higher bits are ignored.
  const int cls = v[2] & 0x07;
  const int number = v[3];
  // Class 3..6 with number 0..99 is the same 300..699 range that AddTo enforces.
  if (cls < 3 || cls > 6 || number > 99) {
    return Fail(Malformed(attr::kErrorCode, "class " + std::to_string(cls) + " number " + std::to_string(number)));
  }
  return ErrorCode{cls * 100 + number, std::string(v.begin() + 4, v.end())};
}

// Each type is written as 2 big-endian bytes in order; an empty list gives an empty value.
Status UnknownAttributes::AddTo(Message& m) const {
  std::vector<uint8_t> v(types.size() * 2);
  for (size_t i = 0; i < types.size(); ++i) Put16(v.data() + 2 * i, types[i]);
  return m.Add(attr::kUnknownAttributes, v);
}

Result<UnknownAttributes> UnknownAttributes::GetFrom(const Message& m) {
  auto a = Find(m, attr::kUnknownAttributes);
  if (!a) return Fail(a.error());
  const auto& v = (*a)->value;
  // Each entry is 2 bytes, so an odd length cannot be split.
  if (v.size() % 2 != 0) return Fail(Malformed(attr::kUnknownAttributes, "odd length"));
  UnknownAttributes out;
  for (size_t i = 0; i < v.size(); i += 2) out.types.push_back(Get16(v.data() + i));
  return out;
}

Status Priority::AddTo(Message& m) const {
  uint8_t v[4];
  Put32(v, value);
  return m.Add(attr::kPriority, v);
}

Result<Priority> Priority::GetFrom(const Message& m) {
  auto v = GetFixed(m, attr::kPriority, 4);
  if (!v) return Fail(v.error());
  return Priority{static_cast<uint32_t>(*v)};
}

// A flag attribute: present with an empty value.
Status UseCandidate::AddTo(Message& m) const { return m.Add(attr::kUseCandidate, {}); }

Result<UseCandidate> UseCandidate::GetFrom(const Message& m) {
  auto v = GetFixed(m, attr::kUseCandidate, 0);
  if (!v) return Fail(v.error());
  return UseCandidate{};
}

Status IceControlled::AddTo(Message& m) const {
  uint8_t v[8];
  Put64(v, tie_breaker);
  return m.Add(attr::kIceControlled, v);
}

Result<IceControlled> IceControlled::GetFrom(const Message& m) {
  auto v = GetFixed(m, attr::kIceControlled, 8);
  if (!v) return Fail(v.error());
  return IceControlled{*v};
}

Status IceControlling::AddTo(Message& m) const {
  uint8_t v[8];
  Put64(v, tie_breaker);
  return m.Add(attr::kIceControlling, v);
}

Result<IceControlling> IceControlling::GetFrom(const Message& m) {
  auto v = GetFixed(m, attr::kIceControlling, 8);
  if (!v) return Fail(v.error());
  return IceControlling{*v};
}

// A single static instance, so base::Is can match it by identity across every integrity and
// fingerprint failure.
const base::Error& IntegrityMismatch() {
  static const base::Error e("STUN integrity mismatch");
  return e;
}

// The key is the password's raw bytes.
MessageIntegrity MessageIntegrity::ShortTerm(std::string_view password) {
  auto b = AsBytes(password);
  return MessageIntegrity{{b.begin(), b.end()}};
}

Status MessageIntegrity::AddTo(Message& m) const { return AddHmac(m, attr::kMessageIntegrity, EVP_sha1(), key); }

Status MessageIntegrity::Check(const Message& m) const {
  // 20 is the full SHA-1 length, so no truncation is accepted.
  return CheckHmac(m, attr::kMessageIntegrity, EVP_sha1(), key, 20);
}

MessageIntegritySha256 MessageIntegritySha256::ShortTerm(std::string_view password) {
  auto b = AsBytes(password);
  return MessageIntegritySha256{{b.begin(), b.end()}};
}

Status MessageIntegritySha256::AddTo(Message& m) const {
  return AddHmac(m, attr::kMessageIntegritySha256, EVP_sha256(), key);
}

Status MessageIntegritySha256::Check(const Message& m) const {
  // Values from 16 up to the 32-byte full length pass, in 4-byte steps.
  return CheckHmac(m, attr::kMessageIntegritySha256, EVP_sha256(), key, 16);
}

// Table-driven, least-significant-bit-first CRC-32; the table is built once on first call.
uint32_t Crc32(std::span<const uint8_t> bytes) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // Each entry is the CRC of its index byte after eight shift-and-xor steps.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  // Starts at all ones and inverts at the end.
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Covers everything already in the message, so add it last, after any integrity attributes.
Status Fingerprint::AddTo(Message& m) const {
  auto prefix = PrefixWithLength(m.Raw(), m.Raw().size(), 4);
  uint8_t v[4];
  Put32(v, Crc32(prefix) ^ kFingerprintXor);
  return m.Add(attr::kFingerprint, v);
}

// Requires FINGERPRINT to be the final attribute and its 4-byte value to equal the CRC of the
// preceding bytes, xor'ed, with the length field reset to end at it.
Status Fingerprint::Check(const Message& m) {
  auto a = Find(m, attr::kFingerprint);
  if (!a) return Fail(a.error());
  const auto& v = (*a)->value;
  if (v.size() != 4) return Fail(Malformed(attr::kFingerprint, "length " + std::to_string(v.size())));
  // Attribute start plus its header plus 4 value bytes must reach the end of the raw message.
  if ((*a)->offset + kAttributeHeaderSize + 4 != m.Raw().size()) {
    return Fail(Malformed(attr::kFingerprint, "not the last attribute"));
  }
  auto prefix = PrefixWithLength(m.Raw(), (*a)->offset, 4);
  if ((Crc32(prefix) ^ kFingerprintXor) != Get32(v.data())) {
    return Fail(base::Error::WrapWithMessage("STUN fingerprint check failed", IntegrityMismatch()));
  }
  return Ok();
}

}  // namespace streamhop::rtc::stun
