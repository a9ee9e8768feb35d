// What the peer connection's files share: its Impl, the wire under it, its streams and the
// helpers they all use.
#pragma once

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/limiter.h"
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
    std::mutex mu;
    std::deque<std::function<void()>> q;
    bool draining = false;
    bool stopped = false;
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
  bool unknown = false;  // its SSRC is not in the remote description
  bool first = false;    // the first track of its receiver, the one OnTrack hands out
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
  std::unique_ptr<base::LogLimiter> dropped_streams_warn, held_streams_warn;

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

  void HandleIncoming(std::span<const uint8_t> data);
  void HandleRTP(std::span<const uint8_t> plain);
  void BindRepairStreamLocked(InboundStream& rtx);
  std::shared_ptr<InboundStream> NewStreamLocked(uint32_t ssrc, uint8_t pt, const std::shared_ptr<RTPTransceiver>& t);
  std::shared_ptr<TrackRemote> FollowLocked(InboundStream& st, int64_t now_ms);
  bool LiveLocked(uint32_t ssrc, int64_t now_ms) const;
  bool AnnouncedIsLiveLocked(const RTPReceiver& r) const;
  bool MakeRoomForUnknownLocked(std::vector<std::shared_ptr<InboundStream>>& dropped);
  void DropStreams(const std::vector<std::shared_ptr<InboundStream>>& dropped);
  void StartTransportsLocked();
  void BindSendersLocked();
  void OnDtlsState(dtls::State s);
  // Hands received RTCP to the senders and receivers it names, until the reader ends.
  static void RTCPLoop(std::weak_ptr<PeerConnection> weak);
  base::Status ApplyRemoteLocked(const sdp::SessionDescription& sd, SDPType type);
  std::string LocalSdpWithCandidates() const;
  // The transport lines every local media section carries.
  sdp::TransportDescription LocalTransportLocked(sdp::SetupRole setup) const;
  // A local description of these sections, its origin's version one on from the last.
  SessionDescription LocalSessionLocked(std::vector<sdp::MediaDescription> media, bool offer);
};

}  // namespace streamhop::rtc::pc
