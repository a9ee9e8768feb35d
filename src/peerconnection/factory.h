// The generic factory the legs get their connection from, typed as the leg's own view.
#pragma once

#include <memory>

#include "peerconnection/peerconnection.h"

namespace streamhop::peerconnection {

// A leg's factory interface: NewPeerConnection returning its view.
template <class View>
class ViewFactory {
 public:
  virtual ~ViewFactory() = default;
  virtual base::Result<std::shared_ptr<View>> NewPeerConnection(
      const base::ContextPtr& parentCtx, const base::log::Logger& logger, const rtc::pc::API& api,
      const std::shared_ptr<metrics::MetricsCollector>& metrics, const network::Interface& iface,
      const std::vector<std::string>& stunServers, SetupConnection setupConnection, rtc::pc::SessionDescription* offer,
      const std::vector<connection::TrackType>& outputTracks, const std::string& streamID,
      const std::shared_ptr<webrtcinternals::Client>& shpi) = 0;
};

using AudioChPeerConnectionFactory = ViewFactory<AudioChPeerConnection>;
using JanusPeerConnectionFactory = ViewFactory<JanusPeerConnection>;
using VideoChPeerConnectionFactory = ViewFactory<VideoChPeerConnection>;
using SyncPeerConnectionFactory = ViewFactory<SyncPeerConnection>;

// Builds the wrapper with SampleDims as its extra sample dimensions.
template <class T>
class Factory : public ViewFactory<T> {
 public:
  Factory() = default;
  explicit Factory(metrics::Dimensions sampleDims) : SampleDims(std::move(sampleDims)) {}

  base::Result<std::shared_ptr<T>> NewPeerConnection(
      const base::ContextPtr& parentCtx, const base::log::Logger& logger, const rtc::pc::API& api,
      const std::shared_ptr<metrics::MetricsCollector>& metrics, const network::Interface& iface,
      const std::vector<std::string>& stunServers, SetupConnection setupConnection, rtc::pc::SessionDescription* offer,
      const std::vector<connection::TrackType>& outputTracks, const std::string& streamID,
      const std::shared_ptr<webrtcinternals::Client>& shpi) override {
    auto p = peerconnection::NewPeerConnection(parentCtx, logger, api, metrics, iface, stunServers,
                                               std::move(setupConnection), offer, outputTracks, streamID, shpi,
                                               {WithSampleDims(SampleDims)});
    if (!p) return base::Fail(p.error());
    return std::shared_ptr<T>(*p);
  }

  metrics::Dimensions SampleDims;
};

}  // namespace streamhop::peerconnection
