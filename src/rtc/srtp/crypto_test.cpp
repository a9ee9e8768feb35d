/*
 * Tests key derivation and the packet transforms against published test vectors. The KDF tests
 * check DeriveKey directly and through DeriveSessionKeys for both salt lengths, and check that
 * wrong lengths are refused. The GCM tests run one sending and one receiving Crypto over the same
 * keys and check a round trip, an in-place decrypt, a wrong-ROC rejection and the unencrypted
 * SRTCP path.
 */
#include "rtc/srtp/crypto.h"

#include <gtest/gtest.h>

#include "base/testing/hex.h"

namespace streamhop::rtc::srtp::detail {
namespace {

using base::testing::Hex;

std::vector<uint8_t> Derive(std::string_view key, std::string_view salt, uint8_t label, size_t n) {
  std::vector<uint8_t> out(n);
  // EXPECT_TRUE records a failure but still returns, leaving out as zeros if derivation stopped
  // early.
  EXPECT_TRUE(DeriveKey(Hex(key), Hex(salt), label, out));
  return out;
}

// Key derivation vectors of the SRTP RFC (3711, appendix B.3).
TEST(SrtpKdf, AesCmVectors) {
  const char* key = "e1f97a0d3e018be0d64fa32c06de4139";
  const char* salt = "0ec675ad498afeebb6960b3aabe6";
  EXPECT_EQ(Derive(key, salt, kLabelRtpEncryption, 16), Hex("c61e7a93744f39ee10734afe3ff7a087"));
  EXPECT_EQ(Derive(key, salt, kLabelRtpSalt, 14), Hex("30cbbc08863d8c85d49db34a9ae1"));
  // An arbitrary 94-byte request shows the PRF output is a plain keystream of any length.
  EXPECT_EQ(Derive(key, salt, kLabelRtpAuth, 94),
            Hex("cebe321f6ff7716b6fd4ab49af256a15 6d38baa48f0a0acf3c34e2359e6cdbce"
                "e049646c43d9327ad175578ef7227098 6371c10c9a369ac2f94a8c5fbcdddc25"
                "6d6e919a48b610ef17c2041e47403576 6b68642c59bbfc2f34db60dbdfb2"));
  auto keys = DeriveSessionKeys(Profile::kAes128CmHmacSha1_80, Hex(key), Hex(salt), false);
  ASSERT_TRUE(keys);
  // The 20-byte session auth key equals the first 20 bytes of the 94-byte stream above.
  EXPECT_EQ(keys->auth_key, Hex("cebe4ab1fe3776777c465212694ad1a2fe4a7645"));
}

// The GCM profile's 12-byte master salt (vector from RFC 9335 appendix A.2, which states the
// session key and salt derived for AEAD_AES_128_GCM).
TEST(SrtpKdf, GcmTwelveByteSalt) {
  auto keys = DeriveSessionKeys(Profile::kAeadAes128Gcm, Hex("000102030405060708090a0b0c0d0e0f"),
                                Hex("a0a1a2a3a4a5a6a7a8a9aaab"), false);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->encryption_key, Hex("077c6143cb221bc355ff23d5f984a16e"));
  EXPECT_EQ(keys->salt, Hex("9af3e95364ebac9c99c5a7c4"));
  EXPECT_TRUE(keys->auth_key.empty());
}

TEST(SrtpKdf, RejectsWrongLengths) {
  // A 14-byte salt is refused for GCM.
  EXPECT_FALSE(DeriveSessionKeys(Profile::kAeadAes128Gcm, std::vector<uint8_t>(16), std::vector<uint8_t>(14), false));
  // A 15-byte key is refused for the CM profile.
  EXPECT_FALSE(
      DeriveSessionKeys(Profile::kAes128CmHmacSha1_80, std::vector<uint8_t>(15), std::vector<uint8_t>(14), true));
}

// AES-CM keystream of appendix B.2: SSRC 0, index 0, so the payload of an all-zero packet
// becomes the keystream itself.
TEST(SrtpCrypto, AesCmKeystream) {
  // The auth key is arbitrary: only the payload is checked here, not the tag.
  SessionKeys keys{Hex("2b7e151628aed2a6abf7158809cf4f3c"), std::vector<uint8_t>(20, 1),
                   Hex("f0f1f2f3f4f5f6f7f8f9fafbfcfd")};
  auto c = Crypto::Create(Profile::kAes128CmHmacSha1_80, keys, true);
  ASSERT_TRUE(c);
  std::vector<uint8_t> pkt(12 + 48, 0);
  // Sets the RTP version field to 2; the rest of the header stays zero.
  pkt[0] = 0x80;
  std::vector<uint8_t> out(pkt.size() + 10);
  // SSRC 0 and index 0 leave the IV equal to salt || 0x0000, so the 48 payload bytes compared
  // below are three blocks of raw keystream.
  auto n = (*c)->ProtectRtp(pkt, out.data(), 12, 0, 0, 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, pkt.size() + 10);
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 12, out.begin() + 60),
            Hex("e03ead0935c95e80e166b16dd92b4eb4 d23513162b02d0f72a43a2fe4a5f97ab"
                "41e95b3bb0a2e8dd477901e4fca894c0"));
}

// AEAD_AES_128_GCM vectors of RFC 7714 (sections 16.1 and 17), which give session keys.
class GcmVectors : public ::testing::Test {
 protected:
  // GCM needs no auth key, so it stays empty as Create requires.
  SessionKeys keys_{Hex("000102030405060708090a0b0c0d0e0f"), {}, Hex("517569642070726f2071756f")};
  std::vector<uint8_t> rtp_ =
      Hex("8040f17b8041f8d35501a0b2 47616c6c696120657374206f6d6e697320646976"
          "69736120696e207061727465732074726573");
  std::vector<uint8_t> srtp_ =
      Hex("8040f17b8041f8d35501a0b2f24de3a3 fb34de6cacba861c9d7e4bcabe633bd5"
          "0d294e6f42a5f47a51c7d19b36de3adf 8833899d7f27beb16a9152cf765ee439 0cce");
  std::vector<uint8_t> rtcp_ =
      Hex("81c8000d 4d617273 4e545031 4e545032 52545020 0000042a 0000e930 4c756e61"
          "deadbeef deadbeef deadbeef deadbeef deadbeef");
  std::vector<uint8_t> srtcp_ =
      Hex("81c8000d 4d617273 63e94885 dcdab67c a727d766 2f6b7e99 7ff5c0f7 6c06f32d"
          "c676a5f1 730d6fda 4ce09b46 86303ded 0bb9275b c84aa458 96cf4d2f c5abf872"
          "45d9eade 800005d4");
  std::vector<uint8_t> srtcp_unencrypted_ =
      Hex("81c8000d 4d617273 4e545031 4e545032 52545020 0000042a 0000e930 4c756e61"
          "deadbeef deadbeef deadbeef deadbeef deadbeef 841dd968 3dd78ec9 2ae58790"
          "125f62b3 000005d4");
};

TEST_F(GcmVectors, Rtp) {
  auto tx = Crypto::Create(Profile::kAeadAes128Gcm, keys_, true);
  auto rx = Crypto::Create(Profile::kAeadAes128Gcm, keys_, false);
  ASSERT_TRUE(tx && rx);
  std::vector<uint8_t> out(rtp_.size() + 16);
  // SSRC and sequence number are passed separately; Crypto does not parse them from the header.
  auto n = (*tx)->ProtectRtp(rtp_, out.data(), 12, 0x5501a0b2, 0, 0xf17b);
  ASSERT_TRUE(n);
  out.resize(*n);
  EXPECT_EQ(out, srtp_);
  // In place, as the session allows.
  auto buf = srtp_;
  auto m = (*rx)->UnprotectRtp(buf, buf.data(), 12, 0x5501a0b2, 0, 0xf17b);
  ASSERT_TRUE(m) << m.error().Message();
  buf.resize(*m);
  EXPECT_EQ(buf, rtp_);
  // The wrong ROC is a different nonce: authentication fails.
  buf = srtp_;
  // ROC 1 changes the nonce and the index, so the tag no longer matches.
  auto bad = (*rx)->UnprotectRtp(buf, buf.data(), 12, 0x5501a0b2, 1, 0xf17b);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), AuthenticationFailed()));
}

TEST_F(GcmVectors, Rtcp) {
  auto tx = Crypto::Create(Profile::kAeadAes128Gcm, keys_, true);
  auto rx = Crypto::Create(Profile::kAeadAes128Gcm, keys_, false);
  ASSERT_TRUE(tx && rx);
  // Room for the 16-byte tag plus the 4-byte trailer word.
  std::vector<uint8_t> out(rtcp_.size() + 20);
  auto n = (*tx)->ProtectRtcp(rtcp_, out.data(), 0x4d617273, 0x5d4);
  ASSERT_TRUE(n);
  out.resize(*n);
  EXPECT_EQ(out, srtcp_);
  // Sized to the whole input; the result is resized to the returned length.
  std::vector<uint8_t> plain(srtcp_.size());
  auto m = (*rx)->UnprotectRtcp(srtcp_, plain.data(), 0x4d617273, 0x5d4, true);
  ASSERT_TRUE(m) << m.error().Message();
  plain.resize(*m);
  EXPECT_EQ(plain, rtcp_);
  // Authenticated but not encrypted (E bit clear).
  plain.assign(srtcp_unencrypted_.size(), 0);
  // The same index with the E bit clear takes the path where the whole packet is associated data.
  m = (*rx)->UnprotectRtcp(srtcp_unencrypted_, plain.data(), 0x4d617273, 0x5d4, false);
  ASSERT_TRUE(m) << m.error().Message();
  plain.resize(*m);
  EXPECT_EQ(plain, rtcp_);
}

}  // namespace
}  // namespace streamhop::rtc::srtp::detail
