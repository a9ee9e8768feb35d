/*
 * Runs one synchroniser audio session over every upload-enabled network interface. Connect starts
 * the session through the castwell client, turns each SDP answer into an eventInfo, and waits for
 * a first path. Each network-monitor notification goes to a per-interface worker, which builds one
 * SyncConnection per event and interface, stores it in connections under connectionsMu, and
 * republishes an immutable paths_ snapshot. Writes, stats and offsets read that snapshot without
 * holding the lock. Per-connection watchers drop ended paths and retry them; when the last one
 * goes, the session context is cancelled, which sends a stop request for each session ID.
 */
#include "connection/audio/synch/multi.h"

#include <algorithm>

#include <boost/url/parse.hpp>

#include "base/json.h"
#include "metrics/records.h"

namespace streamhop::connection::audio::synch {

namespace {

// Builds log attributes as JSON objects so every field of the event shows up in the log record.
base::log::Value eventAttr(const eventInfo& e) {
  base::json::Json j = base::json::Json::object();
  j["eventId"] = e.eventId;
  j["teamId"] = e.teamId;
  j["audioSessionId"] = e.audioSessionId;
  j["syncURL"] = e.syncURL;
  j["wsURL"] = e.wsURL;
  return base::log::Value(j);
}

base::log::Value keyAttr(const ConnectionKey& k) {
  base::json::Json j = base::json::Json::object();
  j["AudioSessionID"] = k.AudioSessionID;
  j["NetworkInterfaceID"] = k.NetworkInterfaceID;
  return base::log::Value(j);
}

// Falls back to the bare interface ID when the interface cannot be turned into JSON.
base::log::Value ifaceAttr(const network::Interface& iface) {
  auto j = base::json::ToJson(iface);
  return j ? base::log::Value(*j) : base::log::Value(iface.ID);
}

// Truncates toward zero, so 1.9 ms logs as 1.
int64_t wholeMillis(base::Duration d) {
  return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

// Pairs answers with websocket URLs by position: answer i gets wsURLs[i], and answers beyond the
// list get no URL. An empty EventId falls back to ConnectionGroup, and an empty TeamId to the
// request's team. A response without SdpAnswers yields no events.
std::vector<eventInfo> extractEvents(const castwell::StartAudioSessionResponse& answer,
                                     const castwell::StartAudioSessionRequest& request,
                                     const std::vector<std::string>& wsURLs) {
  std::vector<eventInfo> out;
  if (!answer.SdpAnswers) return out;
  size_t i = 0;
  for (const auto& a : *answer.SdpAnswers) {
    eventInfo e;
    e.eventId = a.EventId.empty() ? a.ConnectionGroup : a.EventId;
    e.teamId = a.TeamId.empty() ? request.TeamId : a.TeamId;
    e.audioSessionId = a.AudioSessionId;
    e.syncURL = a.ApiUrl;
    if (i < wsURLs.size()) e.wsURL = wsURLs[i];
    out.push_back(std::move(e));
    ++i;
  }
  return out;
}

// Options run inside NewMultiConnection after the defaults are set, so each one overrides a
// default.
MultiConnectionOption WithSyncConnectionFactory(SyncConnectionFactoryPtr f) {
  return [f](SyncMultiConnection& m) { m.syncConnectionFactory = f; };
}
MultiConnectionOption WithMultiTimings(base::Duration connectionTimeout, base::Duration stopTimeout) {
  return [=](SyncMultiConnection& m) {
    m.connectionTimeout = connectionTimeout;
    m.stopTimeout = stopTimeout;
  };
}

MultiConnectionOption WithRecovery(RecoveryOptions o) {
  return [o](SyncMultiConnection& m) { m.recovery = o; };
}

std::shared_ptr<SyncMultiConnection> NewMultiConnection(
    const base::ContextPtr& sessionCtx, const base::ContextPtr& cleanupCtx,
    castwell::StartAudioSessionRequest startRequest, std::vector<connection::TrackType> trackTypes,
    const base::log::Logger& logger, std::shared_ptr<fetcher::AuthenticatedFetcher> fetcher,
    std::shared_ptr<network::Monitor> monitor, MetricsPtr metrics, CastwellClientPtr castwellClient,
    SynchroniserClientPtr syncClient, std::vector<MultiConnectionOption> options) {
  auto m = std::shared_ptr<SyncMultiConnection>(new SyncMultiConnection());
  std::tie(m->ctx, m->cancel) = base::WithCancel(sessionCtx);
  // Stop requests run under cleanupCtx so they can still be sent after the session context ends;
  // without one given, the background context is used.
  m->cleanupCtx = cleanupCtx ? cleanupCtx : base::Background();
  m->baseLogger = logger;
  m->logger = logger.With({{"connection", "audio.SyncMultiConnection"}});
  m->fetcher = std::move(fetcher);
  m->networkMonitor = std::move(monitor);
  m->metrics = std::move(metrics);
  m->trackTypes = std::move(trackTypes);
  m->syncConnectionFactory = std::make_shared<defaultSyncConnectionFactory>();
  m->castwellClient = std::move(castwellClient);
  m->syncClient = std::move(syncClient);
  m->startRequest = std::move(startRequest);
  m->wg = std::make_unique<base::TaskGroup>();
  for (auto& o : options) o(*m);
  // Runs after the options so a WithRecovery value reaches the pacers.
  m->pacers_.SetOptions(m->recovery);
  return m;
}

base::Status SyncMultiConnection::Connect(const base::ContextPtr& caller) {
  if (!castwellClient) return base::Fail("castwellClient is required");
  startRequest.AudioPacketsStartAtZero = true;
  // Only the caller's leaving can end a start the backend never answers: a client that gave up
  // would otherwise hold it, and its connection, for good.
  auto [startCtx, endStart] = base::WithCancel(ctx);
  std::function<bool()> unhook;
  // AfterFunc cancels startCtx if the caller's context ends first; unhook removes that hook once
  // the call returns, and endStart releases startCtx on every path.
  if (caller) unhook = base::AfterFunc(caller, endStart);
  auto answer = castwellClient->StartAudioSession(startCtx, startRequest);
  if (unhook) unhook();
  endStart();
  if (!answer) return base::FailWrap("failed to create audio session", answer.error());

  // The WsUrls list wins; the single WsUrl is used only when the list is absent or empty.
  if (answer->WsUrls && !answer->WsUrls->empty()) {
    offsetsWebsocketURLs = *answer->WsUrls;
  } else if (!answer->WsUrl.empty()) {
    offsetsWebsocketURLs = {answer->WsUrl};
  }
  events = extractEvents(*answer, startRequest, offsetsWebsocketURLs);

  auto self = shared_from_this();
  for (const auto& e : events) {
    logger.Info("Received answer from Synchroniser", {{"answer", eventAttr(e)}});
    // One task per answered event waits for the session context to end and then stops that
    // session, so every started session is stopped however the multi-connection ends.
    wg->Go([self, id = e.audioSessionId] {
      self->ctx->Wait();
      self->sendStopRequest(id);
    });
  }

  mediaWorkflowInfo = answer->MediaWorkflow;
  rtcStatsWebsocketURL = answer->RtcStatsWsUrl;
  soundcheckReviewURL = answer->SoundcheckReviewUrl;
  soundcheckUploadURL = answer->SoundcheckUploadUrl;
  if (metrics) metrics->SetWebSocketURL(rtcStatsWebsocketURL);

  createWebsocketProxies();

  // The timeout covers only this wait for the first path, on any interface; release frees it on
  // both outcomes.
  auto [timeoutCtx, release] = base::WithTimeout(ctx, connectionTimeout);
  auto first = std::make_shared<base::Event>();
  std::function<void()> signalConnected = [first] { first->Set(); };
  wg->Go([self, signalConnected] { self->listenForInterfaceUpdates(signalConnected); });
  wg->Go([self] { self->watchSilence(); });

  auto st = first->Wait(timeoutCtx);
  if (st) {
    connectionReady.Set();
    release();
    return {};
  }
  // The timeout context's own error is preferred over the wait's. On failure, the session is
  // cancelled and every task is joined, which also runs the stop requests before returning.
  auto err = timeoutCtx->Err().value_or(st.error());
  release();
  cancel();
  wg->Wait();
  return std::unexpected(err);
}

// Waits up to connectionTimeout for Connect to mark readiness, and tells cancellation apart from
// timeout by whether ctx has ended.
base::Status SyncMultiConnection::WaitForConnection() {
  auto st = connectionReady.Wait(ctx, connectionTimeout);
  if (st) {
    logger.Info("Connection established", {{"total", static_cast<int64_t>(connectionCount())}});
    return {};
  }
  if (ctx->IsDone()) return base::Fail("Sync connection cancelled while waiting for connection");
  return base::Fail("timeout waiting for Sync connections");
}

size_t SyncMultiConnection::connectionCount() const {
  base::SharedLock g(connectionsMu);
  return connections.size();
}

std::vector<std::string> SyncMultiConnection::AudioSessionIDs() const {
  std::vector<std::string> ids;
  for (const auto& e : events) ids.push_back(e.audioSessionId);
  return ids;
}

// Runs until ctx ends; each update is published as a metric and then handled, in arrival order.
void SyncMultiConnection::listenForInterfaceUpdates(const std::function<void()>& signalConnected) {
  if (!networkMonitor) return;
  auto sub = networkMonitor->Subscribe();
  for (;;) {
    auto iface = sub->Pop(ctx);
    if (!iface) break;
    if (metrics) metrics->Publish({metrics::InterfaceEvent(*iface, iface->UploadEnabled)});
    handleNotification(*iface, signalConnected);
  }
  networkMonitor->Unsubscribe(sub);
}

void SyncMultiConnection::handleNotification(const network::Interface& iface,
                                             const std::function<void()>& signalConnected, bool retry) {
  // A switch-off or a lost interface takes effect here, at once, even while the interface's
  // worker is busy with a setup (which may take seconds on a stalled path).
  std::vector<ConnectionKey> removed;
  // removed lists the keys this notification took down, so the worker does not set them up again
  // from the same record.
  if (!iface.UploadEnabled || iface.Status != network::InterfaceStatusConnected) removed = removeInterface(iface.ID);
  // Only real notifications are recorded as the interface's last state; retryLater reads that
  // record to decide whether a retry is still wanted.
  if (!retry) workers_.Noted(iface);
  workers_.Post(*wg, ctx, iface, retry, {std::move(removed), signalConnected}, shared_from_this());
}

void SyncMultiConnection::applyRecord(const network::Interface& iface, bool retry, recordWork w) {
  // A lost path that could not be made again is tried again while its interface stays up.
  bool failed = updateConnectionOnInterface(iface, w.removed, w.signalConnected);
  if (retry && failed && !ctx->IsDone()) retryLater(iface.ID, w.signalConnected);
}

// Bumps removals_ for the interface, which updateConnectionOnInterface compares to notice that its
// record has gone stale. Also collects any setup in flight, so that attempt is cancelled too and
// its key reported as removed.
std::vector<ConnectionKey> SyncMultiConnection::removeInterface(const network::InterfaceID& id) {
  std::vector<ConnectionKey> keys;
  std::vector<SyncConnectionPtr> ended;
  {
    base::LockGuard g(connectionsMu);
    removals_[id]++;
    for (auto it = connections.begin(); it != connections.end();) {
      if (it->first.NetworkInterfaceID != id) {
        ++it;
        continue;
      }
      keys.push_back(it->first);
      ended.push_back(it->second);
      it = connections.erase(it);
    }
    if (!ended.empty()) publishPathsLocked();
  }
  {
    base::LockGuard g(workMu_);
    auto it = work_.find(id);
    if (it != work_.end() && it->second.attempt) {
      ended.push_back(it->second.attempt);
      if (it->second.settingUp) keys.push_back(*it->second.settingUp);
    }
  }
  // Outside every lock: a connection's end is its watcher's (or its setup's) to wait for.
  for (auto& c : ended) c->Cancel();
  return keys;
}

// Waits for the cancelled connection on a group task so the caller does not block; if the group
// accepts no more tasks, it waits inline.
void SyncMultiConnection::reap(const SyncConnectionPtr& conn) {
  conn->Cancel();
  if (!wg->Go([conn] { conn->Wait(); })) conn->Wait();
}

// Returns a shared snapshot; publishPathsLocked replaces it instead of changing it, so callers can
// iterate with no lock held.
std::shared_ptr<const SyncMultiConnection::pathList> SyncMultiConnection::paths() const {
  base::SharedLock g(connectionsMu);
  return paths_;
}

// Needs connectionsMu held exclusively; copies the whole map into a fresh list each time.
void SyncMultiConnection::publishPathsLocked() {
  auto next = std::make_shared<pathList>(connections.begin(), connections.end());
  paths_ = std::move(next);
}

// Sets up, one event at a time, each missing key for this interface, and returns true if any setup
// failed. Each attempt is recorded in work_ so removeInterface can cancel it. It is kept only if
// the key is still free, the session is live and no removal came since the start. For example,
// generation 2 is read, a switch-off raises removals_ to 3, and the finished connection is then
// reaped instead of kept.
bool SyncMultiConnection::updateConnectionOnInterface(const network::Interface& iface,
                                                      const std::vector<ConnectionKey>& removed,
                                                      const std::function<void()>& signalConnected) {
  bool failed = false;
  uint64_t generation;
  {
    base::SharedLock g(connectionsMu);
    auto it = removals_.find(iface.ID);
    generation = it == removals_.end() ? 0 : it->second;
  }
  // Callers must hold connectionsMu at least shared; compares the current removal count with the
  // one read at the start.
  auto superseded = [&]() REQUIRES_SHARED(connectionsMu) {
    auto it = removals_.find(iface.ID);
    return (it == removals_.end() ? 0 : it->second) != generation;
  };
  for (const auto& e : events) {
    if (ctx->IsDone()) return failed;
    ConnectionKey key{e.audioSessionId, iface.ID};
    logger.Debug("Checking connection for interface",
                 {{"interface", ifaceAttr(iface)}, {"key", keyAttr(key)}, {"eventInfo", eventAttr(e)}});
    {
      base::SharedLock g(connectionsMu);
      // A later switch-off or loss of this interface makes the rest of this record moot.
      if (superseded()) return failed;
      if (connections.count(key)) continue;
    }
    // The notification already removed this key's connection; it does not add it back.
    if (std::find(removed.begin(), removed.end(), key) != removed.end()) continue;
    // A record for a disabled interface only removes paths; it never creates one.
    if (!iface.UploadEnabled) continue;

    SyncConnectionParams p;
    p.networkInterface = iface;
    p.trackTypes = trackTypes;
    p.logger = baseLogger;
    p.audioSessionId = e.audioSessionId;
    p.syncURL = e.syncURL;
    p.metrics = metrics;
    p.eventId = e.eventId;
    p.teamId = e.teamId;
    p.splitChannels = startRequest.SplitChannels;
    p.enableDebugLogging = startRequest.EnableDebugLogging;
    p.castwellClient = castwellClient;
    p.syncClient = syncClient;
    p.recovery = recovery;
    // The pacer is taken per key, so every setup of the same session and interface shares one.
    p.pacer = pacers_.For(key);
    auto conn = syncConnectionFactory->NewSyncConnection(ctx, p);
    {
      base::LockGuard g(workMu_);
      auto& w = work_[iface.ID];
      w.attempt = conn;
      w.settingUp = key;
    }
    auto attemptDone = [&] {
      base::LockGuard g(workMu_);
      auto& w = work_[iface.ID];
      w.attempt.reset();
      w.settingUp.reset();
    };
    // Each failure clears the attempt record before reaping, so a later removeInterface does not
    // cancel a connection that is already gone.
    if (auto st = conn->Connect(); !st) {
      attemptDone();
      logger.Error("Failed to create peer connection", {{"interface", ifaceAttr(iface)}, {"error", st.error()}});
      reap(conn);
      failed = true;
      continue;
    }
    if (auto st = conn->WaitForConnection(); !st) {
      attemptDone();
      logger.Error("Failed to wait for peer connection", {{"interface", ifaceAttr(iface)}, {"error", st.error()}});
      reap(conn);
      failed = true;
      continue;
    }
    attemptDone();
    {
      base::UniqueLock g(connectionsMu);
      // Checked again under the exclusive lock, because the setup ran unlocked and may have taken
      // seconds.
      if (connections.count(key) || ctx->IsDone() || superseded()) {
        g.unlock();
        reap(conn);
        continue;
      }
      connections[key] = conn;
      publishPathsLocked();
    }
    {
      // Taken after the path is published, so a path added now cannot miss startOffsetsUpstreams:
      // either that call sees it in paths() or it has already run and this block starts the
      // upstream.
      base::LockGuard g(offsetsUpstreamsMu);
      if (offsetsUpstreamsOn) {
        auto u = offsetsURLs.find(e.audioSessionId);
        if (u != offsetsURLs.end()) conn->StartOffsetsUpstream(u->second, offsetsQuery, offsetsFromSyncs);
      }
    }
    auto self = shared_from_this();
    // If the task group no longer accepts tasks, the connection is cancelled instead of watched.
    if (!wg->Go([self, key, conn, signalConnected] { self->watchConnection(key, conn, signalConnected); }))
      conn->Cancel();
    signalConnected();
  }
  return failed;
}

// Removes the entry only if it still holds this very connection, since a switch-off may have
// removed it or a retry replaced it. Whenever the map is empty after this, the whole session is
// cancelled.
void SyncMultiConnection::watchConnection(const ConnectionKey& key, const SyncConnectionPtr& conn,
                                          const std::function<void()>& signalConnected) {
  conn->Wait();
  bool removed = false;
  {
    base::UniqueLock g(connectionsMu);
    auto it = connections.find(key);
    if (it != connections.end() && it->second == conn) {
      connections.erase(it);
      publishPathsLocked();
      removed = true;
    }
    if (connections.empty()) {
      g.unlock();
      if (!ctx->IsDone()) logger.Warn("All upload-enabled interfaces lost", {{"lastConnection", keyAttr(key)}});
      cancel();
      return;
    }
  }
  // Ended on its own (not switched off or lost): the interface's record still wants the path,
  // but no notification comes while the interface stays as it is.
  if (removed && !ctx->IsDone()) retryLater(key.NetworkInterfaceID, signalConnected);
}

// Retries only while the interface's last noted state is upload-enabled and connected; after
// recovery.retryDelay the record goes back through handleNotification with retry set.
void SyncMultiConnection::retryLater(const network::InterfaceID& id, const std::function<void()>& signalConnected) {
  auto last = workers_.Last(id);
  if (!last || !last->UploadEnabled || last->Status != network::InterfaceStatusConnected) return;
  auto self = shared_from_this();
  workers_.RetryAfter(
      *wg, ctx, recovery.clock, recovery.retryDelay, id, nullptr,
      [self, signalConnected](const network::Interface& rec) {
        self->logger.Info("Setting up the connection of a lost path again", {{"interface", ifaceAttr(rec)}});
        self->handleNotification(rec, signalConnected, true);
      });
}

// looked holds the snapshot taken when hearings were collected, so the failing callback acts on
// the same connections that were judged.
void SyncMultiConnection::watchSilence() {
  std::shared_ptr<const pathList> looked;
  common::WatchSilence<ConnectionKey>(
      ctx, recovery, pacers_,
      [&] {
        looked = paths();
        std::vector<std::pair<ConnectionKey, std::vector<common::Hearing>>> out;
        out.reserve(looked->size());
        for (const auto& [key, conn] : *looked) out.push_back({key, {conn->Heard()}});
        return out;
      },
      [&](const ConnectionKey& key) {
        for (const auto& [k, conn] : *looked) {
          if (!(k == key)) continue;
          logger.Warn("Path carries nothing while another path does, setting it up again", {{"key", keyAttr(key)}});
          conn->TreatAsFailed("no RTCP from the synchroniser while another path hears it");
        }
      });
}

// Bounded by stopTimeout under cleanupCtx; a failure is only logged.
void SyncMultiConnection::sendStopRequest(const std::string& audioSessionID) {
  auto [c, release] = base::WithTimeout(cleanupCtx, stopTimeout);
  if (auto st = castwellClient->StopAudioSession(c, audioSessionID); !st) {
    logger.Error("Failed to forward stop session request", {{"error", st.error()}});
  }
  release();
}

// Only URLs with a scheme and a host are proxied, keyed by session ID. When at least one is, a
// single forwarder, three queues of offsetsQueueSize, and a fan-out and a fan-in task are created.
void SyncMultiConnection::createWebsocketProxies() {
  for (const auto& e : events) {
    if (e.wsURL.empty()) continue;
    auto parsed = boost::urls::parse_uri_reference(e.wsURL);
    if (!parsed || !parsed->has_scheme() || parsed->host().empty()) {
      logger.Error(
          "Failed to parse offsets websocket URL, not proxying",
          {{"url", e.wsURL}, {"error", parsed ? std::string("missing scheme or host") : parsed.error().message()}});
      continue;
    }
    offsetsURLs[e.audioSessionId] = e.wsURL;
  }
  if (offsetsURLs.empty()) return;
  auto toClient = std::make_shared<websocket::MessageQueue>(offsetsQueueSize);
  offsetsFromClient = std::make_shared<websocket::MessageQueue>(offsetsQueueSize);
  offsetsFromSyncs = std::make_shared<OffsetsQueue>(offsetsQueueSize);
  auto [fwdCtx, fwdCancel] = base::WithCancel(ctx);
  (void)fwdCancel;  // ends with the leg's context
  offsetsForwarder = wsproxy::NewForwarder(fwdCtx, toClient, offsetsFromClient);
  if (metrics) offsetsClient = metrics->NewSocketTracker({{"Socket", "offsets-client"}});
  auto self = shared_from_this();
  wg->Go([self] { self->fanOutOffsets(); });
  wg->Go([self] { self->fanInOffsets(); });
}

// Runs once per multi-connection with the first client's query; later calls return at once.
void SyncMultiConnection::startOffsetsUpstreams(const base::url::Values& query) {
  base::LockGuard g(offsetsUpstreamsMu);
  if (offsetsUpstreamsOn) return;
  offsetsUpstreamsOn = true;
  offsetsQuery = query;
  for (const auto& [key, conn] : *paths()) {
    auto u = offsetsURLs.find(key.AudioSessionID);
    if (u != offsetsURLs.end()) conn->StartOffsetsUpstream(u->second, offsetsQuery, offsetsFromSyncs);
  }
}

// Fails unless the session has a proxied URL and the forwarder exists. The socket tracker records
// the time from attaching until AttachClient returns, along with the reason.
base::Status SyncMultiConnection::AttachOffsetsClient(const std::string& audioSessionID,
                                                      std::shared_ptr<websocket::WSConn> conn,
                                                      const base::url::Values& query) {
  if (!offsetsURLs.count(audioSessionID) || !offsetsForwarder) {
    return base::Fail("no offsets proxy for audio session " + audioSessionID);
  }
  startOffsetsUpstreams(query);
  auto since = base::Clock::now();
  if (offsetsClient) offsetsClient->Connected();
  auto st = offsetsForwarder->AttachClient(std::move(conn));
  if (offsetsClient) {
    std::optional<base::Error> err;
    if (!st) err = st.error();
    offsetsClient->Disconnected(websocket::DisconnectReason(err), base::Clock::now() - since);
  }
  return st;
}

// Each client message is stamped once, then sent to every path in the current snapshot.
void SyncMultiConnection::fanOutOffsets() {
  for (;;) {
    auto msg = offsetsFromClient->Pop(ctx);
    if (!msg) return;
    auto stamped = offsetsStamper.Stamp(*msg);
    for (const auto& [key, conn] : *paths()) conn->SendOffsets(stamped);
  }
}

// Each path's upstream can deliver the same payload; the deduper drops repeats per session before
// the payload goes to the client with SendDropOldest.
void SyncMultiConnection::fanInOffsets() {
  for (;;) {
    auto msg = offsetsFromSyncs->Pop(ctx);
    if (!msg) return;
    if (offsetsDeduper.IsDuplicate(msg->AudioSessionID, msg->Payload)) continue;
    offsetsForwarder->SendDropOldest(std::move(msg->Payload));
  }
}

// Writes to every path even after a failure; it succeeds only if all writes succeed, and otherwise
// returns the last error.
base::Status SyncMultiConnection::WriteRTP(const std::string& mid, const rtc::rtp::Packet& packet) {
  std::optional<base::Error> last;
  for (const auto& [key, conn] : *paths()) {
    if (auto st = conn->WriteRTP(mid, packet); !st) last = st.error();
  }
  if (last) return std::unexpected(*last);
  return {};
}

// Concatenates each path's states in snapshot order.
std::vector<connection::ConnectionState> SyncMultiConnection::ConnectionStates() {
  std::vector<connection::ConnectionState> out;
  for (const auto& [key, conn] : *paths()) {
    auto s = conn->ConnectionStates();
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

std::vector<WebRTCStats> SyncMultiConnection::ConnectionStats() {
  std::vector<WebRTCStats> out;
  for (const auto& [key, conn] : *paths()) {
    auto s = conn->ConnectionStats();
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

// Applies the rate to every path on the interface and logs a warning when there is none.
void SyncMultiConnection::SetPacketDropRate(const network::InterfaceID& interfaceID, double rate) {
  bool matched = false;
  for (const auto& [key, conn] : *paths()) {
    if (key.NetworkInterfaceID != interfaceID) continue;
    matched = true;
    conn->SetPacketDropRate(interfaceID, rate);
  }
  if (!matched) {
    logger.Warn("No connection found for interface to set drop rate",
                {{"interfaceId", interfaceID}, {"dropRate", rate}});
  }
}

void SyncMultiConnection::SetPacketDelay(const network::InterfaceID& interfaceID, base::Duration delay) {
  bool matched = false;
  for (const auto& [key, conn] : *paths()) {
    if (key.NetworkInterfaceID != interfaceID) continue;
    matched = true;
    logger.Info("Setting packet delay on synchroniser connection",
                {{"interfaceId", interfaceID}, {"delayMS", wholeMillis(delay)}});
    conn->SetPacketDelay(interfaceID, delay);
  }
  if (!matched) {
    logger.Warn("No connection found for interface to set packet delay",
                {{"interfaceId", interfaceID}, {"delayMS", wholeMillis(delay)}});
  }
}

// Asks every current path to send its WebRTC status again.
void SyncMultiConnection::ResendWebRTCStatus() {
  for (const auto& [key, conn] : *paths()) conn->ResendWebRTCStatus();
}

}  // namespace streamhop::connection::audio::synch
