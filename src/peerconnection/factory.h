// The generic factory the legs get their connection from, typed as the leg's own interface.
#pragma once

#include <memory>
#include <utility>

#include "peerconnection/peerconnection.h"

namespace streamhop::peerconnection {

// A leg's factory interface: NewPeerConnection returning the leg's view of the wrapper.
template <class View>
class ViewFactory {
 public:
  virtual ~ViewFactory() = default;
  virtual base::Result<std::shared_ptr<View>> NewPeerConnection(const PeerConnectionParams& params) = 0;
};

// The wrapper as a leg's view. Each member overrides the view's operation of the same
// signature where the view declares one; a view asking for an operation the wrapper lacks
// leaves this class abstract and fails to compile.
template <class View>
class viewOf final : public View {
 public:
  explicit viewOf(PeerConnectionPtr p) : p_(std::move(p)) {}

  base::Status AddICECandidate(const rtc::pc::ICECandidateInit& c) { return p_->AddICECandidate(c); }
  void Cancel() { p_->Cancel(); }
  rtc::pc::PeerConnectionState ConnectionState() const { return p_->ConnectionState(); }
  base::ContextPtr Context() const { return p_->Context(); }
  base::Result<rtc::pc::SessionDescription> CreateAnswer(const rtc::pc::OfferAnswerOptions* o) {
    return p_->CreateAnswer(o);
  }
  base::Result<rtc::pc::SessionDescription> CreateOffer(const rtc::pc::OfferAnswerOptions* o) {
    return p_->CreateOffer(o);
  }
  WebRTCStats GetInternalStats() { return p_->GetInternalStats(); }
  std::shared_ptr<rtc::pc::TrackLocalStaticRTP> GetLocalTrackByMID(const std::string& mid) const {
    return p_->GetLocalTrackByMID(mid);
  }
  std::shared_ptr<rtc::pc::TrackRemote> GetRemoteTrackByMID(const std::string& mid) const {
    return p_->GetRemoteTrackByMID(mid);
  }
  std::vector<connection::TrackType> GetTrackTypes() const { return p_->GetTrackTypes(); }
  std::vector<std::shared_ptr<rtc::pc::RTPTransceiver>> GetTransceivers() const { return p_->GetTransceivers(); }
  CandidateQueuePtr ICECandidates() const { return p_->ICECandidates(); }
  void ResendWebRTCStatus() { p_->ResendWebRTCStatus(); }
  base::Status SetLocalDescription(const rtc::pc::SessionDescription& d) { return p_->SetLocalDescription(d); }
  base::Status SetRemoteDescription(const rtc::pc::SessionDescription& d) { return p_->SetRemoteDescription(d); }
  void Wait() { p_->Wait(); }
  base::Status WaitForConnection() { return p_->WaitForConnection(); }
  base::Status WaitForTracks() { return p_->WaitForTracks(); }
  base::Status AwaitConnection(base::Duration limit) { return p_->AwaitConnection(limit); }
  void Fail(const std::string& reason) { p_->Fail(reason); }
  bool Revive() { return p_->Revive(); }
  base::Arrivals::View RTCPHeard() const { return p_->RTCPHeard(); }
  PeerConnection::InboundCount Inbound() const { return p_->Inbound(); }
  PeerConnection::RoundTripCount RoundTrips() const { return p_->RoundTrips(); }

 private:
  PeerConnectionPtr p_;
};

// Builds the wrapper with SampleDims as its extra sample dimensions.
template <class View>
class Factory : public ViewFactory<View> {
 public:
  Factory() = default;
  explicit Factory(metrics::Dimensions sampleDims) : SampleDims(std::move(sampleDims)) {}

  base::Result<std::shared_ptr<View>> NewPeerConnection(const PeerConnectionParams& params) override {
    auto p = peerconnection::NewPeerConnection(params, {WithSampleDims(SampleDims)});
    if (!p) return base::Fail(p.error());
    return std::shared_ptr<View>(std::make_shared<viewOf<View>>(std::move(*p)));
  }

  metrics::Dimensions SampleDims;
};

}  // namespace streamhop::peerconnection
