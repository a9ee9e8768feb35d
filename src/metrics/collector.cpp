/*
 * Collects a session's metrics and sends them as text messages over one uplink. NewCollector
 * applies the options, derives a cancellable context and starts a sampling task, which on each
 * clock round gathers every registered Source's records, formats them and pushes the messages onto
 * a bounded queue that evicts the oldest and counts evictions. Each registered peer connection
 * gets its own polling task on a child context, so it can be stopped alone. Held WebSocket URLs,
 * one per owner, choose where the uplink points: the first use creates the reconnecting connection
 * and later uses redirect it. Shared state lives under mu_, and cancellations and publishing run
 * outside that lock.
 */
#include "metrics/collector.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/url.h"

namespace streamhop::metrics {

using base::ContextPtr;

// Counts rather than flags: two Connected calls followed by one Disconnected still leave one live
// connection.
void SocketTracker::Connected() {
  base::LockGuard g(mu_);
  ++live_;
}

// The count is dropped under the lock, and the lock is released before publishing.
void SocketTracker::Disconnected(const std::string& reason, base::Duration connectedFor) {
  {
    base::LockGuard g(mu_);
    --live_;
  }
  // Published straight away rather than at the next sample round. The value is connectedFor in
  // nanoseconds divided by 1e6, which is milliseconds: 1500us gives 1.5. If the collector is
  // already gone, the weak lock fails and nothing is sent.
  Record r;
  r.Name = ShpWsDisconnect;
  r.Value = static_cast<double>(connectedFor.count()) / 1e6;
  r.At = base::Time::Now();
  r.Dims = dims_;
  r.Dims["Reason"] = reason;
  if (auto c = c_.lock()) c->Publish({r});
}

// One record: 1 while any connection counted by Connected is still live, otherwise 0.
std::vector<Record> SocketTracker::Samples(base::Time now) {
  base::LockGuard g(mu_);
  return {Record{ShpWsConnected, live_ > 0 ? 1.0 : 0.0, now, dims_}};
}

// A second Close finds the tracker no longer registered, so nothing more is published.
void SocketTracker::Close() {
  if (auto c = c_.lock()) c->RemoveSource(shared_from_this());
}

// Each option captures its values by copy, and NewCollector applies the options in order, so a
// later option overrides an earlier one.
CollectorOption WithCollectorTimings(base::Duration sample, base::Duration stats, base::Duration heartbeat,
                                     base::Duration replay) {
  return [=](CollectorOptions& o) {
    o.sampleInterval = sample;
    o.statsInterval = stats;
    o.heartbeatInterval = heartbeat;
    o.replayWindow = replay;
  };
}

CollectorOption WithUplinkDialer(std::shared_ptr<websocket::Dialer> dialer) {
  return [dialer = std::move(dialer)](CollectorOptions& o) { o.dialer = dialer; };
}

CollectorOption WithCollectorClock(base::ClockPtr clock) {
  return [clock = std::move(clock)](CollectorOptions& o) { o.clock = clock; };
}

// Appends instead of replacing, so repeated options accumulate.
CollectorOption WithUplinkOptions(std::vector<websocket::ReconnectOption> options) {
  return [options = std::move(options)](CollectorOptions& o) {
    o.uplinkOptions.insert(o.uplinkOptions.end(), options.begin(), options.end());
  };
}

// Null options are skipped. The clock is defaulted only after every option has run, so passing a
// null clock still yields the real clock. A null ctx falls back to Background.
std::shared_ptr<MetricsCollector> NewCollector(const ContextPtr& ctx, base::log::Logger logger, SessionMetadata info,
                                               std::vector<CollectorOption> options) {
  std::shared_ptr<MetricsCollector> c(new MetricsCollector());
  for (auto& opt : options)
    if (opt) opt(c->opts_);
  c->opts_.clock = base::OrRealClock(std::move(c->opts_.clock));
  auto [cctx, cancel] = base::WithCancel(ctx ? ctx : base::Background());
  c->ctx_ = cctx;
  c->cancel_ = cancel;
  c->info_ = std::move(info);
  c->logger_ = std::move(logger);
  // Built after the options run, so the queue uses the final queueDepth.
  c->queue_ = std::make_shared<websocket::MessageQueue>(c->opts_.queueDepth);
  c->wg_ = std::make_unique<base::TaskGroup>(c->ctx_);
  // Captures the shared pointer, which keeps the collector alive until the sampling loop returns.
  c->wg_->Go([c] { c->sampleLoop(); });
  return c;
}

// Cancels ctx_, which every task in wg_ and the uplink are bound to. The tests call this before
// Wait.
void MetricsCollector::Cancel() { cancel_(); }

void MetricsCollector::Wait() { wg_->Wait(); }

std::string MetricsCollector::String() const { return "MetricsCollector(" + info_.SessionId + ")"; }

// Samples and publishes once each time the clock's Wait on ctx_ returns false. Samples are dated
// with the clock's wall time.
void MetricsCollector::sampleLoop() {
  while (!opts_.clock->Wait(ctx_, opts_.sampleInterval)) Publish(sample(opts_.clock->Wall()));
}

// Copies the source set under mu_ and then calls each Samples without mu_ held, so a source may
// take its own lock or call back into the collector.
std::vector<Record> MetricsCollector::sample(base::Time now) {
  std::vector<std::shared_ptr<Source>> sources;
  bool uplink;
  {
    base::LockGuard g(mu_);
    sources.assign(sources_.begin(), sources_.end());
    uplink = conn_ != nullptr;
  }
  std::vector<Record> out;
  for (const auto& s : sources) {
    auto recs = s->Samples(now);
    out.insert(out.end(), std::make_move_iterator(recs.begin()), std::make_move_iterator(recs.end()));
  }
  // The uplink's depth and drop records are added only once a connection exists, both tagged
  // Socket=rtc-stats.
  if (uplink) {
    out.push_back(Record{ShpWsQueueDepth, static_cast<double>(queue_->Size()), now, {{"Socket", "rtc-stats"}}});
    out.push_back(Record{ShpWsDropped, static_cast<double>(dropped_.load()), now, {{"Socket", "rtc-stats"}}});
  }
  return out;
}

// If formatting fails (for example on a non-finite value), the whole batch is logged and dropped.
void MetricsCollector::Publish(const std::vector<Record>& records) {
  if (records.empty()) return;
  auto msgs = FormatDesktopClientStats(records, info_);
  if (!msgs) {
    logger_.Error("format desktop client stats", {{"error", msgs.error()}});
    return;
  }
  for (auto& m : *msgs) send(std::move(m));
}

// An eviction count above zero adds one to dropped_: 1005 pushes into a depth of 1000 leave
// dropped at 5.
void MetricsCollector::send(std::string message) {
  // The queue evicts and re-puts under its own lock, so no other producer can slip in between.
  if (queue_->PushDropOldest(std::move(message)) > 0) dropped_.fetch_add(1);
}

// Null is ignored. The set collapses duplicate registrations.
void MetricsCollector::AddSource(std::shared_ptr<Source> source) {
  if (!source) return;
  base::LockGuard g(mu_);
  sources_.insert(std::move(source));
}

// The source's last sample is published outside the lock, and only if it was registered, so a
// repeated removal publishes nothing.
void MetricsCollector::RemoveSource(const std::shared_ptr<Source>& source) {
  bool had;
  {
    base::LockGuard g(mu_);
    had = sources_.erase(source) > 0;
  }
  if (had) Publish(source->Samples(opts_.clock->Wall()));
}

// A second registration of the same pc returns early, so it gets only one task. If the group
// refuses the task, the child context is cancelled after the lock is released.
void MetricsCollector::AddPeerConnection(std::shared_ptr<peerStatsProvider> pc, const std::string& name) {
  if (!pc) return;
  base::CancelFunc refused;
  {
    base::LockGuard g(mu_);
    if (peers_.count(pc)) return;
    auto [child, cancel] = base::WithCancel(ctx_);
    auto self = shared_from_this();
    if (wg_->Go([self, child, pc, name] { self->collectLoop(child, pc, name); })) peers_[pc] = cancel;
    else refused = cancel;
  }
  if (refused) refused();
}

// Unknown or already removed pcs return quietly. collectLoop calls this itself when the peer
// reports closed.
void MetricsCollector::UnregisterPeerConnection(const std::shared_ptr<peerStatsProvider>& pc) {
  if (!pc) return;
  base::CancelFunc cancel;
  {
    base::LockGuard g(mu_);
    auto it = peers_.find(pc);
    if (it == peers_.end()) return;
    cancel = std::move(it->second);
    peers_.erase(it);
  }
  // Outside the lock: nothing a cancellation sets off may wait for this collector.
  if (cancel) cancel();
}

// Each tick, a closed peer unregisters itself and ends the task. A thrown exception, a nullopt
// report or a formatting error skips only that tick. With throwOn=2 and five ticks, four messages
// are queued.
void MetricsCollector::collectLoop(ContextPtr ctx, std::shared_ptr<peerStatsProvider> pc, std::string name) {
  while (!opts_.clock->Wait(ctx, opts_.statsInterval)) {
    if (pc->ConnectionState() == peerConnectionStateClosed) {
      logger_.Info("PeerConnection closed, stopping metrics collection", {{"name", name}});
      UnregisterPeerConnection(pc);
      return;
    }
    std::optional<base::json::Json> report;
    try {
      report = pc->GetStats();
    } catch (const std::exception& e) {
      logger_.Error("failed to collect stats", {{"error", e.what()}});
      continue;
    } catch (...) {
      logger_.Error("failed to collect stats", {{"error", "unknown exception"}});
      continue;
    }
    if (!report) continue;
    auto msg = FormatWebRtcStats(name, *report, info_);
    if (!msg) {
      logger_.Error("format stats", {{"error", msg.error()}});
      continue;
    }
    send(std::move(*msg));
  }
}

// Uses the empty owner with replace set, so inUse_ becomes the empty owner.
void MetricsCollector::SetWebSocketURL(const std::string& url) { holdWebSocketURL("", url, true); }

void MetricsCollector::HoldWebSocketURL(const std::string& owner, const std::string& url) {
  holdWebSocketURL(owner, url, false);
}

// Parsing and query rewriting happen before taking mu_. Source is forced to CLIENT and the other
// parameters are kept: "/u1?Source=X&b=1" is sent as "/u1?Source=CLIENT&b=1".
void MetricsCollector::holdWebSocketURL(const std::string& owner, const std::string& rawURL, bool replace) {
  if (rawURL.empty()) {
    logger_.Warn("Ignoring empty websocket URL");
    return;
  }
  auto parsed = boost::urls::parse_uri(rawURL);
  if (!parsed) {
    logger_.Error("Ignoring invalid websocket URL", {{"url", rawURL}, {"error", parsed.error().message()}});
    return;
  }
  boost::urls::url u(*parsed);
  base::url::Values q = base::url::ParseQuery(u.has_query() ? std::string(u.encoded_query()) : std::string());
  q["Source"] = {"CLIENT"};
  u.set_encoded_query(base::url::EncodeQuery(q));
  heldURL entry{owner, rawURL, std::string(u.buffer())};

  base::LockGuard g(mu_);
  // After Cancel, no URL is held and no uplink is created.
  if (ctx_->IsDone()) return;
  // Keeps at most one entry per owner, with the newest at the back.
  std::erase_if(held_, [&](const heldURL& h) { return h.owner == owner; });
  held_.push_back(entry);
  // Switches when replace is set, when no connection exists yet, or when this owner already drives
  // the uplink.
  if (replace || !conn_ || owner == inUse_) useLocked(entry);
}

// Switches only when the released owner was in use and other entries remain. If none remain, the
// uplink and rawWSURL_ stay on the old URL.
void MetricsCollector::ReleaseWebSocketURL(const std::string& owner) {
  base::LockGuard g(mu_);
  auto it = std::find_if(held_.begin(), held_.end(), [&](const heldURL& h) { return h.owner == owner; });
  if (it == held_.end()) return;
  held_.erase(it);
  if (!ctx_->IsDone() && owner == inUse_ && !held_.empty()) useLocked(held_.back());
}

// Runs with mu_ held. Records the new owner and the raw text returned by RtcStatsWebsocketURL.
void MetricsCollector::useLocked(const heldURL& entry) {
  inUse_ = entry.owner;
  rawWSURL_ = entry.raw;
  if (conn_) {
    conn_->Redirect(entry.parsed);
    return;
  }
  // Inserted directly into sources_ because mu_ is already held; AddSource would take mu_ again.
  uplink_ = std::make_shared<SocketTracker>(weak_from_this(), Dimensions{{"Socket", "rtc-stats"}});
  sources_.insert(uplink_);
  // Sends a heartbeat empty message on each heartbeatInterval, reports connects and disconnects to
  // the tracker, and replays only the type 36 time-series messages within replayWindow.
  std::vector<websocket::ReconnectOption> opts = {
      websocket::WithConnOptions({websocket::WithEmptyMessageHeartbeat(opts_.heartbeatInterval)}),
      websocket::WithObserver(uplink_),
      websocket::WithReplay(opts_.replayWindow, [](const std::string& m) { return isDesktopClientStats(m); }),
  };
  // Caller options go last so they can follow the built-in ones.
  opts.insert(opts.end(), opts_.uplinkOptions.begin(), opts_.uplinkOptions.end());
  conn_ = websocket::NewReconnectConn(ctx_, logger_, nullptr, queue_, entry.parsed, opts_.dialer, std::move(opts));
  // Copied out so the task holds the connection without touching conn_, which is guarded by mu_.
  auto conn = conn_;
  // Only a wait: the collector's Wait covers the uplink.
  wg_->GoTask([conn] { conn->Wait(); });
}

std::string MetricsCollector::RtcStatsWebsocketURL() {
  base::LockGuard g(mu_);
  return rawWSURL_;
}

// The tracker keeps only a weak pointer to the collector, so it does not keep the collector alive.
std::shared_ptr<SocketTracker> MetricsCollector::NewSocketTracker(Dimensions dims) {
  auto t = std::make_shared<SocketTracker>(weak_from_this(), std::move(dims));
  AddSource(t);
  return t;
}

}  // namespace streamhop::metrics
