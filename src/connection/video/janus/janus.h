// The SFU side of a video session: one SFU connection per download-enabled interface, and the
// multi-path receiver that merges their packets per MID (first copy wins) and measures the
// paths for the bonding tracker.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "base/task.h"
#include "bonding/bonding.h"
#include "castwell/records.h"
#include "connection/common/common.h"
#include "connection/common/paths.h"
#include "connection/connection.h"
#include "connection/state.h"
#include "connection/video/janus/merge.h"
#include "constants/constants.h"
#include "janus/client.h"
#include "metrics/collector.h"
#include "network/interface.h"
#include "network/monitor.h"
#include "peerconnection/chains.h"
#include "peerconnection/factory.h"
#include "rtc/interceptor/delayer.h"
#include "rtc/interceptor/dropper.h"
#include "rtc/interceptor/interceptor.h"
#include "rtc/rtp/packet.h"
#include "webrtcinternals/client.h"

namespace streamhop::castwell {
class Client;
}
namespace streamhop::fetcher {
class AuthenticatedFetcher;
}

namespace streamhop::connection::video::janus {

using WebRTCStats = peerconnection::WebRTCStats;
using MetricsPtr = std::shared_ptr<metrics::MetricsCollector>;
using FetcherPtr = std::shared_ptr<fetcher::AuthenticatedFetcher>;
using RTPRead = base::Result<std::pair<rtc::rtp::Packet, rtc::interceptor::Attributes>>;
// Takes the first copies of one MID on the reading path's own thread, one call at a time.
using PacketSink = std::function<void(const rtc::rtp::Packet&)>;

inline constexpr base::Duration healthCheckInterval = std::chrono::seconds(60);
// A read that failed for a reason other than the end of the stream (a malformed packet) is
// retried at once; after this many failures in a row, only after a pause, so a persistent
// failure cannot spin a reader.
inline constexpr int readFailuresBeforePause = 16;
inline constexpr base::Duration readRetryPause = std::chrono::milliseconds(20);
// A read error that keeps coming (a peer sending malformed packets) is logged at most once
// per readErrorLogPeriod per path and track, with the errors since the last line.
inline constexpr base::Duration readErrorLogPeriod = std::chrono::seconds(1);
inline constexpr int udpRecvBufferSize = 4194304;
// How often a reader looks for the tracks of a peer connection that a reconnect made.
inline constexpr base::Duration trackPollInterval = std::chrono::milliseconds(50);
inline constexpr base::Duration nackInterval = std::chrono::milliseconds(20);
inline constexpr uint16_t nackMaxPerPacket = 50;
inline constexpr const char* ShpPcReconnect = "ShpPcReconnect";
inline constexpr const char* gameVideoStreamID = "gameVideo";

// The castwell operations an SFU connection calls.
class CastwellClient {
 public:
  virtual ~CastwellClient() = default;
  virtual base::Result<castwell::SendVideoAnswerResponse> SendVideoAnswer(
      const base::ContextPtr& ctx, const std::string& eventId, const std::string& videoSessionId,
      const castwell::SendVideoAnswerRequest& req) = 0;
  virtual base::Status SendVideoHealthCheck(const base::ContextPtr& ctx, const std::string& videoSessionId,
                                            const std::string& eventId) = 0;
  virtual base::Result<castwell::StartVideoSessionResponse> StartVideoSession(
      const base::ContextPtr& ctx, const std::string& eventId, const castwell::StartVideoSessionRequest& req) = 0;
  virtual base::Status StopVideoSession(const base::ContextPtr& ctx, const std::string& videoSessionId) = 0;
};
using CastwellClientPtr = std::shared_ptr<CastwellClient>;
CastwellClientPtr CastwellClientOf(std::shared_ptr<castwell::Client> client);

// The SFU API operations an SFU connection calls.
class JanusClient {
 public:
  virtual ~JanusClient() = default;
  virtual base::Status GatherCandidates(const base::ContextPtr& ctx, const streamhop::janus::Endpoint& ep,
                                        const std::string& teamId, const std::string& videoSessionId) = 0;
  virtual base::Status GetRemoteCandidates(const base::ContextPtr& ctx, const streamhop::janus::Endpoint& ep,
                                           const std::string& teamId, const std::string& videoSessionId,
                                           streamhop::janus::CandidatesResponse* resp) = 0;
  virtual base::Status SendLocalCandidates(const base::ContextPtr& ctx, const streamhop::janus::Endpoint& ep,
                                           const std::string& teamId, const std::string& videoSessionId,
                                           const streamhop::janus::CandidatesRequest& req) = 0;
};
using JanusClientPtr = std::shared_ptr<JanusClient>;
JanusClientPtr JanusClientOf(std::shared_ptr<streamhop::janus::Client> client);

// A canonical random version-4 UUID.
using common::NewUUID;

// The peer connection as an SFU connection uses it; a replaced one is ended with Cancel.
class JanusPeerConnection {
 public:
  virtual ~JanusPeerConnection() = default;
  virtual base::Status AddICECandidate(const rtc::pc::ICECandidateInit& candidate) = 0;
  virtual rtc::pc::PeerConnectionState ConnectionState() const = 0;
  virtual base::ContextPtr Context() const = 0;
  virtual base::Result<rtc::pc::SessionDescription> CreateAnswer(const rtc::pc::OfferAnswerOptions* options) = 0;
  virtual WebRTCStats GetInternalStats() = 0;
  virtual std::shared_ptr<rtc::pc::TrackRemote> GetRemoteTrackByMID(const std::string& mid) const = 0;
  virtual std::vector<connection::TrackType> GetTrackTypes() const = 0;
  virtual peerconnection::CandidateQueuePtr ICECandidates() const = 0;
  virtual void ResendWebRTCStatus() = 0;
  virtual base::Status SetLocalDescription(const rtc::pc::SessionDescription& description) = 0;
  virtual void Wait() = 0;
  virtual base::Status WaitForConnection() = 0;
  virtual base::Status WaitForTracks() = 0;
  virtual void Cancel() = 0;
  virtual base::Status AwaitConnection(base::Duration limit) = 0;
  virtual void Fail(const std::string& reason) = 0;
  virtual bool Revive() = 0;
  virtual peerconnection::PeerConnection::InboundCount Inbound() const = 0;
  virtual peerconnection::PeerConnection::RoundTripCount RoundTrips() const = 0;
};
using JanusPeerConnectionFactory = peerconnection::ViewFactory<JanusPeerConnection>;

// What the SFU side offers its owner, whether one path (a JanusConnection) or all of them
// merged (the session's incoming connection).
class ReceivingConnection {
 public:
  virtual ~ReceivingConnection() = default;
  virtual void Cancel() = 0;
  virtual base::Status Connect() = 0;
  virtual std::vector<connection::ConnectionState> ConnectionStates() = 0;
  virtual std::vector<WebRTCStats> ConnectionStats() = 0;
  virtual std::vector<connection::TrackType> GetTrackTypes() = 0;
  virtual void ResendWebRTCStatus() = 0;
  virtual void SetPacketDelay(const network::InterfaceID& interfaceId, base::Duration delay) = 0;
  virtual void SetPacketDropRate(const network::InterfaceID& interfaceId, double rate) = 0;
  virtual void Wait() = 0;
};

// One SFU subscription over one interface, as the receiver sees it: the receiver's reader of
// each MID pulls the path's packets; the merged stream is pushed to a sink instead.
class JanusConnection : public ReceivingConnection {
 public:
  virtual RTPRead ReadRTP(const std::string& mid) = 0;
  // What the path heard of each MID it reads: a MID is a stream.
  virtual std::vector<common::Hearing> Heard() = 0;
  // The path carries nothing although its peer connection says connected: set it up again as
  // if the peer connection had failed.
  virtual void TreatAsFailed(const std::string& reason) = 0;
};
using JanusConnectionPtr = std::shared_ptr<JanusConnection>;

// What an SFU connection is made with. The receiver holds one for the session and hands each
// path a copy with the path's interface, logger and video session id filled in.
struct JanusConnectionParams {
  base::ContextPtr cleanupCtx;  // stop requests run under it
  base::log::Logger logger;
  FetcherPtr fetcher;
  CastwellClientPtr castwellClient;
  JanusClientPtr janusClient;
  std::string videoSessionId;
  std::string teamId;
  castwell::StreamTypeEnum streamType = 0;
  int64_t height = 0;
  std::string eventId;
  network::Interface iface;
  MetricsPtr metrics;
  bool audioNack = false;
  // How the path comes back from a fault; its setups are paced by `pacer`, which the receiver
  // keeps for the path across its connections (one of the connection's own when none is given).
  RecoveryOptions recovery;
  std::shared_ptr<common::SetupPacer> pacer;
};

class janusPathConnection;
using ConnectionOption = std::function<void(janusPathConnection&)>;

// Timings and seams, for tests; the defaults are the service's values. spacing: of setups, when
// the receiver hands the connection no pacer.
ConnectionOption WithPeerConnectionFactory(std::shared_ptr<JanusPeerConnectionFactory> f);
ConnectionOption WithTimings(base::Duration spacing, base::Duration healthCheck, base::Duration candidateTick);
ConnectionOption WithSTUNServers(std::vector<std::string> servers);

class janusPathConnection : public JanusConnection, public std::enable_shared_from_this<janusPathConnection> {
 public:
  void Cancel() override { cancel(); }
  base::Status Connect() override;
  std::vector<connection::ConnectionState> ConnectionStates() override;
  std::vector<WebRTCStats> ConnectionStats() override;
  std::vector<connection::TrackType> GetTrackTypes() override;
  RTPRead ReadRTP(const std::string& mid) override;
  void ResendWebRTCStatus() override;
  void SetPacketDelay(const network::InterfaceID& interfaceId, base::Duration delay) override;
  void SetPacketDropRate(const network::InterfaceID& interfaceId, double rate) override;
  void Wait() override;
  std::vector<common::Hearing> Heard() override;
  void TreatAsFailed(const std::string& reason) override;

  const std::string& ConnectionID() const { return connectionId; }
  const std::string& VideoSessionID() const { return videoSessionId; }
  double PacketDropRate() const { return packetDropRate->Get(); }
  base::Duration PacketDelay() const { return packetDelay->Get(); }

 private:
  friend JanusConnectionPtr NewConnection(const base::ContextPtr&, const JanusConnectionParams&,
                                          std::vector<ConnectionOption>);
  friend ConnectionOption WithPeerConnectionFactory(std::shared_ptr<JanusPeerConnectionFactory>);
  friend ConnectionOption WithTimings(base::Duration, base::Duration, base::Duration);
  friend ConnectionOption WithSTUNServers(std::vector<std::string>);

  janusPathConnection() = default;
  std::shared_ptr<JanusPeerConnection> current() const;
  streamhop::janus::Endpoint currentEndpoint() const;
  JanusClientPtr currentJanusClient() const;
  // resetup: made by a reconnect, so a peer connection that cannot connect yet is kept
  // checking (its failure sets the path up again) rather than ended at the connection wait.
  base::Status setupConnection(bool resetup) EXCLUDES(connectionMu);
  // The reconnect routine of the peer connection of generation gen.
  base::Status reconnect(uint64_t gen);
  peerconnection::InterceptorChain interceptorChain() const;
  base::Status buildWebRTCAPI(std::optional<rtc::pc::API>& out);
  base::Status waitForPeerConnectionToBeConnected(const base::ContextPtr& gatherCtx,
                                                  const streamhop::janus::Endpoint& ep);
  void sendLocalCandidates();
  void postLocalCandidates(std::vector<rtc::pc::ICECandidateInit>& pending);
  void getRemoteCandidates(const std::shared_ptr<JanusPeerConnection>& own);
  void startHealthchecks();
  void sendStopRequest();

  base::ContextPtr ctx;
  base::CancelFunc cancel;
  base::ContextPtr cleanupCtx;
  base::log::Logger logger;
  // The current peer connection, swapped whole; read without connectionMu.
  common::PeerConnectionSlot<JanusPeerConnection> peerConnection;
  mutable base::PlainMutex pcMu_;  // guards the endpoint and the SFU client
  std::shared_ptr<JanusPeerConnectionFactory> peerConnectionFactory;
  FetcherPtr fetcher;
  CastwellClientPtr castwellClient;
  JanusClientPtr janusClient GUARDED_BY(pcMu_);
  streamhop::janus::Endpoint endpoint GUARDED_BY(pcMu_);
  MetricsPtr metrics;
  std::once_flag releaseStatsURL;
  std::string videoSessionId;
  std::string teamId;
  castwell::StreamTypeEnum streamType = 0;
  int64_t height = 0;
  std::string eventId;
  std::string connectionId;
  std::shared_ptr<rtc::interceptor::PacketDropperDropRate> packetDropRate;
  std::shared_ptr<rtc::interceptor::PacketDelayerDelay> packetDelay;
  bool audioNack = false;
  network::Interface iface;
  base::Mutex connectionMu;  // held across a whole setup, backend calls included
  bool localCandidatesStarted_ GUARDED_BY(connectionMu) = false;
  int starts_ GUARDED_BY(connectionMu) = 0;  // successful subscriptions, each stopped at the end
  base::Duration healthCheckInterval_ = healthCheckInterval;
  base::Duration candidateTickInterval_ = common::candidateTickInterval;
  RecoveryOptions recovery;
  std::shared_ptr<common::SetupPacer> pacer;
  base::ClockPtr clock;  // recovery's
  // What each MID's reads took in, stamped on the recovery clock.
  base::PlainMutex heardMu_;
  std::map<std::string, std::shared_ptr<base::Arrivals>> heard_ GUARDED_BY(heardMu_);
  std::shared_ptr<base::Arrivals> heardOf(const std::string& mid);
  // The latest arrival of any MID.
  base::Clock::time_point lastHeard();
  common::SilenceVerdict verdict_;
  std::vector<std::string> stunServers;
  std::shared_ptr<webrtcinternals::Client> shpi;
  std::unique_ptr<base::TaskGroup> wg;
};

// Builds the connection; no backend call is made yet.
JanusConnectionPtr NewConnection(const base::ContextPtr& parentCtx, const JanusConnectionParams& params,
                                 std::vector<ConnectionOption> options = {});

// Makes the receiver's per-path connections.
class JanusConnectionFactory {
 public:
  virtual ~JanusConnectionFactory() = default;
  virtual JanusConnectionPtr NewJanusConnection(const base::ContextPtr& ctx, const JanusConnectionParams& params) = 0;
};
using JanusConnectionFactoryPtr = std::shared_ptr<JanusConnectionFactory>;

// The default factory; the options are handed to every connection (tests).
class defaultJanusConnectionFactory : public JanusConnectionFactory {
 public:
  explicit defaultJanusConnectionFactory(std::vector<ConnectionOption> options = {}) : options_(std::move(options)) {}
  JanusConnectionPtr NewJanusConnection(const base::ContextPtr& ctx, const JanusConnectionParams& params) override {
    return NewConnection(ctx, params, options_);
  }

 private:
  std::vector<ConnectionOption> options_;
};

class JanusMultiConnection;
using MultiConnectionOption = std::function<void(JanusMultiConnection&)>;
MultiConnectionOption WithJanusConnectionFactory(JanusConnectionFactoryPtr f);
MultiConnectionOption WithConnectionTimeout(base::Duration d);
MultiConnectionOption WithReadRetryPause(base::Duration d);
MultiConnectionOption WithReadErrorLogInterval(base::Duration d);
// How the paths come back from faults: their setups' pacing, the retry of a path whose
// connection ended on its own (while its interface stays connected with download on), and
// the silence rule (a path that carries nothing while another path carries the same MID).
MultiConnectionOption WithRecovery(RecoveryOptions o);
// How each MID's merge judges whether a packet continues its stream and when it follows a
// jump (the media clock is the MID's own).
MultiConnectionOption WithSequenceValidation(StreamMerge::Options o);

// The SFU side of one video session over every download-enabled interface.
class JanusMultiConnection : public std::enable_shared_from_this<JanusMultiConnection> {
 public:
  bonding::Snapshot BondingSnapshot();
  void Cancel() { cancel(); }
  base::Status Connect();
  std::vector<connection::ConnectionState> ConnectionStates();
  std::vector<WebRTCStats> ConnectionStats();
  std::vector<connection::TrackType> GetTrackTypes();
  // From now on every first copy of mid goes to sink, called by the path that read it, in merge
  // order, one call at a time. nullptr detaches it once a call in progress has returned. While
  // no sink takes a MID's packets, its readers wait.
  void SetPacketSink(const std::string& mid, PacketSink sink);
  void ResendWebRTCStatus();
  void SetPacketDelay(const network::InterfaceID& interfaceId, base::Duration delay);
  void SetPacketDropRate(const network::InterfaceID& interfaceId, double rate);
  void Wait() { wg->Wait(); }

  const std::shared_ptr<bonding::Tracker>& Tracker() const { return bonding; }

 private:
  friend std::shared_ptr<JanusMultiConnection> NewMultiConnection(const base::ContextPtr&, const JanusConnectionParams&,
                                                                  std::shared_ptr<network::Monitor>,
                                                                  std::vector<MultiConnectionOption>);
  friend MultiConnectionOption WithJanusConnectionFactory(JanusConnectionFactoryPtr);
  friend MultiConnectionOption WithConnectionTimeout(base::Duration);
  friend MultiConnectionOption WithReadRetryPause(base::Duration);
  friend MultiConnectionOption WithReadErrorLogInterval(base::Duration);
  friend MultiConnectionOption WithRecovery(RecoveryOptions);
  friend MultiConnectionOption WithSequenceValidation(StreamMerge::Options);
  // One MID's first-copy merge. Its lock is held across the merge and the delivery, so the
  // paths hand over one packet at a time, in the order the merge passed them on.
  struct midMerge {
    base::Mutex mu;
    base::CondVar cv;  // a sink was attached
    PacketSink sink GUARDED_BY(mu);
    // Made by the first path's reader, with its MID's media clock.
    std::optional<StreamMerge> merge GUARDED_BY(mu);
    // Each path's index in the merge, and its bonding stream for the packets another path's
    // packet released.
    std::map<network::InterfaceID, size_t> index GUARDED_BY(mu);
    std::vector<bonding::Stream> streams GUARDED_BY(mu);
    size_t join(const network::InterfaceID& path, const StreamMerge::Options& o, const bonding::Stream& s) REQUIRES(mu);
  };

  JanusMultiConnection() = default;
  void listenForInterfaceUpdates(std::shared_ptr<base::Event> firstPath);
  // Applies removals at once and queues the rest for the interface's own worker, so the
  // records of one interface are applied one at a time, in order, the newest winning, while a
  // slow setup on one interface never holds back another.
  void handleNotification(const network::Interface& rec, const std::shared_ptr<base::Event>& firstPath,
                          bool retry = false);
  void updateConnectionOnInterface(const network::Interface& rec, bool retry,
                                   const std::shared_ptr<base::Event>& firstPath);
  // Removes the interface's path and cancels its setup in progress; true when it did either.
  bool removeInterface(const network::InterfaceID& id);
  void watchConnection(const network::InterfaceID& id, const JanusConnectionPtr& conn,
                       std::shared_ptr<base::Event> firstPath);
  void scheduleRetry(const network::InterfaceID& id, const std::shared_ptr<base::Event>& firstPath);
  // Sets up again a registered path that carries nothing while another carries its MID.
  void watchSilence();
  // With connectionsMu held: ends the receiver when no path is left, none is being set up, and
  // a path was lost.
  bool allLostLocked() REQUIRES(connectionsMu);
  std::vector<JanusConnectionPtr> pathsNow();
  // One path's reader of one MID: merges what the path reads into the MID's stream and hands
  // each first copy to the MID's sink on this thread, waiting while none is attached.
  void mergeFromPath(JanusConnectionPtr conn, connection::TrackType track, network::InterfaceID path,
                     base::log::Logger log);
  std::shared_ptr<midMerge> mergeFor(const std::string& mid);

  base::ContextPtr ctx;
  base::CancelFunc cancel;
  // The session's parameters; each path's are a copy with its own logger, id and interface.
  JanusConnectionParams params;
  base::log::Logger logger;
  // Guards connections and the per-interface state below, for short sections only: nothing
  // calls into a path while holding it.
  base::SharedMutex connectionsMu;
  std::map<network::InterfaceID, JanusConnectionPtr> connections GUARDED_BY(connectionsMu);
  // Each interface's records, applied by its own worker.
  common::InterfaceWorkers<std::shared_ptr<base::Event>> workers_{
      [this](const network::Interface& rec, bool retry, std::shared_ptr<base::Event> firstPath) {
        updateConnectionOnInterface(rec, retry, firstPath);
      }};
  struct ifaceState {
    uint64_t removals = 0;       // removing records seen
    JanusConnectionPtr attempt;  // being set up (counts as present)
  };
  std::map<network::InterfaceID, ifaceState> ifaces_ GUARDED_BY(connectionsMu);
  // A removal left no path while another was being set up.
  bool pathLost_ GUARDED_BY(connectionsMu) = false;
  base::CondVar setupsCv_;  // a setup ended, or a removing record came
  base::PlainSharedMutex mergesMu;
  std::map<std::string, std::shared_ptr<midMerge>> merges GUARDED_BY(mergesMu);
  std::shared_ptr<bonding::Tracker> bonding;
  JanusConnectionFactoryPtr janusConnectionFactory;
  std::unique_ptr<base::TaskGroup> wg;
  std::shared_ptr<network::Monitor> networkMonitor;
  base::Duration connectionTimeout = constants::ConnectionTimeout;
  base::Duration readRetryPause_ = readRetryPause;
  base::Duration readErrorLogInterval_ = readErrorLogPeriod;
  RecoveryOptions recovery_;
  common::Pacers<network::InterfaceID> pacers_;
  StreamMerge::Options mergeOptions_;
};

// params.videoSessionId is the client's; params.iface is not used (each path has its own).
std::shared_ptr<JanusMultiConnection> NewMultiConnection(const base::ContextPtr& parentCtx,
                                                         const JanusConnectionParams& params,
                                                         std::shared_ptr<network::Monitor> networkMonitor,
                                                         std::vector<MultiConnectionOption> options = {});

// True for the errors that mean a stream has ended: the stack's end of stream or closed kinds,
// found through any wrapping (never by message text).
bool isEndOfStream(const base::Error& err);

}  // namespace streamhop::connection::video::janus
