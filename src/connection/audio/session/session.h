// The audio sessions of the service: one per accepted media-workflow call, made of the
// client's loopback leg and the multi-path leg to the synchronisers, with one forwarding task
// per client track (timestamps rebased to start at 0, optional Ogg recording).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/task.h"
#include "base/url.h"
#include "castwell/records.h"
#include "connection/common/common.h"
#include "connection/audio/chconn/chconn.h"
#include "connection/audio/synch/multi.h"
#include "connection/state.h"
#include "metrics/collector.h"
#include "network/monitor.h"
#include "router/router.h"
#include "types/types.h"

namespace streamhop::connection::audio::session {

using WebRTCStats = peerconnection::WebRTCStats;

// Pause after a failed read that is not the end of the client's stream, so a leg whose reads
// keep failing at once cannot spin its forwarding task.
inline constexpr base::Duration readRetryPause = std::chrono::milliseconds(20);
// A recording file that cannot be created is tried again at most this often, and its failure
// logged at most once per recordingErrorPeriod.
inline constexpr base::Duration recordingRetryPeriod = std::chrono::seconds(1);
inline constexpr base::Duration recordingErrorPeriod = std::chrono::minutes(1);
// A per-packet failure (a read, a write to a path or to the recording) that keeps happening is
// logged at most once per packetErrorPeriod per track, with the failures since the last line.
inline constexpr base::Duration packetErrorPeriod = std::chrono::seconds(1);

class IncomingConnection {
 public:
  virtual ~IncomingConnection() = default;
  virtual void Cancel() = 0;
  virtual base::Status Connect() = 0;
  virtual std::vector<connection::ConnectionState> ConnectionStates() = 0;
  virtual std::vector<WebRTCStats> ConnectionStats() = 0;
  virtual std::vector<connection::TrackType> GetTrackTypes() = 0;
  virtual base::Status HandleGatherCandidates() = 0;
  virtual types::ServerIceCandidateMessage HandleGetICECandidates() = 0;
  virtual base::Result<std::string> HandlePostICECandidates(const types::ClientIceCandidateMessage& m) = 0;
  virtual base::Result<castwell::StartAudioSessionResponse> HandleStartSession(const castwell::MediaWorkflowRequest& r,
                                                                               chconn::OutgoingConn& out,
                                                                               bool proxyWebsockets) = 0;
  virtual void HandleStopSession() = 0;
  virtual base::Result<std::pair<rtc::rtp::Packet, rtc::interceptor::Attributes>> ReadRTP(const std::string& mid) = 0;
  virtual void ResendWebRTCStatus() = 0;
  virtual void Wait() = 0;
  virtual base::Status WaitForTracks() = 0;
};
using IncomingConnectionPtr = std::shared_ptr<IncomingConnection>;

class OutgoingConnection : public chconn::OutgoingConn {
 public:
  virtual base::Status AttachOffsetsClient(const std::string& audioSessionID, std::shared_ptr<websocket::WSConn> conn,
                                           const base::url::Values& query) = 0;
  virtual void Cancel() = 0;
  // caller: see SyncMultiConnection::Connect.
  virtual base::Status Connect(const base::ContextPtr& caller) = 0;
  virtual std::vector<connection::ConnectionState> ConnectionStates() = 0;
  virtual std::vector<WebRTCStats> ConnectionStats() = 0;
  virtual void ResendWebRTCStatus() = 0;
  virtual void SetPacketDelay(const network::InterfaceID& id, base::Duration delay) = 0;
  virtual void SetPacketDropRate(const network::InterfaceID& id, double rate) = 0;
  virtual void Wait() = 0;
  virtual base::Status WaitForConnection() = 0;
  virtual base::Status WriteRTP(const std::string& mid, const rtc::rtp::Packet& packet) = 0;
};
using OutgoingConnectionPtr = std::shared_ptr<OutgoingConnection>;

class ChConnectionFactory {
 public:
  virtual ~ChConnectionFactory() = default;
  virtual IncomingConnectionPtr NewConnection(const base::ContextPtr& ctx, const base::log::Logger& logger,
                                              std::shared_ptr<metrics::MetricsCollector> collector,
                                              rtc::pc::SessionDescription offer, const std::string& shpURL) = 0;
};

class SyncMultiConnectionFactory {
 public:
  virtual ~SyncMultiConnectionFactory() = default;
  virtual OutgoingConnectionPtr NewSyncMultiConnection(
      const base::ContextPtr& sessionCtx, const base::ContextPtr& cleanupCtx,
      const castwell::StartAudioSessionRequest& request, const std::vector<connection::TrackType>& tracks,
      const base::log::Logger& logger, std::shared_ptr<fetcher::AuthenticatedFetcher> fetcher,
      std::shared_ptr<network::Monitor> monitor, std::shared_ptr<metrics::MetricsCollector> collector,
      synch::CastwellClientPtr castwellClient, synch::SynchroniserClientPtr syncClient) = 0;
};

using RecordingWriter = common::RecordingWriter;

class RecordingWriterFactory {
 public:
  virtual ~RecordingWriterFactory() = default;
  virtual base::Result<std::unique_ptr<RecordingWriter>> NewWriter(const std::string& fileName, uint32_t sampleRate,
                                                                   uint16_t channels) = 0;
};

// The file name of a recording; the ids only ever form part of the name, never a directory.
std::string recordingFileName(const std::string& sessionID, const std::string& mid, int counter);
// (timestamp - offset) modulo 2^32; the first packet of a track sets the offset.
void rewriteRTPTimestamp(rtc::rtp::Packet& packet, std::optional<uint32_t>& offset);

class SessionManager;

class Session : public std::enable_shared_from_this<Session> {
 public:
  void Cancel() { cancel(); }
  void Wait() { wg->Wait(); }
  void SetPacketDropRate(const network::InterfaceID& id, double rate);
  void SetPacketDelay(const network::InterfaceID& id, base::Duration delay);
  void ResendWebRTCStatus();
  void forwardPackets(const std::string& mid);

  base::ContextPtr ctx;
  base::CancelFunc cancel;
  std::string sessionID;
  IncomingConnectionPtr incomingConnection;
  OutgoingConnectionPtr outgoingConnection;
  base::log::Logger logger;
  SessionManager* manager = nullptr;
  std::shared_ptr<metrics::MetricsCollector> metrics;
  std::unique_ptr<base::TaskGroup> wg = std::make_unique<base::TaskGroup>();
};
using SessionPtr = std::shared_ptr<Session>;

class SessionManager;
using Option = std::function<void(SessionManager&)>;

class SessionManager : public std::enable_shared_from_this<SessionManager> {
 public:
  // Works on the manager's context; requestCtx, the start request's own, ends only the backend
  // start call when the client leaves before it is answered.
  base::Status Create(const castwell::MediaWorkflowRequest& request, const std::string& userID,
                      const base::ContextPtr& requestCtx = nullptr);
  // The two legs of a running session.
  std::optional<std::pair<IncomingConnectionPtr, OutgoingConnectionPtr>> Get(const std::string& sessionID);
  base::Status AttachOffsetsClient(const std::string& audioSessionID, std::shared_ptr<websocket::WSConn> conn,
                                   const base::url::Values& query);
  void SetRecordingEnabled(bool enabled);
  bool RecordingEnabled() const { return recordingEnabled.load(std::memory_order_relaxed); }
  void Wait() { wg->Wait(); }

  std::vector<connection::ConnectionState> ConnectionStates();
  std::vector<WebRTCStats> ConnectionStats();
  void ResendWebRTCStatus();
  void SetPacketDelay(const network::InterfaceID& id, base::Duration delay);
  void SetPacketDropRate(const network::InterfaceID& id, double rate);

  base::ContextPtr ctx;
  base::ContextPtr cleanupCtx;
  mutable base::SharedMutex mu;  // read-held by the admin walks, across calls into the legs
  std::map<std::string, SessionPtr> sessions GUARDED_BY(mu);
  base::log::Logger logger;
  std::shared_ptr<fetcher::AuthenticatedFetcher> fetcher;
  synch::CastwellClientPtr castwellClient;
  std::shared_ptr<network::Monitor> networkMonitor;
  // Written under mu like the map; read per packet without it, so a waiting writer never
  // holds up the forwarding of every session.
  std::atomic<bool> recordingEnabled{false};
  std::shared_ptr<ChConnectionFactory> chConnectionFactory;
  std::shared_ptr<SyncMultiConnectionFactory> syncMultiConnectionFactory;
  std::shared_ptr<RecordingWriterFactory> recordingWriterFactory;
  std::string recordingDir;
  std::shared_ptr<metrics::CollectorFactory> metricsCollectorFactory;
  synch::SynchroniserClientPtr syncClient;
  std::string shpURL;
  std::unique_ptr<base::TaskGroup> wg = std::make_unique<base::TaskGroup>();
  base::Duration readPause = readRetryPause;
  base::Duration recordingRetryInterval = recordingRetryPeriod;
  base::Duration recordingErrorInterval = recordingErrorPeriod;
  base::Duration packetErrorInterval = packetErrorPeriod;
  // The recording retries and the failure lines' intervals run on it.
  base::ClockPtr clock = base::RealClock();

 private:
  friend std::shared_ptr<SessionManager> NewSessionManager(const base::ContextPtr&, const base::ContextPtr&,
                                                           const base::log::Logger&,
                                                           std::shared_ptr<fetcher::AuthenticatedFetcher>,
                                                           synch::CastwellClientPtr, std::shared_ptr<network::Monitor>,
                                                           std::string, synch::SynchroniserClientPtr,
                                                           std::vector<Option>);
  SessionManager() = default;
  OutgoingConnectionPtr outgoingForAudioSession(const std::string& audioSessionID);
};
using SessionManagerPtr = std::shared_ptr<SessionManager>;

std::shared_ptr<SessionManager> NewSessionManager(const base::ContextPtr& ctx, const base::ContextPtr& cleanupCtx,
                                                  const base::log::Logger& logger,
                                                  std::shared_ptr<fetcher::AuthenticatedFetcher> fetcher,
                                                  synch::CastwellClientPtr castwellClient,
                                                  std::shared_ptr<network::Monitor> networkMonitor, std::string shpURL,
                                                  synch::SynchroniserClientPtr syncClient,
                                                  std::vector<Option> options = {});

// Registers the five JSON routes and the offsets WebSocket.
void RegisterRoutes(router::Router& router, const std::shared_ptr<SessionManager>& manager);

}  // namespace streamhop::connection::audio::session
