// The client leg of a video session: one loopback peer connection on which the service
// offers the session's tracks, and the answers to the client's local video requests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/task.h"
#include "castwell/records.h"
#include "connection/common/common.h"
#include "connection/connection.h"
#include "connection/state.h"
#include "metrics/collector.h"
#include "network/interface.h"
#include "peerconnection/factory.h"
#include "rtc/rtp/packet.h"
#include "types/types.h"
#include "webrtcinternals/client.h"

namespace streamhop::connection::video::chconn {

using WebRTCStats = peerconnection::WebRTCStats;
using MetricsPtr = std::shared_ptr<metrics::MetricsCollector>;
// The stream id the leg hands the peer connection factory; the tests expect this exact value.
inline constexpr const char* chVideoStreamID = "chVideo";

// Opens the leg's loopback socket.
using UDPConnectionFactory = common::UDPConnectionFactory;
using defaultUDPConnectionFactory = common::FilteredUDPConnectionFactory;

// A decimal id of exactly 19 digits: 10^18 plus a uniform draw below 9 x 10^18.
std::string generateRandomID();

// The loopback peer connection as this leg uses it.
class VideoChPeerConnection {
 public:
  virtual ~VideoChPeerConnection() = default;
  virtual base::Status AddICECandidate(const rtc::pc::ICECandidateInit& candidate) = 0;
  virtual rtc::pc::PeerConnectionState ConnectionState() const = 0;
  virtual base::ContextPtr Context() const = 0;
  // HandleStartSession passes null options.
  virtual base::Result<rtc::pc::SessionDescription> CreateOffer(const rtc::pc::OfferAnswerOptions* options) = 0;
  virtual WebRTCStats GetInternalStats() = 0;
  virtual std::shared_ptr<rtc::pc::TrackLocalStaticRTP> GetLocalTrackByMID(const std::string& mid) const = 0;
  // A queue of local candidates that HandleGetICECandidates drains without waiting.
  virtual peerconnection::CandidateQueuePtr ICECandidates() const = 0;
  virtual void ResendWebRTCStatus() = 0;
  virtual base::Status SetLocalDescription(const rtc::pc::SessionDescription& description) = 0;
  virtual base::Status SetRemoteDescription(const rtc::pc::SessionDescription& description) = 0;
  virtual void Wait() = 0;
  // HandleGatherCandidates blocks on this and reports its failure.
  virtual base::Status WaitForConnection() = 0;
};
using VideoChPeerConnectionFactory = peerconnection::ViewFactory<VideoChPeerConnection>;

// NewConnection applies each option once, in the order given, after setting its defaults.
class ChConnection;
using Option = std::function<void(ChConnection&)>;
// Seams for tests.
Option WithPeerConnectionFactory(std::shared_ptr<VideoChPeerConnectionFactory> f);
Option WithUDPConnectionFactory(std::shared_ptr<UDPConnectionFactory> f);

// Must be owned by a shared_ptr, since Connect calls shared_from_this; NewConnection is the way to
// make one. The session routes expect Connect to have succeeded first.
class ChConnection : public std::enable_shared_from_this<ChConnection> {
 public:
  base::Status Connect();
  base::Result<castwell::StartVideoSessionResponse> HandleStartSession(const castwell::StartVideoSessionRequest& body);
  base::Result<castwell::SendVideoAnswerResponse> HandleStartSessionAnswer(
      const castwell::SendVideoAnswerRequest& body);
  base::Result<std::string> HandleGatherCandidates();
  base::Result<std::string> HandlePostICECandidates(const types::ClientIceCandidateMessage& message);
  base::Result<types::ServerIceCandidateMessage> HandleGetICECandidates();
  base::Status HandleDeleteSession();
  base::Result<std::string> HandleHealthCheck();
  base::Status WriteRTP(const std::string& mid, const rtc::rtp::Packet& packet);
  base::Status WaitForConnection();
  std::vector<connection::ConnectionState> ConnectionStates();
  std::vector<WebRTCStats> ConnectionStats();
  void ResendWebRTCStatus();
  // Ends the leg's context; Wait then joins its tasks.
  void Cancel() { cancel(); }
  void Wait();
  // Done once the leg is cancelled, whether by a failure, the peer connection's end,
  // HandleDeleteSession or the parent context.
  const base::ContextPtr& Context() const { return ctx; }

 private:
  friend std::shared_ptr<ChConnection> NewConnection(const base::ContextPtr&, std::vector<connection::TrackType>,
                                                     const base::log::Logger&, MetricsPtr, std::string,
                                                     std::vector<Option>);
  friend Option WithPeerConnectionFactory(std::shared_ptr<VideoChPeerConnectionFactory>);
  friend Option WithUDPConnectionFactory(std::shared_ptr<UDPConnectionFactory>);
  // Private so every instance comes from NewConnection, with its defaults and shared ownership.
  ChConnection() = default;

  base::ContextPtr ctx;
  // Called on each failure after setup began and by HandleDeleteSession.
  base::CancelFunc cancel;
  base::log::Logger logger;
  // Set once by Connect, before any route or forwarding task reaches the leg.
  std::shared_ptr<VideoChPeerConnection> peerConnection;
  // Defaults to the real peerconnection factory; tests swap it through WithPeerConnectionFactory.
  std::shared_ptr<VideoChPeerConnectionFactory> peerConnectionFactory;
  std::shared_ptr<UDPConnectionFactory> udpConnectionFactory;
  // May be null, in which case the answer reply carries an empty stats websocket URL.
  MetricsPtr metrics;
  // Returned to the client as ApiUrl in the answer reply.
  std::string shpURL;
  // The tracks the loopback peer connection is given as its output tracks, each looked up later by
  // its MID in WriteRTP.
  std::vector<connection::TrackType> trackTypes;
  std::shared_ptr<webrtcinternals::Client> shpi;
  // Holds Connect's two tasks, which run under ctx; Wait joins them.
  std::unique_ptr<base::TaskGroup> wg;
};

// The returned leg has no peer connection yet; Connect must follow before the session routes are
// used.
std::shared_ptr<ChConnection> NewConnection(const base::ContextPtr& parentCtx,
                                            std::vector<connection::TrackType> trackTypes,
                                            const base::log::Logger& logger, MetricsPtr metricsCollector,
                                            std::string shpURL, std::vector<Option> options = {});

}  // namespace streamhop::connection::video::chconn
