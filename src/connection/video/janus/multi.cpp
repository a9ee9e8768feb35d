#include "connection/video/janus/janus.h"
#include "metrics/records.h"

namespace streamhop::connection::video::janus {

namespace {
int64_t wholeMillis(base::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }
base::log::Value ifaceAttr(const network::Interface& rec) {
  auto j = base::json::ToJson(rec);
  if (!j) return base::log::Value(rec.ID);
  return base::log::Value(*j);
}
}  // namespace

MultiConnectionOption WithJanusConnectionFactory(JanusConnectionFactoryPtr f) {
  return [f](JanusMultiConnection& m) { m.janusConnectionFactory = f; };
}

MultiConnectionOption WithConnectionTimeout(base::Duration d) {
  return [d](JanusMultiConnection& m) { m.connectionTimeout = d; };
}

MultiConnectionOption WithReadRetryPause(base::Duration d) {
  return [d](JanusMultiConnection& m) { m.readRetryPause_ = d; };
}

std::shared_ptr<JanusMultiConnection> NewMultiConnection(
    const base::ContextPtr& parentCtx, const base::ContextPtr& cleanupCtx, const base::log::Logger& logger,
    FetcherPtr fetcher, CastwellClientPtr castwellClient, JanusClientPtr janusClient, const std::string& videoSessionID,
    const std::string& teamId, castwell::StreamTypeEnum streamType, int64_t height, const std::string& eventId,
    std::shared_ptr<network::Monitor> networkMonitor, MetricsPtr metricsCollector, bool audioNack,
    std::vector<MultiConnectionOption> options) {
  auto m = std::shared_ptr<JanusMultiConnection>(new JanusMultiConnection());
  std::tie(m->ctx, m->cancel) = base::WithCancel(parentCtx);
  m->cleanupCtx = cleanupCtx ? cleanupCtx : base::Background();
  m->baseLogger = logger;
  m->logger = logger.With({{"connection", "video.JanusMultiConnection"}});
  m->fetcher = std::move(fetcher);
  m->castwellClient = std::move(castwellClient);
  m->janusClient = std::move(janusClient);
  m->bonding = bonding::New();
  m->metrics = std::move(metricsCollector);
  m->janusConnectionFactory = std::make_shared<defaultJanusConnectionFactory>();
  m->wg = std::make_unique<base::TaskGroup>(m->ctx);
  m->networkMonitor = std::move(networkMonitor);
  m->videoSessionId = videoSessionID;
  m->teamId = teamId;
  m->streamType = streamType;
  m->height = height;
  m->eventId = eventId;
  m->audioNack = audioNack;
  for (auto& o : options) o(*m);
  if (m->metrics) m->metrics->AddSource(m->bonding);
  return m;
}

bonding::Snapshot JanusMultiConnection::BondingSnapshot() { return bonding->Snapshot(base::Time::Now()); }

base::Status JanusMultiConnection::Connect() {
  auto [timeoutCtx, timeoutCancel] = base::WithTimeout(ctx, connectionTimeout);
  auto firstPath = std::make_shared<base::Event>();
  auto self = shared_from_this();
  wg->Go([self, firstPath] { self->listenForInterfaceUpdates(firstPath); });
  auto st = firstPath->Wait(timeoutCtx);
  if (st) {
    timeoutCancel();
    return {};
  }
  auto err = timeoutCtx->Err().value_or(st.error());
  timeoutCancel();
  cancel();
  wg->Wait();
  return base::Fail(err);
}

void JanusMultiConnection::listenForInterfaceUpdates(std::shared_ptr<base::Event> firstPath) {
  if (!networkMonitor) return;
  auto sub = networkMonitor->Subscribe();
  auto self = shared_from_this();
  while (!ctx->IsDone()) {
    auto rec = sub->Pop(ctx);
    if (!rec) break;
    if (metrics) metrics->Publish({metrics::InterfaceEvent(*rec, rec->DownloadEnabled)});
    network::Interface r = *rec;
    wg->Go([self, r, firstPath] { self->updateConnectionOnInterface(r, firstPath); });
  }
  networkMonitor->Unsubscribe(sub);
}

void JanusMultiConnection::updateConnectionOnInterface(const network::Interface& rec,
                                                       const std::shared_ptr<base::Event>& firstPath) {
  std::lock_guard update(updateMu);
  if (ctx->IsDone()) return;
  auto log = logger.With({{"interface", ifaceAttr(rec)}});

  JanusConnectionPtr existing;
  size_t registered = 0;
  {
    std::shared_lock g(connectionsMu);
    auto it = connections.find(rec.ID);
    if (it != connections.end()) existing = it->second;
    registered = connections.size();
  }
  if (existing) {
    if (!rec.DownloadEnabled || rec.Status != network::InterfaceStatusConnected) {
      existing->Cancel();
      {
        std::unique_lock g(connectionsMu);
        auto it = connections.find(rec.ID);
        if (it != connections.end() && it->second == existing) connections.erase(it);
      }
      bonding->PathRemoved(rec.ID);
    }
    return;
  }
  if (!rec.DownloadEnabled) return;

  std::string pathSessionId = registered == 0 ? videoSessionId : NewUUID();
  bonding->PathAdded(rec.ID);
  auto conn = janusConnectionFactory->NewJanusConnection(
      ctx, cleanupCtx, baseLogger.With({{"interface", ifaceAttr(rec)}}), fetcher, castwellClient, janusClient,
      pathSessionId, teamId, streamType, height, eventId, rec, metrics, audioNack);
  if (auto st = conn->Connect(); !st) {
    log.Error("Failed to create connection", {{"error", st.error()}});
    bonding->PathRemoved(rec.ID);
    // Its stop request goes out before the next update may subscribe, possibly under the same
    // video session id, so it cannot overtake that subscription at the backend.
    conn->Wait();
    return;
  }
  {
    std::unique_lock g(connectionsMu);
    connections[rec.ID] = conn;
  }
  auto self = shared_from_this();
  wg->Go([self, id = rec.ID, conn] { self->watchConnection(id, conn); });
  firstPath->Set();
  for (const auto& track : conn->GetTrackTypes()) {
    wg->Go([self, conn, track, id = rec.ID, log] { self->pushPacketsToQueue(conn, track, id, log); });
  }
}

void JanusMultiConnection::watchConnection(const network::InterfaceID& id, const JanusConnectionPtr& conn) {
  conn->Wait();
  std::lock_guard update(updateMu);
  bool empty = false;
  bool removed = false;
  {
    std::unique_lock g(connectionsMu);
    auto it = connections.find(id);
    if (it != connections.end() && it->second == conn) {
      connections.erase(it);
      removed = true;
    }
    empty = connections.empty();
  }
  if (removed) bonding->PathRemoved(id);
  if (empty) {
    logger.Warn("All download-enabled interfaces lost", {{"eventId", eventId}, {"videoSessionId", videoSessionId}});
    cancel();
  }
}

std::shared_ptr<JanusMultiConnection::midMerge> JanusMultiConnection::mergeFor(const std::string& mid) {
  {
    std::shared_lock g(mergesMu);
    auto it = merges.find(mid);
    if (it != merges.end()) return it->second;
  }
  std::unique_lock g(mergesMu);
  auto& m = merges[mid];
  if (!m) m = std::make_shared<midMerge>();
  return m;
}

void JanusMultiConnection::pushPacketsToQueue(JanusConnectionPtr conn, connection::TrackType track,
                                              network::InterfaceID path, base::log::Logger log) {
  log = log.With({{"mid", track.Mid}});
  log.Debug("Starting pushing packets to deduplicator");
  struct Stopped {
    base::log::Logger& l;
    ~Stopped() { l.Debug("Packet input to deduplicator stopped"); }
  } stopped{log};

  auto merge = mergeFor(track.Mid);
  auto stream = bonding->Stream(
      track.Mid, track.Kind == connection::TrackKind::kAudio ? bonding::KindAudio : bonding::KindVideo, path);
  for (;;) {
    auto r = conn->ReadRTP(track.Mid);
    if (!r) {
      if (isEndOfStream(r.error())) {
        log.Info("RTP reader connection closed", {{"mid", track.Mid}, {"error", r.error()}});
        return;
      }
      if (ctx->IsDone()) return;
      log.Error("RTP reader error", {{"mid", track.Mid}, {"error", r.error()}});
      if (ctx->WaitFor(readRetryPause_)) return;
      continue;
    }
    rtc::rtp::Packet& pkt = r->first;
    std::unique_lock lk(merge->mu);
    if (merge->rl->GetAndAdd(pkt.header.sequenceNumber)) {
      lk.unlock();
      stream.Observe(pkt, true, base::Time::Now());
      continue;
    }
    // A first copy is delivered on this thread, or waits here until something takes it.
    auto w = base::WaitCond(lk, merge->cv, ctx, std::nullopt, [&] { return merge->sink || !merge->pullers.empty(); });
    if (w != base::WaitResult::kReady || ctx->IsDone()) {
      lk.unlock();
      log.Info("Context cancelled, stopping pushing packets to queue",
               {{"mid", track.Mid}, {"ctxErr", ctx->Err().value_or(base::Canceled())}});
      return;
    }
    uint16_t seq = pkt.header.sequenceNumber;
    uint32_t ts = pkt.header.timestamp;
    if (merge->sink) {
      merge->sink(pkt);
    } else {
      puller* p = merge->pullers.front();
      merge->pullers.pop_front();
      p->packet.emplace(std::move(pkt));
      merge->cv.notify_all();
    }
    lk.unlock();
    stream.Observe(seq, ts, false, base::Time::Now());
  }
}

RTPRead JanusMultiConnection::ReadRTP(const std::string& mid) {
  std::shared_ptr<midMerge> merge;
  {
    std::shared_lock g(mergesMu);
    auto it = merges.find(mid);
    if (it != merges.end()) merge = it->second;
  }
  if (!merge) return base::Fail(base::Canceled());
  puller me;
  std::unique_lock lk(merge->mu);
  merge->pullers.push_back(&me);
  merge->cv.notify_all();
  (void)base::WaitCond(lk, merge->cv, ctx, std::nullopt, [&] { return me.packet.has_value(); });
  if (!me.packet) {
    std::erase(merge->pullers, &me);
    return base::Fail(ctx->Err().value_or(base::Canceled()));
  }
  return std::make_pair(std::move(*me.packet), rtc::interceptor::Attributes{});
}

void JanusMultiConnection::SetPacketSink(const std::string& mid, PacketSink sink) {
  auto merge = mergeFor(mid);
  PacketSink old;
  {
    std::lock_guard lk(merge->mu);
    old = std::exchange(merge->sink, std::move(sink));
    merge->cv.notify_all();
  }
}

std::vector<connection::ConnectionState> JanusMultiConnection::ConnectionStates() {
  std::shared_lock g(connectionsMu);
  std::vector<connection::ConnectionState> out;
  for (auto& [id, c] : connections) {
    auto s = c->ConnectionStates();
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

std::vector<WebRTCStats> JanusMultiConnection::ConnectionStats() {
  std::shared_lock g(connectionsMu);
  std::vector<WebRTCStats> out;
  for (auto& [id, c] : connections) {
    auto s = c->ConnectionStats();
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

std::vector<connection::TrackType> JanusMultiConnection::GetTrackTypes() {
  std::shared_lock g(connectionsMu);
  if (connections.empty()) return {};
  return connections.begin()->second->GetTrackTypes();
}

void JanusMultiConnection::ResendWebRTCStatus() {
  std::shared_lock g(connectionsMu);
  for (auto& [id, c] : connections) c->ResendWebRTCStatus();
}

void JanusMultiConnection::SetPacketDelay(const network::InterfaceID& interfaceId, base::Duration delay) {
  std::shared_lock g(connectionsMu);
  auto it = connections.find(interfaceId);
  if (it == connections.end()) {
    logger.Warn("No connection found for interface to set packet delay",
                {{"interfaceId", interfaceId}, {"delayMS", wholeMillis(delay)}});
    return;
  }
  logger.Info("Setting packet delay on janus connection",
              {{"interfaceId", interfaceId}, {"delayMS", wholeMillis(delay)}});
  it->second->SetPacketDelay(interfaceId, delay);
}

void JanusMultiConnection::SetPacketDropRate(const network::InterfaceID& interfaceId, double rate) {
  std::shared_lock g(connectionsMu);
  auto it = connections.find(interfaceId);
  if (it == connections.end()) {
    logger.Warn("No connection found for interface to set drop rate",
                {{"interfaceId", interfaceId}, {"dropRate", rate}});
    return;
  }
  logger.Info("Setting drop rate on janus connection", {{"interfaceId", interfaceId}, {"dropRate", rate}});
  it->second->SetPacketDropRate(interfaceId, rate);
}

}  // namespace streamhop::connection::video::janus
