/*
 * Builds and tears down a peer connection and serves its getters and callback setters. Init
 * creates the certificate, ICE agent, DTLS transport and interceptor chain, then registers agent
 * and DTLS callbacks that reach the connection through a weak pointer and update its state under
 * mu. State-change and candidate callbacks go to per-kind Dispatchers, so user code runs off the
 * network threads, in posting order. Init must be called once the object is held by a
 * std::shared_ptr, since every callback reaches it through weak_from_this. Close marks the
 * connection closed under mu, then shuts down transports, streams, senders, receivers and the
 * chain outside the lock.
 */
#include "rtc/pc/peer_connection.h"

#include <openssl/rand.h>

#include "rtc/pc/peer_connection_impl.h"

namespace streamhop::rtc::pc {

using base::Fail;

// Redraws until the value is nonzero, so zero is never returned as an SSRC.
uint32_t RandomU32() {
  uint32_t v = 0;
  while (v == 0) RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

// Each random byte is reduced modulo the 62 characters of the alphabet to pick one character.
std::string RandomId(size_t n) {
  static const char* a = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::vector<uint8_t> r(n);
  RAND_bytes(r.data(), static_cast<int>(n));
  std::string s;
  for (auto b : r) s += a[b % 62];
  return s;
}

// Drops the callback when stopped or when kCapacity callbacks are already waiting. Only the Post
// that finds no drain running starts a drain thread, so callbacks of one dispatcher run one at a
// time in posting order.
void Dispatcher::Post(std::function<void()> fn) {
  bool start;
  {
    base::LockGuard g(st_->mu);
    if (st_->stopped || st_->q.size() >= kCapacity) return;
    st_->q.push_back(std::move(fn));
    start = !std::exchange(st_->draining, true);
  }
  // The callbacks come from other folders and may block: a thread of its own for now.
  if (start) base::Go([st = st_] { Drain(st); });
}

// Later posts are dropped, but callbacks already queued still run, because Drain never checks
// stopped.
void Dispatcher::Stop() {
  base::LockGuard g(st_->mu);
  st_->stopped = true;
}

// Runs each callback with the lock released so it may block or post again; draining is cleared
// under the lock only when the queue is empty, so a concurrent Post either sees it set or starts a
// new drain.
void Dispatcher::Drain(const std::shared_ptr<State>& st) {
  for (;;) {
    std::function<void()> fn;
    {
      base::LockGuard g(st->mu);
      if (st->q.empty()) {
        st->draining = false;
        return;
      }
      fn = std::move(st->q.front());
      st->q.pop_front();
    }
    base::detail::RunGuarded(fn);
  }
}

PeerConnection::PeerConnection() : impl_(std::make_unique<Impl>()) {}

// Destruction closes the connection; Close returns early when it has already run.
PeerConnection::~PeerConnection() { Close(); }

base::Status PeerConnection::Init(const API& api, const Configuration& config) {
  auto& m = *impl_;
  // weak_from_this is empty unless the object is already owned by a std::shared_ptr.
  m.self = weak_from_this();
  m.media = api.Media();
  m.settings = api.Settings();
  m.config = config;
  id_ = "PeerConnection-" + RandomId(10);
  m.log = interceptor::DefaultLoggerFactory()->NewLogger("peer_connection");
  m.dropped_streams_warn = std::make_unique<base::LogLimiter>(m.settings.unknown_ssrc_warn_interval);
  m.held_streams_warn = std::make_unique<base::LogLimiter>(m.settings.unknown_ssrc_warn_interval);
  // The chain is named after this connection's random ID, which is set just above.
  auto chain = api.Interceptors().Build(id_);
  if (!chain) return Fail(chain.error());
  m.chain = *chain;
  auto cert = dtls::Certificate::Generate();
  if (!cert) return Fail(cert.error());
  m.cert = *cert;

  ice::Config ic;
  for (const auto& s : config.ice_servers)
    for (const auto& u : s.urls)
      if (u.rfind("stun:", 0) == 0) ic.stun_urls.push_back(u);
  ic.interface_filter = m.settings.interface_filter;
  ic.ip_filter = m.settings.ip_filter;
  ic.include_loopback = m.settings.include_loopback;
  ic.mux = m.settings.udp_mux;
  ic.net = m.settings.network;
  ic.disconnected_timeout = m.settings.ice_disconnected;
  ic.failed_timeout = m.settings.ice_failed;
  ic.keepalive_interval = m.settings.ice_keepalive;
  ic.probe_after = m.settings.ice_probe_after;
  ic.recheck_interval = m.settings.ice_recheck_interval;
  ic.max_remote_candidates = m.settings.remote_candidate_limit;
  ic.warn = [log = interceptor::DefaultLoggerFactory()->NewLogger("ice")](const std::string& msg) {
    if (log) log->Warn(msg);
  };
  auto agent = ice::Agent::Create(ic);
  if (!agent) return Fail(agent.error());
  m.wire->agent = *agent;

  dtls::TransportOptions dopt;
  dopt.srtp_profiles = m.settings.srtp_profiles;
  // The DTLS transport sends through a weak pointer to the Wire, so it does not keep the Wire
  // alive and drops output once the Wire is gone.
  std::weak_ptr<Wire> ww = m.wire;
  auto tr = dtls::Transport::Create(
      m.cert,
      [ww](std::span<const uint8_t> d) {
        if (auto w = ww.lock()) (void)w->agent->Send(d);
      },
      dopt);
  if (!tr) return Fail(tr.error());
  m.dtls = *tr;

  std::weak_ptr<PeerConnection> weak = weak_from_this();
  m.dtls->OnStateChange([weak](dtls::State s) {
    if (auto pc = weak.lock()) pc->impl_->OnDtlsState(s);
  });
  m.wire->agent->OnPacket([weak](std::span<const uint8_t> d) {
    if (auto pc = weak.lock()) pc->impl_->HandleIncoming(d);
  });
  // Candidates are reported under the first transceiver's mid, or "0" when there is none; a null
  // candidate is posted as an empty optional, meaning gathering ended.
  m.wire->agent->OnCandidate([weak](std::optional<sdp::Candidate> c) {
    auto pc = weak.lock();
    if (!pc) return;
    auto& im = *pc->impl_;
    base::LockGuard g(im.mu);
    if (im.closed) return;
    std::string mid = im.transceivers.empty() ? "0" : im.transceivers.front()->Mid();
    std::optional<ICECandidate> out;
    if (c) out = FromSdpCandidate(*c, mid, im.wire->agent->LocalUfrag());
    if (auto cb = im.on_candidate) im.d_candidate.Post([cb, out] { cb(out); });
  });
  m.wire->agent->OnGatheringStateChange([weak](ice::GatheringState s) {
    auto pc = weak.lock();
    if (!pc) return;
    auto& im = *pc->impl_;
    base::LockGuard g(im.mu);
    // Agent states other than gathering and complete report as new, and a repeated state is not
    // reported again.
    ICEGatheringState gs = s == ice::GatheringState::kGathering  ? ICEGatheringState::kGathering
                           : s == ice::GatheringState::kComplete ? ICEGatheringState::kComplete
                                                                 : ICEGatheringState::kNew;
    if (gs == im.gathering || im.closed) return;
    im.gathering = gs;
    if (auto cb = im.on_gathering) im.d_gathering.Post([cb, gs] { cb(gs); });
  });
  m.wire->agent->OnConnectionStateChange([weak](ice::ConnectionState s) {
    auto pc = weak.lock();
    if (!pc) return;
    auto& im = *pc->impl_;
    bool start_dtls = false;
    std::optional<dtls::Role> role;
    {
      base::LockGuard g(im.mu);
      if (im.closed) return;
      // The states are mapped by numeric value offset by one, so the two enums must keep their
      // members in matching order.
      auto is = static_cast<ICEConnectionState>(static_cast<int>(s) + 1);
      if (is == im.ice_state) return;
      // Disconnected counts as connected here, so recovering from disconnected does not start the
      // DTLS handshake again.
      bool was_connected = im.ice_state == ICEConnectionState::kConnected ||
                           im.ice_state == ICEConnectionState::kCompleted ||
                           im.ice_state == ICEConnectionState::kDisconnected;
      im.ice_state = is;
      if (auto cb = im.on_ice_state) im.d_ice_state.Post([cb, is] { cb(is); });
      if (is == ICEConnectionState::kConnected && !was_connected) {
        start_dtls = true;
        role = im.dtls_role;
      }
      im.UpdatePcStateLocked();
    }
    // DTLS starts outside mu and only if a role was chosen by an answer.
    if (start_dtls && role) (void)im.dtls->Start(*role);
  });

  // RTCP: one reader for the connection through the chain, one writer for everyone.
  m.rtcp_reader = m.chain->BindRTCPReader(m.rtcp_in);
  // All outgoing RTCP passes through the chain into one network writer shared by the connection.
  m.rtcp_writer = m.chain->BindRTCPWriter(std::make_shared<NetRTCPWriter>(m.wire));
  // Our own code down to the senders' and receivers' queues: a task, not a thread.
  base::GoTask([weak] { Impl::RTCPLoop(weak); });
  return {};
}

base::Result<std::shared_ptr<RTPSender>> PeerConnection::AddTrack(std::shared_ptr<TrackLocalStaticRTP> track) {
  auto& m = *impl_;
  base::LockGuard g(m.mu);
  if (m.closed) return Fail("peer connection is closed");
  std::shared_ptr<RTPTransceiver> t;
  // Any transceiver of the kind whose sender never had a track takes it, whatever its
  // direction: one a remote offer created for a section it only receives is sendonly.
  for (const auto& x : m.transceivers) {
    if (x->kind_ == track->Kind() && !x->stopped_ && (!x->Sender() || !x->Sender()->track_)) {
      t = x;
      break;
    }
  }
  if (!t) {
    t = std::make_shared<RTPTransceiver>();
    t->kind_ = track->Kind();
    t->setDirection(RTPTransceiverDirection::kSendrecv);
    t->receiver_ = std::make_shared<RTPReceiver>();
    m.transceivers.push_back(t);
  } else if (t->Direction() == RTPTransceiverDirection::kRecvonly) {
    t->setDirection(RTPTransceiverDirection::kSendrecv);
  } else if (t->Direction() == RTPTransceiverDirection::kInactive) {
    t->setDirection(RTPTransceiverDirection::kSendonly);
  }
  auto sender = t->Sender();
  if (!sender) {
    sender = std::make_shared<RTPSender>();
    t->setSender(sender);
  }
  sender->track_ = track;
  // Each track attached gets a fresh random SSRC, replacing any the sender already had.
  sender->ssrc_ = RandomU32();
  // Once transports are running the new sender is bound at once; before that, binding happens when
  // they start.
  if (m.transports_started) m.BindSendersLocked();
  return sender;
}

base::Result<std::shared_ptr<RTPTransceiver>> PeerConnection::AddTransceiverFromKind(MediaKind kind,
                                                                                     TransceiverInit init) {
  auto& m = *impl_;
  base::LockGuard g(m.mu);
  if (m.closed) return Fail("peer connection is closed");
  if (kind != MediaKind::kAudio && kind != MediaKind::kVideo) return Fail("unsupported media kind");
  auto t = std::make_shared<RTPTransceiver>();
  t->kind_ = kind;
  t->setDirection(init.direction);
  t->receiver_ = std::make_shared<RTPReceiver>();
  auto sender = std::make_shared<RTPSender>();
  // The sender gets an SSRC now but no track, which leaves it free for a later AddTrack.
  sender->ssrc_ = RandomU32();
  t->setSender(std::move(sender));
  m.transceivers.push_back(t);
  return t;
}

// Closing twice returns success the second time without doing anything.
base::Status PeerConnection::Close() {
  auto& m = *impl_;
  std::vector<std::shared_ptr<InboundStream>> streams;
  std::vector<std::shared_ptr<RTPTransceiver>> ts;
  {
    base::LockGuard g(m.mu);
    if (m.closed) return {};
    m.closed = true;
    ts = m.transceivers;
    for (const auto& t : ts)
      if (auto s = t->Sender(); s && s->track_ && s->bound_) s->track_->Unbind(s->binding_id_);
    m.ice_state = ICEConnectionState::kClosed;
    if (auto cb = m.on_ice_state) m.d_ice_state.Post([cb] { cb(ICEConnectionState::kClosed); });
    m.SetSignalingLocked(SignalingState::kClosed);
    m.UpdatePcStateLocked();
  }
  (void)m.wire->agent->Close();
  m.dtls->Close();
  m.wire->tx.store(nullptr);
  {
    base::LockGuard g(m.streams_mu);
    // Streams are copied out under streams_mu and closed after it is released.
    for (auto& [ssrc, st] : m.streams) streams.push_back(st);
  }
  for (auto& st : streams) {
    if (st->queue) st->queue->Close();
    if (st->track) st->track->close(false);
  }
  for (const auto& t : ts) {
    if (t->Sender()) t->Sender()->Close();
    if (t->receiver_) {
      t->receiver_->Close();
      t->receiver_->RtxQueue().Close();
    }
  }
  m.rtcp_in->Close();
  for (const auto& t : ts) {
    if (auto s = t->Sender(); s && s->bound_) m.chain->UnbindLocalStream(s->info_);
  }
  // Remote streams are unbound unless they are retransmission streams without a reader of their
  // own.
  for (auto& st : streams)
    if (!st->rtx || st->rtx_reader) m.chain->UnbindRemoteStream(st->info);
  auto st = m.chain->Close();
  // Dispatchers are stopped last, so the closed-state callbacks posted above still run.
  m.d_pc_state.Stop();
  m.d_candidate.Stop();
  m.d_ice_state.Stop();
  m.d_gathering.Stop();
  m.d_signaling.Stop();
  return st;
}

PeerConnectionState PeerConnection::ConnectionState() const {
  base::LockGuard g(impl_->mu);
  return impl_->pc_state;
}

PeerConnection::SrtpReceiveState PeerConnection::SrtpState() const {
  auto rx = impl_->wire->rx.load();
  // Returns an empty state while the Wire has no receive context installed.
  if (!rx) return {};
  const auto taken = rx->Received();
  return {rx->RtpStreamsKept(), rx->RtcpStreamsKept(), taken.received, taken.expected};
}

dtls::HandshakeProgress PeerConnection::DTLSHandshakeProgress() const { return impl_->dtls->GetHandshakeProgress(); }

ice::Checklist::Progress PeerConnection::ICEProgress() const { return impl_->wire->agent->GetProgress(); }

ICEConnectionState PeerConnection::ICEConnectionStateValue() const {
  base::LockGuard g(impl_->mu);
  return impl_->ice_state;
}

ICEGatheringState PeerConnection::ICEGatheringStateValue() const {
  base::LockGuard g(impl_->mu);
  return impl_->gathering;
}

SignalingState PeerConnection::SignalingStateValue() const {
  base::LockGuard g(impl_->mu);
  return impl_->signaling;
}

Configuration PeerConnection::GetConfiguration() const {
  base::LockGuard g(impl_->mu);
  return impl_->config;
}

std::vector<std::shared_ptr<RTPTransceiver>> PeerConnection::GetTransceivers() const {
  base::LockGuard g(impl_->mu);
  return impl_->transceivers;
}

std::shared_ptr<RTPTransceiver> PeerConnection::TransceiverByMid(const std::string& mid) const {
  base::LockGuard g(impl_->mu);
  for (const auto& t : impl_->transceivers)
    if (t->Mid() == mid) return t;
  return nullptr;
}

void PeerConnection::OnConnectionStateChange(std::function<void(PeerConnectionState)> fn) {
  base::LockGuard g(impl_->mu);
  impl_->on_pc_state = std::move(fn);
}
void PeerConnection::OnICECandidate(std::function<void(std::optional<ICECandidate>)> fn) {
  base::LockGuard g(impl_->mu);
  impl_->on_candidate = std::move(fn);
}
void PeerConnection::OnICEConnectionStateChange(std::function<void(ICEConnectionState)> fn) {
  base::LockGuard g(impl_->mu);
  impl_->on_ice_state = std::move(fn);
}
void PeerConnection::OnICEGatheringStateChange(std::function<void(ICEGatheringState)> fn) {
  base::LockGuard g(impl_->mu);
  impl_->on_gathering = std::move(fn);
}
void PeerConnection::OnSignalingStateChange(std::function<void(SignalingState)> fn) {
  base::LockGuard g(impl_->mu);
  impl_->on_signaling = std::move(fn);
}
void PeerConnection::OnTrack(std::function<void(std::shared_ptr<TrackRemote>, std::shared_ptr<RTPReceiver>)> fn) {
  base::LockGuard g(impl_->mu);
  impl_->on_track = std::move(fn);
}

base::Status PeerConnection::WriteRTCP(const std::vector<rtcp::PacketPtr>& packets) {
  interceptor::RTCPWriterPtr w;
  {
    base::LockGuard g(impl_->mu);
    if (impl_->closed) return Fail(base::Closed());
    // The writer is copied under mu and used after releasing it, so writing does not hold the
    // connection lock.
    w = impl_->rtcp_writer;
  }
  interceptor::Attributes a;
  auto r = w->Write(packets, a);
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace streamhop::rtc::pc
