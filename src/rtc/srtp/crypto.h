// The per-packet transforms of one key set (SRTP or SRTCP keys) in one direction, on reused
// EVP contexts: AES-128-CM with HMAC-SHA1-80 (RFC 3711) and AEAD_AES_128_GCM (RFC 7714).
// Index bookkeeping (ROC, replay) is the caller's.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "rtc/srtp/session.h"

namespace streamhop::rtc::srtp::detail {

inline constexpr uint8_t kLabelRtpEncryption = 0x00;
inline constexpr uint8_t kLabelRtpAuth = 0x01;
inline constexpr uint8_t kLabelRtpSalt = 0x02;
inline constexpr uint8_t kLabelRtcpEncryption = 0x03;
inline constexpr uint8_t kLabelRtcpAuth = 0x04;
inline constexpr uint8_t kLabelRtcpSalt = 0x05;

// The AES-CM PRF with key derivation rate 0; a 12-byte salt is zero-extended to 14 bytes.
base::Status DeriveKey(std::span<const uint8_t> master_key, std::span<const uint8_t> master_salt, uint8_t label,
                       std::span<uint8_t> out);

struct SessionKeys {
  std::vector<uint8_t> encryption_key;  // 16 bytes
  std::vector<uint8_t> auth_key;        // 20 bytes for HMAC-SHA1, empty for GCM
  std::vector<uint8_t> salt;            // 14 bytes for CM, 12 for GCM
};

base::Result<SessionKeys> DeriveSessionKeys(Profile profile, std::span<const uint8_t> master_key,
                                            std::span<const uint8_t> master_salt, bool rtcp);

class Crypto {
 public:
  // encrypt: contexts for the sending side, else for the receiving side.
  static base::Result<std::unique_ptr<Crypto>> Create(Profile profile, const SessionKeys& keys, bool encrypt);
  ~Crypto();
  Crypto(const Crypto&) = delete;
  Crypto& operator=(const Crypto&) = delete;

  // in holds a whole RTP packet whose header is header_len bytes; out has room for
  // in.size() + tag. out may alias in exactly.
  base::Result<size_t> ProtectRtp(std::span<const uint8_t> in, uint8_t* out, size_t header_len, uint32_t ssrc,
                                  uint32_t roc, uint16_t seq);
  // in is a whole SRTP packet; checks the tag before writing anything but the plain header.
  base::Result<size_t> UnprotectRtp(std::span<const uint8_t> in, uint8_t* out, size_t header_len, uint32_t ssrc,
                                    uint32_t roc, uint16_t seq);
  // Always encrypts (E bit set).
  base::Result<size_t> ProtectRtcp(std::span<const uint8_t> in, uint8_t* out, uint32_t ssrc, uint32_t index);
  // The trailer (E bit and index) is read by the caller first: see RtcpTrailer.
  base::Result<size_t> UnprotectRtcp(std::span<const uint8_t> in, uint8_t* out, uint32_t ssrc, uint32_t index,
                                     bool encrypted);

  size_t RtpTagLength() const { return gcm_ ? 16 : 10; }
  size_t RtcpTrailerLength() const { return RtpTagLength() + 4; }
  // Offset of the E-bit/index word within an SRTCP packet of the given length.
  size_t RtcpIndexOffset(size_t len) const { return gcm_ ? len - 4 : len - 14; }

 private:
  Crypto() = default;
  bool Mac(std::span<const uint8_t> a, std::span<const uint8_t> b, uint8_t out[20]);
  void CmIv(uint32_t ssrc, uint64_t index, uint8_t iv[16]) const;
  void GcmIv(uint32_t ssrc, uint64_t index, uint8_t iv[12]) const;

  bool gcm_ = false;
  bool encrypt_ = false;
  std::vector<uint8_t> salt_;
  EVP_CIPHER_CTX* cipher_ = nullptr;
  EVP_MAC_CTX* mac_ = nullptr;
};

}  // namespace streamhop::rtc::srtp::detail
