/*
 * Tests that each typed STUN attribute round-trips through Build and Message::Decode, that bad
 * values give a malformed error distinct from AttributeNotFound and IntegrityMismatch, and that
 * add-time limits hold. A fixture builds one signed and fingerprinted binding request and checks
 * it with right and wrong keys, with single-bit flips and with a truncated SHA-256 MAC. The last
 * tests pin the CRC-32 check value and how IPv4-mapped addresses are sent.
 */
#include "rtc/stun/attributes.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include "base/testing/hex.h"

namespace streamhop::rtc::stun {
namespace {

using base::testing::Hex;

// Drops the value of a Result so results of different GetFrom types can share one Status variable.
template <class T>
base::Status Status(const base::Result<T>& r) {
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// Reencodes and decodes so GetFrom reads what a peer would receive, not the builder's state; on
// failure it records the error and returns an empty Message.
Message Parse(const Message& m) {
  auto back = Message::Decode(m.Raw());
  EXPECT_TRUE(back) << back.error().Message();
  return back ? *back : Message{};
}

// Puts every typed attribute in one message; the IPv6 XOR-MAPPED-ADDRESS also exercises the
// transaction id part of the mask.
TEST(StunAttributes, RoundTrips) {
  auto v4 = *net::Addr::Parse("203.0.113.7", 3478);
  auto v6 = *net::Addr::Parse("2001:db8::1", 50000);
  auto m = Build({kBindingError, MappedAddress{v4}, XorMappedAddress{v6}, Username{"ufrag:peer"}, Software{"streamhop"},
                  ErrorCode{code::kRoleConflict, "Role Conflict"}, UnknownAttributes{{0x0031, 0x7000, 0x0032}},
                  Priority{0x7e7f00ff}, UseCandidate{}, IceControlling{0x0102030405060708},
                  IceControlled{0xfffffffffffffffe}});
  ASSERT_TRUE(m) << m.error().Message();
  auto back = Parse(*m);
  EXPECT_EQ(MappedAddress::GetFrom(back)->address, v4);
  EXPECT_EQ(XorMappedAddress::GetFrom(back)->address, v6);
  EXPECT_EQ(XorMappedAddress::GetFrom(back)->address.IP(), "2001:db8::1");
  EXPECT_EQ(Username::GetFrom(back)->value, "ufrag:peer");
  EXPECT_EQ(Software::GetFrom(back)->value, "streamhop");
  auto ec = ErrorCode::GetFrom(back);
  ASSERT_TRUE(ec);
  EXPECT_EQ(ec->code, 487);
  EXPECT_EQ(ec->reason, "Role Conflict");
  EXPECT_EQ(UnknownAttributes::GetFrom(back)->types, (std::vector<uint16_t>{0x0031, 0x7000, 0x0032}));
  EXPECT_EQ(Priority::GetFrom(back)->value, 0x7e7f00ffu);
  EXPECT_TRUE(UseCandidate::GetFrom(back));
  EXPECT_EQ(IceControlling::GetFrom(back)->tie_breaker, 0x0102030405060708u);
  EXPECT_EQ(IceControlled::GetFrom(back)->tie_breaker, 0xfffffffffffffffeu);
}

TEST(StunAttributes, ErrorCodeWireForm) {
  Message m;
  ASSERT_TRUE((ErrorCode{code::kUnauthorized, "Unauthorized"}.AddTo(m)));
  const auto& v = m.Get(attr::kErrorCode)->value;
  // 401 is class 4, number 1.
  EXPECT_EQ(std::vector<uint8_t>(v.begin(), v.begin() + 4), Hex("00 00 04 01"));
  // 299 and 700 are just outside 300..699 on each side.
  EXPECT_FALSE((ErrorCode{299, "x"}.AddTo(m)));
  EXPECT_FALSE((ErrorCode{700, "x"}.AddTo(m)));
}

TEST(StunAttributes, MissingAttributeIsNotFound) {
  Message m;
  auto r = XorMappedAddress::GetFrom(m);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), AttributeNotFound()));
  EXPECT_TRUE(base::Is(UseCandidate::GetFrom(m).error(), AttributeNotFound()));
  // Absence must be reported before any length or MAC work.
  EXPECT_TRUE(base::Is(MessageIntegrity{{1}}.Check(m).error(), AttributeNotFound()));
  EXPECT_TRUE(base::Is(Fingerprint::Check(m).error(), AttributeNotFound()));
}

// Values that decode as a message but not as their attribute.
TEST(StunAttributes, MalformedValues) {
  // Each value has valid attribute framing, so Message::Decode succeeds and only GetFrom or Check
  // can reject it.
  struct Case {
    const char* name;
    uint16_t type;
    std::vector<uint8_t> value;
  } cases[] = {
      {"xor address too short", attr::kXorMappedAddress, Hex("00 01 a1")},
      {"xor address family 3", attr::kXorMappedAddress, Hex("00 03 a1 47 e1 12 a6 43")},
      {"xor IPv4 with IPv6 length", attr::kXorMappedAddress, Hex("00 01 a1 47 e1 12 a6 43 00 00 00 00")},
      {"xor IPv6 with IPv4 length", attr::kXorMappedAddress, Hex("00 02 a1 47 e1 12 a6 43")},
      {"mapped address empty", attr::kMappedAddress, {}},
      {"error code short", attr::kErrorCode, Hex("00 00 04")},
      {"error code class 7", attr::kErrorCode, Hex("00 00 07 00")},
      {"error code class 2", attr::kErrorCode, Hex("00 00 02 00")},
      {"error code number 100", attr::kErrorCode, Hex("00 00 04 64")},
      {"unknown attributes odd", attr::kUnknownAttributes, Hex("00 01 00")},
      {"priority 3 bytes", attr::kPriority, Hex("00 00 01")},
      {"use candidate with value", attr::kUseCandidate, Hex("00 00 00 01")},
      {"controlling 4 bytes", attr::kIceControlling, Hex("00 00 00 01")},
      {"controlled 9 bytes", attr::kIceControlled, Hex("00 00 00 01 00 00 00 00 01")},
      {"username 513 bytes", attr::kUsername, std::vector<uint8_t>(513, 'a')},
      {"message integrity 16 bytes", attr::kMessageIntegrity, std::vector<uint8_t>(16, 0)},
      {"sha256 integrity 12 bytes", attr::kMessageIntegritySha256, std::vector<uint8_t>(12, 0)},
      {"sha256 integrity 18 bytes", attr::kMessageIntegritySha256, std::vector<uint8_t>(18, 0)},
      {"fingerprint 3 bytes", attr::kFingerprint, Hex("00 00 01")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message raw;
    ASSERT_TRUE(raw.Add(c.type, c.value));
    auto m = Parse(raw);
    base::Status st;
    switch (c.type) {
      case attr::kXorMappedAddress:
        st = Status(XorMappedAddress::GetFrom(m));
        break;
      case attr::kMappedAddress:
        st = Status(MappedAddress::GetFrom(m));
        break;
      case attr::kErrorCode:
        st = Status(ErrorCode::GetFrom(m));
        break;
      case attr::kUnknownAttributes:
        st = Status(UnknownAttributes::GetFrom(m));
        break;
      case attr::kPriority:
        st = Status(Priority::GetFrom(m));
        break;
      case attr::kUseCandidate:
        st = Status(UseCandidate::GetFrom(m));
        break;
      case attr::kIceControlling:
        st = Status(IceControlling::GetFrom(m));
        break;
      case attr::kIceControlled:
        st = Status(IceControlled::GetFrom(m));
        break;
      case attr::kUsername:
        st = Status(Username::GetFrom(m));
        break;
      case attr::kMessageIntegrity:
        st = MessageIntegrity{{1}}.Check(m);
        break;
      case attr::kMessageIntegritySha256:
        st = MessageIntegritySha256{{1}}.Check(m);
        break;
      case attr::kFingerprint:
        st = Fingerprint::Check(m);
        break;
    }
    ASSERT_FALSE(st);
    // A malformed value must not be confused with a missing attribute or with a wrong key.
    EXPECT_FALSE(base::Is(st.error(), AttributeNotFound())) << st.error().Message();
    EXPECT_FALSE(base::Is(st.error(), IntegrityMismatch())) << st.error().Message();
  }
}

TEST(StunAttributes, LimitsOnAdd) {
  Message m;
  EXPECT_TRUE((Username{std::string(512, 'u')}.AddTo(m)));
  EXPECT_FALSE((Username{std::string(513, 'u')}.AddTo(m)));
  EXPECT_FALSE((Software{std::string(764, 's')}.AddTo(m)));
  // Expects Add to reject a value whose length does not fit in 16 bits.
  EXPECT_FALSE(m.Add(0x7000, std::vector<uint8_t>(65536)));
}

class StunIntegrity : public ::testing::Test {
 protected:
  // Integrity attributes come after the attributes they sign, and FINGERPRINT comes last, as
  // AddHmac and Fingerprint::AddTo require.
  void SetUp() override {
    auto m = Build({kBindingRequest, Username{"remote:local"}, Priority{1}, IceControlling{42},
                    MessageIntegrity::ShortTerm("secret"), MessageIntegritySha256::ShortTerm("secret"), Fingerprint{}});
    ASSERT_TRUE(m) << m.error().Message();
    wire_.assign(m->Raw().begin(), m->Raw().end());
  }
  Message Decoded(const std::vector<uint8_t>& bytes) {
    auto m = Message::Decode(bytes);
    EXPECT_TRUE(m);
    return *m;
  }
  std::vector<uint8_t> wire_;
};

TEST_F(StunIntegrity, RightKeyPasses) {
  auto m = Decoded(wire_);
  EXPECT_TRUE(MessageIntegrity::ShortTerm("secret").Check(m));
  EXPECT_TRUE(MessageIntegritySha256::ShortTerm("secret").Check(m));
  EXPECT_TRUE(Fingerprint::Check(m));
}

TEST_F(StunIntegrity, WrongKeyFails) {
  auto m = Decoded(wire_);
  // A one-letter case change and an empty key must both fail as IntegrityMismatch rather than as a
  // malformed value.
  for (auto st : {MessageIntegrity::ShortTerm("Secret").Check(m), MessageIntegritySha256::ShortTerm("").Check(m)}) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), IntegrityMismatch()));
  }
}

// Every covered byte matters: flip each one in turn (keeping the frame decodable).
TEST_F(StunIntegrity, AnyFlippedByteIsCaught) {
  // FINGERPRINT takes 8 bytes at the end: a 4-byte header and a 4-byte CRC.
  const size_t fp_offset = wire_.size() - 8;
  for (size_t i = 0; i < fp_offset; ++i) {
    // Flipping the length field changes framing, so Decode or the last-attribute check would fail
    // for other reasons.
    if (i == 2 || i == 3) continue;  // the length field: changes the frame, not just content
    auto bytes = wire_;
    bytes[i] ^= 0x01;
    auto m = Message::Decode(bytes);
    if (!m) continue;  // e.g. a flipped attribute length no longer parses: also rejected
    EXPECT_FALSE(Fingerprint::Check(*m)) << "byte " << i;
    // 36 is the SHA-256 attribute (4 + 32) and 24 the SHA-1 one (4 + 20), so this bound limits the
    // SHA-1 check to the bytes before MESSAGE-INTEGRITY, the only bytes its MAC covers.
    if (i < fp_offset - 36 - 24) {
      EXPECT_FALSE(MessageIntegrity::ShortTerm("secret").Check(*m)) << "byte " << i;
    }
  }
}

TEST_F(StunIntegrity, TruncatedSha256IsAccepted) {
  // A peer sending a 16-byte MESSAGE-INTEGRITY-SHA256 (RFC 8489 allows truncation).
  Message m;
  m.SetTransactionId(*NewTransactionId());
  ASSERT_TRUE(Username{"u"}.AddTo(m));
  ASSERT_TRUE(MessageIntegritySha256::ShortTerm("k").AddTo(m));
  const auto& full = m.Get(attr::kMessageIntegritySha256)->value;
  Message truncated;
  truncated.SetTransactionId(m.Transaction());
  ASSERT_TRUE(Username{"u"}.AddTo(truncated));
  // Same MAC input except the length field: recompute for 16 bytes by hand.
  auto raw = std::vector<uint8_t>(truncated.Raw().begin(), truncated.Raw().end());
  // Adds a 4-byte attribute header and a 16-byte value to the low byte of the length, which is
  // enough for this short message.
  raw[3] = static_cast<uint8_t>(raw[3] + 4 + 16);
  uint8_t mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), "k", 1, raw.data(), raw.size(), mac, &len);
  ASSERT_TRUE(truncated.Add(attr::kMessageIntegritySha256, std::span<const uint8_t>(mac, 16)));
  // The truncated MAC differs from the first 16 bytes of the full one because the length field in
  // the MAC input differs.
  EXPECT_NE(std::vector<uint8_t>(full.begin(), full.begin() + 16), std::vector<uint8_t>(mac, mac + 16));
  EXPECT_TRUE(MessageIntegritySha256::ShortTerm("k").Check(Parse(truncated)));
}

TEST(StunFingerprint, Crc32CheckValue) {
  const std::string s = "123456789";
  // The CRC-32 value expected for the ASCII digits one to nine.
  EXPECT_EQ(Crc32({reinterpret_cast<const uint8_t*>(s.data()), s.size()}), 0xCBF43926u);
}

// A dual-stack socket reports IPv4 peers as IPv4-mapped IPv6: they go out as family IPv4.
TEST(StunAddress, MappedIPv4GoesOutAsIPv4) {
  Message m;
  ASSERT_TRUE(XorMappedAddress{*net::Addr::Parse("::ffff:10.0.0.1", 9)}.AddTo(m));
  const auto& v = m.Get(attr::kXorMappedAddress)->value;
  // 4 bytes of reserved, family and port plus a 4-byte IPv4 address.
  ASSERT_EQ(v.size(), 8u);
  EXPECT_EQ(v[1], 0x01);
  auto back = XorMappedAddress::GetFrom(Parse(m));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->address.IsV4());
  EXPECT_EQ(back->address.String(), "10.0.0.1:9");
  // A default Addr is not valid, so both address attributes refuse it.
  EXPECT_FALSE(XorMappedAddress{net::Addr{}}.AddTo(m));
  EXPECT_FALSE(MappedAddress{net::Addr{}}.AddTo(m));
}

}  // namespace
}  // namespace streamhop::rtc::stun
