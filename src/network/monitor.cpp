/*
 * Keeps a table of the machine's usable network paths, keyed by interface name. A periodic task
 * calls checkForChanges, which lists the system interfaces and runs updateInterface in parallel
 * with each up, non-loopback interface's first usable IPv4 address. It then marks the entries that
 * were not seen as disconnected. updateInterface refreshes a missing or stale public address over
 * STUN and writes the entry back under mu_, keeping any switches SetState set meanwhile. Changes
 * of status or switches are offered to subscriber queues under the lock. Each table change takes a
 * numbered snapshot that persistCache saves outside the lock, skipping any snapshot older than the
 * last one saved.
 */
#include "network/monitor.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <mutex>
#include <set>

namespace streamhop::network {

using base::Result;
using base::Status;
using base::json::Json;

namespace {

// Log attribute of a record; if the record cannot be written as JSON, its bare ID is used instead.
Json interfaceAttr(const Interface& i) {
  auto j = base::json::ToJson(i);
  return j ? *j : Json(i.ID);
}

Json systemInterfaceAttr(const SystemInterface& i) {
  Json j = Json::object();
  j["Index"] = i.Index;
  j["Name"] = i.Name;
  j["Up"] = i.Up;
  j["Loopback"] = i.Loopback;
  return j;
}

Json stateAttr(const InterfaceState& s) {
  auto j = base::json::ToJson(s);
  return j ? *j : Json(s.ID);
}

// 169.254.0.0/16 and fe80::/10.
bool isLinkLocalUnicast(const rtc::net::Addr& a) {
  // Reads the raw socket address by family: IPv4 as a host-order 32-bit value, IPv6 as 16 bytes;
  // any other family is not link-local.
  const sockaddr* sa = a.Raw();
  if (sa->sa_family == AF_INET) {
    uint32_t v = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
    return (v >> 16) == 0xA9FE;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const uint8_t* b = s6->sin6_addr.s6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr)) return b[12] == 169 && b[13] == 254;
    // fe80::/10 fixes the first byte to 0xfe and the top two bits of the second to 10, so fe80
    // through febf match.
    return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
  }
  return false;
}

}  // namespace

Result<std::vector<InterfaceAddress>> networkInfoProvider::GetInterfaceAddresses(const SystemInterface& iface) {
  {
    base::LockGuard g(mu_);
    // Serves the addresses the latest ListInterfaces recorded for this name and index and erases
    // them, so each is served once and a second request enumerates again.
    if (auto it = listed_.find({iface.Name, iface.Index}); it != listed_.end()) {
      auto addrs = std::move(it->second);
      listed_.erase(it);
      return addrs;
    }
  }
  // Without a recorded entry, a fresh enumeration is searched by name alone; the index is not
  // compared.
  auto all = rtc::net::SystemNet().Interfaces();
  if (!all) return std::unexpected(all.error());
  for (const auto& i : *all)
    if (i.name == iface.Name) return i.addrs;
  return base::Fail("route ip+net: no such network interface");
}

Result<std::vector<SystemInterface>> networkInfoProvider::ListInterfaces() {
  // Enumerates before locking, so the system call never runs under mu_.
  auto all = rtc::net::SystemNet().Interfaces();
  if (!all) return std::unexpected(all.error());
  std::vector<SystemInterface> out;
  base::LockGuard g(mu_);
  // Drops addresses left from an earlier listing whose interfaces were never asked for, so they
  // cannot be served later.
  listed_.clear();
  for (auto& i : *all) {
    out.push_back({i.name, i.index, i.up, i.loopback});
    listed_[{i.name, i.index}] = std::move(i.addrs);
  }
  return out;
}

std::shared_ptr<InterfaceMonitor> NewNetworkInterfaceMonitor(const base::ContextPtr& ctx,
                                                             const base::log::Logger& logger,
                                                             std::shared_ptr<CachePersistence> cachePersistence,
                                                             std::string cacheKey, std::vector<MonitorOption> opts) {
  // The constructor is private, so make_shared cannot be used here.
  auto m = std::shared_ptr<InterfaceMonitor>(new InterfaceMonitor());
  // The monitor's own cancelable context: Cancel ends it, and with it the scan loop, the listeners
  // and running lookups, without ending the caller's ctx.
  std::tie(m->ctx_, m->cancel_) = base::WithCancel(ctx);
  m->logger_ = logger.With({{"sessionType", "Network"}, {"component", "NetworkInterfaceMonitor"}});
  m->cachePersistence_ = std::move(cachePersistence);
  m->cacheKey_ = std::move(cacheKey);
  m->network_ = std::make_shared<networkInfoProvider>();
  m->stun_ = NewDefaultSTUNClient();
  m->platform_ = std::make_shared<platform>();
  // Options run after every default is set, in order, so each one replaces a default and a later
  // option overrides an earlier one of the same kind.
  for (auto& o : opts) o(*m);
  // Loading happens here, before Start, so an early Subscribe can already see cached entries.
  m->loadCache();
  return m;
}

MonitorOption WithInfoProvider(std::shared_ptr<InfoProvider> p) {
  return [p = std::move(p)](InterfaceMonitor& m) { m.network_ = p; };
}
MonitorOption WithSTUNClient(std::shared_ptr<STUNClient> c) {
  return [c = std::move(c)](InterfaceMonitor& m) { m.stun_ = c; };
}
MonitorOption WithPlatform(std::shared_ptr<Platform> p) {
  return [p = std::move(p)](InterfaceMonitor& m) { m.platform_ = p; };
}
MonitorOption WithCheckInterval(base::Duration d) {
  return [d](InterfaceMonitor& m) { m.checkInterval_ = d; };
}
MonitorOption WithMaxCacheAge(base::Duration d) {
  return [d](InterfaceMonitor& m) { m.maxCacheAge_ = d; };
}
MonitorOption WithPublicIPLookupTimeout(base::Duration d) {
  return [d](InterfaceMonitor& m) { m.lookupTimeout_ = d; };
}
MonitorOption WithClock(base::ClockPtr clock) {
  return [clock = base::OrRealClock(std::move(clock))](InterfaceMonitor& m) { m.clock_ = clock; };
}

void InterfaceMonitor::Start() {
  // The callback holds only a weak pointer, so the context registration does not keep the monitor
  // alive; if the monitor is gone when the context ends, nothing is closed.
  std::weak_ptr<InterfaceMonitor> weak = weak_from_this();
  base::AfterFunc(ctx_, [weak] {
    if (auto self = weak.lock()) self->closeListeners();
  });
  auto self = shared_from_this();
  // The task holds a shared pointer, so the monitor lives until the loop returns; Wait blocks
  // until then.
  wg_.GoTask([self] { self->startMonitoring(); });
}

void InterfaceMonitor::Cancel() { cancel_(); }

void InterfaceMonitor::Wait() { wg_.Wait(); }

void InterfaceMonitor::closeListeners() {
  base::UniqueLock lk(mu_);
  for (auto& q : listeners_) q->Close();
  listeners_.clear();
  // Makes later Subscribe calls close their new queue at once.
  listenersClosed_ = true;
}

void InterfaceMonitor::startMonitoring() {
  // A ticker: a scan that overruns its period delays the next one; ticks never pile up.
  auto next = clock_->Now() + checkInterval_;
  for (;;) {
    auto wait = next - clock_->Now();
    if (wait > base::Duration::zero()) {
      // A true result from the clock's wait ends the task.
      if (clock_->Wait(ctx_, wait)) return;
    } else if (ctx_->IsDone()) {
      return;
    }
    checkForChanges();
    next += checkInterval_;
    if (auto now = clock_->Now(); next < now) next = now;
  }
}

void InterfaceMonitor::checkForChanges() {
  auto ifaces = network_->ListInterfaces();
  if (!ifaces) {
    logger_.Error("failed to get network interfaces", {{"error", ifaces.error()}});
    return;
  }
  // Names of interfaces that gave a usable address in this scan; any table entry missing from it
  // is marked disconnected below.
  std::set<InterfaceID> seen;
  base::TaskGroup updates;
  auto self = shared_from_this();
  for (const auto& iface : *ifaces) {
    // Down and loopback interfaces are skipped, so their entries are not seen and become
    // disconnected.
    if (!iface.Up || iface.Loopback) continue;
    auto addrs = network_->GetInterfaceAddresses(iface);
    if (!addrs) {
      logger_.Warn("Failed to get addresses for interface",
                   {{"interface", systemInterfaceAttr(iface)}, {"error", addrs.error()}});
      continue;
    }
    for (const auto& a : *addrs) {
      // Only the first address that is valid, IPv4, not loopback and not link-local is used, and
      // the break stops at it; an interface with only IPv6 or 169.254 addresses is not seen.
      if (!a.IsValid() || a.IsLoopback() || isLinkLocalUnicast(a) || !a.IsV4()) continue;
      IP ip(a);
      seen.insert(iface.Name);
      // Each update is its own task with copies of the interface and address, so the STUN lookups
      // of several interfaces run in parallel.
      updates.GoTask([self, iface, ip] { self->updateInterface(iface, ip); });
      break;
    }
  }

  std::optional<snapshot> snap;
  {
    base::UniqueLock lk(mu_);
    bool changed = false;
    // Runs while updates may still be in flight; it only needs seen, which is complete here, and
    // it skips entries already disconnected, so each disconnection is logged and notified once.
    for (auto& [id, entry] : interfaces_) {
      if (seen.count(entry.ID) || entry.Status == InterfaceStatusDisconnected) continue;
      logger_.Info("Network interface disconnected", {{"interface", interfaceAttr(entry)}});
      entry.Status = InterfaceStatusDisconnected;
      notifyListenersLocked(entry);
      changed = true;
    }
    // The snapshot is taken under the lock and saved after the lock is released.
    if (changed) snap = snapshotLocked();
  }
  if (snap) persistCache(*snap);
  // The scan returns only after every update task has finished.
  updates.Wait();
}

void InterfaceMonitor::updateInterface(const SystemInterface& iface, const IP& localIP) {
  // Resolved before any lock is taken.
  auto [name, type] = getInterfaceNameType(ctx_, *platform_, iface.Name);

  Interface current;
  {
    base::SharedLock lk(mu_);
    // An absent entry leaves current at its defaults: status unknown, no public address and a zero
    // LastChecked, which forces a lookup.
    if (auto it = interfaces_.find(iface.Name); it != interfaces_.end()) current = it->second;
  }

  Interface next;
  next.ID = iface.Name;
  next.Name = name;
  next.Type = type;
  next.LocalIP = localIP;
  next.Status = InterfaceStatusConnected;
  // The public address and its check time carry over unless the lookup below runs.
  next.PublicIP = current.PublicIP;
  next.LastChecked = current.LastChecked;

  // Example with the 30 s age: an address checked at t=0 is kept by a scan at t=20 s and looked up
  // again by one at t=31 s.
  if (current.LastChecked.IsZero() || clock_->Wall().Sub(current.LastChecked) > maxCacheAge_) {
    logger_.Debug("Refreshing network interface public IP", {{"interface", interfaceAttr(current)}});
    auto [lctx, cancel] = base::WithTimeout(ctx_, lookupTimeout_);
    // The lookup runs without the lock and is bounded by lookupTimeout_ and by the monitor's
    // context.
    auto pub = stun_->GetPublicIP(lctx, next.LocalIP);
    cancel();
    if (!pub) {
      // On failure the previous public address stays.
      logger_.Debug("Failed to get public IP for interface",
                    {{"interface", interfaceAttr(current)}, {"error", pub.error()}});
    } else {
      next.PublicIP = *pub;
    }
    if (!(next.PublicIP == current.PublicIP)) {
      logger_.Info("Network interface public IP changed",
                   {{"interface", interfaceAttr(next)}, {"origInterface", interfaceAttr(current)}});
    }
    // Also after a failure, so that a failing lookup is retried only after another period.
    next.LastChecked = clock_->Wall();
  }

  std::optional<snapshot> snap;
  {
    base::UniqueLock lk(mu_);
    Interface old;
    // Read again under the exclusive lock, since the table may have changed since the copy above.
    if (auto it = interfaces_.find(next.ID); it != interfaces_.end()) old = it->second;
    // A PUT may have changed the switches while the lookup ran; they are the table's.
    next.UploadEnabled = old.UploadEnabled;
    next.DownloadEnabled = old.DownloadEnabled;
    // Compared after the switches are copied, so only scan-side fields count; any difference saves
    // the table, but only a status change notifies.
    bool changed = !interfacesEqual(next, old);
    interfaces_[next.ID] = next;
    if (next.Status != old.Status) {
      logger_.Info("Network interface connection status changed",
                   {{"interface", interfaceAttr(next)}, {"origInterface", interfaceAttr(old)}});
      // Subscribers get the new record, for example on a change from unknown or disconnected to
      // connected.
      notifyListenersLocked(next);
    }
    if (changed) snap = snapshotLocked();
  }
  if (snap) persistCache(*snap);
}

Result<std::vector<Interface>> InterfaceMonitor::Get() {
  base::SharedLock lk(mu_);
  std::vector<Interface> out;
  out.reserve(interfaces_.size());
  // Copies in map order, which is sorted by interface name.
  for (const auto& [id, entry] : interfaces_) out.push_back(entry);
  return out;
}

Status InterfaceMonitor::SetState(const std::vector<InterfaceState>& states) {
  std::optional<snapshot> snap;
  {
    base::UniqueLock lk(mu_);
    bool changed = false;
    // States are applied in request order, so a repeated id ends with the last one's switches.
    for (const auto& s : states) updateStateLocked(s, changed);
    if (changed) snap = snapshotLocked();
  }
  if (snap) persistCache(*snap);
  return {};
}

void InterfaceMonitor::updateStateLocked(const InterfaceState& state, bool& changed) {
  auto it = interfaces_.find(state.ID);
  // The entry's own ID must match the key as well.
  if (it == interfaces_.end() || it->second.ID != state.ID) {
    logger_.Warn("attempted to update unknown network interface", {{"interfaceID", state.ID}});
    return;
  }
  Interface& entry = it->second;
  // Unchanged switches are neither logged, notified nor saved.
  if (entry.UploadEnabled == state.UploadEnabled && entry.DownloadEnabled == state.DownloadEnabled) return;
  logger_.Info("Network interface upload/download was updated",
               {{"interface", interfaceAttr(entry)}, {"newState", stateAttr(state)}});
  entry.UploadEnabled = state.UploadEnabled;
  entry.DownloadEnabled = state.DownloadEnabled;
  notifyListenersLocked(entry);
  changed = true;
}

void InterfaceMonitor::notifyListenersLocked(const Interface& rec) {
  // Offers happen under mu_, so each queue receives records in the order the table changed.
  for (auto& q : listeners_) q->Offer(rec);
}

SubscriberQueue InterfaceMonitor::Subscribe() {
  auto q = std::make_shared<Subscription>();
  size_t count = 0;
  {
    base::UniqueLock lk(mu_);
    logger_.Debug("Subscribing to network interface updates", {{"count", interfaces_.size()}});
    for (const auto& [id, entry] : interfaces_) {
      logger_.Debug("Found cached interface", {{"interface", interfaceAttr(entry)}});
      // Only connected entries with a switch on are queued up front; any other entry reaches the
      // subscriber only after its next change.
      if (entry.Status == InterfaceStatusConnected && (entry.UploadEnabled || entry.DownloadEnabled)) {
        q->Offer(entry);
        ++count;
      }
    }
    // After the monitor's end nobody would close it; the reader gets the records, then the end.
    if (listenersClosed_) q->Close();
    else listeners_.push_back(q);
  }
  logger_.Debug("Sending initial network interface states", {{"count", count}});
  return q;
}

void InterfaceMonitor::Unsubscribe(const SubscriberQueue& ch) {
  base::UniqueLock lk(mu_);
  for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
    // Queues are compared by pointer, so only the same handle removes the queue.
    if (*it == ch) {
      (*it)->Close();
      listeners_.erase(it);
      return;
    }
  }
}

// The sequence number rises with each snapshot taken under mu_, so it orders the tables as they
// were made.
InterfaceMonitor::snapshot InterfaceMonitor::snapshotLocked() { return snapshot{Cache{interfaces_}, ++snapshotSeq_}; }

void InterfaceMonitor::persistCache(const snapshot& snap) {
  if (!cachePersistence_ || cacheKey_.empty()) return;
  base::LockGuard g(saveMu_);
  // A newer table may already be on disk: never write an older one after it.
  if (snap.seq <= savedSeq_) return;
  // Recorded before Save, so even a failed save still keeps older snapshots from being written.
  savedSeq_ = snap.seq;
  if (auto st = cachePersistence_->Save(cacheKey_, snap.cache); !st) {
    logger_.Warn("Failed to persist network cache", {{"cacheKey", cacheKey_}, {"error", st.error()}});
  }
}

void InterfaceMonitor::loadCache() {
  if (!cachePersistence_ || cacheKey_.empty()) return;
  // On any error the table stays empty, and the kind of error picks the log level.
  auto c = cachePersistence_->Load(cacheKey_);
  if (!c) {
    const auto& e = c.error();
    if (base::Is(e, ErrCacheNotFound())) {
      logger_.Debug("No network interface cache found", {{"cacheKey", cacheKey_}});
    } else if (base::Is(e, ErrCacheKeyMismatch())) {
      logger_.Info("Skipping cache with mismatched cache key", {{"cacheKey", cacheKey_}});
    } else if (base::Is(e, ErrCacheCorrupt())) {
      logger_.Warn("Cached network state is corrupted; starting fresh", {{"cacheKey", cacheKey_}});
    } else {
      logger_.Warn("Failed to load network cache", {{"cacheKey", cacheKey_}, {"error", e}});
    }
    return;
  }
  base::UniqueLock lk(mu_);
  // Replaces the whole table; the cached entries keep their saved status and switches until a scan
  // updates them.
  interfaces_ = std::move(c->interfaces);
  logger_.Info("Loaded cached network state", {{"cacheKey", cacheKey_}, {"interfaceCount", interfaces_.size()}});
}

}  // namespace streamhop::network
