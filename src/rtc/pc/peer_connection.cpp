#include "rtc/pc/peer_connection.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <set>

#include "base/limiter.h"
#include "base/task.h"
#include "rtc/interceptor/logger.h"
#include "rtc/rtcp/compound.h"
#include "rtc/sdp/jsep.h"

namespace streamhop::rtc::pc {

using base::Fail;
namespace json = base::json;

namespace {

constexpr const char* kMidExtension = "urn:ietf:params:rtp-hdrext:sdes:mid";
constexpr size_t kMaxPacket = 1500 + srtp::kMaxOverhead + 64;

uint32_t RandomU32() {
  uint32_t v = 0;
  while (v == 0) RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

std::string RandomId(size_t n) {
  static const char* a = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::vector<uint8_t> r(n);
  RAND_bytes(r.data(), static_cast<int>(n));
  std::string s;
  for (auto b : r) s += a[b % 62];
  return s;
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

double NowMillis() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

sdp::Codec ToSdp(const RTPCodecParameters& c) {
  sdp::Codec s;
  s.payload_type = c.PayloadType;
  s.mime_type = c.Capability.MimeType;
  s.clock_rate = c.Capability.ClockRate;
  s.channels = c.Capability.Channels;
  s.fmtp = c.Capability.SDPFmtpLine;
  for (const auto& f : c.Capability.RTCPFeedback) s.rtcp_feedback.push_back({f.type, f.parameter});
  return s;
}

RTPCodecParameters FromSdp(const sdp::Codec& s) {
  RTPCodecParameters c;
  c.PayloadType = s.payload_type;
  c.Capability.MimeType = s.mime_type;
  c.Capability.ClockRate = s.clock_rate;
  c.Capability.Channels = s.channels;
  c.Capability.SDPFmtpLine = s.fmtp;
  for (const auto& f : s.rtcp_feedback) c.Capability.RTCPFeedback.push_back({f.type, f.parameter});
  return c;
}

sdp::Direction ToSdp(RTPTransceiverDirection d) {
  switch (d) {
    case RTPTransceiverDirection::kSendonly: return sdp::Direction::kSendOnly;
    case RTPTransceiverDirection::kRecvonly: return sdp::Direction::kRecvOnly;
    case RTPTransceiverDirection::kInactive: return sdp::Direction::kInactive;
    default: return sdp::Direction::kSendRecv;
  }
}

RTPTransceiverDirection FromSdp(sdp::Direction d) {
  switch (d) {
    case sdp::Direction::kSendOnly: return RTPTransceiverDirection::kSendonly;
    case sdp::Direction::kRecvOnly: return RTPTransceiverDirection::kRecvonly;
    case sdp::Direction::kInactive: return RTPTransceiverDirection::kInactive;
    default: return RTPTransceiverDirection::kSendrecv;
  }
}

bool Sends(RTPTransceiverDirection d) {
  return d == RTPTransceiverDirection::kSendrecv || d == RTPTransceiverDirection::kSendonly;
}
bool Receives(RTPTransceiverDirection d) {
  return d == RTPTransceiverDirection::kSendrecv || d == RTPTransceiverDirection::kRecvonly;
}

MediaKind KindOf(const std::string& media) {
  if (media == "audio") return MediaKind::kAudio;
  if (media == "video") return MediaKind::kVideo;
  return MediaKind::kUnknown;
}

ICECandidate FromSdpCandidate(const sdp::Candidate& c, const std::string& mid, const std::string& ufrag) {
  ICECandidate i;
  i.foundation = c.foundation;
  i.priority = c.priority;
  i.address = c.address;
  i.protocol = Lower(c.transport);
  i.port = c.port;
  i.typ = std::string(sdp::CandidateTypeName(c.type));
  i.related_address = c.related_address.value_or("");
  i.related_port = c.related_port.value_or(0);
  i.sdp_mid = mid;
  i.sdp_mline_index = 0;
  i.username_fragment = ufrag;
  i.candidate_line = c.String();
  return i;
}

// Runs one kind of callback in order on a task of its own.
class Dispatcher {
 public:
  Dispatcher() : st_(std::make_shared<State>()) {
    std::thread([st = st_] {
      for (;;) {
        auto fn = st->q.Pop(base::Background());
        if (!fn) return;
        try {
          (*fn)();
        } catch (...) {
        }
      }
    }).detach();
  }
  void Post(std::function<void()> fn) { st_->q.TryPush(std::move(fn)); }
  void Stop() { st_->q.Close(); }

 private:
  struct State {
    base::Queue<std::function<void()>> q{8192};
  };
  std::shared_ptr<State> st_;
};

// Reads raw packets that the network side queued. The hot path of every received packet:
// buffers are recycled rather than allocated per packet, and the reader is woken only when it
// waits, after the lock is released, so it never wakes into a held mutex. With a driver, a
// reader that finds its queue empty reads the ICE socket itself (ice::Agent::Drive), so its
// own packets reach it without a second thread in between; what belongs to other streams is
// queued for them as usual.
class QueueReader : public interceptor::RTPReader,
                    public interceptor::RTCPReader,
                    public std::enable_shared_from_this<QueueReader> {
 public:
  explicit QueueReader(size_t cap) : cap_(cap) {}
  static std::shared_ptr<QueueReader> Driven(size_t cap, std::shared_ptr<ice::Agent> driver) {
    auto q = std::make_shared<QueueReader>(cap);
    q->driver_ = std::move(driver);
    q->waiter_ = std::make_shared<ice::Agent::DriveWaiter>();
    q->waiter_->wake = [w = std::weak_ptr<QueueReader>(q)] {
      if (auto q = w.lock()) q->Promote();
    };
    return q;
  }
  base::Result<size_t> Read(std::span<uint8_t> buf, interceptor::Attributes&) override {
    bool drove = false;   // had the socket: hand it on when leaving
    bool queued = false;  // may still be among the agent's waiting callers
    std::unique_lock lk(mu_);
    while (items_.empty() && !closed_ && !woken_) {
      if (!driver_) {
        ++waiting_;
        cv_.wait(lk);
        --waiting_;
        continue;
      }
      promoted_ = false;
      driving_ = true;
      lk.unlock();
      auto r = driver_->Drive(waiter_);
      lk.lock();
      driving_ = false;
      if (r == ice::Agent::DriveResult::kRead) {
        drove = true;
        queued = false;
        continue;
      }
      queued = r == ice::Agent::DriveResult::kBusy;
      // Busy: the current reader queues what is ours, or the turn comes to us. Unavailable:
      // the agent's reader task queues it.
      ++waiting_;
      cv_.wait(lk, [&] { return !items_.empty() || closed_ || woken_ || (queued && promoted_); });
      --waiting_;
    }
    // Given the turn but leaving with a packet: pass the turn on.
    bool pass = std::exchange(promoted_, false) && queued;
    // Whatever this read returns, the caller looks at its repairs before it reads again.
    bool woken = std::exchange(woken_, false);
    base::Result<size_t> out = Fail(base::EndOfStream());
    if (items_.empty() && !closed_ && woken) out = Fail(ErrRepairWaiting());
    if (!items_.empty()) {
      std::vector<uint8_t> p = std::move(items_.front());
      items_.pop_front();
      if (p.size() > buf.size()) {
        out = Fail("buffer too small for packet");
      } else {
        std::copy(p.begin(), p.end(), buf.begin());
        out = p.size();
      }
      Recycle(std::move(p));
    }
    lk.unlock();
    if (queued) driver_->CancelDrive(waiter_);
    if (drove || pass) driver_->EndDrive();
    return out;
  }
  // Never blocks the network task: a reader that falls behind loses its oldest packets.
  void Push(std::span<const uint8_t> data) {
    bool wake;
    {
      std::lock_guard g(mu_);
      if (closed_) return;
      std::vector<uint8_t> p;
      if (items_.size() >= cap_) {
        p = std::move(items_.front());
        items_.pop_front();
        dropped_++;
      } else if (!free_.empty()) {
        p = std::move(free_.back());
        free_.pop_back();
      }
      p.assign(data.begin(), data.end());
      items_.push_back(std::move(p));
      wake = waiting_ > 0;
    }
    if (wake) cv_.notify_one();
  }
  void Close() {
    {
      std::lock_guard g(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  // Ends the current read (or the next one) with ErrRepairWaiting, unless a packet comes
  // first: a repair is waiting above. Off the media path: called once per repair.
  void Wake() {
    bool notify, interrupt;
    {
      std::lock_guard g(mu_);
      if (closed_) return;
      woken_ = true;
      notify = waiting_ > 0;
      interrupt = driving_;
    }
    if (notify) cv_.notify_all();
    // A late interrupt may cut short a later read of ours; that one just reads again.
    if (interrupt) driver_->Interrupt(waiter_);
  }
  uint64_t Dropped() const { return dropped_; }

 private:
  // The socket's turn came to this reader.
  void Promote() {
    bool wake;
    {
      std::lock_guard g(mu_);
      promoted_ = true;
      wake = waiting_ > 0;
    }
    if (wake) cv_.notify_all();
  }
  // Under mu_. A few spare buffers are enough: the queue is short when the reader keeps up.
  void Recycle(std::vector<uint8_t> p) {
    if (free_.size() < 16) free_.push_back(std::move(p));
  }

  const size_t cap_;
  std::shared_ptr<ice::Agent> driver_;
  std::shared_ptr<ice::Agent::DriveWaiter> waiter_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> items_;
  std::vector<std::vector<uint8_t>> free_;
  int waiting_ = 0;
  bool closed_ = false;
  bool promoted_ = false;
  bool woken_ = false;    // see Wake
  bool driving_ = false;  // in driver_->Drive
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace

// The secure wire under every stream: SRTP over the ICE agent.
struct Wire {
  std::shared_ptr<ice::Agent> agent;
  std::atomic<std::shared_ptr<srtp::Session>> tx, rx;
  std::atomic<uint64_t> bytes_sent{0}, bytes_received{0}, packets_sent{0}, packets_received{0};

  base::Result<size_t> SendRTP(const rtp::Header& h, std::span<const uint8_t> payload) {
    auto s = tx.load();
    if (!s) return payload.size();  // not connected yet: dropped
    uint8_t buf[kMaxPacket];
    auto hn = h.MarshalTo(buf, sizeof buf);
    if (!hn) return Fail(hn.error());
    if (*hn + payload.size() + srtp::kMaxOverhead > sizeof buf) return Fail("rtp packet too large");
    std::copy(payload.begin(), payload.end(), buf + *hn);
    size_t plain = *hn + payload.size();
    auto n = s->ProtectRtp(std::span<const uint8_t>(buf, plain), std::span<uint8_t>(buf, sizeof buf));
    if (!n) return Fail(n.error());
    auto w = agent->Send(std::span<const uint8_t>(buf, *n));
    if (!w) return Fail(w.error());
    packets_sent++;
    bytes_sent += *n;
    return plain;
  }

  base::Result<size_t> SendRTCP(const std::vector<rtcp::PacketPtr>& packets) {
    auto s = tx.load();
    if (!s) return size_t{0};
    uint8_t buf[kMaxPacket * 2];
    auto n = rtcp::MarshalTo(packets, buf, sizeof buf - srtp::kMaxOverhead);
    if (!n) return Fail(n.error());
    auto p = s->ProtectRtcp(std::span<const uint8_t>(buf, *n), std::span<uint8_t>(buf, sizeof buf));
    if (!p) return Fail(p.error());
    auto w = agent->Send(std::span<const uint8_t>(buf, *p));
    if (!w) return Fail(w.error());
    bytes_sent += *p;
    return *n;
  }
};

namespace {
class NetRTPWriter : public interceptor::RTPWriter {
 public:
  NetRTPWriter(std::shared_ptr<Wire> w, std::shared_ptr<RTPSender> s) : wire_(std::move(w)), sender_(std::move(s)) {}
  base::Result<size_t> Write(const rtp::Header& h, std::span<const uint8_t> payload, interceptor::Attributes&) override {
    auto r = wire_->SendRTP(h, payload);
    if (r && wire_->tx.load()) {
      sender_->packets_sent_++;
      sender_->bytes_sent_ += payload.size();
      sender_->header_bytes_sent_ += h.MarshalSize();
    }
    return r;
  }

 private:
  std::shared_ptr<Wire> wire_;
  std::shared_ptr<RTPSender> sender_;
};

class NetRTCPWriter : public interceptor::RTCPWriter {
 public:
  explicit NetRTCPWriter(std::shared_ptr<Wire> w) : wire_(std::move(w)) {}
  base::Result<size_t> Write(const std::vector<rtcp::PacketPtr>& p, interceptor::Attributes&) override {
    return wire_->SendRTCP(p);
  }

 private:
  std::shared_ptr<Wire> wire_;
};
}  // namespace

// One incoming media stream (an SSRC of a receiver).
struct InboundStream {
  std::shared_ptr<RTPReceiver> receiver;
  std::shared_ptr<RTPTransceiver> transceiver;
  std::shared_ptr<TrackRemote> track;
  std::shared_ptr<QueueReader> queue;
  interceptor::StreamInfo info;
  bool rtx = false;
  interceptor::RTPReaderPtr rtx_reader;  // a retransmission stream through the chain
  bool rtx_bound = false;                // handed to its track
  std::atomic<uint64_t> packets{0}, bytes{0}, header_bytes{0};
  std::atomic<int64_t> last_ms{0};
  std::atomic<uint32_t> max_seq_ext{0};
  std::atomic<bool> seen{false};
  bool unknown = false;  // its SSRC is not in the remote description
};

struct PeerConnection::Impl {
  std::weak_ptr<PeerConnection> self;
  mutable std::mutex mu;
  MediaEngine media;
  SettingEngine settings;
  std::shared_ptr<interceptor::Chain> chain;
  Configuration config;
  std::shared_ptr<const dtls::Certificate> cert;
  std::shared_ptr<Wire> wire = std::make_shared<Wire>();
  std::shared_ptr<dtls::Transport> dtls;

  std::vector<std::shared_ptr<RTPTransceiver>> transceivers;
  std::optional<SessionDescription> local_desc, remote_desc;
  std::optional<sdp::SessionDescription> remote_parsed;
  sdp::Origin origin;
  bool origin_set = false;
  bool is_offerer = false;
  bool transports_started = false;
  bool closed = false;
  bool gathering_started = false;
  std::optional<dtls::Role> dtls_role;
  std::vector<sdp::Fingerprint> remote_fingerprints;
  std::string remote_ufrag, remote_pwd;
  std::vector<std::string> rejected_mids;
  std::vector<sdp::Candidate> pending_remote;

  SignalingState signaling = SignalingState::kStable;
  ICEConnectionState ice_state = ICEConnectionState::kNew;
  ICEGatheringState gathering = ICEGatheringState::kNew;
  PeerConnectionState pc_state = PeerConnectionState::kNew;
  dtls::State dtls_state = dtls::State::kNew;

  std::function<void(PeerConnectionState)> on_pc_state;
  std::function<void(std::optional<ICECandidate>)> on_candidate;
  std::function<void(ICEConnectionState)> on_ice_state;
  std::function<void(ICEGatheringState)> on_gathering;
  std::function<void(SignalingState)> on_signaling;
  std::function<void(std::shared_ptr<TrackRemote>, std::shared_ptr<RTPReceiver>)> on_track;
  Dispatcher d_pc_state, d_candidate, d_ice_state, d_gathering, d_signaling;

  // Streams by SSRC, read on every packet.
  mutable std::mutex streams_mu;
  std::map<uint32_t, std::shared_ptr<InboundStream>> streams;
  int mid_ext_id = 0;
  interceptor::LeveledLoggerPtr log;
  std::unique_ptr<base::LogLimiter> dropped_streams_warn;

  std::shared_ptr<QueueReader> rtcp_in = std::make_shared<QueueReader>(1024);
  interceptor::RTCPReaderPtr rtcp_reader;
  interceptor::RTCPWriterPtr rtcp_writer;
  uint64_t next_binding = 1;

  void SetSignalingLocked(SignalingState s) {
    if (signaling == s) return;
    signaling = s;
    if (auto cb = on_signaling) d_signaling.Post([cb, s] { cb(s); });
  }

  void UpdatePcStateLocked() {
    PeerConnectionState s;
    if (closed) s = PeerConnectionState::kClosed;
    else if (ice_state == ICEConnectionState::kFailed || dtls_state == dtls::State::kFailed) s = PeerConnectionState::kFailed;
    else if (ice_state == ICEConnectionState::kDisconnected) s = PeerConnectionState::kDisconnected;
    else if ((ice_state == ICEConnectionState::kConnected || ice_state == ICEConnectionState::kCompleted) &&
             dtls_state == dtls::State::kConnected)
      s = PeerConnectionState::kConnected;
    else if (ice_state == ICEConnectionState::kChecking || ice_state == ICEConnectionState::kConnected ||
             ice_state == ICEConnectionState::kCompleted)
      s = PeerConnectionState::kConnecting;
    else s = PeerConnectionState::kNew;
    if (s == pc_state) return;
    pc_state = s;
    if (auto cb = on_pc_state) d_pc_state.Post([cb, s] { cb(s); });
  }

  std::vector<RTPCodecParameters> LocalCodecs(const RTPTransceiver& t) const {
    auto prefs = t.CodecPreferences();
    return prefs.empty() ? media.Codecs(t.kind_) : media.Preferred(std::move(prefs), t.kind_);
  }

  void HandleIncoming(std::span<const uint8_t> data);
  void HandleRTP(std::span<const uint8_t> plain);
  void BindRepairStreamLocked(InboundStream& rtx);
  std::shared_ptr<InboundStream> NewStreamLocked(uint32_t ssrc, uint8_t pt, const std::shared_ptr<RTPTransceiver>& t);
  bool MakeRoomForUnknownLocked(std::vector<std::shared_ptr<InboundStream>>& dropped);
  void DropStreams(const std::vector<std::shared_ptr<InboundStream>>& dropped);
  void StartTransportsLocked();
  void BindSendersLocked();
  void OnDtlsState(dtls::State s);
  void RTCPLoop();
  base::Status ApplyRemoteLocked(const sdp::SessionDescription& sd, SDPType type);
  std::string LocalSdpWithCandidates() const;
};

PeerConnection::PeerConnection() : impl_(std::make_unique<Impl>()) {}

PeerConnection::~PeerConnection() { Close(); }

base::Status PeerConnection::Init(const API& api, const Configuration& config) {
  auto& m = *impl_;
  m.self = weak_from_this();
  m.media = api.Media();
  m.settings = api.Settings();
  m.config = config;
  id_ = "PeerConnection-" + RandomId(10);
  m.log = interceptor::DefaultLoggerFactory()->NewLogger("peer_connection");
  m.dropped_streams_warn = std::make_unique<base::LogLimiter>(m.settings.unknown_ssrc_warn_interval);
  auto chain = api.Interceptors().Build(id_);
  if (!chain) return Fail(chain.error());
  m.chain = *chain;
  auto cert = dtls::Certificate::Generate();
  if (!cert) return Fail(cert.error());
  m.cert = *cert;

  ice::Config ic;
  for (const auto& s : config.ICEServers)
    for (const auto& u : s.URLs)
      if (u.rfind("stun:", 0) == 0) ic.stun_urls.push_back(u);
  ic.interface_filter = m.settings.interface_filter;
  ic.ip_filter = m.settings.ip_filter;
  ic.include_loopback = m.settings.include_loopback;
  ic.mux = m.settings.udp_mux;
  ic.net = m.settings.network;
  ic.disconnected_timeout = m.settings.ice_disconnected;
  ic.failed_timeout = m.settings.ice_failed;
  ic.keepalive_interval = m.settings.ice_keepalive;
  ic.max_remote_candidates = m.settings.remote_candidate_limit;
  ic.warn = [log = interceptor::DefaultLoggerFactory()->NewLogger("ice")](const std::string& msg) {
    if (log) log->Warn(msg);
  };
  auto agent = ice::Agent::Create(ic);
  if (!agent) return Fail(agent.error());
  m.wire->agent = *agent;

  dtls::TransportOptions dopt;
  dopt.srtp_profiles = m.settings.srtp_profiles;
  std::weak_ptr<Wire> ww = m.wire;
  auto tr = dtls::Transport::Create(
      m.cert,
      [ww](std::span<const uint8_t> d) {
        if (auto w = ww.lock()) (void)w->agent->Send(d);
      },
      dopt);
  if (!tr) return Fail(tr.error());
  m.dtls = *tr;

  Impl* ip = impl_.get();
  std::weak_ptr<PeerConnection> weak = weak_from_this();
  m.dtls->OnStateChange([weak](dtls::State s) {
    if (auto pc = weak.lock()) pc->impl_->OnDtlsState(s);
  });
  m.wire->agent->OnPacket([weak](std::span<const uint8_t> d) {
    if (auto pc = weak.lock()) pc->impl_->HandleIncoming(d);
  });
  m.wire->agent->OnCandidate([weak](std::optional<sdp::Candidate> c) {
    auto pc = weak.lock();
    if (!pc) return;
    auto& im = *pc->impl_;
    std::lock_guard g(im.mu);
    if (im.closed) return;
    std::string mid = im.transceivers.empty() ? "0" : im.transceivers.front()->mid_;
    std::optional<ICECandidate> out;
    if (c) out = FromSdpCandidate(*c, mid, im.wire->agent->LocalUfrag());
    if (auto cb = im.on_candidate) im.d_candidate.Post([cb, out] { cb(out); });
  });
  m.wire->agent->OnGatheringStateChange([weak](ice::GatheringState s) {
    auto pc = weak.lock();
    if (!pc) return;
    auto& im = *pc->impl_;
    std::lock_guard g(im.mu);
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
      std::lock_guard g(im.mu);
      if (im.closed) return;
      auto is = static_cast<ICEConnectionState>(static_cast<int>(s) + 1);
      if (is == im.ice_state) return;
      bool was_connected = im.ice_state == ICEConnectionState::kConnected || im.ice_state == ICEConnectionState::kCompleted ||
                           im.ice_state == ICEConnectionState::kDisconnected;
      im.ice_state = is;
      if (auto cb = im.on_ice_state) im.d_ice_state.Post([cb, is] { cb(is); });
      if (is == ICEConnectionState::kConnected && !was_connected) {
        start_dtls = true;
        role = im.dtls_role;
      }
      im.UpdatePcStateLocked();
    }
    if (start_dtls && role) (void)im.dtls->Start(*role);
  });

  // RTCP: one reader for the connection through the chain, one writer for everyone.
  m.rtcp_reader = m.chain->BindRTCPReader(m.rtcp_in);
  m.rtcp_writer = m.chain->BindRTCPWriter(std::make_shared<NetRTCPWriter>(m.wire));
  std::thread([weak, ip] {
    (void)ip;
    std::shared_ptr<interceptor::RTCPReaderPtr::element_type> reader;
    {
      auto pc = weak.lock();
      if (!pc) return;
      reader = pc->impl_->rtcp_reader;
    }
    std::vector<uint8_t> buf(kMaxPacket * 2);
    for (;;) {
      interceptor::Attributes attrs;
      auto n = reader->Read(buf, attrs);
      if (!n) return;
      auto pc = weak.lock();
      if (!pc) return;
      auto pkts = rtcp::Unmarshal(std::span<const uint8_t>(buf.data(), *n));
      if (!pkts) continue;
      auto& im = *pc->impl_;
      std::map<RTCPSource*, std::vector<rtcp::PacketPtr>> out;
      std::map<RTCPSource*, std::shared_ptr<RTCPSource>> keep;
      {
        std::lock_guard g(im.mu);
        for (const auto& p : *pkts) {
          for (uint32_t ssrc : p->DestinationSSRC()) {
            for (const auto& t : im.transceivers) {
              if (t->sender_ && t->sender_->ssrc_ == ssrc) {
                out[t->sender_.get()].push_back(p);
                keep[t->sender_.get()] = t->sender_;
                if (p->Type() == rtcp::PacketType::TransportSpecificFeedback) t->sender_->nacks_received_++;
              }
            }
            std::lock_guard g2(im.streams_mu);
            auto it = im.streams.find(ssrc);
            if (it != im.streams.end() && it->second->receiver) {
              out[it->second->receiver.get()].push_back(p);
              keep[it->second->receiver.get()] = it->second->receiver;
            }
          }
        }
      }
      for (auto& [src, list] : out) {
        // One packet may name the same SSRC twice; deliver it once.
        std::vector<rtcp::PacketPtr> uniq;
        for (auto& p : list)
          if (std::find(uniq.begin(), uniq.end(), p) == uniq.end()) uniq.push_back(p);
        src->Deliver(std::move(uniq));
      }
    }
  }).detach();
  return {};
}

void PeerConnection::Impl::OnDtlsState(dtls::State s) {
  std::lock_guard g(mu);
  if (closed) return;
  dtls_state = s;
  if (s == dtls::State::kConnected) {
    auto keys = dtls->GetSrtpKeyingMaterial();
    if (!keys) {
      dtls_state = dtls::State::kFailed;
    } else {
      auto prof = static_cast<srtp::Profile>(static_cast<uint16_t>(keys->profile));
      auto tx = srtp::Session::Create(prof, keys->local_key, keys->local_salt);
      auto rx = srtp::Session::Create(prof, keys->remote_key, keys->remote_salt);
      if (!tx || !rx) {
        dtls_state = dtls::State::kFailed;
      } else {
        wire->tx.store(std::make_shared<srtp::Session>(std::move(*tx)));
        wire->rx.store(std::make_shared<srtp::Session>(std::move(*rx)));
      }
    }
  }
  UpdatePcStateLocked();
}

void PeerConnection::Impl::HandleIncoming(std::span<const uint8_t> data) {
  if (data.empty()) return;
  uint8_t b = data[0];
  if (b >= 20 && b <= 63) {
    dtls->HandleDatagram(data);
    return;
  }
  if (b < 128 || b > 191 || data.size() < 2) return;
  auto rx = wire->rx.load();
  if (!rx) return;
  wire->packets_received++;
  wire->bytes_received += data.size();
  uint8_t buf[kMaxPacket];
  if (data.size() > sizeof buf) return;
  uint8_t pt = data[1];
  if (pt >= 192 && pt <= 223) {
    auto n = rx->UnprotectRtcp(data, std::span<uint8_t>(buf, sizeof buf));
    if (!n) return;
    rtcp_in->Push(std::span<const uint8_t>(buf, *n));
    return;
  }
  auto n = rx->UnprotectRtp(data, std::span<uint8_t>(buf, sizeof buf));
  if (!n) return;
  HandleRTP(std::span<const uint8_t>(buf, *n));
}

std::shared_ptr<InboundStream> PeerConnection::Impl::NewStreamLocked(uint32_t ssrc, uint8_t pt,
                                                                     const std::shared_ptr<RTPTransceiver>& t) {
  auto st = std::make_shared<InboundStream>();
  st->receiver = t->receiver_;
  st->transceiver = t;
  st->info.ssrc = ssrc;
  const RTPCodecParameters* codec = nullptr;
  for (const auto& c : t->negotiated_)
    if (c.PayloadType == pt) codec = &c;
  if (codec && Lower(codec->Capability.MimeType).ends_with("/rtx")) {
    st->rtx = true;
    if (settings.repair_stream_reader) {
      // Read through the chain like media, so interceptors see the retransmissions too.
      st->queue = std::make_shared<QueueReader>(512);
      auto& ri = st->info;
      ri.id = RandomId(12);
      ri.mid = t->mid_;
      ri.ssrc = ssrc;
      ri.payload_type = pt;
      ri.mime_type = "video/rtx";
      ri.clock_rate = codec->Capability.ClockRate;
      ri.sdp_fmtp_line = codec->Capability.SDPFmtpLine;
      ri.rtp_header_extensions = t->extensions_;
      st->rtx_reader = chain->BindRemoteStream(ri, st->queue);
      BindRepairStreamLocked(*st);
    }
    return st;
  }
  st->queue = QueueReader::Driven(512, wire->agent);
  auto& info = st->info;
  info.id = RandomId(12);
  info.mid = t->mid_;
  info.ssrc = ssrc;
  info.payload_type = pt;
  if (codec) {
    info.mime_type = codec->Capability.MimeType;
    info.clock_rate = codec->Capability.ClockRate;
    info.channels = codec->Capability.Channels;
    info.sdp_fmtp_line = codec->Capability.SDPFmtpLine;
    info.rtcp_feedback = codec->Capability.RTCPFeedback;
    for (const auto& c : t->negotiated_) {
      if (Lower(c.Capability.MimeType).ends_with("/rtx") &&
          c.Capability.SDPFmtpLine.find("apt=" + std::to_string(pt)) != std::string::npos)
        info.payload_type_rtx = c.PayloadType;
    }
  }
  if (auto rtx = t->receiver_->RtxSSRC(); rtx && t->receiver_->DeclaredSSRC() == ssrc) info.ssrc_rtx = *rtx;
  info.rtp_header_extensions = t->extensions_;
  auto track = std::make_shared<TrackRemote>();
  track->id_ = t->receiver_->remote_track_id_.empty() ? RandomId(16) : t->receiver_->remote_track_id_;
  track->stream_id_ = t->receiver_->remote_stream_id_;
  track->kind_ = t->kind_;
  track->ssrc_ = ssrc;
  track->payload_type_ = pt;
  if (codec) track->codec_ = *codec;
  track->reader_ = chain->BindRemoteStream(info, st->queue);
  track->rtx_ssrc_ = info.ssrc_rtx;
  st->track = track;
  track->wakeReader_ = [wq = std::weak_ptr<QueueReader>(st->queue)] {
    if (auto q = wq.lock()) q->Wake();
  };
  if (settings.repair_stream_reader) {
    std::weak_ptr<RTPReceiver> wr = t->receiver_;
    std::weak_ptr<TrackRemote> wt = track;
    auto start = settings.repair_stream_reader;
    track->requestRepairStreamReader_ = [wr, wt, start] {
      auto r = wr.lock();
      auto tr = wt.lock();
      if (!r || !tr) return;
      std::lock_guard g(r->mu_);
      if (!tr->closed_) maybeStartRepairStreamReader(tr, start);
    };
  }
  {
    std::lock_guard g(t->receiver_->mu_);
    t->receiver_->track_ = track;
    // Interceptors read this stream ahead of the application: so can the repair reader.
    if (track->reader_ != st->queue) track->startRepairReaderImmediately_ = true;
    maybeStartRepairStreamReader(track, settings.repair_stream_reader);
  }
  // A retransmission stream that arrived before its media binds now.
  for (auto& [other_ssrc, other] : streams)
    if (other->rtx && other->receiver == t->receiver_ && other->rtx_reader && !other->rtx_bound) {
      other->receiver = t->receiver_;
      BindRepairStreamLocked(*other);
    }
  return st;
}

// Holding streams_mu: gives a retransmission stream to its receiver's track, if it has one.
void PeerConnection::Impl::BindRepairStreamLocked(InboundStream& rtx) {
  auto r = rtx.receiver;
  if (!r) return;
  std::lock_guard g(r->mu_);
  auto track = r->track_;
  if (!track) return;
  if (track->rtx_ssrc_.load() == 0) track->rtx_ssrc_ = rtx.info.ssrc;
  track->repair_stream_ = RepairStream{rtx.info, rtx.rtx_reader, nullptr};
  track->repairReaderStarted_ = false;
  rtx.rtx_bound = true;
  maybeStartRepairStreamReader(track, settings.repair_stream_reader);
}

// Holding mu and streams_mu, before a stream the remote description did not announce is
// added: keeps such streams within the limit by taking out the least recently active one
// that no receiver reads as its current track. False when every one of them is in use.
bool PeerConnection::Impl::MakeRoomForUnknownLocked(std::vector<std::shared_ptr<InboundStream>>& dropped) {
  size_t unknown = 0;
  std::map<uint32_t, std::shared_ptr<InboundStream>>::iterator victim = streams.end();
  for (auto it = streams.begin(); it != streams.end(); ++it) {
    const auto& s = *it->second;
    if (!s.unknown) continue;
    ++unknown;
    auto current = s.receiver ? s.receiver->Track() : nullptr;
    bool used = current && (s.rtx ? current->RtxSSRC() == it->first : current == s.track);
    if (used) continue;
    if (victim == streams.end() || s.last_ms.load() < victim->second->last_ms.load()) victim = it;
  }
  if (unknown < settings.unknown_ssrc_limit) return true;
  if (victim == streams.end()) return false;
  dropped.push_back(victim->second);
  streams.erase(victim);
  return true;
}

// Without locks held: what a dropped stream holds goes (its queue, its interceptor state,
// the tasks reading it), and a read of its track fails with ErrStreamDropped.
void PeerConnection::Impl::DropStreams(const std::vector<std::shared_ptr<InboundStream>>& dropped) {
  for (const auto& st : dropped) {
    if (st->track) {
      st->track->dropped_ = true;
      st->track->closed_ = true;
      st->track->repair_queue_.Close();
    }
    if (st->queue) st->queue->Close();
    if (!st->rtx || st->rtx_reader) chain->UnbindRemoteStream(st->info);
  }
}

void PeerConnection::Impl::HandleRTP(std::span<const uint8_t> plain) {
  auto v = rtp::ParseHeaderView(plain);
  if (!v) return;
  std::shared_ptr<InboundStream> st;
  {
    std::lock_guard g(streams_mu);
    auto it = streams.find(v->ssrc);
    if (it != streams.end()) st = it->second;
  }
  // What SRTP learnt of an SSRC without a stream goes with it, or ever new SSRCs would grow it.
  auto forget = [this](uint32_t ssrc) {
    if (auto rx = wire->rx.load()) rx->ForgetRtpStream(ssrc);
  };
  bool fresh = false;
  std::vector<std::shared_ptr<InboundStream>> dropped;
  bool refused = false;
  if (!st) {
    std::lock_guard g(mu);
    if (closed) return;
    std::shared_ptr<RTPTransceiver> target;
    // 1. Declared in the remote description.
    for (const auto& t : transceivers) {
      if (!Receives(t->direction_)) continue;
      if (t->receiver_->DeclaredSSRC() == v->ssrc || t->receiver_->RtxSSRC() == v->ssrc) target = t;
    }
    bool declared = target != nullptr;
    // 2. The MID header extension.
    if (!target && mid_ext_id > 0) {
      if (auto mid = v->GetExtension(static_cast<uint8_t>(mid_ext_id))) {
        std::string m(mid->begin(), mid->end());
        for (const auto& t : transceivers)
          if (t->mid_ == m && Receives(t->direction_)) target = t;
      }
    }
    // 3. The first receiving transceiver without a track that negotiated this payload type.
    if (!target) {
      for (const auto& t : transceivers) {
        if (!Receives(t->direction_) || t->receiver_->Track()) continue;
        bool has = false;
        for (const auto& c : t->negotiated_) has |= c.PayloadType == v->payloadType;
        if (has) {
          target = t;
          break;
        }
      }
    }
    if (!target) {
      forget(v->ssrc);
      return;
    }
    std::lock_guard g2(streams_mu);
    auto it = streams.find(v->ssrc);
    if (it != streams.end()) {
      st = it->second;
    } else if (!declared && !MakeRoomForUnknownLocked(dropped)) {
      refused = true;
    } else {
      st = NewStreamLocked(v->ssrc, v->payloadType, target);
      st->unknown = !declared;
      streams[v->ssrc] = st;
      fresh = !st->rtx;
    }
  }
  if (!dropped.empty() || refused) {
    DropStreams(dropped);
    for (const auto& d : dropped) forget(d->info.ssrc);
    if (refused) forget(v->ssrc);
    if (auto n = dropped_streams_warn->Occurred(); n && log) {
      log->Warn("more than " + std::to_string(settings.unknown_ssrc_limit) +
                " remote streams that the remote description did not announce: " + std::to_string(n) +
                " dropped or refused since the last warning (latest ssrc " + std::to_string(v->ssrc) + ")");
    }
    if (refused) return;
  }
  st->packets++;
  st->bytes += plain.size();
  st->header_bytes += v->headerSize;
  st->last_ms = static_cast<int64_t>(NowMillis());
  if (st->rtx) {
    if (st->queue) st->queue->Push(plain);
    else st->receiver->RtxQueue().PushDropOldest(std::vector<uint8_t>(plain.begin(), plain.end()));
    return;
  }
  // Highest extended sequence number seen, for statistics.
  uint32_t prev = st->max_seq_ext.load();
  if (!st->seen.exchange(true)) {
    st->max_seq_ext = v->sequenceNumber;
  } else {
    uint16_t hi = static_cast<uint16_t>(prev);
    int16_t diff = static_cast<int16_t>(v->sequenceNumber - hi);
    if (diff > 0) st->max_seq_ext = prev + static_cast<uint32_t>(diff);
  }
  st->queue->Push(plain);
  if (fresh) {
    std::function<void(std::shared_ptr<TrackRemote>, std::shared_ptr<RTPReceiver>)> cb;
    {
      std::lock_guard g(mu);
      cb = on_track;
    }
    if (cb) base::Go([cb, t = st->track, r = st->receiver] { cb(t, r); });
  }
}

std::string PeerConnection::Impl::LocalSdpWithCandidates() const {
  if (!local_desc) return "";
  auto parsed = sdp::SessionDescription::Parse(local_desc->SDP);
  if (!parsed) return local_desc->SDP;
  auto cands = wire->agent->LocalCandidates();
  bool complete = gathering == ICEGatheringState::kComplete;
  for (auto& m : parsed->media) {
    if (m.Rejected()) continue;
    if (m.Candidates().empty()) {
      for (const auto& c : cands) m.AddAttribute("candidate", c.Value());
      if (complete && !m.EndOfCandidates()) m.AddFlag("end-of-candidates");
    }
  }
  return parsed->Marshal();
}

base::Status PeerConnection::AddICECandidate(const ICECandidateInit& init) {
  auto& m = *impl_;
  std::string text = init.candidate;
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty()) return {};  // end of candidates
  auto c = sdp::ParseCandidate(text);
  if (!c) return Fail(base::Wrap("failed to parse candidate", c.error()));
  {
    std::lock_guard g(m.mu);
    if (m.closed) return Fail("peer connection is closed");
    if (!m.remote_desc) return Fail("remote description is not set");
  }
  return m.wire->agent->AddRemoteCandidate(*c);
}

base::Result<std::shared_ptr<RTPSender>> PeerConnection::AddTrack(std::shared_ptr<TrackLocalStaticRTP> track) {
  auto& m = *impl_;
  std::lock_guard g(m.mu);
  if (m.closed) return Fail("peer connection is closed");
  std::shared_ptr<RTPTransceiver> t;
  // Any transceiver of the kind whose sender never had a track takes it, whatever its
  // direction: one a remote offer created for a section it only receives is sendonly.
  for (const auto& x : m.transceivers) {
    if (x->kind_ == track->Kind() && !x->stopped_ && (!x->sender_ || !x->sender_->track_)) {
      t = x;
      break;
    }
  }
  if (!t) {
    t = std::make_shared<RTPTransceiver>();
    t->kind_ = track->Kind();
    t->direction_ = RTPTransceiverDirection::kSendrecv;
    t->receiver_ = std::make_shared<RTPReceiver>();
    m.transceivers.push_back(t);
  } else if (t->direction_ == RTPTransceiverDirection::kRecvonly) {
    t->direction_ = RTPTransceiverDirection::kSendrecv;
  } else if (t->direction_ == RTPTransceiverDirection::kInactive) {
    t->direction_ = RTPTransceiverDirection::kSendonly;
  }
  if (!t->sender_) t->sender_ = std::make_shared<RTPSender>();
  t->sender_->track_ = track;
  t->sender_->ssrc_ = RandomU32();
  if (m.transports_started) m.BindSendersLocked();
  return t->sender_;
}

base::Result<std::shared_ptr<RTPTransceiver>> PeerConnection::AddTransceiverFromKind(MediaKind kind, TransceiverInit init) {
  auto& m = *impl_;
  std::lock_guard g(m.mu);
  if (m.closed) return Fail("peer connection is closed");
  if (kind != MediaKind::kAudio && kind != MediaKind::kVideo) return Fail("unsupported media kind");
  auto t = std::make_shared<RTPTransceiver>();
  t->kind_ = kind;
  t->direction_ = init.Direction;
  t->receiver_ = std::make_shared<RTPReceiver>();
  t->sender_ = std::make_shared<RTPSender>();
  t->sender_->ssrc_ = RandomU32();
  m.transceivers.push_back(t);
  return t;
}

base::Status PeerConnection::Close() {
  auto& m = *impl_;
  std::vector<std::shared_ptr<InboundStream>> streams;
  std::vector<std::shared_ptr<RTPTransceiver>> ts;
  {
    std::lock_guard g(m.mu);
    if (m.closed) return {};
    m.closed = true;
    ts = m.transceivers;
    for (const auto& t : ts)
      if (t->sender_ && t->sender_->track_ && t->sender_->bound_) t->sender_->track_->Unbind(t->sender_->binding_id_);
    m.ice_state = ICEConnectionState::kClosed;
    if (auto cb = m.on_ice_state) m.d_ice_state.Post([cb] { cb(ICEConnectionState::kClosed); });
    m.SetSignalingLocked(SignalingState::kClosed);
    m.UpdatePcStateLocked();
  }
  (void)m.wire->agent->Close();
  m.dtls->Close();
  m.wire->tx.store(nullptr);
  {
    std::lock_guard g(m.streams_mu);
    for (auto& [ssrc, st] : m.streams) streams.push_back(st);
  }
  for (auto& st : streams) {
    if (st->queue) st->queue->Close();
    if (st->track) {
      st->track->closed_ = true;
      st->track->repair_queue_.Close();
    }
  }
  for (const auto& t : ts) {
    if (t->sender_) t->sender_->Close();
    if (t->receiver_) {
      t->receiver_->Close();
      t->receiver_->RtxQueue().Close();
    }
  }
  m.rtcp_in->Close();
  for (const auto& t : ts) {
    if (t->sender_ && t->sender_->bound_) m.chain->UnbindLocalStream(t->sender_->info_);
  }
  for (auto& st : streams)
    if (!st->rtx || st->rtx_reader) m.chain->UnbindRemoteStream(st->info);
  auto st = m.chain->Close();
  m.d_pc_state.Stop();
  m.d_candidate.Stop();
  m.d_ice_state.Stop();
  m.d_gathering.Stop();
  m.d_signaling.Stop();
  return st;
}

PeerConnectionState PeerConnection::ConnectionState() const {
  std::lock_guard g(impl_->mu);
  return impl_->pc_state;
}

ICEConnectionState PeerConnection::ICEConnectionStateValue() const {
  std::lock_guard g(impl_->mu);
  return impl_->ice_state;
}

ICEGatheringState PeerConnection::ICEGatheringStateValue() const {
  std::lock_guard g(impl_->mu);
  return impl_->gathering;
}

SignalingState PeerConnection::SignalingStateValue() const {
  std::lock_guard g(impl_->mu);
  return impl_->signaling;
}

Configuration PeerConnection::GetConfiguration() const {
  std::lock_guard g(impl_->mu);
  return impl_->config;
}

std::vector<std::shared_ptr<RTPTransceiver>> PeerConnection::GetTransceivers() const {
  std::lock_guard g(impl_->mu);
  return impl_->transceivers;
}

std::shared_ptr<RTPTransceiver> PeerConnection::TransceiverByMid(const std::string& mid) const {
  std::lock_guard g(impl_->mu);
  for (const auto& t : impl_->transceivers)
    if (t->mid_ == mid) return t;
  return nullptr;
}

std::optional<SessionDescription> PeerConnection::LocalDescription() const {
  std::lock_guard g(impl_->mu);
  if (!impl_->local_desc) return std::nullopt;
  return SessionDescription{impl_->local_desc->Type, impl_->LocalSdpWithCandidates()};
}

std::optional<SessionDescription> PeerConnection::RemoteDescription() const {
  std::lock_guard g(impl_->mu);
  return impl_->remote_desc;
}

void PeerConnection::OnConnectionStateChange(std::function<void(PeerConnectionState)> fn) {
  std::lock_guard g(impl_->mu);
  impl_->on_pc_state = std::move(fn);
}
void PeerConnection::OnICECandidate(std::function<void(std::optional<ICECandidate>)> fn) {
  std::lock_guard g(impl_->mu);
  impl_->on_candidate = std::move(fn);
}
void PeerConnection::OnICEConnectionStateChange(std::function<void(ICEConnectionState)> fn) {
  std::lock_guard g(impl_->mu);
  impl_->on_ice_state = std::move(fn);
}
void PeerConnection::OnICEGatheringStateChange(std::function<void(ICEGatheringState)> fn) {
  std::lock_guard g(impl_->mu);
  impl_->on_gathering = std::move(fn);
}
void PeerConnection::OnSignalingStateChange(std::function<void(SignalingState)> fn) {
  std::lock_guard g(impl_->mu);
  impl_->on_signaling = std::move(fn);
}
void PeerConnection::OnTrack(std::function<void(std::shared_ptr<TrackRemote>, std::shared_ptr<RTPReceiver>)> fn) {
  std::lock_guard g(impl_->mu);
  impl_->on_track = std::move(fn);
}

base::Result<SessionDescription> PeerConnection::CreateOffer(const OfferAnswerOptions*) {
  auto& m = *impl_;
  std::lock_guard g(m.mu);
  if (m.closed) return Fail("peer connection is closed");
  std::set<std::string> used;
  for (const auto& t : m.transceivers)
    if (!t->mid_.empty()) used.insert(t->mid_);
  int next = 0;
  for (const auto& t : m.transceivers) {
    if (!t->mid_.empty()) continue;
    while (used.count(std::to_string(next))) ++next;
    t->mid_ = std::to_string(next);
    used.insert(t->mid_);
  }
  std::vector<sdp::MediaDescription> media;
  sdp::TransportDescription tr;
  tr.ice_ufrag = m.wire->agent->LocalUfrag();
  tr.ice_pwd = m.wire->agent->LocalPwd();
  tr.ice_options = {"trickle"};
  tr.fingerprints = {{m.cert->GetFingerprint().algorithm, m.cert->GetFingerprint().value}};
  tr.setup = sdp::SetupRole::kActpass;
  for (const auto& t : m.transceivers) {
    if (t->stopped_) continue;
    sdp::TransceiverDescription td;
    td.mid = t->mid_;
    td.kind = std::string(Name(t->kind_));
    td.direction = ToSdp(t->direction_);
    for (const auto& c : m.LocalCodecs(*t)) td.codecs.push_back(ToSdp(c));
    for (const auto& e : m.media.HeaderExtensions(t->kind_))
      td.header_extensions.push_back({static_cast<uint16_t>(e.id), std::nullopt, e.uri, ""});
    if (t->sender_ && t->sender_->track_ && Sends(t->direction_)) {
      sdp::SendStream s;
      s.msid = {t->sender_->track_->StreamID(), t->sender_->track_->ID()};
      s.ssrc = t->sender_->ssrc_;
      s.cname = t->sender_->track_->StreamID();
      td.send = s;
    }
    td.rtcp_rsize = true;
    media.push_back(sdp::BuildMediaSection(td, tr));
  }
  if (!m.origin_set) {
    m.origin = sdp::NewOrigin();
    m.origin_set = true;
  } else {
    sdp::NextOriginVersion(m.origin);
  }
  auto session = sdp::BuildSession(m.origin, std::move(media));
  m.is_offerer = true;
  return SessionDescription{SDPType::kOffer, session.Marshal()};
}

base::Result<SessionDescription> PeerConnection::CreateAnswer(const OfferAnswerOptions*) {
  auto& m = *impl_;
  std::lock_guard g(m.mu);
  if (m.closed) return Fail("peer connection is closed");
  if (!m.remote_parsed || m.signaling != SignalingState::kHaveRemoteOffer)
    return Fail("CreateAnswer needs a remote offer");
  const auto& remote = *m.remote_parsed;
  auto setup = sdp::SetupRole::kActive;
  std::vector<sdp::MediaDescription> media;
  for (size_t i = 0; i < remote.media.size(); ++i) {
    const auto& rm = remote.media[i];
    std::string mid = rm.Mid().value_or(std::to_string(i));
    std::shared_ptr<RTPTransceiver> t;
    for (const auto& x : m.transceivers)
      if (x->mid_ == mid) t = x;
    if (!t || rm.Rejected()) {
      media.push_back(sdp::RejectMediaSection(rm));
      continue;
    }
    std::vector<sdp::Codec> local;
    for (const auto& c : m.LocalCodecs(*t)) local.push_back(ToSdp(c));
    auto negotiated = sdp::NegotiateCodecs(local, rm);
    if (negotiated.empty()) {
      media.push_back(sdp::RejectMediaSection(rm));
      continue;
    }
    t->negotiated_.clear();
    for (const auto& c : negotiated) t->negotiated_.push_back(FromSdp(c));
    std::vector<sdp::ExtMap> local_ext;
    for (const auto& e : m.media.HeaderExtensions(t->kind_))
      local_ext.push_back({static_cast<uint16_t>(e.id), std::nullopt, e.uri, ""});
    auto exts = sdp::NegotiateHeaderExtensions(local_ext, rm.ExtMaps());
    t->extensions_.clear();
    for (const auto& e : exts) {
      t->extensions_.push_back({e.uri, e.id});
      if (e.uri == kMidExtension) m.mid_ext_id = e.id;
    }
    auto offered = rm.GetDirection().value_or(sdp::Direction::kSendRecv);
    auto dir = sdp::AnswerDirection(offered, ToSdp(t->direction_));
    sdp::TransceiverDescription td;
    td.mid = mid;
    td.kind = rm.Media();
    td.direction = dir;
    td.codecs = negotiated;
    td.header_extensions = exts;
    if (t->sender_ && t->sender_->track_ &&
        (dir == sdp::Direction::kSendRecv || dir == sdp::Direction::kSendOnly)) {
      sdp::SendStream s;
      s.msid = {t->sender_->track_->StreamID(), t->sender_->track_->ID()};
      s.ssrc = t->sender_->ssrc_;
      s.cname = t->sender_->track_->StreamID();
      td.send = s;
    }
    td.rtcp_rsize = rm.RtcpRsize();
    auto offered_setup = rm.Setup();
    if (!offered_setup) offered_setup = remote.Setup();
    if (offered_setup) {
      if (auto a = sdp::AnswerSetupRole(*offered_setup)) setup = *a;
    }
    sdp::TransportDescription tr;
    tr.ice_ufrag = m.wire->agent->LocalUfrag();
    tr.ice_pwd = m.wire->agent->LocalPwd();
    tr.ice_options = {"trickle"};
    tr.fingerprints = {{m.cert->GetFingerprint().algorithm, m.cert->GetFingerprint().value}};
    tr.setup = setup;
    media.push_back(sdp::BuildMediaSection(td, tr));
  }
  if (!m.origin_set) {
    m.origin = sdp::NewOrigin();
    m.origin_set = true;
  } else {
    sdp::NextOriginVersion(m.origin);
  }
  auto session = sdp::BuildSession(m.origin, std::move(media));
  m.is_offerer = false;
  return SessionDescription{SDPType::kAnswer, session.Marshal()};
}

base::Status PeerConnection::SetLocalDescription(const SessionDescription& desc) {
  auto& m = *impl_;
  bool gather = false;
  {
    std::lock_guard g(m.mu);
    if (m.closed) return Fail("peer connection is closed");
    auto parsed = sdp::SessionDescription::Parse(desc.SDP);
    if (!parsed) return Fail(base::Wrap("failed to parse local description", parsed.error()));
    if (desc.Type == SDPType::kOffer) {
      if (m.signaling != SignalingState::kStable && m.signaling != SignalingState::kHaveLocalOffer)
        return Fail("cannot set a local offer in state " + std::string(Name(m.signaling)));
      m.local_desc = desc;
      m.SetSignalingLocked(SignalingState::kHaveLocalOffer);
    } else if (desc.Type == SDPType::kAnswer || desc.Type == SDPType::kPranswer) {
      if (m.signaling != SignalingState::kHaveRemoteOffer && m.signaling != SignalingState::kHaveLocalPranswer)
        return Fail("cannot set a local answer in state " + std::string(Name(m.signaling)));
      m.local_desc = desc;
      // Our DTLS role is the one this answer states.
      std::optional<sdp::SetupRole> setup;
      for (const auto& md : parsed->media)
        if (!md.Rejected() && md.Setup()) setup = md.Setup();
      m.dtls_role = setup == sdp::SetupRole::kPassive ? dtls::Role::kServer : dtls::Role::kClient;
      if (desc.Type == SDPType::kAnswer) {
        m.SetSignalingLocked(SignalingState::kStable);
        m.StartTransportsLocked();
      } else {
        m.SetSignalingLocked(SignalingState::kHaveLocalPranswer);
      }
    } else {
      return Fail("unsupported description type " + std::string(Name(desc.Type)));
    }
    if (!m.gathering_started) {
      m.gathering_started = true;
      gather = true;
    }
  }
  if (gather) {
    auto st = m.wire->agent->GatherCandidates();
    if (!st) return Fail(base::Wrap("failed to gather candidates", st.error()));
  }
  return {};
}

base::Status PeerConnection::Impl::ApplyRemoteLocked(const sdp::SessionDescription& sd, SDPType type) {
  std::string ufrag = sd.IceUfrag().value_or(""), pwd = sd.IcePwd().value_or("");
  std::vector<sdp::Fingerprint> fps = sd.Fingerprints();
  std::vector<sdp::Candidate> cands;
  for (size_t i = 0; i < sd.media.size(); ++i) {
    const auto& md = sd.media[i];
    if (md.Rejected()) continue;
    if (auto u = md.IceUfrag()) ufrag = *u;
    if (auto p = md.IcePwd()) pwd = *p;
    auto mfp = md.Fingerprints();
    if (!mfp.empty()) fps = mfp;
    for (const auto& c : md.Candidates()) cands.push_back(c);
    MediaKind kind = KindOf(md.Media());
    if (kind == MediaKind::kUnknown) {
      rejected_mids.push_back(md.Mid().value_or(std::to_string(i)));
      continue;
    }
    std::string mid = md.Mid().value_or(std::to_string(i));
    std::shared_ptr<RTPTransceiver> t;
    for (const auto& x : transceivers)
      if (x->mid_ == mid) t = x;
    auto rdir = FromSdp(md.GetDirection().value_or(sdp::Direction::kSendRecv));
    if (!t && type == SDPType::kOffer) {
      // An unassociated local transceiver of the same kind takes the section.
      for (const auto& x : transceivers) {
        if (x->mid_.empty() && x->kind_ == kind && !x->stopped_) {
          t = x;
          break;
        }
      }
      if (!t) {
        t = std::make_shared<RTPTransceiver>();
        t->kind_ = kind;
        t->receiver_ = std::make_shared<RTPReceiver>();
        t->direction_ = rdir == RTPTransceiverDirection::kRecvonly ? RTPTransceiverDirection::kSendonly
                        : rdir == RTPTransceiverDirection::kInactive ? RTPTransceiverDirection::kInactive
                                                                      : RTPTransceiverDirection::kRecvonly;
        transceivers.push_back(t);
      }
      t->mid_ = mid;
    }
    if (!t) continue;
    if (type == SDPType::kAnswer) {
      t->negotiated_.clear();
      for (const auto& c : sdp::CodecsFromMedia(md)) t->negotiated_.push_back(FromSdp(c));
      t->extensions_.clear();
      for (const auto& e : md.ExtMaps()) {
        t->extensions_.push_back({e.uri, e.id});
        if (e.uri == kMidExtension) mid_ext_id = e.id;
      }
      // What the answerer does not send, we do not receive.
      if (rdir == RTPTransceiverDirection::kRecvonly && t->direction_ == RTPTransceiverDirection::kSendrecv)
        t->direction_ = RTPTransceiverDirection::kSendonly;
      if (rdir == RTPTransceiverDirection::kSendonly && t->direction_ == RTPTransceiverDirection::kSendrecv)
        t->direction_ = RTPTransceiverDirection::kRecvonly;
      if (md.Rejected()) t->stopped_ = true;
    } else {
      for (const auto& e : md.ExtMaps())
        if (e.uri == kMidExtension) mid_ext_id = e.id;
    }
    // Declared SSRCs: the first media SSRC, and its FID partner.
    std::lock_guard g(t->receiver_->mu_);
    auto ssrcs = md.Ssrcs();
    auto groups = md.SsrcGroups();
    std::optional<uint32_t> primary, rtx;
    for (const auto& gr : groups) {
      if (gr.semantics == "FID" && gr.ssrcs.size() >= 2) {
        primary = gr.ssrcs[0];
        rtx = gr.ssrcs[1];
        break;
      }
    }
    if (!primary && !ssrcs.empty()) primary = ssrcs.front().ssrc;
    t->receiver_->declared_ssrc_ = primary;
    t->receiver_->rtx_ssrc_ = rtx;
    auto msids = md.Msids();
    if (!msids.empty()) {
      t->receiver_->remote_stream_id_ = msids.front().stream_id;
      t->receiver_->remote_track_id_ = msids.front().track_id;
    } else {
      for (const auto& s : ssrcs) {
        if (s.attribute == "msid" && primary && s.ssrc == *primary) {
          auto sp = s.value.find(' ');
          t->receiver_->remote_stream_id_ = s.value.substr(0, sp);
          if (sp != std::string::npos) t->receiver_->remote_track_id_ = s.value.substr(sp + 1);
        }
      }
    }
  }
  if (ufrag.empty() || pwd.empty()) return Fail("remote description has no ICE credentials");
  remote_ufrag = ufrag;
  remote_pwd = pwd;
  remote_fingerprints = fps;
  std::vector<dtls::Fingerprint> dfps;
  for (const auto& f : fps) {
    if (auto p = dtls::Fingerprint::Parse(f.hash_function + " " + f.value)) dfps.push_back(*p);
  }
  dtls->SetRemoteFingerprints(dfps);
  auto st = wire->agent->SetRemoteCredentials(ufrag, pwd);
  if (!st) return st;
  for (const auto& c : cands) (void)wire->agent->AddRemoteCandidate(c);
  return {};
}

base::Status PeerConnection::SetRemoteDescription(const SessionDescription& desc) {
  auto& m = *impl_;
  std::lock_guard g(m.mu);
  if (m.closed) return Fail("peer connection is closed");
  auto parsed = sdp::SessionDescription::Parse(desc.SDP);
  if (!parsed) return Fail(parsed.error());
  if (desc.Type == SDPType::kOffer) {
    if (m.signaling != SignalingState::kStable && m.signaling != SignalingState::kHaveRemoteOffer)
      return Fail("cannot set a remote offer in state " + std::string(Name(m.signaling)));
    auto st = m.ApplyRemoteLocked(*parsed, desc.Type);
    if (!st) return st;
    m.remote_desc = desc;
    m.remote_parsed = *parsed;
    m.is_offerer = false;
    m.SetSignalingLocked(SignalingState::kHaveRemoteOffer);
    return {};
  }
  if (desc.Type == SDPType::kAnswer || desc.Type == SDPType::kPranswer) {
    if (m.signaling != SignalingState::kHaveLocalOffer && m.signaling != SignalingState::kHaveRemotePranswer)
      return Fail("cannot set a remote answer in state " + std::string(Name(m.signaling)));
    auto st = m.ApplyRemoteLocked(*parsed, SDPType::kAnswer);
    if (!st) return st;
    m.remote_desc = desc;
    m.remote_parsed = *parsed;
    std::optional<sdp::SetupRole> setup = parsed->Setup();
    for (const auto& md : parsed->media)
      if (!md.Rejected() && md.Setup()) setup = md.Setup();
    // The answerer chose: active makes us the DTLS server.
    m.dtls_role = setup == sdp::SetupRole::kActive ? dtls::Role::kServer : dtls::Role::kClient;
    if (desc.Type == SDPType::kAnswer) {
      m.SetSignalingLocked(SignalingState::kStable);
      m.StartTransportsLocked();
    } else {
      m.SetSignalingLocked(SignalingState::kHaveRemotePranswer);
    }
    return {};
  }
  return Fail("unsupported description type " + std::string(Name(desc.Type)));
}

void PeerConnection::Impl::BindSendersLocked() {
  for (const auto& t : transceivers) {
    auto s = t->sender_;
    if (!s || !s->track_ || s->bound_ || !Sends(t->direction_) || t->stopped_) continue;
    // The negotiated codec of the track's format gives the payload type.
    const RTPCodecParameters* codec = nullptr;
    for (const auto& c : t->negotiated_) {
      if (Lower(c.Capability.MimeType) == Lower(s->track_->Codec().MimeType) &&
          c.Capability.ClockRate == s->track_->Codec().ClockRate) {
        codec = &c;
        break;
      }
    }
    if (!codec) continue;
    auto& info = s->info_;
    info.id = RandomId(12);
    info.mid = t->mid_;
    info.ssrc = s->ssrc_;
    info.payload_type = codec->PayloadType;
    info.mime_type = codec->Capability.MimeType;
    info.clock_rate = codec->Capability.ClockRate;
    info.channels = codec->Capability.Channels;
    info.sdp_fmtp_line = codec->Capability.SDPFmtpLine;
    info.rtcp_feedback = codec->Capability.RTCPFeedback;
    info.rtp_header_extensions = t->extensions_;
    auto writer = chain->BindLocalStream(info, std::make_shared<NetRTPWriter>(wire, s));
    s->binding_id_ = next_binding++;
    s->bound_ = true;
    TrackLocalStaticRTP::Binding b{.id = s->binding_id_, .ssrc = s->ssrc_, .payload_type = codec->PayloadType, .writer = writer};
    for (const auto& e : t->extensions_) {
      if (e.uri == kMidExtension && e.id > 0 && e.id <= 255 && !t->mid_.empty()) {
        b.mid_extension_id = static_cast<uint8_t>(e.id);
        b.mid = t->mid_;
      }
    }
    s->track_->Bind(std::move(b));
  }
}

void PeerConnection::Impl::StartTransportsLocked() {
  BindSendersLocked();
  if (transports_started) return;
  transports_started = true;
  wire->agent->SetRole(is_offerer ? ice::Role::kControlling : ice::Role::kControlled);
  wire->agent->Start();
}

base::Status PeerConnection::WriteRTCP(const std::vector<rtcp::PacketPtr>& packets) {
  interceptor::RTCPWriterPtr w;
  {
    std::lock_guard g(impl_->mu);
    if (impl_->closed) return Fail(base::Closed());
    w = impl_->rtcp_writer;
  }
  interceptor::Attributes a;
  auto r = w->Write(packets, a);
  if (!r) return Fail(r.error());
  return {};
}

StatsReport PeerConnection::GetStats() const {
  auto& m = *impl_;
  json::Json report = json::Json::object();
  double ts = NowMillis();
  std::lock_guard g(m.mu);
  {
    json::Json pc = json::Json::object();
    pc["id"] = id_;
    pc["type"] = "peer-connection";
    pc["timestamp"] = ts;
    pc["dataChannelsOpened"] = 0;
    pc["dataChannelsClosed"] = 0;
    report[id_] = pc;
  }
  auto ist = m.wire->agent->Stats();
  std::string selected_id;
  for (const auto& c : ist.candidates) {
    json::Json e = json::Json::object();
    e["id"] = c.id;
    e["type"] = c.remote ? "remote-candidate" : "local-candidate";
    e["timestamp"] = ts;
    e["transportId"] = "iceTransport";
    e["address"] = c.candidate.address;
    e["port"] = c.candidate.port;
    e["protocol"] = Lower(c.candidate.transport);
    e["candidateType"] = std::string(sdp::CandidateTypeName(c.candidate.type));
    e["priority"] = c.candidate.priority;
    if (!c.remote) e["networkType"] = c.network_type;
    report[c.id] = e;
  }
  for (const auto& p : ist.pairs) {
    std::string id = p.local_id + "-" + p.remote_id;
    json::Json e = json::Json::object();
    e["id"] = id;
    e["type"] = "candidate-pair";
    e["timestamp"] = ts;
    e["transportId"] = "iceTransport";
    e["localCandidateId"] = p.local_id;
    e["remoteCandidateId"] = p.remote_id;
    e["state"] = p.state;
    e["nominated"] = p.nominated;
    e["packetsSent"] = p.packets_sent;
    e["packetsReceived"] = p.packets_received;
    e["bytesSent"] = p.bytes_sent;
    e["bytesReceived"] = p.bytes_received;
    e["requestsSent"] = p.requests_sent;
    e["requestsReceived"] = p.requests_received;
    e["responsesSent"] = p.responses_sent;
    e["responsesReceived"] = p.responses_received;
    e["totalRoundTripTime"] = p.total_rtt;
    if (p.current_rtt) e["currentRoundTripTime"] = *p.current_rtt;
    e["priority"] = p.priority;
    report[id] = e;
    if (p.selected) selected_id = id;
  }
  {
    json::Json t = json::Json::object();
    t["id"] = "iceTransport";
    t["type"] = "transport";
    t["timestamp"] = ts;
    t["bytesSent"] = m.wire->bytes_sent.load();
    t["bytesReceived"] = m.wire->bytes_received.load();
    t["packetsSent"] = m.wire->packets_sent.load();
    t["packetsReceived"] = m.wire->packets_received.load();
    t["dtlsState"] = dtls::ToString(m.dtls_state);
    t["iceState"] = std::string(Name(m.ice_state));
    t["iceRole"] = m.wire->agent->GetRole() == ice::Role::kControlling ? "controlling" : "controlled";
    if (!selected_id.empty()) t["selectedCandidatePairId"] = selected_id;
    if (auto p = m.dtls->SelectedSrtpProfile()) t["srtpCipher"] = dtls::ToString(*p);
    report["iceTransport"] = t;
  }
  for (const auto& t : m.transceivers) {
    auto s = t->sender_;
    if (!s || !s->bound_) continue;
    json::Json e = json::Json::object();
    std::string id = "outbound-rtp-" + std::to_string(s->ssrc_);
    e["id"] = id;
    e["type"] = "outbound-rtp";
    e["timestamp"] = ts;
    e["ssrc"] = s->ssrc_;
    e["kind"] = std::string(Name(t->kind_));
    e["mid"] = t->mid_;
    e["transportId"] = "iceTransport";
    e["packetsSent"] = s->packets_sent_.load();
    e["bytesSent"] = s->bytes_sent_.load();
    e["headerBytesSent"] = s->header_bytes_sent_.load();
    e["nackCount"] = s->nacks_received_.load();
    e["codecId"] = "codec-" + std::to_string(s->info_.payload_type);
    m.chain->PopulateOutboundRTP(s->ssrc_, e);
    report[id] = e;
  }
  std::lock_guard g2(m.streams_mu);
  for (const auto& [ssrc, st] : m.streams) {
    if (st->rtx) continue;
    json::Json e = json::Json::object();
    std::string id = "inbound-rtp-" + std::to_string(ssrc);
    e["id"] = id;
    e["type"] = "inbound-rtp";
    e["timestamp"] = ts;
    e["ssrc"] = ssrc;
    e["kind"] = std::string(Name(st->transceiver->kind_));
    e["mid"] = st->transceiver->mid_;
    e["trackIdentifier"] = st->track ? st->track->ID() : "";
    e["transportId"] = "iceTransport";
    e["packetsReceived"] = st->packets.load();
    e["bytesReceived"] = st->bytes.load() - st->header_bytes.load();
    e["headerBytesReceived"] = st->header_bytes.load();
    e["lastPacketReceivedTimestamp"] = static_cast<double>(st->last_ms.load());
    e["codecId"] = "codec-" + std::to_string(st->info.payload_type);
    interceptor::InboundRTPStream in{ssrc, st->track ? st->track->RtxSSRC() : 0,
                                     st->track ? st->track->RtxDroppedQueueFull() : 0};
    m.chain->PopulateInboundRTP(in, e);
    report[id] = e;
  }
  return report;
}

}  // namespace streamhop::rtc::pc
