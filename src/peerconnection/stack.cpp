/*
 * Puts the stack's rtc::pc::PeerConnection behind the StackPeerConnection interface, so callers
 * and test fakes use one set of operations. WrapStackPeerConnection builds a stackAdapter that
 * holds a shared pointer to the connection. Each adapter method passes its arguments to the
 * matching stack method and returns the stack's answer unchanged. The adapter keeps no state
 * beyond that pointer, so connection state, callbacks and their threading are whatever the stack
 * provides.
 */
#include "peerconnection/stack.h"

namespace streamhop::peerconnection {

namespace {

namespace pc = rtc::pc;

class stackAdapter : public StackPeerConnection {
 public:
  // Takes shared ownership, so the stack connection lives at least as long as the adapter. There
  // is no null check and every method dereferences p_, so p must be non-null.
  explicit stackAdapter(std::shared_ptr<pc::PeerConnection> p) : p_(std::move(p)) {}
  base::Status AddICECandidate(const pc::ICECandidateInit& c) override { return p_->AddICECandidate(c); }
  base::Result<std::shared_ptr<pc::RTPSender>> AddTrack(std::shared_ptr<pc::TrackLocalStaticRTP> t) override {
    return p_->AddTrack(std::move(t));
  }
  base::Status Close() override { return p_->Close(); }
  pc::PeerConnectionState ConnectionState() const override { return p_->ConnectionState(); }
  base::Result<pc::SessionDescription> CreateAnswer(const pc::OfferAnswerOptions* o) override {
    return p_->CreateAnswer(o);
  }
  base::Result<pc::SessionDescription> CreateOffer(const pc::OfferAnswerOptions* o) override {
    return p_->CreateOffer(o);
  }
  pc::Configuration GetConfiguration() const override { return p_->GetConfiguration(); }
  pc::StatsReport GetStats() const override { return p_->GetStats(); }
  std::vector<std::shared_ptr<pc::RTPTransceiver>> GetTransceivers() const override { return p_->GetTransceivers(); }
  // The stack's state getters carry a Value suffix; this method, ICEGatheringState and
  // SignalingState map onto those.
  pc::ICEConnectionState ICEConnectionState() const override { return p_->ICEConnectionStateValue(); }
  pc::PeerConnection::SrtpReceiveState SrtpState() const override { return p_->SrtpState(); }
  // Combines two separate stack calls, ICE progress first and DTLS handshake progress second, into
  // one HandshakeProgress.
  HandshakeProgress Handshake() const override { return {p_->ICEProgress(), p_->DTLSHandshakeProgress()}; }
  pc::ICEGatheringState ICEGatheringState() const override { return p_->ICEGatheringStateValue(); }
  std::optional<pc::SessionDescription> LocalDescription() const override { return p_->LocalDescription(); }
  void OnConnectionStateChange(std::function<void(pc::PeerConnectionState)> fn) override {
    p_->OnConnectionStateChange(std::move(fn));
  }
  void OnICECandidate(std::function<void(std::optional<pc::ICECandidate>)> fn) override {
    p_->OnICECandidate(std::move(fn));
  }
  void OnICEConnectionStateChange(std::function<void(pc::ICEConnectionState)> fn) override {
    p_->OnICEConnectionStateChange(std::move(fn));
  }
  void OnICEGatheringStateChange(std::function<void(pc::ICEGatheringState)> fn) override {
    p_->OnICEGatheringStateChange(std::move(fn));
  }
  void OnSignalingStateChange(std::function<void(pc::SignalingState)> fn) override {
    p_->OnSignalingStateChange(std::move(fn));
  }
  void OnTrack(std::function<void(std::shared_ptr<pc::TrackRemote>, std::shared_ptr<pc::RTPReceiver>)> fn) override {
    p_->OnTrack(std::move(fn));
  }
  std::optional<pc::SessionDescription> RemoteDescription() const override { return p_->RemoteDescription(); }
  base::Status SetLocalDescription(const pc::SessionDescription& d) override { return p_->SetLocalDescription(d); }
  base::Status SetRemoteDescription(const pc::SessionDescription& d) override { return p_->SetRemoteDescription(d); }
  pc::SignalingState SignalingState() const override { return p_->SignalingStateValue(); }

 private:
  std::shared_ptr<pc::PeerConnection> p_;
};

}  // namespace

StackPeerConnectionPtr WrapStackPeerConnection(std::shared_ptr<rtc::pc::PeerConnection> pc) {
  return std::make_shared<stackAdapter>(std::move(pc));
}

}  // namespace streamhop::peerconnection
