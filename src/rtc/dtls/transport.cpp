#include "rtc/dtls/transport.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>

#include "base/task.h"
#include "rtc/dtls/dgram_bio.h"

namespace streamhop::rtc::dtls {

namespace {

// ECDHE only; the RSA suites let us act as client towards servers with RSA certificates.
constexpr const char* kCipherList =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA";
constexpr const char* kExporterLabel = "EXTRACTOR-dtls_srtp";
// Datagrams kept until Start (a client may start before our answer is applied).
constexpr size_t kMaxEarlyDatagrams = 64;
constexpr size_t kRecordHeaderSize = 13;
constexpr auto kMinRetransmit = std::chrono::milliseconds(20);
// As many answers to a peer's repeated last flight as OpenSSL gives one that numbers it anew.
constexpr uint32_t kMaxFinalFlightResends = 12;

std::string TakeOpenSslError() {
  std::string msg;
  while (unsigned long code = ERR_get_error()) {
    if (msg.empty()) {
      char buf[256];
      ERR_error_string_n(code, buf, sizeof buf);
      msg = buf;
    }
  }
  return msg.empty() ? "unknown error" : msg;
}

}  // namespace

const char* ToString(State state) {
  switch (state) {
    case State::kNew:
      return "new";
    case State::kConnecting:
      return "connecting";
    case State::kConnected:
      return "connected";
    case State::kFailed:
      return "failed";
    case State::kClosed:
      return "closed";
  }
  return "unknown";
}

const char* ToString(SrtpProfile profile) {
  switch (profile) {
    case SrtpProfile::kAes128CmHmacSha1_80:
      return "SRTP_AES128_CM_SHA1_80";
    case SrtpProfile::kAeadAes128Gcm:
      return "SRTP_AEAD_AES_128_GCM";
  }
  return "unknown";
}

size_t SrtpKeyLength(SrtpProfile) { return 16; }
size_t SrtpSaltLength(SrtpProfile profile) { return profile == SrtpProfile::kAeadAes128Gcm ? 12 : 14; }

const base::Error& FingerprintMismatch() {
  static const base::Error e("remote certificate does not match the remote fingerprint");
  return e;
}

struct Transport::Impl {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  DatagramQueues queues;
  std::optional<base::Error> verify_error;

  ~Impl() {
    SSL_free(ssl);  // frees the BIO too
    SSL_CTX_free(ctx);
  }
};

Transport::Transport(std::shared_ptr<const Certificate> certificate, SendFunc send, TransportOptions options)
    : certificate_(std::move(certificate)),
      send_(std::move(send)),
      options_(std::move(options)),
      timers_(options_.timers ? options_.timers : SystemTimerScheduler()),
      impl_(std::make_unique<Impl>()) {}

Transport::~Transport() {
  base::LockGuard g(mu_);
  if (timer_id_) timers_->Cancel(timer_id_);
  timer_id_ = 0;
  if (keys_)
    for (auto* v : {&keys_->local_key, &keys_->local_salt, &keys_->remote_key, &keys_->remote_salt})
      OPENSSL_cleanse(v->data(), v->size());
}

base::Result<std::shared_ptr<Transport>> Transport::Create(std::shared_ptr<const Certificate> certificate,
                                                           SendFunc send, TransportOptions options) {
  if (!certificate) return base::Fail("failed to create DTLS transport: no certificate");
  if (!send) return base::Fail("failed to create DTLS transport: no send function");
  std::shared_ptr<Transport> t(new Transport(std::move(certificate), std::move(send), std::move(options)));
  if (auto st = t->Init(); !st) return base::FailWrap("failed to create DTLS transport", st.error());
  return t;
}

base::Status Transport::Init() {
  ERR_clear_error();
  auto fail = [](const char* what) { return base::Fail(std::string(what) + ": " + TakeOpenSslError()); };
  if (options_.srtp_profiles.empty()) return base::Fail("no SRTP profiles");
  // OpenSSL treats a timer with under 15 ms left as expired, so shorter ones would spin.
  if (options_.initial_retransmit < kMinRetransmit || options_.max_retransmit < options_.initial_retransmit)
    return base::Fail("invalid retransmission timeouts (at least 20 ms, max not below initial)");

  // Nobody else has the transport yet; taken so the SSL objects are set up under their lock too.
  base::LockGuard g(mu_);
  SSL_CTX* ctx = SSL_CTX_new(DTLS_method());
  if (!ctx) return fail("SSL_CTX_new");
  impl_->ctx = ctx;
  SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
  // We set the MTU ourselves: the BIO has no socket to ask.
  SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_use_certificate(ctx, certificate_->NativeCertificate()) != 1) return fail("certificate");
  if (SSL_CTX_use_PrivateKey(ctx, certificate_->NativeKey()) != 1) return fail("private key");
  if (SSL_CTX_check_private_key(ctx) != 1) return fail("key does not match certificate");
  if (SSL_CTX_set_cipher_list(ctx, kCipherList) != 1) return fail("cipher list");
  if (SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384") != 1) return fail("groups");
  // Both roles ask for the peer's certificate; the server would not otherwise. The chain is
  // self-signed: the verify callback accepts it and the SDP fingerprint decides.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, &Transport::VerifyCallback, this);

  std::string profiles;
  for (SrtpProfile p : options_.srtp_profiles) {
    if (!profiles.empty()) profiles += ':';
    profiles += ToString(p);
  }
  // Returns 0 on success, unlike the rest of the API.
  if (SSL_CTX_set_tlsext_use_srtp(ctx, profiles.c_str()) != 0) return fail("SRTP profiles");

  SSL* ssl = SSL_new(ctx);
  if (!ssl) return fail("SSL_new");
  impl_->ssl = ssl;
  SSL_set_app_data(ssl, this);
  BIO* bio = NewDatagramBio(&impl_->queues);
  if (!bio) return fail("BIO");
  SSL_set_bio(ssl, bio, bio);
  impl_->queues.mtu = options_.mtu;
  // Returns the MTU set, 0 when below the DTLS minimum.
  if (SSL_set_mtu(ssl, static_cast<long>(options_.mtu)) <= 0)
    return base::Fail("MTU " + std::to_string(options_.mtu) + " too small");
  DTLS_set_timer_cb(ssl, &Transport::TimerCallback);
  SSL_set_info_callback(ssl, &Transport::InfoCallback);
  return base::Ok();
}

void Transport::OnStateChange(StateCallback cb) {
  base::LockGuard g(out_mu_);
  state_cb_ = std::move(cb);
}

void Transport::SetRemoteFingerprints(std::vector<Fingerprint> fingerprints) {
  {
    base::LockGuard g(mu_);
    remote_fingerprints_ = std::move(fingerprints);
    Output out;
    VerifyPendingLocked(out);
    EnqueueLocked(out);
  }
  Drain();
}

base::Status Transport::Start(Role role) {
  {
    base::LockGuard g(mu_);
    if (state_ != State::kNew) return base::Fail(std::string("DTLS transport already ") + ToString(state_));
    role_ = role;
    if (role == Role::kClient) SSL_set_connect_state(impl_->ssl);
    else SSL_set_accept_state(impl_->ssl);
    Output out;
    SetStateLocked(State::kConnecting, out);
    progress_.last_advance = timers_->Now();
    DriveLocked(out);
    EnqueueLocked(out);
  }
  Drain();
  return base::Ok();
}

void Transport::HandleDatagram(std::span<const uint8_t> datagram) {
  // Shorter than a record header: nothing OpenSSL could use, and an empty read would look
  // like end of stream to it and stall the handshake.
  if (datagram.size() < kRecordHeaderSize) return;
  bool handshake = CarriesHandshake(datagram);
  {
    base::LockGuard g(mu_);
    if (state_ == State::kFailed || state_ == State::kClosed) return;
    if (handshake) progress_.last_peer_record = timers_->Now();
    auto& in = impl_->queues.incoming;
    if (state_ == State::kNew) {
      if (in.size() < kMaxEarlyDatagrams) in.emplace_back(datagram.begin(), datagram.end());
      return;
    }
    in.emplace_back(datagram.begin(), datagram.end());
    Output out;
    DriveLocked(out, handshake);
    EnqueueLocked(out);
  }
  Drain();
}

void Transport::Close() {
  {
    base::LockGuard g(mu_);
    if (state_ == State::kClosed) return;
    if (timer_id_) timers_->Cancel(timer_id_);
    timer_id_ = 0;
    Output out;
    if (handshake_done_ && state_ != State::kFailed) {
      ERR_clear_error();
      SSL_shutdown(impl_->ssl);  // queues close_notify; the peer's reply is not awaited
      ERR_clear_error();
    }
    impl_->queues.incoming.clear();
    SetStateLocked(State::kClosed, out);
    EnqueueLocked(out);
  }
  Drain();
}

State Transport::GetState() const {
  base::LockGuard g(mu_);
  return state_;
}

std::optional<base::Error> Transport::GetError() const {
  base::LockGuard g(mu_);
  return error_;
}

std::optional<Role> Transport::GetRole() const {
  base::LockGuard g(mu_);
  return role_;
}

HandshakeProgress Transport::GetHandshakeProgress() const {
  base::LockGuard g(mu_);
  return progress_;
}

base::Result<SrtpKeyingMaterial> Transport::GetSrtpKeyingMaterial() const {
  base::LockGuard g(mu_);
  if (state_ != State::kConnected || !keys_) return base::Fail("DTLS transport is not connected");
  return *keys_;
}

std::optional<SrtpProfile> Transport::SelectedSrtpProfile() const {
  base::LockGuard g(mu_);
  if (!verified_ || !keys_) return std::nullopt;
  return keys_->profile;
}

std::vector<uint8_t> Transport::RemoteCertificateDer() const {
  base::LockGuard g(mu_);
  return verified_ ? remote_der_ : std::vector<uint8_t>{};
}

void Transport::DriveLocked(Output& out, bool peer_handshake) {
  bool was_done = handshake_done_;
  if (state_ == State::kConnecting && !handshake_done_) HandshakeLocked(out);
  if (handshake_done_ && (state_ == State::kConnecting || state_ == State::kConnected)) ReadLocked(out);
  if (peer_handshake && was_done) AnswerRepeatLocked();
  CollectLocked(out);
  RescheduleTimerLocked();
}

void Transport::AnswerRepeatLocked() {
  // The peer resends its last flight, so ours did not reach it. OpenSSL answers only a copy
  // whose Finished has a record number new to it; a copy that repeats the first byte for byte
  // is answered here, once for all its datagrams.
  if (!impl_->queues.outgoing.empty()) {
    ++progress_.retransmissions;  // OpenSSL's answer
    return;
  }
  if (final_flight_.empty() || final_flight_resends_ >= kMaxFinalFlightResends) return;
  if (state_ != State::kConnecting && state_ != State::kConnected) return;
  auto now = timers_->Now();
  if (last_final_resend_ && now - *last_final_resend_ < options_.initial_retransmit) return;
  last_final_resend_ = now;
  impl_->queues.outgoing = final_flight_;
  ++final_flight_resends_;
  ++progress_.retransmissions;
}

void Transport::HandshakeLocked(Output& out) {
  // A resend that is due goes out first and by itself, as from the timer; OpenSSL would make it
  // unpacked, and beside what this call writes.
  timeval tv{};
  if (DTLSv1_get_timeout(impl_->ssl, &tv) == 1 && tv.tv_sec == 0 && tv.tv_usec == 0 && !RetransmitLocked(out)) return;
  ERR_clear_error();
  OSSL_HANDSHAKE_STATE before = SSL_get_state(impl_->ssl);
  int r = SSL_do_handshake(impl_->ssl);
  if (SSL_get_state(impl_->ssl) != before) progress_.last_advance = timers_->Now();
  if (r == 1) {
    // What this call wrote is our last flight (none when the peer's flight ended the handshake).
    final_flight_ = impl_->queues.outgoing;
    progress_.done = true;
    OnHandshakeDoneLocked(out);
    return;
  }
  int e = SSL_get_error(impl_->ssl, r);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    ERR_clear_error();
    return;
  }
  CollectLocked(out);  // our alert, if any, goes out before the state change
  if (impl_->verify_error) {
    ERR_clear_error();
    FailLocked(*impl_->verify_error, out);
  } else if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_READ_TIMEOUT_EXPIRED) {
    // OpenSSL retransmits on its own when we call in late; it gave up after too many.
    ERR_clear_error();
    FailLocked(base::Error("DTLS handshake timed out"), out);
  } else if (peer_alert_) {
    ERR_clear_error();
    FailLocked(base::Error("DTLS handshake failed: peer sent " + *peer_alert_), out);
  } else {
    FailLocked(base::Error("DTLS handshake failed: " + TakeOpenSslError()), out);
  }
}

void Transport::OnHandshakeDoneLocked(Output& out) {
  handshake_done_ = true;
  SSL* ssl = impl_->ssl;
  X509* peer = SSL_get0_peer_certificate(ssl);
  if (!peer) {
    FailLocked(base::Error("DTLS peer sent no certificate"), out);
    return;
  }
  int n = i2d_X509(peer, nullptr);
  if (n > 0) {
    remote_der_.resize(static_cast<size_t>(n));
    unsigned char* p = remote_der_.data();
    i2d_X509(peer, &p);
  }

  const SRTP_PROTECTION_PROFILE* sp = SSL_get_selected_srtp_profile(ssl);
  std::optional<SrtpProfile> profile;
  for (SrtpProfile p : options_.srtp_profiles)
    if (sp && sp->id == static_cast<unsigned long>(p)) profile = p;
  if (!profile) {
    FailLocked(base::Error("DTLS peer negotiated no SRTP profile"), out);
    return;
  }
  size_t kl = SrtpKeyLength(*profile), sl = SrtpSaltLength(*profile);
  std::vector<uint8_t> m(2 * (kl + sl));
  if (SSL_export_keying_material(ssl, m.data(), m.size(), kExporterLabel,
                                 std::char_traits<char>::length(kExporterLabel), nullptr, 0, 0) != 1) {
    FailLocked(base::Error("failed to export SRTP keying material: " + TakeOpenSslError()), out);
    return;
  }
  // client key | server key | client salt | server salt
  auto part = [&](size_t off, size_t len) { return std::vector<uint8_t>(m.begin() + off, m.begin() + off + len); };
  std::vector<uint8_t> ck = part(0, kl), sk = part(kl, kl), cs = part(2 * kl, sl), ss = part(2 * kl + sl, sl);
  OPENSSL_cleanse(m.data(), m.size());
  SrtpKeyingMaterial keys;
  keys.profile = *profile;
  bool client = role_ == Role::kClient;
  keys.local_key = client ? ck : sk;
  keys.local_salt = client ? cs : ss;
  keys.remote_key = client ? sk : ck;
  keys.remote_salt = client ? ss : cs;
  OPENSSL_cleanse(ck.data(), ck.size());
  OPENSSL_cleanse(sk.data(), sk.size());
  keys_ = std::move(keys);
  VerifyPendingLocked(out);
}

void Transport::VerifyPendingLocked(Output& out) {
  if (!handshake_done_ || verified_ || state_ != State::kConnecting || remote_fingerprints_.empty() || !keys_) return;
  X509* peer = SSL_get0_peer_certificate(impl_->ssl);
  if (auto st = CheckFingerprintLocked(peer); !st) {
    FailLocked(st.error(), out);
    return;
  }
  verified_ = true;
  SetStateLocked(State::kConnected, out);
}

base::Status Transport::CheckFingerprintLocked(const x509_st* cert) const {
  std::optional<Fingerprint> actual;
  bool supported = false;
  for (const Fingerprint& want : remote_fingerprints_) {
    auto got = ComputeFingerprint(cert, want.algorithm);
    if (!got) continue;
    supported = true;
    if (got->Matches(want)) return base::Ok();
    if (!actual) actual = *got;
  }
  std::string msg;
  if (!supported) {
    msg = "remote fingerprint has no supported hash function";
  } else {
    std::string expected;
    for (const Fingerprint& f : remote_fingerprints_) expected += (expected.empty() ? "" : ", ") + f.ToString();
    msg = "remote certificate fingerprint mismatch: got " + actual->ToString() + ", expected " + expected;
  }
  return base::Fail(base::Error::WrapWithMessage(msg, FingerprintMismatch()));
}

void Transport::ReadLocked(Output& out) {
  unsigned char buf[2048];
  for (;;) {
    ERR_clear_error();
    int r = SSL_read(impl_->ssl, buf, sizeof buf);
    if (r > 0) continue;  // no application data is carried; drop it
    int e = SSL_get_error(impl_->ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      ERR_clear_error();
      return;
    }
    CollectLocked(out);
    if (e == SSL_ERROR_ZERO_RETURN) {
      // close_notify: answer it and stop.
      SSL_shutdown(impl_->ssl);
      ERR_clear_error();
      if (timer_id_) timers_->Cancel(timer_id_);
      timer_id_ = 0;
      CollectLocked(out);
      SetStateLocked(State::kClosed, out);
      return;
    }
    std::string why = peer_alert_ ? "peer sent " + *peer_alert_ : TakeOpenSslError();
    ERR_clear_error();
    FailLocked(
        base::Error(std::string(state_ == State::kConnected ? "DTLS transport failed: " : "DTLS handshake failed: ") +
                    why),
        out);
    return;
  }
}

void Transport::FailLocked(base::Error err, Output& out) {
  if (state_ == State::kFailed || state_ == State::kClosed) return;
  error_ = std::move(err);
  if (timer_id_) timers_->Cancel(timer_id_);
  timer_id_ = 0;
  impl_->queues.incoming.clear();
  SetStateLocked(State::kFailed, out);
}

void Transport::SetStateLocked(State s, Output& out) {
  if (state_ == s) return;
  CollectLocked(out);
  state_ = s;
  out.push_back(Event{{}, s});
}

void Transport::CollectLocked(Output& out) {
  for (auto& d : impl_->queues.outgoing) out.push_back(Event{std::move(d), std::nullopt});
  impl_->queues.outgoing.clear();
}

void Transport::RescheduleTimerLocked() {
  timeval tv{};
  if (state_ != State::kConnecting || DTLSv1_get_timeout(impl_->ssl, &tv) != 1) {
    if (timer_id_) timers_->Cancel(timer_id_);
    timer_id_ = 0;
    return;
  }
  auto delay = std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
  auto deadline = base::Clock::now() + delay;
  // Most datagrams leave OpenSSL's deadline where it was: keep the timer then.
  if (timer_id_ && deadline - timer_deadline_ < std::chrono::milliseconds(1) &&
      timer_deadline_ - deadline < std::chrono::milliseconds(1))
    return;
  if (timer_id_) timers_->Cancel(timer_id_);
  std::weak_ptr<Transport> weak = weak_from_this();
  // The id is only known after Schedule returns; the callback reads it under mu_.
  auto id = std::make_shared<uint64_t>(0);
  timer_id_ = timers_->Schedule(delay, [weak, id] {
    if (auto self = weak.lock()) self->OnTimer(id);
  });
  timer_deadline_ = deadline;
  *id = timer_id_;
}

void Transport::OnTimer(const std::shared_ptr<uint64_t>& id) {
  {
    base::LockGuard g(mu_);
    if (*id == 0 || *id != timer_id_) return;  // replaced or cancelled meanwhile
    timer_id_ = 0;
    if (state_ != State::kConnecting || handshake_done_) return;
    Output out;
    if (RetransmitLocked(out)) RescheduleTimerLocked();
    EnqueueLocked(out);
  }
  Drain();
}

bool Transport::RetransmitLocked(Output& out) {
  // OpenSSL sends a new flight as one write but resends it a message per write: split over
  // datagrams, it arrives in part under loss, and some peers stall for good on a part (one
  // that cannot check a CertificateVerify before its Certificate). Only a resent flight is
  // packed, and on its own: a resent ClientHello carries a record version for which the
  // server drops the rest of its datagram.
  ERR_clear_error();
  impl_->queues.pack = true;
  int r = DTLSv1_handle_timeout(impl_->ssl);
  impl_->queues.pack = false;
  ERR_clear_error();
  CollectLocked(out);
  if (r < 0) {
    FailLocked(base::Error("DTLS handshake timed out"), out);
    return false;
  }
  if (r > 0) ++progress_.retransmissions;
  return true;
}

void Transport::EnqueueLocked(Output& out) {
  if (out.empty()) return;
  base::LockGuard g(out_mu_);
  for (auto& ev : out) out_queue_.push_back(std::move(ev));
  out.clear();
}

void Transport::Drain() {
  base::UniqueLock lk(out_mu_);
  // Whoever is delivering already (this thread further up the stack, or another) takes ours too.
  if (delivering_) return;
  delivering_ = true;
  while (!out_queue_.empty()) {
    Output batch = std::move(out_queue_);
    out_queue_.clear();
    StateCallback cb = state_cb_;
    lk.unlock();
    for (Event& ev : batch) {
      try {
        if (ev.state) {
          if (cb) cb(*ev.state);
        } else {
          send_(ev.datagram);
        }
      } catch (const std::exception& e) {
        // A throwing owner callback must not wedge delivery; it is reported, not lost.
        base::detail::Report({base::RuntimeReport::Kind::kTaskException, std::string("dtls callback: ") + e.what()});
      } catch (...) {
        base::detail::Report({base::RuntimeReport::Kind::kTaskException, "dtls callback: unknown exception"});
      }
    }
    lk.lock();
  }
  delivering_ = false;
}

int Transport::VerifyCallback(x509_store_ctx_st* store, void* arg) {
  auto* self = static_cast<Transport*>(arg);
  // Runs inside SSL_do_handshake, so mu_ is held: the analysis cannot see through OpenSSL.
  self->mu_.AssertHeld();
  X509* cert = X509_STORE_CTX_get0_cert(store);
  if (!cert) return 0;
  if (self->remote_fingerprints_.empty()) return 1;  // checked once the fingerprint arrives
  if (auto st = self->CheckFingerprintLocked(cert); !st) {
    self->impl_->verify_error = st.error();
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  return 1;
}

unsigned int Transport::TimerCallback(ssl_st* ssl, unsigned int previous_us) {
  auto* self = static_cast<Transport*>(SSL_get_app_data(ssl));
  auto us = [](base::Duration d) {
    auto v = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    return static_cast<unsigned int>(std::clamp<long long>(v, 1, 0x7fffffff));
  };
  unsigned int initial = us(self->options_.initial_retransmit);
  unsigned int max = us(self->options_.max_retransmit);
  if (previous_us == 0) return initial;
  return previous_us >= max / 2 ? max : previous_us * 2;
}

void Transport::InfoCallback(const ssl_st* ssl, int where, int ret) {
  if (!(where & SSL_CB_ALERT) || !(where & SSL_CB_READ)) return;
  auto* self = static_cast<Transport*>(SSL_get_app_data(ssl));
  // Runs inside the SSL calls, all made under mu_: the analysis cannot see through OpenSSL.
  self->mu_.AssertHeld();
  self->peer_alert_ = std::string(SSL_alert_type_string_long(ret)) + " alert: " + SSL_alert_desc_string_long(ret);
}

}  // namespace streamhop::rtc::dtls
