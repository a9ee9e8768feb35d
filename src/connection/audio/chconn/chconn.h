// The client's side of an audio session: the desktop client's loopback peer connection (the
// client offers), the start answer built from what the outgoing leg learnt from the backend,
// and the client's candidate exchange and stop request.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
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
#include "rtc/net/net.h"
#include "rtc/pc/types.h"
#include "rtc/rtp/packet.h"
#include "types/types.h"
#include "webrtcinternals/client.h"

namespace streamhop::connection::audio::chconn {

using WebRTCStats = peerconnection::WebRTCStats;

// Feature flag that relays the client's offsets WebSocket through the service.
inline constexpr uint32_t proxyOffsetsFeatureFlag = 421;

using UDPConnectionFactory = common::UDPConnectionFactory;

// The outgoing leg as the start answer needs it.
class OutgoingConn {
 public:
  virtual ~OutgoingConn() = default;
  // Paired by index with the client's SDP offers in HandleStartSession; the first ID also names
  // the proxied offsets URL.
  virtual std::vector<std::string> AudioSessionIDs() = 0;
  virtual base::json::Json MediaWorkflowInfo() = 0;
  // The first URL becomes the response's single WsUrl, and an empty list fails the start.
  virtual std::vector<std::string> OffsetsWebsocketURLs() = 0;
  virtual std::string RtcStatsWebsocketURL() = 0;
  // The review URL comes first, then the upload URL.
  virtual std::pair<std::string, std::string> SoundcheckURLs() = 0;
};

// The loopback peer connection as this leg uses it.
class AudioChPeerConnection {
 public:
  virtual ~AudioChPeerConnection() = default;
  virtual base::Status AddICECandidate(const rtc::pc::ICECandidateInit& candidate) = 0;
  virtual rtc::pc::PeerConnectionState ConnectionState() const = 0;
  // When this context is done, ChConnection cancels itself.
  virtual base::ContextPtr Context() const = 0;
  // ChConnection passes nullptr for the options.
  virtual base::Result<rtc::pc::SessionDescription> CreateAnswer(const rtc::pc::OfferAnswerOptions* options) = 0;
  virtual WebRTCStats GetInternalStats() = 0;
  virtual std::shared_ptr<rtc::pc::TrackRemote> GetRemoteTrackByMID(const std::string& mid) const = 0;
  virtual std::vector<connection::TrackType> GetTrackTypes() const = 0;
  // A queue of locally gathered candidates that HandleGetICECandidates empties; a null queue is
  // treated as empty.
  virtual peerconnection::CandidateQueuePtr ICECandidates() const = 0;
  virtual void ResendWebRTCStatus() = 0;
  virtual base::Status SetLocalDescription(const rtc::pc::SessionDescription& description) = 0;
  virtual void Wait() = 0;
  // Blocks until the connection is made or fails, and HandleGatherCandidates relays its error.
  virtual base::Status WaitForConnection() = 0;
  virtual base::Status WaitForTracks() = 0;
};
using AudioChPeerConnectionFactory = peerconnection::ViewFactory<AudioChPeerConnection>;

class ChConnection;
using Option = std::function<void(ChConnection&)>;

// Built only through NewConnection, since the constructor is private. The fields are public so
// that Option functions and tests can set and read them.
class ChConnection : public std::enable_shared_from_this<ChConnection> {
 public:
  base::Status Connect();
  std::vector<connection::TrackType> GetTrackTypes();
  base::Status WaitForTracks();
  base::Result<std::pair<rtc::rtp::Packet, rtc::interceptor::Attributes>> ReadRTP(const std::string& mid);

  base::Result<castwell::StartAudioSessionResponse> HandleStartSession(const castwell::MediaWorkflowRequest& body,
                                                                       OutgoingConn& outgoing, bool proxyWebsockets);
  base::Status HandleGatherCandidates();
  base::Result<std::string> HandlePostICECandidates(const types::ClientIceCandidateMessage& message);
  types::ServerIceCandidateMessage HandleGetICECandidates();
  void HandleStopSession();

  std::vector<connection::ConnectionState> ConnectionStates();
  std::vector<WebRTCStats> ConnectionStats();
  void ResendWebRTCStatus();
  // Only cancels; call Wait afterwards to let the background tasks finish.
  void Cancel() { cancel(); }
  void Wait();

  base::ContextPtr ctx;
  // Cancels ctx. It is called on any Connect failure, on a stop request, and when the peer
  // connection's context ends.
  base::CancelFunc cancel;
  base::log::Logger logger;
  // Null until Connect succeeds. The methods here cope with a null value, as the BeforeConnect
  // test shows.
  std::shared_ptr<AudioChPeerConnection> peerConnection;
  std::shared_ptr<AudioChPeerConnectionFactory> peerConnectionFactory;
  std::shared_ptr<UDPConnectionFactory> udpConnectionFactory;
  std::shared_ptr<metrics::MetricsCollector> metrics;
  // Copied into every answer's ApiUrl and used as the base of the proxied offsets URL.
  std::string shpURL;
  // The client's offer, which Connect hands to the peer connection.
  rtc::pc::SessionDescription offer;
  std::shared_ptr<webrtcinternals::Client> shpi;
  // Holds the socket-closing task and the context-watching task that Connect starts.
  std::unique_ptr<base::TaskGroup> wg;

 private:
  friend std::shared_ptr<ChConnection> NewConnection(const base::ContextPtr&, const base::log::Logger&,
                                                     std::shared_ptr<metrics::MetricsCollector>,
                                                     rtc::pc::SessionDescription, std::string, std::vector<Option>);
  ChConnection() = default;
};
using ChConnectionPtr = std::shared_ptr<ChConnection>;

// With no options the default factories are kept.
std::shared_ptr<ChConnection> NewConnection(const base::ContextPtr& parentCtx, const base::log::Logger& logger,
                                            std::shared_ptr<metrics::MetricsCollector> metrics,
                                            rtc::pc::SessionDescription offer, std::string shpURL,
                                            std::vector<Option> options = {});

Option WithPeerConnectionFactory(std::shared_ptr<AudioChPeerConnectionFactory> f);
Option WithUDPConnectionFactory(std::shared_ptr<UDPConnectionFactory> f);

}  // namespace streamhop::connection::audio::chconn
