// SRTP and SRTCP (RFC 3711, RFC 7714) on OpenSSL EVP. Debian's libsrtp2 runs AES-CM and
// HMAC-SHA1 on NSS at several times the cost of EVP, so the media path uses this instead.
//
// Keying from DTLS-SRTP (RFC 5764 §4.2): export 2 * (key + salt) bytes with the label
// "EXTRACTOR-dtls_srtp" and no context. The material is laid out
//   client_write_key | server_write_key | client_write_salt | server_write_salt
// with the lengths of MasterKeyLength and MasterSaltLength for the negotiated profile:
//   SRTP_AES128_CM_SHA1_80 (0x0001): key 16, salt 14, 60 bytes in all;
//   SRTP_AEAD_AES_128_GCM  (0x0007): key 16, salt 12, 56 bytes in all.
// The DTLS client protects what it sends with the client key and salt and unprotects with the
// server's; the server the other way round. One Session per key: a sending Session and a
// receiving Session per transport (dtls::SrtpKeyingMaterial's local_* and remote_* pairs; the
// Profile values are the same code points as dtls::SrtpProfile).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"

namespace streamhop::rtc::srtp {

// DTLS-SRTP protection profile code points.
enum class Profile : uint16_t {
  kAes128CmHmacSha1_80 = 0x0001,
  kAeadAes128Gcm = 0x0007,
};

constexpr size_t MasterKeyLength(Profile) { return 16; }
constexpr size_t MasterSaltLength(Profile p) { return p == Profile::kAeadAes128Gcm ? 12 : 14; }
// Bytes ProtectRtp / ProtectRtcp add at most: the caller's output buffer must have this much
// room beyond the plain packet.
constexpr size_t RtpOverhead(Profile p) { return p == Profile::kAeadAes128Gcm ? 16 : 10; }
constexpr size_t RtcpOverhead(Profile p) { return p == Profile::kAeadAes128Gcm ? 20 : 14; }
inline constexpr size_t kMaxOverhead = 20;

// Errors matched by base::Is, for callers that count drops by cause.
const base::Error& AuthenticationFailed();  // tag mismatch: tampered or wrong key
const base::Error& ReplayDetected();        // index seen before, or older than the window
const base::Error& MalformedPacket();       // too short, or not RTP/RTCP version 2

struct SessionOptions {
  // Receive-side replay window per SSRC, in packets: 64..1024, rounded up to a multiple of 64.
  size_t replay_window = 128;
  // Receive side: an RTP SSRC without state gets none from its packets (each is checked as the
  // first of its stream) until KeepRtpStream, so the owner alone decides which streams it keeps.
  bool keep_rtp_streams_on_request = false;
  // Receive side: SRTCP replay windows kept at most (0: no limit); a window for a new SSRC
  // takes the place of the least recently used one, so a peer sending under ever new SSRCs
  // cannot grow them.
  size_t rtcp_stream_limit = 0;
};

// One master key and salt; any number of SSRCs in each direction, each with state created
// on demand (on the receive side only once a packet of it has authenticated, or once the owner
// keeps it). Protecting the same RTP packet again (a NACK resend) gives the same bytes and is
// allowed; the receiver accepts each index once per SSRC. Thread-safe: one lock per direction, so a protect and an
// unprotect never wait for each other. No allocation per packet once an SSRC is known.
class Session {
 public:
  static base::Result<Session> Create(Profile profile, std::span<const uint8_t> master_key,
                                      std::span<const uint8_t> master_salt, SessionOptions options = {});
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  Profile GetProfile() const;

  // Each call writes the result to out and returns its length. out may be the same buffer as
  // in (in-place) but must not otherwise overlap it; for Protect* it needs
  // in.size() + RtpOverhead / RtcpOverhead bytes.
  base::Result<size_t> ProtectRtp(std::span<const uint8_t> in, std::span<uint8_t> out);
  // unknown, when given, is set when the SSRC had no receive state (see
  // keep_rtp_streams_on_request).
  base::Result<size_t> UnprotectRtp(std::span<const uint8_t> in, std::span<uint8_t> out, bool* unknown = nullptr);
  base::Result<size_t> ProtectRtcp(std::span<const uint8_t> in, std::span<uint8_t> out);
  base::Result<size_t> UnprotectRtcp(std::span<const uint8_t> in, std::span<uint8_t> out);
  // Keeps receive state for an SSRC whose packet with this sequence number authenticated.
  void KeepRtpStream(uint32_t ssrc, uint16_t seq);
  // Drops the receive state of an SSRC the caller keeps no stream for (its RTP state and its
  // SRTCP replay window), so a peer that sends under ever new SSRCs cannot grow it; a later
  // packet of that SSRC starts afresh.
  void ForgetRtpStream(uint32_t ssrc);
  // Receive state held: RTP streams and SRTCP replay windows.
  size_t RtpStreamsKept() const;
  // What the receive side took since it was made, RTP and SRTCP together: packets that passed,
  // and the packets their streams' indexes say were sent meanwhile. The difference is the
  // inbound loss (late packets only blur it a little).
  struct Taken {
    uint64_t received = 0, expected = 0;
  };
  Taken Received() const;
  size_t RtcpStreamsKept() const;

  struct Impl;

 private:
  explicit Session(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace streamhop::rtc::srtp
