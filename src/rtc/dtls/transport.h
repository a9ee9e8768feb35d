// DTLS 1.2 with DTLS-SRTP key export over a datagram path the owner provides (the ICE
// transport). The owner feeds datagrams in and sends what comes out; the transport owns no
// socket and no thread, only a retransmission timer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/lock.h"
#include "rtc/dtls/certificate.h"
#include "rtc/dtls/timer.h"

struct ssl_st;
struct x509_store_ctx_st;

namespace streamhop::rtc::dtls {

// Client = SDP setup:active, server = setup:passive.
enum class Role { kClient, kServer };

// The W3C RTCDtlsTransportState values.
enum class State { kNew, kConnecting, kConnected, kFailed, kClosed };
// "new", "connecting", "connected", "failed", "closed".
const char* ToString(State state);

// DTLS-SRTP protection profiles (RFC 5764 / RFC 7714 code points).
enum class SrtpProfile : uint16_t {
  kAes128CmHmacSha1_80 = 0x0001,
  kAeadAes128Gcm = 0x0007,
};
// "SRTP_AES128_CM_SHA1_80", "SRTP_AEAD_AES_128_GCM".
const char* ToString(SrtpProfile profile);
size_t SrtpKeyLength(SrtpProfile profile);   // 16 for both
size_t SrtpSaltLength(SrtpProfile profile);  // 14 for CM, 12 for GCM

// Keys from the "EXTRACTOR-dtls_srtp" exporter, split by role: local_* protects what this side
// sends, remote_* what it receives.
struct SrtpKeyingMaterial {
  SrtpProfile profile = SrtpProfile::kAeadAes128Gcm;
  std::vector<uint8_t> local_key, local_salt;
  std::vector<uint8_t> remote_key, remote_salt;
};

// Error matched by base::Is when the peer's certificate does not match the SDP fingerprint.
const base::Error& FingerprintMismatch();

struct TransportOptions {
  // In preference order; the server's order decides.
  std::vector<SrtpProfile> srtp_profiles = {SrtpProfile::kAeadAes128Gcm, SrtpProfile::kAes128CmHmacSha1_80};
  // Largest datagram written (DTLS record layer, UDP/IP headers not counted).
  size_t mtu = 1200;
  // First handshake retransmission (at least 20 ms), doubled on each further one up to
  // max_retransmit. After 12 unanswered retransmissions the handshake fails. Our answers to a
  // peer that resends its last flight byte for byte are at least initial_retransmit apart.
  base::Duration initial_retransmit = std::chrono::milliseconds(100);
  base::Duration max_retransmit = std::chrono::seconds(3);
  // Where the retransmission timer runs and the time progress is stamped with; nullptr is the
  // process-wide TimerService and the steady clock.
  std::shared_ptr<TimerScheduler> timers;
};

// How far the handshake has got, for telling a slow handshake from a stuck one: a peer that
// keeps resending while our side stays where it is (last_peer_record recent, last_advance
// old) or that fell silent (last_peer_record old) will not finish it. Times are the
// TimerScheduler's Now().
struct HandshakeProgress {
  // Our side finished the handshake (the fingerprint check may still be pending).
  bool done = false;
  // When the peer's last handshake or ChangeCipherSpec record arrived, if one did.
  std::optional<base::Clock::time_point> last_peer_record;
  // When our side last moved on: started, took a message it lacked, finished.
  std::optional<base::Clock::time_point> last_advance;
  // Flights we sent again: on our timer, or our last flight when the peer resent its own.
  uint32_t retransmissions = 0;
};

// Thread-safe: HandleDatagram, SetRemoteFingerprints, Start, Close and the getters may be
// called from any thread. The send function and the state callback are never called with an
// internal lock held; they are called in order, one at a time, from whichever thread drives
// the transport at that moment (network thread, timer thread, caller of Close). A callback may
// call back into the transport (Close from the state callback is fine). When another thread is
// delivering at the time of Close, its last sends and the closed callback may land just after
// Close returns: keep the send target alive as long as the transport.
class Transport : public std::enable_shared_from_this<Transport> {
 public:
  using SendFunc = std::function<void(std::span<const uint8_t>)>;
  using StateCallback = std::function<void(State)>;

  static base::Result<std::shared_ptr<Transport>> Create(std::shared_ptr<const Certificate> certificate, SendFunc send,
                                                         TransportOptions options = {});
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  void OnStateChange(StateCallback cb);

  // The fingerprints from the remote SDP; any time before or after Start. The transport turns
  // connected only once the peer's certificate matches one of them (algorithms we cannot
  // compute are skipped); a mismatch fails it with an error matching FingerprintMismatch().
  // Once connected or failed, later calls change nothing.
  void SetRemoteFingerprints(std::vector<Fingerprint> fingerprints);

  // Begins the handshake in the negotiated role (the client sends its first flight now).
  // Datagrams that arrive before Start are kept and processed then.
  base::Status Start(Role role);

  // One incoming DTLS datagram (first byte 20..63).
  void HandleDatagram(std::span<const uint8_t> datagram);

  // Sends close_notify if the handshake had finished and turns closed (from any state).
  // Idempotent; datagrams after it are ignored.
  void Close();

  State GetState() const;
  // Why the transport failed, once it has.
  std::optional<base::Error> GetError() const;
  std::optional<Role> GetRole() const;
  HandshakeProgress GetHandshakeProgress() const;
  // Available once connected (never before the fingerprint matched).
  base::Result<SrtpKeyingMaterial> GetSrtpKeyingMaterial() const;
  std::optional<SrtpProfile> SelectedSrtpProfile() const;
  // The peer's certificate (DER), once connected.
  std::vector<uint8_t> RemoteCertificateDer() const;
  const std::shared_ptr<const Certificate>& LocalCertificate() const { return certificate_; }

 private:
  struct Impl;
  Transport(std::shared_ptr<const Certificate> certificate, SendFunc send, TransportOptions options);

  // Outputs gathered under mu_, queued in order before mu_ is released, and delivered after.
  struct Event {
    std::vector<uint8_t> datagram;
    std::optional<State> state;
  };
  using Output = std::vector<Event>;

  base::Status Init();
  // peer_handshake: the datagram carries a handshake or ChangeCipherSpec record.
  void DriveLocked(Output& out, bool peer_handshake = false) REQUIRES(mu_);
  // After the handshake: the peer sent a handshake record, its last flight again.
  void AnswerRepeatLocked() REQUIRES(mu_);
  void HandshakeLocked(Output& out) REQUIRES(mu_);
  void ReadLocked(Output& out) REQUIRES(mu_);
  void OnHandshakeDoneLocked(Output& out) REQUIRES(mu_);
  void VerifyPendingLocked(Output& out) REQUIRES(mu_);
  void FailLocked(base::Error err, Output& out) REQUIRES(mu_);
  void SetStateLocked(State s, Output& out) REQUIRES(mu_);
  void CollectLocked(Output& out) REQUIRES(mu_);
  void RescheduleTimerLocked() REQUIRES(mu_);
  void OnTimer(const std::shared_ptr<uint64_t>& id);
  // Resends the flight whose timer ran out; false when that failed the handshake.
  bool RetransmitLocked(Output& out) REQUIRES(mu_);
  void EnqueueLocked(Output& out) REQUIRES(mu_);
  // Runs the owner's callbacks, which may call back in: never with mu_ held.
  void Drain() EXCLUDES(mu_);
  base::Status CheckFingerprintLocked(const x509_st* cert) const REQUIRES(mu_);

  static int VerifyCallback(x509_store_ctx_st* store, void* arg);
  static unsigned int TimerCallback(ssl_st* ssl, unsigned int previous_us);
  static void InfoCallback(const ssl_st* ssl, int where, int ret);

  const std::shared_ptr<const Certificate> certificate_;
  const SendFunc send_;
  const TransportOptions options_;
  std::shared_ptr<TimerScheduler> timers_;

  mutable base::PlainMutex mu_;  // guards the SSL object and everything below
  const std::unique_ptr<Impl> impl_ PT_GUARDED_BY(mu_);
  State state_ GUARDED_BY(mu_) = State::kNew;
  std::optional<Role> role_ GUARDED_BY(mu_);
  std::optional<base::Error> error_ GUARDED_BY(mu_);
  std::vector<Fingerprint> remote_fingerprints_ GUARDED_BY(mu_);
  bool handshake_done_ GUARDED_BY(mu_) = false;  // the TLS handshake finished (fingerprint may be pending)
  bool verified_ GUARDED_BY(mu_) = false;        // peer certificate matched the SDP fingerprint
  std::optional<SrtpKeyingMaterial> keys_ GUARDED_BY(mu_);
  std::vector<uint8_t> remote_der_ GUARDED_BY(mu_);
  std::optional<std::string> peer_alert_ GUARDED_BY(mu_);
  // Our last flight as written when the handshake finished, for a peer that resends its own
  // byte for byte: OpenSSL drops that copy's Finished as a replay instead of answering it.
  std::vector<std::vector<uint8_t>> final_flight_ GUARDED_BY(mu_);
  uint32_t final_flight_resends_ GUARDED_BY(mu_) = 0;
  std::optional<base::Clock::time_point> last_final_resend_ GUARDED_BY(mu_);
  HandshakeProgress progress_ GUARDED_BY(mu_);
  uint64_t timer_id_ GUARDED_BY(mu_) = 0;
  base::Clock::time_point timer_deadline_ GUARDED_BY(mu_){};

  // Ordered delivery of outputs, one thread at a time.
  base::PlainMutex out_mu_;
  Output out_queue_ GUARDED_BY(out_mu_);
  bool delivering_ GUARDED_BY(out_mu_) = false;
  StateCallback state_cb_ GUARDED_BY(out_mu_);
};

}  // namespace streamhop::rtc::dtls
