/*
 * Receives one video session over several network interfaces at once, with one Janus connection
 * per download-enabled interface, and merges each MID's RTP packets from every path into a single
 * stream for that MID's sink. Records from the network monitor go through handleNotification to
 * per-interface workers, which call updateConnectionOnInterface to set up, register and watch a
 * path; removal records cancel paths at once. connectionsMu guards the registered connections, the
 * per-interface setup attempt and removal counter, and pathLost_; each midMerge has its own mutex
 * and condition variable. NewMultiConnection must create the object, because its tasks hold
 * shared_from_this; Connect then starts those tasks and waits for the first registered path. Once
 * no path is registered and no setup is pending, the receiver cancels its own context.
 */
#include "connection/video/janus/janus.h"
#include "base/limiter.h"
#include "metrics/records.h"

namespace streamhop::connection::video::janus {

namespace {
// Truncates toward zero for log attributes, so 1.9 ms logs as 1.
int64_t wholeMillis(base::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }
// Falls back to the bare interface ID when the record does not serialize to JSON.
base::log::Value ifaceAttr(const network::Interface& rec) {
  auto j = base::json::ToJson(rec);
  if (!j) return base::log::Value(rec.ID);
  return base::log::Value(*j);
}
}  // namespace

// Each option is a setter that NewMultiConnection applies after its defaults, so an option
// replaces a default, and a later option for the same field replaces an earlier one.
MultiConnectionOption WithJanusConnectionFactory(JanusConnectionFactoryPtr f) {
  return [f](JanusMultiConnection& m) { m.janusConnectionFactory = f; };
}

MultiConnectionOption WithConnectionTimeout(base::Duration d) {
  return [d](JanusMultiConnection& m) { m.connectionTimeout = d; };
}

MultiConnectionOption WithReadRetryPause(base::Duration d) {
  return [d](JanusMultiConnection& m) { m.readRetryPause_ = d; };
}

MultiConnectionOption WithRecovery(RecoveryOptions o) {
  return [o](JanusMultiConnection& m) { m.recovery_ = o; };
}

MultiConnectionOption WithReadErrorLogInterval(base::Duration d) {
  return [d](JanusMultiConnection& m) { m.readErrorLogInterval_ = d; };
}

// mergeFromPath copies these per track and overwrites the sequence clock rate, so a rate set here
// is not used.
MultiConnectionOption WithSequenceValidation(StreamMerge::Options o) {
  return [o](JanusMultiConnection& m) { m.mergeOptions_ = o; };
}

std::shared_ptr<JanusMultiConnection> NewMultiConnection(const base::ContextPtr& parentCtx,
                                                         const JanusConnectionParams& p,
                                                         std::shared_ptr<network::Monitor> networkMonitor,
                                                         std::vector<MultiConnectionOption> options) {
  auto m = std::shared_ptr<JanusMultiConnection>(new JanusMultiConnection());
  // cancel ends this receiver and every task in wg; cancelling parentCtx does the same.
  std::tie(m->ctx, m->cancel) = base::WithCancel(parentCtx);
  m->params = p;
  if (!m->params.cleanupCtx) m->params.cleanupCtx = base::Background();
  m->logger = p.logger.With({{"connection", "video.JanusMultiConnection"}});
  m->bonding = bonding::New();
  // Default factory; WithJanusConnectionFactory replaces it because the options run after this
  // line.
  m->janusConnectionFactory = std::make_shared<defaultJanusConnectionFactory>();
  m->wg = std::make_unique<base::TaskGroup>(m->ctx);
  m->networkMonitor = std::move(networkMonitor);
  for (auto& o : options) o(*m);
  // Must follow the options loop so the pacers get the final recovery options.
  m->pacers_.SetOptions(m->recovery_);
  if (m->params.metrics) m->params.metrics->AddSource(m->bonding);
  return m;
}

bonding::Snapshot JanusMultiConnection::BondingSnapshot() { return bonding->Snapshot(base::Time::Now()); }

// Returns once any path has registered; otherwise it fails at connectionTimeout or on
// cancellation, and leaves no task running.
base::Status JanusMultiConnection::Connect() {
  auto [timeoutCtx, timeoutCancel] = base::WithTimeout(ctx, connectionTimeout);
  auto firstPath = std::make_shared<base::Event>();
  auto self = shared_from_this();
  wg->Go([self, firstPath] { self->listenForInterfaceUpdates(firstPath); });
  wg->Go([self] { self->watchSilence(); });
  auto st = firstPath->Wait(timeoutCtx);
  if (st) {
    timeoutCancel();
    return {};
  }
  // Prefers the timeout context's own error (deadline exceeded or the parent's cancellation) over
  // the wait's error.
  auto err = timeoutCtx->Err().value_or(st.error());
  timeoutCancel();
  // Cancel and then wait, so the listener unsubscribes from the monitor and every setup has ended
  // before the failure returns.
  cancel();
  wg->Wait();
  return base::Fail(err);
}

// Without a monitor nothing ever sets firstPath, so Connect waits out its timeout.
void JanusMultiConnection::listenForInterfaceUpdates(std::shared_ptr<base::Event> firstPath) {
  if (!networkMonitor) return;
  auto sub = networkMonitor->Subscribe();
  while (!ctx->IsDone()) {
    auto rec = sub->Pop(ctx);
    // An empty pop means the context ended or the subscription was closed; both exits reach
    // Unsubscribe.
    if (!rec) break;
    if (params.metrics) params.metrics->Publish({metrics::InterfaceEvent(*rec, rec->DownloadEnabled)});
    handleNotification(*rec, firstPath);
  }
  networkMonitor->Unsubscribe(sub);
}

namespace {
// A record removes its path when download is off or the interface is not connected.
bool removing(const network::Interface& rec) {
  return !rec.DownloadEnabled || rec.Status != network::InterfaceStatusConnected;
}
}  // namespace

// Monitor records arrive with retry false and are noted as the interface's latest record, which
// watchConnection and scheduleRetry read back; retries skip noting and removal and go straight to
// the worker.
void JanusMultiConnection::handleNotification(const network::Interface& rec,
                                              const std::shared_ptr<base::Event>& firstPath, bool retry) {
  if (!retry) {
    workers_.Noted(rec);
    if (removing(rec)) {
      {
        base::LockGuard g(connectionsMu);
        // Bumping the counter marks any setup in flight for this interface as superseded; the
        // notify wakes setups waiting for their turn so they can see it.
        ifaces_[rec.ID].removals++;
      }
      setupsCv_.notify_all();
      // A switch-off or a lost interface takes effect now, even while the interface's worker is
      // in a setup; the record has then done all it does.
      if (removeInterface(rec.ID)) {
        workers_.Drop(rec.ID);
        return;
      }
    }
  }
  // Also reached by a removal record when nothing was there to remove; updateConnectionOnInterface
  // checks only DownloadEnabled, so a disconnected interface with download on still gets a setup.
  workers_.Post(*wg, ctx, rec, retry, firstPath, shared_from_this());
}

// Takes the registered connection and any setup attempt under the lock and cancels them outside
// it. The attempt stays in ifaces_ until its own setup clears it, and that setup calls
// PathRemoved. Returns true if either existed.
bool JanusMultiConnection::removeInterface(const network::InterfaceID& id) {
  JanusConnectionPtr registered, attempt;
  {
    base::LockGuard g(connectionsMu);
    auto it = connections.find(id);
    if (it != connections.end()) {
      registered = it->second;
      connections.erase(it);
    }
    attempt = ifaces_[id].attempt;
  }
  // Outside the lock; the path's watcher (or its setup) waits for its end.
  if (registered) {
    registered->Cancel();
    bonding->PathRemoved(id);
  }
  if (attempt) attempt->Cancel();
  return registered || attempt;
}

void JanusMultiConnection::updateConnectionOnInterface(const network::Interface& rec, bool retry,
                                                       const std::shared_ptr<base::Event>& firstPath) {
  if (ctx->IsDone()) return;
  auto log = logger.With({{"interface", ifaceAttr(rec)}});

  JanusConnectionPtr conn;
  uint64_t removals = 0;
  {
    base::UniqueLock g(connectionsMu);
    // Registered: a record that would remove it has done so already; any other changes nothing.
    if (connections.count(rec.ID) || !rec.DownloadEnabled) return;
    auto& st = ifaces_[rec.ID];
    // Snapshot of the removal counter: any change after this supersedes the setup, even one whose
    // Connect succeeds.
    removals = st.removals;
    // While no path is registered, setups run one at a time: the client's id is subscribed
    // first, and a failed one has finished (its stop sent) before the next may take that id.
    auto firstInFlight = [&]() REQUIRES(connectionsMu) {
      if (!connections.empty()) return false;
      for (const auto& [id, other] : ifaces_)
        if (other.attempt) return true;
      return false;
    };
    // Waits while another setup is in flight and no path is registered. A removal for this
    // interface or the end of the context also ends the wait.
    auto w = base::WaitCond(g, setupsCv_, ctx, std::nullopt,
                            [&]() REQUIRES(connectionsMu) { return !firstInFlight() || st.removals != removals; });
    if (w != base::WaitResult::kReady || st.removals != removals || connections.count(rec.ID)) return;
    // A path being set up counts as present, so two setups never share the client's id.
    size_t present = connections.size();
    for (const auto& [id, other] : ifaces_) present += other.attempt ? 1 : 0;
    // Example: eth0 alone takes the client's id; wlan0, set up while eth0 is registered, gets a
    // fresh UUID; after eth0 is removed, usb0 also gets a fresh one because wlan0 is still
    // present.
    std::string pathSessionId = present == 0 ? params.videoSessionId : NewUUID();
    JanusConnectionParams p = params;
    p.logger = params.logger.With({{"interface", ifaceAttr(rec)}});
    p.videoSessionId = pathSessionId;
    p.iface = rec;
    p.recovery = recovery_;
    p.pacer = pacers_.For(rec.ID);
    conn = janusConnectionFactory->NewJanusConnection(ctx, p);
    // Recorded before the lock is released, so removeInterface can cancel this setup and other
    // setups count it as in flight.
    st.attempt = conn;
  }
  // Every outcome other than registration undoes this with PathRemoved.
  bonding->PathAdded(rec.ID);
  // Runs without the lock, so a stalled setup blocks neither queries nor other interfaces'
  // removals.
  auto st = conn->Connect();
  bool superseded = false, registered = false;
  {
    base::LockGuard g(connectionsMu);
    auto& is = ifaces_[rec.ID];
    superseded = is.removals != removals || ctx->IsDone();
    if (st && !superseded) {
      is.attempt.reset();
      connections[rec.ID] = conn;
      // A registered path cancels any pending all-lost decision.
      pathLost_ = false;
      registered = true;
    }
  }
  if (registered) setupsCv_.notify_all();
  if (!registered) {
    if (!st && !superseded) log.Error("Failed to create connection", {{"error", st.error()}});
    conn->Cancel();
    bonding->PathRemoved(rec.ID);
    // Its stop request goes out before another setup may subscribe, possibly under the same
    // video session id, so it cannot overtake that subscription at the backend.
    conn->Wait();
    bool lost = false;
    {
      base::LockGuard g(connectionsMu);
      ifaces_[rec.ID].attempt.reset();
      // pathLost_ was set when the last registered path ended while this setup was pending; this
      // setup's failure settles it.
      if (pathLost_ && allLostLocked()) lost = true;
    }
    setupsCv_.notify_all();
    if (lost) {
      logger.Warn("All download-enabled interfaces lost",
                  {{"eventId", params.eventId}, {"videoSessionId", params.videoSessionId}});
      cancel();
      return;
    }
    // A lost path that could not be made again is tried again while its interface stays up.
    if (retry && !superseded) scheduleRetry(rec.ID, firstPath);
    return;
  }
  auto self = shared_from_this();
  wg->Go([self, id = rec.ID, conn, firstPath] { self->watchConnection(id, conn, firstPath); });
  // Connect returns on the first Set.
  firstPath->Set();
  // One reader task per track of this path, each feeding that MID's shared merge.
  for (const auto& track : conn->GetTrackTypes()) {
    wg->Go([self, conn, track, id = rec.ID, log] { self->mergeFromPath(conn, track, id, log); });
  }
}

// Caller holds connectionsMu. Returns true only when no path is registered and no setup is in
// flight; with a setup in flight it sets pathLost_ so that setup decides when it ends.
bool JanusMultiConnection::allLostLocked() {
  if (!connections.empty()) {
    pathLost_ = false;
    return false;
  }
  for (const auto& [id, st] : ifaces_) {
    if (st.attempt) {
      // Decided when that setup ends.
      pathLost_ = true;
      return false;
    }
  }
  pathLost_ = false;
  return true;
}

// Runs once per registered connection, until that connection ends. It erases the entry only if the
// map still holds this very connection: removeInterface may already have erased it, or a newer
// connection may be registered under the id.
void JanusMultiConnection::watchConnection(const network::InterfaceID& id, const JanusConnectionPtr& conn,
                                           std::shared_ptr<base::Event> firstPath) {
  conn->Wait();
  bool removed = false, lost = false;
  {
    base::LockGuard g(connectionsMu);
    auto it = connections.find(id);
    if (it != connections.end() && it->second == conn) {
      connections.erase(it);
      removed = true;
    }
    lost = allLostLocked();
  }
  // Ended on its own (not switched off or lost): the interface's record still wants it, but
  // no notification will come while the interface stays as it is.
  const auto last = workers_.Last(id);
  // A retry is due only if this watcher erased the path itself, other paths remain, the receiver
  // goes on, and the interface's latest record would not remove it.
  const bool again = removed && !lost && !ctx->IsDone() && last && !removing(*last);
  // When removeInterface erased the entry, it has already called PathRemoved.
  if (removed) bonding->PathRemoved(id);
  if (lost) {
    logger.Warn("All download-enabled interfaces lost",
                {{"eventId", params.eventId}, {"videoSessionId", params.videoSessionId}});
    cancel();
  }
  if (again) scheduleRetry(id, firstPath);
}

// After retryDelay on the recovery clock, the worker checks the first callback against the
// interface's latest record and, if it passes, calls the second one with that record.
void JanusMultiConnection::scheduleRetry(const network::InterfaceID& id,
                                         const std::shared_ptr<base::Event>& firstPath) {
  auto self = shared_from_this();
  workers_.RetryAfter(
      *wg, ctx, recovery_.clock, recovery_.retryDelay, id,
      [self, id](const network::Interface& last) {
        // A path already there or being made needs nothing.
        if (removing(last)) return false;
        base::SharedLock g(self->connectionsMu);
        auto it = self->ifaces_.find(id);
        return !(it != self->ifaces_.end() && it->second.attempt) && !self->connections.count(id);
      },
      [self, firstPath](const network::Interface& rec) {
        self->logger.Info("Setting up the connection of a lost path again", {{"interface", ifaceAttr(rec)}});
        self->handleNotification(rec, firstPath, true);
      });
}

// looked is shared by the two callbacks: the failure callback acts only on connections taken in
// the most recent snapshot, and Heard is called outside the lock.
void JanusMultiConnection::watchSilence() {
  std::vector<std::pair<network::InterfaceID, JanusConnectionPtr>> looked;
  common::WatchSilence<network::InterfaceID>(
      ctx, recovery_, pacers_,
      [&] {
        {
          base::SharedLock g(connectionsMu);
          looked.assign(connections.begin(), connections.end());
        }
        std::vector<std::pair<network::InterfaceID, std::vector<common::Hearing>>> out;
        out.reserve(looked.size());
        for (const auto& [id, conn] : looked) out.push_back({id, conn->Heard()});
        return out;
      },
      [&](const network::InterfaceID& id) {
        for (const auto& [pid, conn] : looked) {
          if (pid != id) continue;
          logger.Warn("Path carries nothing while another path does, setting it up again", {{"interface", id}});
          // The connection then reports itself failed, and setting it up again is left to the
          // connection.
          conn->TreatAsFailed("no media while another path receives");
        }
      });
}

// Copies under the shared lock so callers can query each path without holding connectionsMu.
std::vector<JanusConnectionPtr> JanusMultiConnection::pathsNow() {
  base::SharedLock g(connectionsMu);
  std::vector<JanusConnectionPtr> out;
  out.reserve(connections.size());
  for (auto& [id, c] : connections) out.push_back(c);
  return out;
}

// Lookup under the shared lock, creation under the exclusive lock; the second check covers a merge
// created between the two locks. A sink set before any path joins is kept in the new entry.
std::shared_ptr<JanusMultiConnection::midMerge> JanusMultiConnection::mergeFor(const std::string& mid) {
  {
    base::SharedLock g(mergesMu);
    auto it = merges.find(mid);
    if (it != merges.end()) return it->second;
  }
  base::LockGuard g(mergesMu);
  auto& m = merges[mid];
  if (!m) m = std::make_shared<midMerge>();
  return m;
}

// Caller holds mu. The StreamMerge is built with the first joiner's options. An interface keeps
// its index across re-setups: eth0 gets 0 and wlan0 gets 1, and a remade eth0 gets 0 again with
// its bonding stream replaced.
size_t JanusMultiConnection::midMerge::join(const network::InterfaceID& path, const StreamMerge::Options& o,
                                            const bonding::Stream& s) {
  if (!merge) merge.emplace(o);
  auto [it, added] = index.try_emplace(path, 0);
  if (added) {
    it->second = merge->AddPath();
    streams.resize(it->second + 1);
  }
  streams[it->second] = s;
  return it->second;
}

void JanusMultiConnection::mergeFromPath(JanusConnectionPtr conn, connection::TrackType track,
                                         network::InterfaceID path, base::log::Logger log) {
  log = log.With({{"mid", track.Mid}});
  log.Debug("Starting pushing packets to deduplicator");
  struct Stopped {
    base::log::Logger& l;
    ~Stopped() { l.Debug("Packet input to deduplicator stopped"); }
  } stopped{log};

  base::LogLimiter readErrors(readErrorLogInterval_), jumps(readErrorLogInterval_);
  auto merge = mergeFor(track.Mid);
  auto rule = mergeOptions_;
  // Audio timestamps are checked at 48 kHz, everything else at 90 kHz.
  rule.sequence.clock_rate = track.Kind == connection::TrackKind::kAudio ? 48000 : 90000;
  auto stream = bonding->Stream(
      track.Mid, track.Kind == connection::TrackKind::kAudio ? bonding::KindAudio : bonding::KindVideo, path);
  size_t index = 0;
  {
    base::LockGuard lk(merge->mu);
    index = merge->join(path, rule, stream);
  }
  // What a release handed over, for the bonding tracker once the merge's lock is released.
  struct released {
    bonding::Stream stream;
    uint16_t seq;
    uint32_t ts;
    bool duplicate;
  };
  std::vector<released> releases;
  int failures = 0;  // in a row
  for (;;) {
    auto r = conn->ReadRTP(track.Mid);
    if (!r) {
      if (isEndOfStream(r.error())) {
        log.Info("RTP reader connection closed", {{"mid", track.Mid}, {"error", r.error()}});
        return;
      }
      if (ctx->IsDone()) return;
      // The line is logged only when the limiter returns a nonzero count, and that count goes into
      // the line.
      if (uint64_t n = readErrors.Occurred())
        log.Error("RTP reader error", {{"mid", track.Mid}, {"error", r.error()}, base::CountAttr(n)});
      // A read that succeeds resets the run, so isolated failures never pause the reader; a true
      // result from the pause ends the reader.
      if (++failures >= readFailuresBeforePause && ctx->WaitFor(readRetryPause_)) return;
      continue;
    }
    failures = 0;
    rtc::rtp::Packet& pkt = r->first;
    const uint16_t seq = pkt.header.sequenceNumber;
    // A packet is merged and delivered on this thread, once a sink is attached.
    base::UniqueLock lk(merge->mu);
    // Waits on the merge's condition variable, which releases the lock while no sink is attached;
    // SetPacketSink wakes it.
    auto w = base::WaitCond(lk, merge->cv, ctx, std::nullopt, [&]() REQUIRES(merge->mu) { return bool(merge->sink); });
    if (w != base::WaitResult::kReady || ctx->IsDone()) {
      lk.unlock();
      log.Info("Context cancelled, stopping pushing packets to queue",
               {{"mid", track.Mid}, {"ctxErr", ctx->Err().value_or(base::Canceled())}});
      return;
    }
    // The sink is called under the merge lock, so deliveries from all paths of a MID never
    // overlap.
    switch (merge->merge->Offer(index, pkt, StreamMerge::Clock::now())) {
      case StreamMerge::Verdict::kForward:
        merge->sink(pkt);
        lk.unlock();
        stream.Observe(seq, pkt.header.timestamp, false, base::Time::Now());
        break;
      case StreamMerge::Verdict::kDuplicate:
        lk.unlock();
        stream.Observe(pkt, true, base::Time::Now());
        break;
      // The merge keeps the packet; the lock is released when lk goes out of scope at the end of
      // the iteration.
      case StreamMerge::Verdict::kHeld:
        break;
      case StreamMerge::Verdict::kDropped:
        lk.unlock();
        if (uint64_t n = jumps.Occurred())
          log.Warn("Dropped packets that do not continue the merged stream",
                   {{"mid", track.Mid}, {"seq", static_cast<int64_t>(seq)}, base::CountAttr(n)});
        break;
      // Passes the released packets on in release order: only non-duplicates go to the sink, and
      // each is counted on the path that brought it, through streams[e.path].
      case StreamMerge::Verdict::kReleased: {
        if (merge->merge->NewRun())
          log.Info("Merged stream restarted", {{"mid", track.Mid}, {"seq", static_cast<int64_t>(seq)}});
        releases.clear();
        for (size_t i = 0; i < merge->merge->ReleasedCount(); i++) {
          const auto e = merge->merge->Released(i);
          if (!e.duplicate) merge->sink(e.packet);
          releases.push_back(
              {merge->streams[e.path], e.packet.header.sequenceNumber, e.packet.header.timestamp, e.duplicate});
        }
        lk.unlock();
        for (const auto& e : releases) e.stream.Observe(e.seq, e.ts, e.duplicate, base::Time::Now());
        break;
      }
    }
  }
}

// A null sink detaches, and readers wait for the next one. The previous sink is destroyed after
// the lock is released, when old goes out of scope.
void JanusMultiConnection::SetPacketSink(const std::string& mid, PacketSink sink) {
  auto merge = mergeFor(mid);
  PacketSink old;
  {
    base::LockGuard lk(merge->mu);
    old = std::exchange(merge->sink, std::move(sink));
    merge->cv.notify_all();
  }
}

// Covers registered paths only; setups in progress are not listed.
std::vector<connection::ConnectionState> JanusMultiConnection::ConnectionStates() {
  std::vector<connection::ConnectionState> out;
  for (auto& c : pathsNow()) {
    auto s = c->ConnectionStates();
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

std::vector<WebRTCStats> JanusMultiConnection::ConnectionStats() {
  std::vector<WebRTCStats> out;
  for (auto& c : pathsNow()) {
    auto s = c->ConnectionStats();
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

// Uses the registered path that comes first in map order; returns an empty list when none is
// registered.
std::vector<connection::TrackType> JanusMultiConnection::GetTrackTypes() {
  JanusConnectionPtr first;
  {
    base::SharedLock g(connectionsMu);
    if (connections.empty()) return {};
    first = connections.begin()->second;
  }
  return first->GetTrackTypes();
}

void JanusMultiConnection::ResendWebRTCStatus() {
  for (auto& c : pathsNow()) c->ResendWebRTCStatus();
}

// Only registered paths are reached; an interface that is still being set up is logged as having
// no connection.
void JanusMultiConnection::SetPacketDelay(const network::InterfaceID& interfaceId, base::Duration delay) {
  JanusConnectionPtr conn;
  {
    base::SharedLock g(connectionsMu);
    auto it = connections.find(interfaceId);
    if (it != connections.end()) conn = it->second;
  }
  if (!conn) {
    logger.Warn("No connection found for interface to set packet delay",
                {{"interfaceId", interfaceId}, {"delayMS", wholeMillis(delay)}});
    return;
  }
  logger.Info("Setting packet delay on janus connection",
              {{"interfaceId", interfaceId}, {"delayMS", wholeMillis(delay)}});
  conn->SetPacketDelay(interfaceId, delay);
}

void JanusMultiConnection::SetPacketDropRate(const network::InterfaceID& interfaceId, double rate) {
  JanusConnectionPtr conn;
  {
    base::SharedLock g(connectionsMu);
    auto it = connections.find(interfaceId);
    if (it != connections.end()) conn = it->second;
  }
  if (!conn) {
    logger.Warn("No connection found for interface to set drop rate",
                {{"interfaceId", interfaceId}, {"dropRate", rate}});
    return;
  }
  logger.Info("Setting drop rate on janus connection", {{"interfaceId", interfaceId}, {"dropRate", rate}});
  conn->SetPacketDropRate(interfaceId, rate);
}

}  // namespace streamhop::connection::video::janus
