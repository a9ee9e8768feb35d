/*
 * Checks the STUN codec against the three sample messages of RFC 5769 and against hand-made cases.
 * Decoding a sample must yield its fields and accept its integrity and fingerprint with the shared
 * password. Re-encoding cut-down samples and building from scratch must reproduce the sample
 * bytes. Further tests pin the type bit layout, fresh transaction ids, setter failure,
 * unknown-attribute handling, the drop rule after MESSAGE-INTEGRITY, malformed-input rejection and
 * demultiplexing.
 */
#include "rtc/stun/message.h"

#include <gtest/gtest.h>

#include "rtc/stun/attributes.h"
#include "base/testing/hex.h"

namespace streamhop::rtc::stun {
namespace {

using base::testing::Hex;

// The short-term password shared by all three samples; MessageIntegrity::ShortTerm keys both Check
// and AddTo with it.
constexpr std::string_view kPassword = "VOgYmcXo6WrTqBz/QlBxDz";
// The transaction id carried by every sample header; passing it through WithTransactionId is what
// lets built messages line up with sample bytes.
constexpr TransactionId kVectorId = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// The three sample messages of the STUN test-vector RFC (5769).
const std::vector<uint8_t> kSampleRequest =
    Hex("00 01 00 58 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
        "80 22 00 10 53 54 55 4e 20 74 65 73 74 20 63 6c 69 65 6e 74"
        "00 24 00 04 6e 00 01 ff"
        "80 29 00 08 93 2f f9 b1 51 26 3b 36"
        "00 06 00 09 65 76 74 6a 3a 68 36 76 59 20 20 20"
        "00 08 00 14 9a ea a7 0c bf d8 cb 56 78 1e f2 b5 b2 d3 f2 49 c1 b5 71 a2"
        "80 28 00 04 e5 7a 3b cf");
const std::vector<uint8_t> kSampleIPv4Response =
    Hex("01 01 00 3c 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
        "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
        "00 20 00 08 00 01 a1 47 e1 12 a6 43"
        "00 08 00 14 2b 91 f5 99 fd 9e 90 c3 8c 74 89 f9 2a f9 ba 53 f0 6b e7 d7"
        "80 28 00 04 c0 7d 4c 96");
const std::vector<uint8_t> kSampleIPv6Response =
    Hex("01 01 00 48 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
        "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
        "00 20 00 14 00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5 be d2 b9 d9"
        "00 08 00 14 a3 82 95 4e 4b e6 7b f1 17 84 c9 7c 82 92 c2 75 bf e3 ed 41"
        "80 28 00 04 c8 fb 0b 4c");

// Cuts a sample just before its MESSAGE-INTEGRITY and fixes the length field, so that adding
// MESSAGE-INTEGRITY and FINGERPRINT with our encoder must give the sample's exact bytes.
std::vector<uint8_t> BeforeIntegrity(const std::vector<uint8_t>& sample) {
  // 24 and 8 are the encoded sizes of MESSAGE-INTEGRITY (4-byte header, 20-byte value) and
  // FINGERPRINT (4-byte header, 4-byte value), which end each sample.
  const size_t cut = sample.size() - 24 - 8;
  std::vector<uint8_t> prefix(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(cut));
  // Only the low length byte is written and the high one cleared, so the prefix body must stay
  // under 256 bytes.
  prefix[2] = 0;
  prefix[3] = static_cast<uint8_t>(cut - kHeaderSize);
  return prefix;
}

TEST(StunVectors, SampleRequest) {
  auto m = Message::Decode(kSampleRequest);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Type(), kBindingRequest);
  EXPECT_EQ(m->Transaction(), kVectorId);
  EXPECT_EQ(Software::GetFrom(*m)->value, "STUN test client");
  EXPECT_EQ(Priority::GetFrom(*m)->value, 0x6e0001ffu);
  EXPECT_EQ(IceControlled::GetFrom(*m)->tie_breaker, 0x932ff9b151263b36u);
  EXPECT_EQ(Username::GetFrom(*m)->value, "evtj:h6vY");
  EXPECT_FALSE(IceControlling::GetFrom(*m));
  // Check passes only if Raw() keeps the sample's bytes as received, padding included.
  EXPECT_TRUE(MessageIntegrity::ShortTerm(kPassword).Check(*m));
  EXPECT_TRUE(Fingerprint::Check(*m));
  // Nothing follows FINGERPRINT in the sample, so the decode drop rule keeps all six attributes.
  ASSERT_EQ(m->Attributes().size(), 6u);
  std::vector<uint16_t> order;
  for (const auto& a : m->Attributes()) order.push_back(a.type);
  EXPECT_EQ(order, (std::vector<uint16_t>{attr::kSoftware, attr::kPriority, attr::kIceControlled, attr::kUsername,
                                          attr::kMessageIntegrity, attr::kFingerprint}));
  // Raw() must equal the received datagram byte for byte, including the samples' non-zero padding.
  EXPECT_TRUE(std::equal(m->Raw().begin(), m->Raw().end(), kSampleRequest.begin(), kSampleRequest.end()));
}

TEST(StunVectors, SampleResponses) {
  struct Case {
    const std::vector<uint8_t>* bytes;
    const char* ip;
  } cases[] = {{&kSampleIPv4Response, "192.0.2.1"}, {&kSampleIPv6Response, "2001:db8:1234:5678:11:2233:4455:6677"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    auto m = Message::Decode(*c.bytes);
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->Type(), kBindingSuccess);
    EXPECT_EQ(Software::GetFrom(*m)->value, "test vector");
    auto xma = XorMappedAddress::GetFrom(*m);
    ASSERT_TRUE(xma) << xma.error().Message();
    // The same XOR-MAPPED-ADDRESS getter must handle both address families, with the same port.
    EXPECT_EQ(xma->address.IP(), c.ip);
    EXPECT_EQ(xma->address.Port(), 32853);
    EXPECT_TRUE(MessageIntegrity::ShortTerm(kPassword).Check(*m));
    EXPECT_TRUE(Fingerprint::Check(*m));
  }
}

TEST(StunVectors, IntegrityAndFingerprintEncodeToTheSampleBytes) {
  for (const auto* sample : {&kSampleRequest, &kSampleIPv4Response, &kSampleIPv6Response}) {
    // The decoded prefix keeps the sample's own padding in Raw(), so appending MESSAGE-INTEGRITY
    // and FINGERPRINT must recreate the cut bytes exactly.
    auto m = Message::Decode(BeforeIntegrity(*sample));
    ASSERT_TRUE(m) << m.error().Message();
    ASSERT_TRUE(MessageIntegrity::ShortTerm(kPassword).AddTo(*m));
    ASSERT_TRUE(Fingerprint{}.AddTo(*m));
    EXPECT_TRUE(std::equal(m->Raw().begin(), m->Raw().end(), sample->begin(), sample->end()));
  }
}

// Built from scratch the samples differ only in padding: they pad with spaces, we with zeros.
TEST(StunVectors, BuildMatchesSamplesUpToPadding) {
  auto addr = net::Addr::Parse("2001:db8:1234:5678:11:2233:4455:6677", 32853);
  ASSERT_TRUE(addr);
  auto m = Build({kBindingSuccess, WithTransactionId(kVectorId), Software{"test vector"}, XorMappedAddress{*addr},
                  MessageIntegrity::ShortTerm(kPassword), Fingerprint{}});
  ASSERT_TRUE(m) << m.error().Message();
  auto want = kSampleIPv6Response;
  // 20-byte header, plus the 4-byte SOFTWARE header, plus the 11 bytes of "test vector" puts the
  // one padding byte at index 35.
  want[20 + 4 + 11] = 0;  // the SOFTWARE padding byte
  // The trailing MESSAGE-INTEGRITY and FINGERPRINT depend on the padding that differs, so they are
  // left out of the byte comparison and verified with Check instead.
  const size_t macs = 24 + 8;
  ASSERT_EQ(m->Raw().size(), want.size());
  EXPECT_TRUE(std::equal(m->Raw().begin(), m->Raw().end() - macs, want.begin()));
  EXPECT_TRUE(MessageIntegrity::ShortTerm(kPassword).Check(*m));
  EXPECT_TRUE(Fingerprint::Check(*m));

  auto req = Build({kBindingRequest, WithTransactionId(kVectorId), Software{"STUN test client"}, Priority{0x6e0001ff},
                    IceControlled{0x932ff9b151263b36}, Username{"evtj:h6vY"}, MessageIntegrity::ShortTerm(kPassword),
                    Fingerprint{}});
  ASSERT_TRUE(req);
  auto want_req = kSampleRequest;
  // Header 20, SOFTWARE 4 + 16, PRIORITY 4 + 4, ICE-CONTROLLED 4 + 8, USERNAME header 4, then the
  // 9 bytes of "evtj:h6vY", so the three padding bytes sit at indexes 73 to 75.
  for (size_t i = 0; i < 3; ++i) want_req[20 + 20 + 8 + 12 + 4 + 9 + i] = 0;  // USERNAME padding
  ASSERT_EQ(req->Raw().size(), want_req.size());
  EXPECT_TRUE(std::equal(req->Raw().begin(), req->Raw().end() - macs, want_req.begin()));
}

TEST(StunMessage, TypeEncoding) {
  struct Case {
    MessageType type;
    uint16_t value;
  } cases[] = {
      {kBindingRequest, 0x0001},
      {kBindingIndication, 0x0011},
      {kBindingSuccess, 0x0101},
      {kBindingError, 0x0111},
      {{static_cast<Method>(0xFFF), Class::kErrorResponse}, 0x3FFF},
      {{static_cast<Method>(0x0B0), Class::kRequest}, 0x0260},
  };
  // Each case is checked both ways; e.g. method 0x0B0 splits into 0x30 shifted to 0x60 and 0x80
  // shifted to 0x200, giving 0x0260, while method 0xFFF with class 3 sets all 14 bits, 0x3FFF.
  for (const auto& c : cases) {
    EXPECT_EQ(c.type.Value(), c.value);
    EXPECT_EQ(MessageType::FromValue(c.value), c.type);
  }
}

TEST(StunMessage, BuildStartsWithFreshTransactionIds) {
  auto a = Build({kBindingRequest});
  auto b = Build({kBindingRequest});
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->Transaction(), b->Transaction());
  EXPECT_NE(a->Transaction(), TransactionId{});
  // With only the type setter there are no attributes, just the 20-byte header.
  EXPECT_EQ(a->Raw().size(), kHeaderSize);
  auto back = Message::Decode(a->Raw());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Transaction(), a->Transaction());
  EXPECT_EQ(back->Type(), kBindingRequest);
}

TEST(StunMessage, BuildStopsAtAFailingSetter) {
  // The failing lambda runs after the type setter, and its message must come back unchanged as the
  // build error.
  auto m = Build({kBindingRequest, [](Message&) -> base::Status { return base::Fail("nope"); }});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "nope");
}

TEST(StunMessage, UnknownAttributesKeptRawAndPadded) {
  Message m;
  const std::vector<uint8_t> odd = {1, 2, 3, 4, 5};
  // 0x7777 is below 0x8000 and unknown, 0xC001 is above it; neither is a known type.
  ASSERT_TRUE(m.Add(0x7777, odd));
  ASSERT_TRUE(m.Add(0xC001, {}));
  ASSERT_TRUE(Fingerprint{}.AddTo(m));
  // Header 20, plus 0x7777 (4-byte header and 5 bytes padded to 8), plus 0xC001 (header only),
  // plus FINGERPRINT (4 + 4).
  EXPECT_EQ(m.Raw().size(), kHeaderSize + 4 + 8 + 4 + 8);
  auto back = Message::Decode(m.Raw());
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_NE(back->Get(0x7777), nullptr);
  EXPECT_EQ(back->Get(0x7777)->value, odd);
  EXPECT_TRUE(back->Contains(0xC001));
  EXPECT_TRUE(Fingerprint::Check(*back));
  // Only the comprehension-required one needs a 420 answer.
  EXPECT_EQ(back->UnknownComprehensionRequired(), std::vector<uint16_t>{0x7777});
}

// Attributes after MESSAGE-INTEGRITY are not covered by it: they must not be believed.
TEST(StunMessage, AttributesAfterIntegrityAreDropped) {
  // Built with MESSAGE-INTEGRITY last, then attributes are appended by hand so each Decode stage
  // gets exercised.
  auto m = Build({kBindingRequest, Username{"a:b"}, MessageIntegrity::ShortTerm("pw")});
  ASSERT_TRUE(m);
  ASSERT_TRUE(UseCandidate{}.AddTo(*m));
  ASSERT_TRUE(MessageIntegritySha256::ShortTerm("pw").AddTo(*m));
  ASSERT_TRUE(Priority{7}.AddTo(*m));
  ASSERT_TRUE(Fingerprint{}.AddTo(*m));
  // A second PRIORITY after FINGERPRINT, at stage 3, where everything is dropped.
  ASSERT_TRUE(m->Add(0x0024, std::vector<uint8_t>{0, 0, 0, 9}));
  auto back = Message::Decode(m->Raw());
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_FALSE(back->Contains(attr::kUseCandidate));
  EXPECT_FALSE(back->Contains(attr::kPriority));
  EXPECT_TRUE(back->Contains(attr::kMessageIntegritySha256));
  EXPECT_TRUE(back->Contains(attr::kFingerprint));
  EXPECT_TRUE(MessageIntegrity::ShortTerm("pw").Check(*back));
  // The fingerprint is no longer last on the wire.
  EXPECT_FALSE(Fingerprint::Check(*back));
}

TEST(StunMessage, MalformedInputs) {
  // Each case breaks one thing in a valid sample or hand-made header, and every one must fail
  // Decode.
  const auto valid = kSampleIPv4Response;
  // with replaces one byte: byte 3 is the low byte of the length field and byte 4 starts the
  // cookie.
  auto with = [&](size_t i, uint8_t v) {
    auto b = valid;
    b[i] = v;
    return b;
  };
  auto truncated = [&](size_t n) { return std::vector<uint8_t>(valid.begin(), valid.begin() + static_cast<long>(n)); };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"short header", truncated(19)},
      {"leading bits", with(0, 0x41)},
      {"no cookie", with(4, 0x22)},
      {"length not multiple of 4", with(3, 0x3d)},
      {"length larger than datagram", with(3, 0x40)},
      {"length smaller than datagram", with(3, 0x38)},
      {"truncated datagram", truncated(valid.size() - 4)},
      // Header says 4 bytes, holding only a partial attribute header of a longer attribute.
      {"attribute past end", Hex("00 01 00 04 21 12 a4 42 00 00 00 00 00 00 00 00 00 00 00 00 00 06 00 05")},
      {"padding past end", Hex("00 01 00 08 21 12 a4 42 00 00 00 00 00 00 00 00 00 00 00 00 00 06 00 05 61 62 63 64")},
  };
  // The last two cases pass every header check and declare a 5-byte attribute with fewer bytes
  // left, so they must be caught while walking the attributes.
  for (const auto& c : cases) {
    EXPECT_FALSE(Message::Decode(c.bytes)) << c.name;
  }
}

TEST(StunMessage, Demultiplexing) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool stun;
  } cases[] = {
      {"request", kSampleRequest, true},
      {"response", kSampleIPv4Response, true},
      {"short", Hex("00 01 00 00 21 12 a4 42"), false},
      {"DTLS record", Hex("16 fe fd 00 00 21 12 a4 42 00 00 00 00 00 00 00 00 00 00 00"), false},
      {"RTP", Hex("80 60 00 01 21 12 a4 42 00 00 00 00 00 00 00 00 00 00 00 00"), false},
      {"no cookie", Hex("00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"), false},
      {"first byte 3", Hex("03 01 00 00 21 12 a4 42 00 00 00 00 00 00 00 00 00 00 00 00"), true},
      {"first byte 4", Hex("04 01 00 00 21 12 a4 42 00 00 00 00 00 00 00 00 00 00 00 00"), false},
  };
  // Only a first byte of 0 to 3 counts, so the DTLS (0x16) and RTP (0x80) records are refused even
  // with the cookie in place; the short case fails on size alone.
  for (const auto& c : cases) EXPECT_EQ(IsStunMessage(c.bytes), c.stun) << c.name;
}

}  // namespace
}  // namespace streamhop::rtc::stun
