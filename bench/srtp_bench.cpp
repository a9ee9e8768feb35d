// Protect + unprotect of one 1200-byte-payload RTP packet per iteration, for both profiles:
// our Session, libsrtp2 (Debian's, on NSS), and the bare EVP transform (AES-128-CTR +
// HMAC-SHA1-80, AES-128-GCM) with no SRTP bookkeeping. The ratios printed at the end are the
// figures that matter: ours / bare EVP (target <= 1.5, CPU time) and ours / libsrtp2.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <srtp2/srtp.h>

#include <cstring>
#include <string>
#include <vector>

#include "rtc/srtp/session.h"

#include "libsrtp.h"
#include "report.h"

namespace {

using streamhop::rtc::srtp::Profile;
using streamhop::rtc::srtp::Session;

constexpr size_t kPayload = 1200;
using streamhop::bench::kKey;
using streamhop::bench::kSalt;

size_t SaltLen(Profile p) { return streamhop::rtc::srtp::MasterSaltLength(p); }

std::vector<uint8_t> Packet() {
  std::vector<uint8_t> p(12 + kPayload, 0x5a);
  const uint8_t header[12] = {0x80, 0x60, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78};
  std::memcpy(p.data(), header, 12);
  return p;
}

void SetSeq(uint8_t* p, uint16_t seq) {
  p[2] = static_cast<uint8_t>(seq >> 8);
  p[3] = static_cast<uint8_t>(seq);
}

// tx and rx are separate sessions built from the same key and salt, so rx can undo what tx
// produces. The sender and receiver each keep their own state, as two real endpoints would.
void BM_Ours(benchmark::State& state, Profile profile) {
  auto tx = Session::Create(profile, kKey, {kSalt, SaltLen(profile)});
  auto rx = Session::Create(profile, kKey, {kSalt, SaltLen(profile)});
  auto plain = Packet();
  // The wire buffer has kMaxOverhead spare bytes so ProtectRtp has room for what it adds. The back
  // buffer matches wire's size.
  std::vector<uint8_t> wire(plain.size() + streamhop::rtc::srtp::kMaxOverhead), back(wire.size());
  uint16_t seq = 0;
  for (auto _ : state) {
    // Each packet gets a sequence number one higher than the last. It wraps from 65535 to 0 after
    // 65536 iterations.
    SetSeq(plain.data(), seq++);
    auto n = tx->ProtectRtp(plain, wire);
    // Only the first *n bytes of wire, the protected length, are passed to unprotect, not the
    // whole buffer.
    auto m = rx->UnprotectRtp(std::span(wire).first(*n), back);
    if (!m) state.SkipWithError("unprotect failed");
    benchmark::DoNotOptimize(back.data());
  }
}

void BM_LibSrtp(benchmark::State& state, Profile profile) {
  // The boolean picks the sending or receiving direction for each libsrtp2 context. Both come from
  // the shared profile key material.
  srtp_t tx = streamhop::bench::NewLibSrtp(profile, true), rx = streamhop::bench::NewLibSrtp(profile, false);
  auto plain = Packet();
  std::vector<uint8_t> buf(plain.size() + SRTP_MAX_TRAILER_LEN);
  uint16_t seq = 0;
  for (auto _ : state) {
    // libsrtp2 rejects a repeated sequence number as a replay, so each iteration needs a fresh
    // one.
    SetSeq(plain.data(), seq++);
    // srtp_protect and srtp_unprotect both work in place on buf, so the header with the new
    // sequence number is copied in from plain each time.
    std::memcpy(buf.data(), plain.data(), plain.size());
    // len starts at the plain size. srtp_protect grows it by the trailer, which is why buf has
    // SRTP_MAX_TRAILER_LEN spare, and srtp_unprotect shrinks it back.
    int len = static_cast<int>(plain.size());
    srtp_protect(tx, buf.data(), &len);
    if (srtp_unprotect(rx, buf.data(), &len) != srtp_err_status_ok) state.SkipWithError("unprotect failed");
    benchmark::DoNotOptimize(buf.data());
  }
  srtp_dealloc(tx);
  srtp_dealloc(rx);
}

// The transform alone: fixed keys, IV from the sequence number, no index or replay logic.
void BM_EvpCtrHmac(benchmark::State& state) {
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(enc, EVP_aes_128_ctr(), nullptr, kKey, nullptr);
  // The decrypt side also uses an encrypt context, because CTR decryption applies the same
  // keystream XOR. The IV is left unset here and supplied per packet.
  EVP_EncryptInit_ex(dec, EVP_aes_128_ctr(), nullptr, kKey, nullptr);
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* mac = EVP_MAC_CTX_new(hmac);
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // Only the first byte of the 20-byte HMAC key is 7; the rest are zero.
  uint8_t auth_key[20] = {7};
  // The key is set once. The later EVP_MAC_init calls with a null key reuse it.
  EVP_MAC_init(mac, auth_key, sizeof auth_key, params);
  auto plain = Packet();
  // The 10 spare bytes in wire hold the tag truncated to 80 bits.
  std::vector<uint8_t> wire(plain.size() + 10), back(plain.size());
  uint8_t iv[16] = {}, tag[20];
  // Four zero bytes are appended to the MAC input after the packet, standing in for the rollover
  // counter.
  const uint8_t roc[4] = {};
  uint16_t seq = 0;
  int n = 0;
  size_t tl = 0;
  for (auto _ : state) {
    SetSeq(plain.data(), seq);
    // Only the low byte of seq reaches the IV; for example, seq 300 gives iv[13] = 44. The rest of
    // the IV stays zero.
    iv[13] = static_cast<uint8_t>(seq++);
    // The 12-byte header is copied unencrypted; only the payload is encrypted.
    std::memcpy(wire.data(), plain.data(), 12);
    EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(enc, wire.data() + 12, &n, plain.data() + 12, kPayload);
    EVP_MAC_init(mac, nullptr, 0, nullptr);
    // The MAC covers header plus ciphertext, which is plain.size() = 1212 bytes.
    EVP_MAC_update(mac, wire.data(), plain.size());
    EVP_MAC_update(mac, roc, 4);
    // The full 20-byte HMAC is computed, and only its first 10 bytes are kept as the tag.
    EVP_MAC_final(mac, tag, &tl, sizeof tag);
    std::memcpy(wire.data() + plain.size(), tag, 10);

    // The receive side recomputes the MAC over the same bytes and compares the tags with
    // CRYPTO_memcmp.
    EVP_MAC_init(mac, nullptr, 0, nullptr);
    EVP_MAC_update(mac, wire.data(), plain.size());
    EVP_MAC_update(mac, roc, 4);
    EVP_MAC_final(mac, tag, &tl, sizeof tag);
    if (CRYPTO_memcmp(tag, wire.data() + plain.size(), 10) != 0) state.SkipWithError("tag mismatch");
    std::memcpy(back.data(), wire.data(), 12);
    // Re-initialising with the same IV regenerates the same keystream, which restores the payload.
    EVP_EncryptInit_ex(dec, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(dec, back.data() + 12, &n, wire.data() + 12, kPayload);
    benchmark::DoNotOptimize(back.data());
  }
  EVP_MAC_CTX_free(mac);
  EVP_MAC_free(hmac);
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
}

void BM_EvpGcm(benchmark::State& state) {
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(enc, EVP_aes_128_gcm(), nullptr, kKey, nullptr);
  EVP_DecryptInit_ex(dec, EVP_aes_128_gcm(), nullptr, kKey, nullptr);
  auto plain = Packet();
  // The 16 spare bytes in wire hold the GCM tag.
  std::vector<uint8_t> wire(plain.size() + 16), back(plain.size());
  uint8_t iv[12] = {};
  uint16_t seq = 0;
  int n = 0;
  for (auto _ : state) {
    SetSeq(plain.data(), seq);
    // The low byte of seq goes in the last IV byte; for example, seq 258 gives iv[11] = 2.
    iv[11] = static_cast<uint8_t>(seq++);
    EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, iv);
    // A null output pointer makes the header additional authenticated data rather than encrypted
    // bytes.
    EVP_EncryptUpdate(enc, nullptr, &n, plain.data(), 12);
    std::memcpy(wire.data(), plain.data(), 12);
    EVP_EncryptUpdate(enc, wire.data() + 12, &n, plain.data() + 12, kPayload);
    // For GCM, the final call writes no output bytes; it completes the computation of the tag.
    EVP_EncryptFinal_ex(enc, wire.data() + plain.size(), &n);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, wire.data() + plain.size());

    EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, iv);
    // The expected tag must be set before EVP_DecryptFinal_ex, which returns 1 only when the tag
    // verifies.
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, wire.data() + plain.size());
    EVP_DecryptUpdate(dec, nullptr, &n, wire.data(), 12);
    std::memcpy(back.data(), wire.data(), 12);
    EVP_DecryptUpdate(dec, back.data() + 12, &n, wire.data() + 12, kPayload);
    if (EVP_DecryptFinal_ex(dec, back.data() + plain.size(), &n) != 1) state.SkipWithError("tag mismatch");
    benchmark::DoNotOptimize(back.data());
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
}

// BENCHMARK_CAPTURE registers the name "BM_Ours/CmSha1", which must match the strings in main's
// ratio table exactly.
BENCHMARK_CAPTURE(BM_Ours, CmSha1, Profile::kAes128CmHmacSha1_80);
BENCHMARK_CAPTURE(BM_LibSrtp, CmSha1, Profile::kAes128CmHmacSha1_80);
BENCHMARK(BM_EvpCtrHmac);
BENCHMARK_CAPTURE(BM_Ours, Gcm, Profile::kAeadAes128Gcm);
BENCHMARK_CAPTURE(BM_LibSrtp, Gcm, Profile::kAeadAes128Gcm);
BENCHMARK(BM_EvpGcm);

}  // namespace

int main(int argc, char** argv) {
  // Each entry is a label followed by the numerator benchmark name and then the denominator
  // benchmark name.
  streamhop::bench::RatioReporter reporter({
      {"CmSha1 ours / bare EVP", "BM_Ours/CmSha1", "BM_EvpCtrHmac"},
      {"CmSha1 ours / libsrtp2", "BM_Ours/CmSha1", "BM_LibSrtp/CmSha1"},
      {"Gcm    ours / bare EVP", "BM_Ours/Gcm", "BM_EvpGcm"},
      {"Gcm    ours / libsrtp2", "BM_Ours/Gcm", "BM_LibSrtp/Gcm"},
  });
  return streamhop::bench::RunWith(argc, argv, reporter);
}
