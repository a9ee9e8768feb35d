// The stack's peer connection as the wrapper holds it (the operations it calls), so tests can
// put a fake in its place.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "peerconnection/handshake.h"
#include "rtc/pc/peer_connection.h"

namespace streamhop::peerconnection {

class StackPeerConnection {
 public:
  virtual ~StackPeerConnection() = default;
  virtual base::Status AddICECandidate(const rtc::pc::ICECandidateInit& candidate) = 0;
  virtual base::Result<std::shared_ptr<rtc::pc::RTPSender>> AddTrack(
      std::shared_ptr<rtc::pc::TrackLocalStaticRTP> track) = 0;
  virtual base::Status Close() = 0;
  virtual rtc::pc::PeerConnectionState ConnectionState() const = 0;
  virtual base::Result<rtc::pc::SessionDescription> CreateAnswer(const rtc::pc::OfferAnswerOptions* options) = 0;
  virtual base::Result<rtc::pc::SessionDescription> CreateOffer(const rtc::pc::OfferAnswerOptions* options) = 0;
  virtual rtc::pc::Configuration GetConfiguration() const = 0;
  virtual rtc::pc::StatsReport GetStats() const = 0;
  virtual std::vector<std::shared_ptr<rtc::pc::RTPTransceiver>> GetTransceivers() const = 0;
  virtual rtc::pc::ICEConnectionState ICEConnectionState() const = 0;
  // What the receiving SRTP session has taken in (its inbound loss among it).
  virtual rtc::pc::PeerConnection::SrtpReceiveState SrtpState() const = 0;
  virtual HandshakeProgress Handshake() const = 0;
  virtual rtc::pc::ICEGatheringState ICEGatheringState() const = 0;
  virtual std::optional<rtc::pc::SessionDescription> LocalDescription() const = 0;
  virtual void OnConnectionStateChange(std::function<void(rtc::pc::PeerConnectionState)> fn) = 0;
  // A null candidate marks the end of gathering.
  virtual void OnICECandidate(std::function<void(std::optional<rtc::pc::ICECandidate>)> fn) = 0;
  virtual void OnICEConnectionStateChange(std::function<void(rtc::pc::ICEConnectionState)> fn) = 0;
  virtual void OnICEGatheringStateChange(std::function<void(rtc::pc::ICEGatheringState)> fn) = 0;
  virtual void OnSignalingStateChange(std::function<void(rtc::pc::SignalingState)> fn) = 0;
  virtual void OnTrack(
      std::function<void(std::shared_ptr<rtc::pc::TrackRemote>, std::shared_ptr<rtc::pc::RTPReceiver>)> fn) = 0;
  virtual std::optional<rtc::pc::SessionDescription> RemoteDescription() const = 0;
  virtual base::Status SetLocalDescription(const rtc::pc::SessionDescription& description) = 0;
  virtual base::Status SetRemoteDescription(const rtc::pc::SessionDescription& description) = 0;
  virtual rtc::pc::SignalingState SignalingState() const = 0;
};
using StackPeerConnectionPtr = std::shared_ptr<StackPeerConnection>;

// Our stack's peer connection behind the interface.
StackPeerConnectionPtr WrapStackPeerConnection(std::shared_ptr<rtc::pc::PeerConnection> pc);

}  // namespace streamhop::peerconnection
