/*
 * Implements SRTP and SRTCP packet protection on OpenSSL. DeriveKey runs the AES-CM PRF to turn a
 * master key and salt into one session key per label, and DeriveSessionKeys picks the labels and
 * lengths for RTP or RTCP. Crypto::Create keys a cipher context (and, for AES-CM, an HMAC-SHA1
 * context) once; each packet call then only reloads a fresh IV built from the salt, the SSRC and
 * the packet index. Every transform keeps the leading header in clear, ciphers the rest, and
 * appends or checks a tag. All calls reuse the same contexts, so calls on one Crypto object must
 * not overlap.
 */
#include "rtc/srtp/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>

namespace streamhop::rtc::srtp::detail {

using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

namespace {

// The AES-CM tag is the HMAC-SHA1 output truncated to its first 10 of 20 bytes.
constexpr size_t kCmTag = 10;
constexpr size_t kGcmTag = 16;

// Writes v big-endian, the byte order used for the ROC and the SRTCP trailer word.
void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// xors a 48-bit value into p[0..6).
void Xor48(uint8_t* p, uint64_t v) {
  // Walks from the last byte back so the low byte of v lands in p[5], i.e. a big-endian XOR.
  for (int i = 5; i >= 0; --i, v >>= 8) p[i] ^= static_cast<uint8_t>(v);
}

void Xor32(uint8_t* p, uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] ^= static_cast<uint8_t>(v);
}

// A function-local static, so HMAC is fetched once per process; the result may be null and Create
// checks it.
EVP_MAC* HmacAlgorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

}  // namespace

Status DeriveKey(std::span<const uint8_t> master_key, std::span<const uint8_t> master_salt, uint8_t label,
                 std::span<uint8_t> out) {
  if (master_key.size() != 16) return Fail("SRTP master key must be 16 bytes");
  if (master_salt.size() > 14) return Fail("SRTP master salt longer than 14 bytes");
  // The IV is the salt left-aligned in 16 bytes with the rest zero; a 12-byte salt leaves bytes
  // 12..15 zero. XORing the label into byte 7 puts it at the key_id position of a 14-byte salt.
  uint8_t iv[16] = {};
  std::copy(master_salt.begin(), master_salt.end(), iv);
  iv[7] ^= label;
  // Encrypting zeros in CTR mode yields the raw keystream, so out can have any length (the test
  // asks for 94 bytes).
  std::vector<uint8_t> zeros(out.size(), 0);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  const bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, master_key.data(), iv) == 1 &&
                  EVP_EncryptUpdate(ctx, out.data(), &n, zeros.data(), static_cast<int>(zeros.size())) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return Fail("SRTP key derivation failed");
  return Ok();
}

Result<SessionKeys> DeriveSessionKeys(Profile profile, std::span<const uint8_t> master_key,
                                      std::span<const uint8_t> master_salt, bool rtcp) {
  if (master_key.size() != MasterKeyLength(profile)) return Fail("SRTP master key has the wrong length");
  if (master_salt.size() != MasterSaltLength(profile)) return Fail("SRTP master salt has the wrong length");
  const bool gcm = profile == Profile::kAeadAes128Gcm;
  SessionKeys k;
  k.encryption_key.resize(16);
  k.salt.resize(gcm ? 12 : 14);
  if (!gcm) k.auth_key.resize(20);
  // RTP uses labels 0, 1, 2 and RTCP 3, 4, 5; base+1 is the auth key and base+2 the salt, e.g.
  // RTCP salt is label 5.
  const uint8_t base = rtcp ? kLabelRtcpEncryption : kLabelRtpEncryption;
  if (auto st = DeriveKey(master_key, master_salt, base, k.encryption_key); !st) return Fail(st.error());
  if (auto st = DeriveKey(master_key, master_salt, base + 2, k.salt); !st) return Fail(st.error());
  if (!gcm) {
    if (auto st = DeriveKey(master_key, master_salt, base + 1, k.auth_key); !st) return Fail(st.error());
  }
  return k;
}

Result<std::unique_ptr<Crypto>> Crypto::Create(Profile profile, const SessionKeys& keys, bool encrypt) {
  // On any early return the unique_ptr destroys the object, and the destructor frees whatever
  // contexts were already made.
  std::unique_ptr<Crypto> c(new Crypto());
  c->gcm_ = profile == Profile::kAeadAes128Gcm;
  c->encrypt_ = encrypt;
  c->salt_ = keys.salt;
  if (keys.encryption_key.size() != 16 || keys.salt.size() != (c->gcm_ ? 12u : 14u) ||
      (!c->gcm_ && keys.auth_key.empty())) {
    return Fail("SRTP session keys have the wrong lengths");
  }
  c->cipher_ = EVP_CIPHER_CTX_new();
  if (!c->cipher_) return Fail("failed to create SRTP cipher context");
  // CTR is its own inverse, so the CM receive side also runs the encryptor.
  const EVP_CIPHER* cipher = c->gcm_ ? EVP_aes_128_gcm() : EVP_aes_128_ctr();
  // The key is set here with no IV; each packet call passes only a new IV with a null cipher and
  // key, keeping this key.
  const int ok = (c->gcm_ && !encrypt)
                     ? EVP_DecryptInit_ex(c->cipher_, cipher, nullptr, keys.encryption_key.data(), nullptr)
                     : EVP_EncryptInit_ex(c->cipher_, cipher, nullptr, keys.encryption_key.data(), nullptr);
  if (ok != 1) return Fail("failed to key SRTP cipher");
  if (!c->gcm_) {
    EVP_MAC* alg = HmacAlgorithm();
    c->mac_ = alg ? EVP_MAC_CTX_new(alg) : nullptr;
    if (!c->mac_) return Fail("failed to create SRTP HMAC context");
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    // Keys the HMAC once; Mac later re-inits with a null key, which reuses this key.
    if (EVP_MAC_init(c->mac_, keys.auth_key.data(), keys.auth_key.size(), params) != 1) {
      return Fail("failed to key SRTP HMAC");
    }
  }
  return c;
}

Crypto::~Crypto() {
  EVP_CIPHER_CTX_free(cipher_);
  EVP_MAC_CTX_free(mac_);
}

// HMAC-SHA1 over a followed by b; b may be empty. Fails unless exactly 20 bytes come out.
bool Crypto::Mac(std::span<const uint8_t> a, std::span<const uint8_t> b, uint8_t out[20]) {
  size_t n = 0;
  return EVP_MAC_init(mac_, nullptr, 0, nullptr) == 1 && EVP_MAC_update(mac_, a.data(), a.size()) == 1 &&
         EVP_MAC_update(mac_, b.data(), b.size()) == 1 && EVP_MAC_final(mac_, out, &n, 20) == 1 && n == 20;
}

void Crypto::CmIv(uint32_t ssrc, uint64_t index, uint8_t iv[16]) const {
  // IV = salt || 0x0000, then SSRC XORed into bytes 4..7 and the 48-bit index into bytes 8..13.
  std::memcpy(iv, salt_.data(), 14);
  iv[14] = iv[15] = 0;
  Xor32(iv + 4, ssrc);
  Xor48(iv + 8, index);
}

void Crypto::GcmIv(uint32_t ssrc, uint64_t index, uint8_t iv[12]) const {
  // Nonce = 12-byte salt XOR (0x0000 || SSRC || 48-bit index), with SSRC in bytes 2..5 and index
  // in bytes 6..11.
  std::memcpy(iv, salt_.data(), 12);
  Xor32(iv + 2, ssrc);
  Xor48(iv + 6, index);
}

Result<size_t> Crypto::ProtectRtp(std::span<const uint8_t> in, uint8_t* out, size_t hl, uint32_t ssrc, uint32_t roc,
                                  uint16_t seq) {
  const size_t len = in.size();
  // The 48-bit packet index is ROC above the 16-bit sequence number, e.g. roc 1, seq 5 gives
  // 0x10005.
  const uint64_t index = (static_cast<uint64_t>(roc) << 16) | seq;
  const int plen = static_cast<int>(len - hl);
  int n = 0;
  if (!gcm_) {
    uint8_t iv[16];
    CmIv(ssrc, index, iv);
    if (out != in.data()) std::memmove(out, in.data(), hl);
    if (EVP_EncryptInit_ex(cipher_, nullptr, nullptr, nullptr, iv) != 1 ||
        EVP_EncryptUpdate(cipher_, out + hl, &n, in.data() + hl, plen) != 1) {
      return Fail("SRTP encryption failed");
    }
    uint8_t roc_bytes[4], tag[20];
    Put32(roc_bytes, roc);
    // The tag covers the output (header plus ciphertext) followed by the 4-byte ROC, which is sent
    // nowhere else; a 60-byte packet returns 70 bytes.
    if (!Mac({out, len}, roc_bytes, tag)) return Fail("SRTP authentication failed to compute");
    std::memcpy(out + len, tag, kCmTag);
    return len + kCmTag;
  }
  uint8_t iv[12];
  GcmIv(ssrc, index, iv);
  // The header goes in as GCM associated data, read from in before the header copy below.
  if (EVP_EncryptInit_ex(cipher_, nullptr, nullptr, nullptr, iv) != 1 ||
      EVP_EncryptUpdate(cipher_, nullptr, &n, in.data(), static_cast<int>(hl)) != 1) {
    return Fail("SRTP encryption failed");
  }
  if (out != in.data()) std::memmove(out, in.data(), hl);
  if (EVP_EncryptUpdate(cipher_, out + hl, &n, in.data() + hl, plen) != 1 ||
      EVP_EncryptFinal_ex(cipher_, out + len, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(cipher_, EVP_CTRL_GCM_GET_TAG, kGcmTag, out + len) != 1) {
    return Fail("SRTP encryption failed");
  }
  return len + kGcmTag;
}

Result<size_t> Crypto::UnprotectRtp(std::span<const uint8_t> in, uint8_t* out, size_t hl, uint32_t ssrc, uint32_t roc,
                                    uint16_t seq) {
  const size_t tag_len = RtpTagLength();
  // Anything shorter than the header plus tag cannot hold a tag and is reported as malformed.
  if (in.size() < hl + tag_len) return Fail(MalformedPacket());
  const size_t len = in.size() - tag_len;
  const uint64_t index = (static_cast<uint64_t>(roc) << 16) | seq;
  const int plen = static_cast<int>(len - hl);
  int n = 0;
  if (!gcm_) {
    uint8_t roc_bytes[4], tag[20];
    Put32(roc_bytes, roc);
    // The HMAC is checked with a constant-time compare before any payload is deciphered.
    if (!Mac(in.first(len), roc_bytes, tag)) return Fail("SRTP authentication failed to compute");
    if (CRYPTO_memcmp(tag, in.data() + len, kCmTag) != 0) return Fail(AuthenticationFailed());
    uint8_t iv[16];
    CmIv(ssrc, index, iv);
    if (out != in.data()) std::memmove(out, in.data(), hl);
    if (EVP_EncryptInit_ex(cipher_, nullptr, nullptr, nullptr, iv) != 1 ||
        EVP_EncryptUpdate(cipher_, out + hl, &n, in.data() + hl, plen) != 1) {
      return Fail("SRTP decryption failed");
    }
    return len;
  }
  uint8_t iv[12];
  GcmIv(ssrc, index, iv);
  uint8_t tag[kGcmTag];
  std::memcpy(tag, in.data() + len, kGcmTag);
  // The expected tag must be set before Final, which then fails on any mismatch in header or
  // payload.
  if (EVP_DecryptInit_ex(cipher_, nullptr, nullptr, nullptr, iv) != 1 ||
      EVP_CIPHER_CTX_ctrl(cipher_, EVP_CTRL_GCM_SET_TAG, kGcmTag, tag) != 1 ||
      EVP_DecryptUpdate(cipher_, nullptr, &n, in.data(), static_cast<int>(hl)) != 1) {
    return Fail("SRTP decryption failed");
  }
  if (out != in.data()) std::memmove(out, in.data(), hl);
  if (EVP_DecryptUpdate(cipher_, out + hl, &n, in.data() + hl, plen) != 1) return Fail("SRTP decryption failed");
  if (EVP_DecryptFinal_ex(cipher_, out + len, &n) != 1) return Fail(AuthenticationFailed());
  return len;
}

Result<size_t> Crypto::ProtectRtcp(std::span<const uint8_t> in, uint8_t* out, uint32_t ssrc, uint32_t index) {
  const size_t len = in.size();
  uint8_t trailer[4];
  // The trailer word is the E bit (always set here) with the 31-bit SRTCP index below it.
  Put32(trailer, index | 0x80000000u);
  // The first 8 bytes (RTCP header and sender SSRC) stay in clear.
  const int plen = static_cast<int>(len - 8);
  int n = 0;
  if (!gcm_) {
    uint8_t iv[16];
    CmIv(ssrc, index, iv);
    if (out != in.data()) std::memmove(out, in.data(), 8);
    if (EVP_EncryptInit_ex(cipher_, nullptr, nullptr, nullptr, iv) != 1 ||
        EVP_EncryptUpdate(cipher_, out + 8, &n, in.data() + 8, plen) != 1) {
      return Fail("SRTCP encryption failed");
    }
    // AES-CM layout is packet | E+index | 10-byte tag, and the HMAC covers the packet and trailer
    // word.
    std::memcpy(out + len, trailer, 4);
    uint8_t tag[20];
    if (!Mac({out, len + 4}, {}, tag)) return Fail("SRTCP authentication failed to compute");
    std::memcpy(out + len + 4, tag, kCmTag);
    return len + 4 + kCmTag;
  }
  uint8_t iv[12];
  GcmIv(ssrc, index, iv);
  // For GCM the associated data is the first 8 bytes followed by the trailer word, so the index is
  // authenticated too.
  if (EVP_EncryptInit_ex(cipher_, nullptr, nullptr, nullptr, iv) != 1 ||
      EVP_EncryptUpdate(cipher_, nullptr, &n, in.data(), 8) != 1 ||
      EVP_EncryptUpdate(cipher_, nullptr, &n, trailer, 4) != 1) {
    return Fail("SRTCP encryption failed");
  }
  if (out != in.data()) std::memmove(out, in.data(), 8);
  if (EVP_EncryptUpdate(cipher_, out + 8, &n, in.data() + 8, plen) != 1 ||
      EVP_EncryptFinal_ex(cipher_, out + len, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(cipher_, EVP_CTRL_GCM_GET_TAG, kGcmTag, out + len) != 1) {
    return Fail("SRTCP encryption failed");
  }
  // GCM layout puts the trailer after the tag: packet | 16-byte tag | E+index, so a 40-byte packet
  // returns 60.
  std::memcpy(out + len + kGcmTag, trailer, 4);
  return len + kGcmTag + 4;
}

Result<size_t> Crypto::UnprotectRtcp(std::span<const uint8_t> in, uint8_t* out, uint32_t ssrc, uint32_t index,
                                     bool encrypted) {
  // The minimum is the 8 clear bytes plus the trailer, 22 bytes for AES-CM and 28 for GCM.
  if (in.size() < 8 + RtcpTrailerLength()) return Fail(MalformedPacket());
  const size_t len = in.size() - RtcpTrailerLength();
  const int plen = static_cast<int>(len - 8);
  int n = 0;
  if (!gcm_) {
    uint8_t tag[20];
    // For AES-CM the trailer word sits at len, directly after the packet, and the MAC covers both.
    if (!Mac(in.first(len + 4), {}, tag)) return Fail("SRTCP authentication failed to compute");
    if (CRYPTO_memcmp(tag, in.data() + len + 4, kCmTag) != 0) return Fail(AuthenticationFailed());
    // With the E bit clear the payload was never enciphered, so the packet is only copied after
    // the tag check.
    if (!encrypted) {
      if (out != in.data()) std::memmove(out, in.data(), len);
      return len;
    }
    uint8_t iv[16];
    CmIv(ssrc, index, iv);
    if (out != in.data()) std::memmove(out, in.data(), 8);
    if (EVP_EncryptInit_ex(cipher_, nullptr, nullptr, nullptr, iv) != 1 ||
        EVP_EncryptUpdate(cipher_, out + 8, &n, in.data() + 8, plen) != 1) {
      return Fail("SRTCP decryption failed");
    }
    return len;
  }
  // For GCM the trailer word follows the 16-byte tag.
  const uint8_t* trailer = in.data() + len + kGcmTag;
  uint8_t iv[12];
  GcmIv(ssrc, index, iv);
  uint8_t tag[kGcmTag];
  std::memcpy(tag, in.data() + len, kGcmTag);
  // Unencrypted SRTCP authenticates the whole packet as associated data.
  const int aad_len = encrypted ? 8 : static_cast<int>(len);
  if (EVP_DecryptInit_ex(cipher_, nullptr, nullptr, nullptr, iv) != 1 ||
      EVP_CIPHER_CTX_ctrl(cipher_, EVP_CTRL_GCM_SET_TAG, kGcmTag, tag) != 1 ||
      EVP_DecryptUpdate(cipher_, nullptr, &n, in.data(), aad_len) != 1 ||
      EVP_DecryptUpdate(cipher_, nullptr, &n, trailer, 4) != 1) {
    return Fail("SRTCP decryption failed");
  }
  if (out != in.data()) std::memmove(out, in.data(), encrypted ? 8 : len);
  // Unencrypted packets have no ciphertext to feed, so Final checks the tag over associated data
  // alone.
  if (encrypted && EVP_DecryptUpdate(cipher_, out + 8, &n, in.data() + 8, plen) != 1) {
    return Fail("SRTCP decryption failed");
  }
  if (EVP_DecryptFinal_ex(cipher_, out + len, &n) != 1) return Fail(AuthenticationFailed());
  return len;
}

}  // namespace streamhop::rtc::srtp::detail
