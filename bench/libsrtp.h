// The fixed keys the SRTP benches protect with, and a libsrtp2 session on them as the
// reference implementation to compare against.
#pragma once

#include <srtp2/srtp.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "rtc/srtp/session.h"

namespace streamhop::bench {

inline constexpr uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
inline constexpr uint8_t kSalt[14] = {21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34};

// One direction of a libsrtp2 session for the profile; aborts when libsrtp2 refuses it.
inline srtp_t NewLibSrtp(rtc::srtp::Profile profile, bool outbound) {
  srtp_init();
  srtp_policy_t pol;
  std::memset(&pol, 0, sizeof pol);
  if (profile == rtc::srtp::Profile::kAeadAes128Gcm) {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&pol.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&pol.rtcp);
  } else {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&pol.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&pol.rtcp);
  }
  // libsrtp2 reads key and salt from one buffer, and keeps the pointer.
  static uint8_t key[30];
  std::memcpy(key, kKey, 16);
  std::memcpy(key + 16, kSalt, 14);
  pol.key = key;
  pol.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
  pol.window_size = 128;
  pol.allow_repeat_tx = 1;
  srtp_t s = nullptr;
  if (srtp_create(&s, &pol) != srtp_err_status_ok) std::abort();
  return s;
}

}  // namespace streamhop::bench
