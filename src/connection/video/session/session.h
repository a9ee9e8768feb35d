// The video sessions: the manager keyed by the client's video session id, the local video
// routes, the forwarding of each MID from the multi-path receiver to the client leg (on the
// thread of the path that read the packet), and the optional H.264 recording.
#pragma once

#include <atomic>
#include <functional>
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
#include "bonding/bonding.h"
#include "castwell/records.h"
#include "connection/common/common.h"
#include "connection/connection.h"
#include "connection/state.h"
#include "connection/video/janus/janus.h"
#include "metrics/collector.h"
#include "network/interface.h"
#include "network/monitor.h"
#include "rtc/rtp/packet.h"
#include "types/types.h"

namespace streamhop::router {
class Router;
}

namespace streamhop::connection::video::session {

using WebRTCStats = peerconnection::WebRTCStats;
using MetricsPtr = std::shared_ptr<metrics::MetricsCollector>;
using janus::CastwellClientPtr;
using janus::FetcherPtr;
using janus::JanusClientPtr;

inline constexpr uint32_t audioNackFeatureFlag = 444;
// A recording file that cannot be created is tried again at most this often, and its failure
// logged at most once per recordingErrorPeriod.
inline constexpr base::Duration recordingRetryPeriod = std::chrono::seconds(1);
inline constexpr base::Duration recordingErrorPeriod = std::chrono::minutes(1);
// A per-packet failure (a write to the client or to the recording) that keeps happening is
// logged at most once per packetErrorPeriod per track, with the failures since the last line.
inline constexpr base::Duration packetErrorPeriod = std::chrono::seconds(1);

// The receiver as a session holds it.
class IncomingConnection : public janus::ReceivingConnection {
 public:
  virtual bonding::Snapshot BondingSnapshot() = 0;
  // See JanusMultiConnection::SetPacketSink.
  virtual void SetPacketSink(const std::string& mid, janus::PacketSink sink) = 0;
};
using IncomingConnectionPtr = std::shared_ptr<IncomingConnection>;

// The client leg as a session holds it.
class OutgoingConnection {
 public:
  virtual ~OutgoingConnection() = default;
  virtual void Cancel() = 0;
  virtual base::Status Connect() = 0;
  virtual std::vector<connection::ConnectionState> ConnectionStates() = 0;
  virtual std::vector<WebRTCStats> ConnectionStats() = 0;
  virtual base::Status HandleDeleteSession() = 0;
  virtual base::Result<std::string> HandleGatherCandidates() = 0;
  virtual base::Result<types::ServerIceCandidateMessage> HandleGetICECandidates() = 0;
  virtual base::Result<std::string> HandleHealthCheck() = 0;
  virtual base::Result<std::string> HandlePostICECandidates(const types::ClientIceCandidateMessage& message) = 0;
  virtual base::Result<castwell::StartVideoSessionResponse> HandleStartSession(
      const castwell::StartVideoSessionRequest& body) = 0;
  virtual base::Result<castwell::SendVideoAnswerResponse> HandleStartSessionAnswer(
      const castwell::SendVideoAnswerRequest& body) = 0;
  virtual void ResendWebRTCStatus() = 0;
  virtual void Wait() = 0;
  virtual base::Status WaitForConnection() = 0;
  virtual base::Status WriteRTP(const std::string& mid, const rtc::rtp::Packet& packet) = 0;
};
using OutgoingConnectionPtr = std::shared_ptr<OutgoingConnection>;

class JanusMultiConnectionFactory {
 public:
  virtual ~JanusMultiConnectionFactory() = default;
  // params.videoSessionId is the client's.
  virtual IncomingConnectionPtr NewJanusMultiConnection(const base::ContextPtr& ctx,
                                                        const janus::JanusConnectionParams& params,
                                                        std::shared_ptr<network::Monitor> monitor) = 0;
};

class ChConnectionFactory {
 public:
  virtual ~ChConnectionFactory() = default;
  virtual OutgoingConnectionPtr NewConnection(const base::ContextPtr& ctx,
                                              const std::vector<connection::TrackType>& trackTypes,
                                              const base::log::Logger& logger, MetricsPtr metrics,
                                              const std::string& shpURL) = 0;
};

using RecordingWriter = common::RecordingWriter;

class RecordingWriterFactory {
 public:
  virtual ~RecordingWriterFactory() = default;
  virtual base::Result<std::unique_ptr<RecordingWriter>> NewWriter(const std::string& fileName) = 0;
};

// The defaults over the receiver, the client leg and the H.264 file writer.
std::shared_ptr<JanusMultiConnectionFactory> DefaultJanusMultiConnectionFactory(
    std::vector<janus::MultiConnectionOption> options = {});
std::shared_ptr<ChConnectionFactory> DefaultChConnectionFactory();
std::shared_ptr<RecordingWriterFactory> DefaultRecordingWriterFactory();

// "video-<id>-<mid>-<n>.h264" in dir. Path separators and control characters in the id and
// the MID become "_", so the file always lies directly in dir.
std::string recordingPath(const std::string& dir, const std::string& sessionId, const std::string& mid, int counter);

class SessionManager;

class Session : public std::enable_shared_from_this<Session> {
 public:
  void Cancel() { cancel(); }
  void Wait() { wg->Wait(); }
  void SetPacketDropRate(const network::InterfaceID& id, double rate) {
    incomingConnection->SetPacketDropRate(id, rate);
  }
  void SetPacketDelay(const network::InterfaceID& id, base::Duration d) { incomingConnection->SetPacketDelay(id, d); }
  void ResendWebRTCStatus();

 private:
  friend class SessionManager;
  class trackForwarder;
  Session() = default;
  // Forwards mid's packets from the receiver to the client leg until the session ends.
  void forwardPackets(const std::string& mid);

  base::ContextPtr ctx;
  base::CancelFunc cancel;
  std::string sessionID;
  IncomingConnectionPtr incomingConnection;
  OutgoingConnectionPtr outgoingConnection;
  base::log::Logger logger;
  SessionManager* manager = nullptr;
  std::shared_ptr<network::Monitor> networkMonitor;
  FetcherPtr fetcher;
  std::string teamId;
  castwell::StreamTypeEnum streamType = 0;
  int64_t height = 0;
  std::string eventId;
  MetricsPtr metrics;
  std::unique_ptr<base::TaskGroup> wg;
};
using SessionPtr = std::shared_ptr<Session>;

using Option = std::function<void(SessionManager&)>;
Option WithJanusMultiConnectionFactory(std::shared_ptr<JanusMultiConnectionFactory> f);
Option WithChConnectionFactory(std::shared_ptr<ChConnectionFactory> f);
Option WithRecordingWriterFactory(std::shared_ptr<RecordingWriterFactory> f);
Option WithCollectorFactory(std::shared_ptr<metrics::CollectorFactory> f);
Option WithRecordingDir(std::string dir);
Option WithRecordingRetry(base::Duration retryInterval, base::Duration errorInterval);
Option WithPacketErrorInterval(base::Duration interval);
// The recording retries and the failure lines' intervals run on it; the real clock when null.
Option WithSessionClock(base::ClockPtr clock);

class SessionManager : public std::enable_shared_from_this<SessionManager> {
 public:
  base::Status Create(const castwell::StartVideoSessionRequest& request, const std::string& userID, bool audioNack);
  // The session's receiver and client leg.
  bool Get(const std::string& id, IncomingConnectionPtr* in, OutgoingConnectionPtr* out);
  void SetRecordingEnabled(bool enabled);
  bool RecordingEnabled() const { return recordingEnabled.load(std::memory_order_relaxed); }
  void Wait() { wg->Wait(); }
  std::vector<bonding::SessionSnapshot> BondingSnapshots();

  std::vector<connection::ConnectionState> ConnectionStates();
  std::vector<WebRTCStats> ConnectionStats();
  void ResendWebRTCStatus();
  void SetPacketDelay(const network::InterfaceID& interfaceId, base::Duration delay);
  void SetPacketDropRate(const network::InterfaceID& interfaceId, double rate);

 private:
  friend class Session;
  friend std::shared_ptr<SessionManager> NewSessionManager(const base::ContextPtr&, const base::ContextPtr&,
                                                           const base::log::Logger&, FetcherPtr, CastwellClientPtr,
                                                           std::shared_ptr<network::Monitor>, std::string,
                                                           JanusClientPtr, std::vector<Option>);
  friend Option WithJanusMultiConnectionFactory(std::shared_ptr<JanusMultiConnectionFactory>);
  friend Option WithChConnectionFactory(std::shared_ptr<ChConnectionFactory>);
  friend Option WithRecordingWriterFactory(std::shared_ptr<RecordingWriterFactory>);
  friend Option WithCollectorFactory(std::shared_ptr<metrics::CollectorFactory>);
  friend Option WithRecordingDir(std::string);
  friend Option WithRecordingRetry(base::Duration, base::Duration);
  friend Option WithPacketErrorInterval(base::Duration);
  friend Option WithSessionClock(base::ClockPtr);
  SessionManager() = default;
  void endSessionWhenDone(const SessionPtr& s);

  base::ContextPtr ctx;
  base::ContextPtr cleanupCtx;
  mutable base::SharedMutex mu;  // read-held by the admin walks, across calls into the legs
  std::map<std::string, SessionPtr> sessions GUARDED_BY(mu);
  base::log::Logger logger;
  FetcherPtr fetcher;
  CastwellClientPtr castwellClient;
  std::shared_ptr<network::Monitor> networkMonitor;
  // Read on every packet without the lock, so forwarding never queues behind a writer.
  std::atomic<bool> recordingEnabled{false};
  std::shared_ptr<JanusMultiConnectionFactory> janusMultiConnectionFactory;
  std::shared_ptr<ChConnectionFactory> chConnectionFactory;
  std::shared_ptr<RecordingWriterFactory> recordingWriterFactory;
  std::string recordingDir;
  std::shared_ptr<metrics::CollectorFactory> metricsCollectorFactory;
  JanusClientPtr janusClient;
  std::string shpURL;
  base::Duration recordingRetryInterval_ = recordingRetryPeriod;
  base::Duration recordingErrorInterval_ = recordingErrorPeriod;
  base::Duration packetErrorInterval_ = packetErrorPeriod;
  base::ClockPtr clock_ = base::RealClock();
  std::unique_ptr<base::TaskGroup> wg;
};

std::shared_ptr<SessionManager> NewSessionManager(const base::ContextPtr& ctx, const base::ContextPtr& cleanupCtx,
                                                  const base::log::Logger& logger, FetcherPtr fetcher,
                                                  CastwellClientPtr castwellClient,
                                                  std::shared_ptr<network::Monitor> networkMonitor, std::string shpURL,
                                                  JanusClientPtr janusClient, std::vector<Option> options = {});

// The seven local video routes.
void RegisterRoutes(router::Router& router, const std::shared_ptr<SessionManager>& manager);

}  // namespace streamhop::connection::video::session
