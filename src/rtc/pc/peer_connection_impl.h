// What the peer connection's files share: its Impl, the wire under it, its streams and the
// helpers they all use.
#pragma once

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cctype>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/limiter.h"
#include "base/mutex.h"
#include "base/task.h"
#include "rtc/interceptor/logger.h"
#include "rtc/pc/peer_connection.h"
#include "rtc/pc/queue_reader.h"
#include "rtc/sdp/jsep.h"

namespace streamhop::rtc::pc {

inline constexpr const char* kMidExtension = "urn:ietf:params:rtp-hdrext:sdes:mid";
inline constexpr size_t kMaxPacket = 1500 + srtp::kMaxOverhead + 64;

uint32_t RandomU32();
std::string RandomId(size_t n);

inline std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

inline double NowMillis() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

sdp::Codec ToSdp(const RTPCodecParameters& c);
RTPCodecParameters FromSdp(const sdp::Codec& s);
// A stream's format as the interceptors see it; the payload type stays the stream's own.
void SetStreamCodec(interceptor::StreamInfo& info, const RTPCodecCapability& codec);
sdp::Direction ToSdp(RTPTransceiverDirection d);
RTPTransceiverDirection FromSdp(sdp::Direction d);

inline bool Sends(RTPTransceiverDirection d) {
  return d == RTPTransceiverDirection::kSendrecv || d == RTPTransceiverDirection::kSendonly;
}
inline bool Receives(RTPTransceiverDirection d) {
  return d == RTPTransceiverDirection::kSendrecv || d == RTPTransceiverDirection::kRecvonly;
}

MediaKind KindOf(const std::string& media);
ICECandidate FromSdpCandidate(const sdp::Candidate& c, const std::string& mid, const std::string& ufrag);

// Runs one kind of callback in order. A drain starts when work arrives and ends once the
// queue is empty, one at a time, so an idle connection holds no thread.
class Dispatcher {
 public:
  static constexpr size_t kCapacity = 8192;
  // A full queue drops fn.
  void Post(std::function<void()> fn);
  // What was posted before still runs; later posts are dropped.
  void Stop();

 private:
  struct State {
    base::PlainMutex mu;
    std::deque<std::function<void()>> q GUARDED_BY(mu);
    bool draining GUARDED_BY(mu) = false;
    bool stopped GUARDED_BY(mu) = false;
  };
  static void Drain(const std::shared_ptr<State>& st);
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

// The secure wire under every stream: SRTP over the ICE agent.
struct Wire {
  std::shared_ptr<ice::Agent> agent;
  std::atomic<std::shared_ptr<srtp::Session>> tx, rx;
  std::atomic<uint64_t> bytes_sent{0}, bytes_received{0}, packets_sent{0}, packets_received{0};

  base::Result<size_t> SendRTP(const rtp::Header& h, std::span<const uint8_t> payload);
  base::Result<size_t> SendRTCP(const std::vector<rtcp::PacketPtr>& packets);
};

class NetRTPWriter : public interceptor::RTPWriter {
 public:
  NetRTPWriter(std::shared_ptr<Wire> w, std::shared_ptr<RTPSender> s) : wire_(std::move(w)), sender_(std::move(s)) {}
  base::Result<size_t> Write(const rtp::Header& h, std::span<const uint8_t> payload, interceptor::Attributes&) override;

 private:
  std::shared_ptr<Wire> wire_;
  std::shared_ptr<RTPSender> sender_;
};

class NetRTCPWriter : public interceptor::RTCPWriter {
 public:
  explicit NetRTCPWriter(std::shared_ptr<Wire> w) : wire_(std::move(w)) {}
  base::Result<size_t> Write(const std::vector<rtcp::PacketPtr>& p, interceptor::Attributes&) override;

 private:
  std::shared_ptr<Wire> wire_;
};

// One incoming media stream (an SSRC of a receiver), made whole by the demultiplexer before it
// is published in the connection's streams: only the counters and rtx_bound change after.
struct InboundStream {
  // The connection's lock of its streams (Impl::streams_mu), which guards rtx_bound; Impl's
  // AssertOwnLocked names it for the analysis.
  base::PlainMutex& streams_mu;
  const std::shared_ptr<RTPReceiver> receiver{};
  const std::shared_ptr<RTPTransceiver> transceiver{};
  const std::shared_ptr<TrackRemote> track{};  // none for a retransmission stream
  const std::shared_ptr<QueueReader> queue{};
  const interceptor::StreamInfo info{};
  const bool rtx = false;
  const interceptor::RTPReaderPtr rtx_reader{};    // a retransmission stream through the chain
  bool rtx_bound GUARDED_BY(streams_mu) = false;  // handed to its track
  std::atomic<uint64_t> packets{0}, bytes{0}, header_bytes{0};
  std::atomic<int64_t> last_ms{0};
  const bool unknown = false;  // its SSRC is not in the remote description
  const bool first = false;    // the first track of its receiver, the one OnTrack hands out
};

struct PeerConnection::Impl {
  // Held across binding and unbinding the local tracks, which wait for the sends in flight on
  // them: task-aware.
  mutable base::Mutex mu;
  // Set by Init, before the connection is handed out; then only read.
  std::weak_ptr<PeerConnection> self;
  MediaEngine media;
  SettingEngine settings;
  std::shared_ptr<interceptor::Chain> chain;
  Configuration config;
  std::shared_ptr<const dtls::Certificate> cert;
  std::shared_ptr<Wire> wire = std::make_shared<Wire>();
  std::shared_ptr<dtls::Transport> dtls;

  std::vector<std::shared_ptr<RTPTransceiver>> transceivers GUARDED_BY(mu);
  std::optional<SessionDescription> local_desc GUARDED_BY(mu), remote_desc GUARDED_BY(mu);
  std::optional<sdp::SessionDescription> remote_parsed GUARDED_BY(mu);
  sdp::Origin origin GUARDED_BY(mu);
  bool origin_set GUARDED_BY(mu) = false;
  bool is_offerer GUARDED_BY(mu) = false;
  bool transports_started GUARDED_BY(mu) = false;
  bool closed GUARDED_BY(mu) = false;
  bool gathering_started GUARDED_BY(mu) = false;
  std::optional<dtls::Role> dtls_role GUARDED_BY(mu);
  std::vector<sdp::Fingerprint> remote_fingerprints GUARDED_BY(mu);
  std::string remote_ufrag GUARDED_BY(mu), remote_pwd GUARDED_BY(mu);
  std::vector<std::string> rejected_mids GUARDED_BY(mu);
  std::vector<sdp::Candidate> pending_remote GUARDED_BY(mu);

  SignalingState signaling GUARDED_BY(mu) = SignalingState::kStable;
  ICEConnectionState ice_state GUARDED_BY(mu) = ICEConnectionState::kNew;
  ICEGatheringState gathering GUARDED_BY(mu) = ICEGatheringState::kNew;
  PeerConnectionState pc_state GUARDED_BY(mu) = PeerConnectionState::kNew;
  dtls::State dtls_state GUARDED_BY(mu) = dtls::State::kNew;

  std::function<void(PeerConnectionState)> on_pc_state GUARDED_BY(mu);
  std::function<void(std::optional<ICECandidate>)> on_candidate GUARDED_BY(mu);
  std::function<void(ICEConnectionState)> on_ice_state GUARDED_BY(mu);
  std::function<void(ICEGatheringState)> on_gathering GUARDED_BY(mu);
  std::function<void(SignalingState)> on_signaling GUARDED_BY(mu);
  std::function<void(std::shared_ptr<TrackRemote>, std::shared_ptr<RTPReceiver>)> on_track GUARDED_BY(mu);
  Dispatcher d_pc_state, d_candidate, d_ice_state, d_gathering, d_signaling;

  // Streams by SSRC, read on every packet. Taken after mu when both are held.
  mutable base::PlainMutex streams_mu;
  std::map<uint32_t, std::shared_ptr<InboundStream>> streams GUARDED_BY(streams_mu);
  int mid_ext_id GUARDED_BY(mu) = 0;
  // Set by Init, then only read.
  interceptor::LeveledLoggerPtr log;
  std::unique_ptr<base::LogLimiter> dropped_streams_warn, held_streams_warn;

  std::shared_ptr<QueueReader> rtcp_in = std::make_shared<QueueReader>(1024);
  interceptor::RTCPReaderPtr rtcp_reader;
  interceptor::RTCPWriterPtr rtcp_writer;
  uint64_t next_binding GUARDED_BY(mu) = 1;

  void SetSignalingLocked(SignalingState s) REQUIRES(mu) {
    if (signaling == s) return;
    signaling = s;
    if (auto cb = on_signaling) d_signaling.Post([cb, s] { cb(s); });
  }

  void UpdatePcStateLocked() REQUIRES(mu) {
    PeerConnectionState s;
    if (closed) s = PeerConnectionState::kClosed;
    else if (ice_state == ICEConnectionState::kFailed || dtls_state == dtls::State::kFailed)
      s = PeerConnectionState::kFailed;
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

  // Holding streams_mu: tells the analysis that it is the lock of a stream of this connection
  // (checked in debug builds).
  void AssertOwnLocked(const InboundStream& s) const REQUIRES(streams_mu) ASSERT_CAPABILITY(s.streams_mu) {
    assert(&s.streams_mu == &streams_mu);
  }

  void HandleIncoming(std::span<const uint8_t> data);
  // True when the packet's SSRC has a stream (it was kept).
  bool HandleRTP(std::span<const uint8_t> plain);
  bool IsRtxLocked(const RTPTransceiver& t, uint8_t pt) const REQUIRES(mu);
  void BindRepairStreamLocked(InboundStream& rtx) REQUIRES(streams_mu);
  // unknown: the SSRC is not in the remote description.
  std::shared_ptr<InboundStream> NewStreamLocked(uint32_t ssrc, uint8_t pt, const std::shared_ptr<RTPTransceiver>& t,
                                                 bool unknown) REQUIRES(mu, streams_mu);
  std::shared_ptr<TrackRemote> FollowLocked(InboundStream& st, int64_t now_ms) REQUIRES(streams_mu);
  bool LiveLocked(uint32_t ssrc, int64_t now_ms) const REQUIRES(streams_mu);
  bool TakenLocked(const RTPTransceiver& t, uint8_t pt) const REQUIRES(mu, streams_mu);
  bool MakeRoomForUnknownLocked(std::vector<std::shared_ptr<InboundStream>>& dropped) REQUIRES(mu, streams_mu);
  void DropStreams(const std::vector<std::shared_ptr<InboundStream>>& dropped) EXCLUDES(mu, streams_mu);
  void StartTransportsLocked() REQUIRES(mu);
  void BindSendersLocked() REQUIRES(mu);
  void OnDtlsState(dtls::State s);
  // Hands received RTCP to the senders and receivers it names, until the reader ends.
  static void RTCPLoop(std::weak_ptr<PeerConnection> weak);
  base::Status ApplyRemoteLocked(const sdp::SessionDescription& sd, SDPType type) REQUIRES(mu);
  std::string LocalSdpWithCandidates() const REQUIRES(mu);
  // The transport lines every local media section carries.
  sdp::TransportDescription LocalTransportLocked(sdp::SetupRole setup) const REQUIRES(mu);
  // A local description of these sections, its origin's version one on from the last.
  SessionDescription LocalSessionLocked(std::vector<sdp::MediaDescription> media, bool offer) REQUIRES(mu);
};

}  // namespace streamhop::rtc::pc
