// The outgoing leg of one audio session: every destination event over every upload-enabled
// interface, following the interface monitor, with the offsets relay between the client and
// the synchronisers.
#pragma once

#include "connection/audio/synch/synch.h"
#include "connection/common/paths.h"
#include "constants/constants.h"

namespace streamhop::connection::audio::synch {

struct ConnectionKey {
  std::string AudioSessionID;
  network::InterfaceID NetworkInterfaceID;
  auto operator<=>(const ConnectionKey&) const = default;
};

struct eventInfo {
  std::string eventId, teamId, audioSessionId, syncURL, wsURL;
};

// One entry per answer entry, in answer order.
std::vector<eventInfo> extractEvents(const castwell::StartAudioSessionResponse& answer,
                                     const castwell::StartAudioSessionRequest& request,
                                     const std::vector<std::string>& offsetsWebsocketURLs);

class SyncMultiConnection;
using MultiConnectionOption = std::function<void(SyncMultiConnection&)>;

class SyncMultiConnection : public std::enable_shared_from_this<SyncMultiConnection> {
 public:
  // caller: the context of whoever waits for the start, or none. Its end also ends the backend
  // start call, the one step without a time limit of its own; nothing after it.
  base::Status Connect(const base::ContextPtr& caller = nullptr);
  base::Status WaitForConnection();
  base::Status WriteRTP(const std::string& mid, const rtc::rtp::Packet& packet);
  // Runs for as long as the client stays attached.
  base::Status AttachOffsetsClient(const std::string& audioSessionID, std::shared_ptr<websocket::WSConn> conn,
                                   const base::url::Values& query);

  std::vector<std::string> AudioSessionIDs() const;
  base::json::Json MediaWorkflowInfo() const { return mediaWorkflowInfo; }
  std::vector<std::string> OffsetsWebsocketURLs() const { return offsetsWebsocketURLs; }
  std::string RtcStatsWebsocketURL() const { return rtcStatsWebsocketURL; }
  std::pair<std::string, std::string> SoundcheckURLs() const { return {soundcheckReviewURL, soundcheckUploadURL}; }

  std::vector<connection::ConnectionState> ConnectionStates();
  std::vector<WebRTCStats> ConnectionStats();
  void SetPacketDropRate(const network::InterfaceID& interfaceID, double rate);
  void SetPacketDelay(const network::InterfaceID& interfaceID, base::Duration delay);
  void ResendWebRTCStatus();

  void Cancel() { cancel(); }
  void Wait() { wg->Wait(); }
  size_t connectionCount() const;

  base::ContextPtr ctx;
  base::CancelFunc cancel;
  base::ContextPtr cleanupCtx;
  base::log::Logger baseLogger;
  base::log::Logger logger;
  base::Duration connectionTimeout = constants::ConnectionTimeout;
  // Guards connections, paths_ and removals_ for short sections only: nothing calls into a
  // path while holding it, so one stalled path never holds back another or a control route.
  mutable base::SharedMutex connectionsMu;
  std::map<ConnectionKey, SyncConnectionPtr> connections GUARDED_BY(connectionsMu);
  std::shared_ptr<fetcher::AuthenticatedFetcher> fetcher;
  base::Event connectionReady;
  std::shared_ptr<network::Monitor> networkMonitor;
  MetricsPtr metrics;
  std::vector<connection::TrackType> trackTypes;
  SyncConnectionFactoryPtr syncConnectionFactory;
  CastwellClientPtr castwellClient;
  SynchroniserClientPtr syncClient;
  castwell::StartAudioSessionRequest startRequest;
  std::vector<eventInfo> events;
  base::json::Json mediaWorkflowInfo;
  std::vector<std::string> offsetsWebsocketURLs;
  std::string rtcStatsWebsocketURL;
  std::string soundcheckReviewURL, soundcheckUploadURL;
  std::map<std::string, std::string> offsetsURLs;
  std::shared_ptr<wsproxy::Forwarder> offsetsForwarder;
  std::shared_ptr<metrics::SocketTracker> offsetsClient;
  websocket::QueuePtr offsetsFromClient;
  OffsetsQueuePtr offsetsFromSyncs;
  wsproxy::Stamper offsetsStamper;
  wsproxy::Deduper offsetsDeduper;
  base::PlainMutex offsetsUpstreamsMu;
  base::url::Values offsetsQuery GUARDED_BY(offsetsUpstreamsMu);
  bool offsetsUpstreamsOn GUARDED_BY(offsetsUpstreamsMu) = false;
  std::unique_ptr<base::TaskGroup> wg;
  base::Duration stopTimeout = common::stopRequestTimeout;
  // How the paths come back from faults: their setups' pacing, the retry of a path whose
  // connection ended on its own, the silence rule.
  RecoveryOptions recovery;

 private:
  friend std::shared_ptr<SyncMultiConnection> NewMultiConnection(
      const base::ContextPtr&, const base::ContextPtr&, castwell::StartAudioSessionRequest,
      std::vector<connection::TrackType>, const base::log::Logger&, std::shared_ptr<fetcher::AuthenticatedFetcher>,
      std::shared_ptr<network::Monitor>, MetricsPtr, CastwellClientPtr, SynchroniserClientPtr,
      std::vector<MultiConnectionOption>);
  SyncMultiConnection() = default;

  void listenForInterfaceUpdates(const std::function<void()>& signalConnected);
  // Removes what a switch-off or loss ends at once, then queues the record for its interface's
  // worker (workers_).
  void handleNotification(const network::Interface& iface, const std::function<void()>& signalConnected,
                          bool retry = false);
  // Makes the interface's missing paths again after the retry delay, while its newest record
  // still wants them.
  void retryLater(const network::InterfaceID& id, const std::function<void()>& signalConnected);
  void createWebsocketProxies();
  void startOffsetsUpstreams(const base::url::Values& query);
  void watchConnection(const ConnectionKey& key, const SyncConnectionPtr& conn,
                       const std::function<void()>& signalConnected);
  // Sets up again a registered path whose synchroniser has gone quiet while another path of the
  // same event still hears it.
  void watchSilence();
  void sendStopRequest(const std::string& audioSessionID);
  void fanOutOffsets();
  void fanInOffsets();

  using pathList = std::vector<std::pair<ConnectionKey, SyncConnectionPtr>>;
  // The registered connections as they are now; callers walk it without any lock.
  std::shared_ptr<const pathList> paths() const EXCLUDES(connectionsMu);
  void publishPathsLocked() REQUIRES(connectionsMu);
  // Removes the interface's registered connections and cancels its setup in progress at once,
  // whatever its worker is doing; returns the keys it removed.
  std::vector<ConnectionKey> removeInterface(const network::InterfaceID& id);
  // Lets a cancelled connection finish on a task of its own, so no worker waits for it.
  void reap(const SyncConnectionPtr& conn);

  std::shared_ptr<const pathList> paths_ GUARDED_BY(connectionsMu) = std::make_shared<pathList>();
  // Per interface, how many removing notifications have come; a setup begun before the latest
  // one is not registered.
  std::map<network::InterfaceID, uint64_t> removals_ GUARDED_BY(connectionsMu);

  // What a record's arrival already did, and whom its first path is for.
  struct recordWork {
    std::vector<ConnectionKey> removed;
    std::function<void()> signalConnected;
  };
  // A record as the interface's worker applies it.
  void applyRecord(const network::Interface& iface, bool retry, recordWork w);
  common::InterfaceWorkers<recordWork> workers_{
      [this](const network::Interface& iface, bool retry, recordWork w) { applyRecord(iface, retry, std::move(w)); }};
  struct ifaceWork {
    std::optional<ConnectionKey> settingUp;
    SyncConnectionPtr attempt;  // the connection being set up, if any
  };
  // True when an attempt to make a path failed.
  bool updateConnectionOnInterface(const network::Interface& iface, const std::vector<ConnectionKey>& removed,
                                   const std::function<void()>& signalConnected);
  base::PlainMutex workMu_;
  std::map<network::InterfaceID, ifaceWork> work_ GUARDED_BY(workMu_);
  common::Pacers<ConnectionKey> pacers_;
};
using SyncMultiConnectionPtr = std::shared_ptr<SyncMultiConnection>;

std::shared_ptr<SyncMultiConnection> NewMultiConnection(
    const base::ContextPtr& sessionCtx, const base::ContextPtr& cleanupCtx,
    castwell::StartAudioSessionRequest startRequest, std::vector<connection::TrackType> trackTypes,
    const base::log::Logger& logger, std::shared_ptr<fetcher::AuthenticatedFetcher> fetcher,
    std::shared_ptr<network::Monitor> monitor, MetricsPtr metrics, CastwellClientPtr castwellClient,
    SynchroniserClientPtr syncClient, std::vector<MultiConnectionOption> options = {});

MultiConnectionOption WithSyncConnectionFactory(SyncConnectionFactoryPtr f);
// For tests: the wait for the first connection and the limit of each stop request.
MultiConnectionOption WithMultiTimings(base::Duration connectionTimeout, base::Duration stopTimeout);
// How the paths come back from faults (the far side's RTCP is an audio path's sign of life).
MultiConnectionOption WithRecovery(RecoveryOptions o);

}  // namespace streamhop::connection::audio::synch
