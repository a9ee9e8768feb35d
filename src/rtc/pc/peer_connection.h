// A WebRTC peer connection for media: ICE → DTLS → SRTP → RTP/RTCP through the interceptor
// chain, with JSEP offer/answer, trickled candidates and W3C states. Each kind of callback
// runs on a task of its own, so a blocking candidate callback stalls neither the state
// callbacks nor other connections.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "rtc/dtls/transport.h"
#include "rtc/ice/agent.h"
#include "rtc/interceptor/interceptor.h"
#include "rtc/pc/api.h"
#include "rtc/pc/track.h"
#include "rtc/sdp/sdp.h"
#include "rtc/srtp/session.h"

namespace streamhop::rtc::pc {

struct TransceiverInit {
  RTPTransceiverDirection direction = RTPTransceiverDirection::kSendrecv;
};

// The statistics report: id → W3C-shaped stats object.
using StatsReport = base::json::Json;

class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
 public:
  ~PeerConnection();

  base::Status AddICECandidate(const ICECandidateInit& candidate);
  base::Result<std::shared_ptr<RTPSender>> AddTrack(std::shared_ptr<TrackLocalStaticRTP> track);
  base::Result<std::shared_ptr<RTPTransceiver>> AddTransceiverFromKind(MediaKind kind, TransceiverInit init = {});
  base::Status Close();
  PeerConnectionState ConnectionState() const;
  base::Result<SessionDescription> CreateAnswer(const OfferAnswerOptions* options = nullptr);
  base::Result<SessionDescription> CreateOffer(const OfferAnswerOptions* options = nullptr);
  Configuration GetConfiguration() const;
  StatsReport GetStats() const;
  std::vector<std::shared_ptr<RTPTransceiver>> GetTransceivers() const;
  ICEConnectionState ICEConnectionStateValue() const;
  ICEGatheringState ICEGatheringStateValue() const;
  // The current local description with the candidates gathered so far.
  std::optional<SessionDescription> LocalDescription() const;
  void OnConnectionStateChange(std::function<void(PeerConnectionState)> fn);
  // A null candidate marks the end of gathering.
  void OnICECandidate(std::function<void(std::optional<ICECandidate>)> fn);
  void OnICEConnectionStateChange(std::function<void(ICEConnectionState)> fn);
  void OnICEGatheringStateChange(std::function<void(ICEGatheringState)> fn);
  void OnSignalingStateChange(std::function<void(SignalingState)> fn);
  void OnTrack(std::function<void(std::shared_ptr<TrackRemote>, std::shared_ptr<RTPReceiver>)> fn);
  std::optional<SessionDescription> RemoteDescription() const;
  base::Status SetLocalDescription(const SessionDescription& desc);
  base::Status SetRemoteDescription(const SessionDescription& desc);
  SignalingState SignalingStateValue() const;
  base::Status WriteRTCP(const std::vector<rtcp::PacketPtr>& packets);

  // What the receiving SRTP layer holds: RTP streams, SRTCP replay windows (zero before the
  // DTLS handshake).
  struct SrtpReceiveState {
    size_t rtp_streams = 0, rtcp_windows = 0;
    // Packets taken in, and those their streams' indexes say were sent (srtp::Session::Received).
    uint64_t received = 0, expected = 0;
  };
  SrtpReceiveState SrtpState() const;
  // The DTLS handshake's progress (see dtls::HandshakeProgress): how an owner tells a slow
  // handshake from one that will not finish.
  dtls::HandshakeProgress DTLSHandshakeProgress() const;
  // The ICE check list's progress with the peer (see ice::Checklist::Progress).
  ice::Checklist::Progress ICEProgress() const;

  // The transceiver whose MID this is, or null.
  std::shared_ptr<RTPTransceiver> TransceiverByMid(const std::string& mid) const;
  const std::string& ID() const { return id_; }

 private:
  friend class API;
  struct Impl;
  PeerConnection();
  base::Status Init(const API& api, const Configuration& config);

  std::string id_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace streamhop::rtc::pc
