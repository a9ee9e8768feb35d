/*
 * Runs an ICE agent over one or more UDP sockets: it gathers host candidates from the local
 * interfaces (or uses one shared mux connection), asks STUN servers for server-reflexive
 * candidates, and leaves pairing and connectivity checks to a Checklist guarded by mu_. Each
 * socket gets a reader task that passes datagrams to HandleDatagram, which sends STUN to
 * HandleStun and other data to the packet callback once the checklist accepts its source. When
 * there is exactly one socket, callers may read it themselves through Drive, and the read_mu
 * fields on Socket decide whose turn it is. Timers run through an Alarm that calls Tick and is
 * rearmed by RearmLocked after each change. Sends decided under mu_ are collected in Actions and
 * written by Flush after the lock is released, and owner callbacks are queued with Emit to run in
 * order on one event task.
 */
#include "rtc/ice/agent.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/task.h"
#include "rtc/stun/attributes.h"

namespace streamhop::rtc::ice {

using base::Clock;
using base::Fail;

namespace {

// Draws n random bytes and maps each onto the 64-character alphabet; 256 is a multiple of 64, so b
// % 64 picks every character equally often, e.g. byte 200 gives 200 % 64 = 8, which is 'I'. With n
// = 0 the result is empty.
std::string RandomString(size_t n) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<uint8_t> r(n);
  RAND_bytes(r.data(), static_cast<int>(n));
  std::string s;
  for (auto b : r) s += alphabet[b % 64];
  return s;
}

// Fills all eight bytes of a zeroed integer with random bytes; it becomes the checklist's
// tie-breaker.
uint64_t RandomU64() {
  uint64_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

// How often the reader task looks again while a caller is blocked reading.
constexpr auto kDriveRecheck = std::chrono::milliseconds(50);

// Who is running: the task, or the plain thread.
const void* Self() { return &base::detail::CurrentParker(); }

}  // namespace

// Per-socket state shared by the reader task and callers of Drive; base is the socket's index in
// sockets_, which the checklist and the sends in Actions use to name it.
struct Agent::Socket {
  net::PacketConnPtr conn;
  size_t base = 0;  // index in sockets_
  net::Addr local;
  std::string ifname;

  // Whose turn it is to read: the reader task's or a driving caller's (see Agent::Drive).
  base::PlainMutex read_mu;
  // Notified by Close, and by a driving caller that finishes after the close; ReadLoop's other
  // waits on it end by their timeout.
  base::CondVar read_cv;
  bool reading GUARDED_BY(read_mu) = false;  // someone is reading a datagram or handling it
  const void* driver GUARDED_BY(read_mu) = nullptr;  // ... and it is this caller (see Self)
  const Agent::DriveWaiter* drive_waiter GUARDED_BY(read_mu) = nullptr;  // the driving caller's waiter
  bool interrupted GUARDED_BY(read_mu) = false;  // its read was cut short with a read deadline (Interrupt)
  uint64_t drives GUARDED_BY(read_mu) = 0;  // datagrams callers have read, so the reader task sees them active
  // Callers that found the socket busy, oldest first; Drive adds a waiter only if it is not
  // already queued, and the oldest is woken when the turn is handed on.
  std::deque<std::shared_ptr<Agent::DriveWaiter>> waiting GUARDED_BY(read_mu);
  bool closed GUARDED_BY(read_mu) = false;
  // Used by whoever has the turn (reading set), without the lock.
  std::vector<uint8_t> buf = std::vector<uint8_t>(65536);
};

// One outstanding binding request to a STUN server, kept in lookups_ under its transaction ID; it
// is resent with a doubling rto until give_up passes.
struct Agent::Lookup {
  std::shared_ptr<Socket> sock;
  net::Addr to;
  std::vector<uint8_t> bytes;
  Clock::time_point next, give_up;
  Clock::duration rto{std::chrono::milliseconds(250)};
};

namespace {
// Copies the checklist's settings out of the agent config, adding the final local credentials and
// a fresh random tie-breaker.
ChecklistOptions CheckOptions(const Config& c, const std::string& ufrag, const std::string& pwd) {
  ChecklistOptions o;
  o.role = c.role;
  o.local_ufrag = ufrag;
  o.local_pwd = pwd;
  o.tie_breaker = RandomU64();
  o.disconnected_timeout = c.disconnected_timeout;
  o.failed_timeout = c.failed_timeout;
  o.keepalive_interval = c.keepalive_interval;
  o.recheck_interval = c.recheck_interval;
  o.probe_after = c.probe_after;
  o.max_remote_candidates = c.max_remote_candidates;
  o.warn = c.warn;
  return o;
}
}  // namespace
// Credentials set in the config are kept; otherwise ufrag gets 16 and pwd 32 random characters,
// and cl_ is built with whichever were chosen.
Agent::Agent(Config c)
    : cfg_(std::move(c)),
      ufrag_(cfg_.local_ufrag.empty() ? RandomString(16) : cfg_.local_ufrag),
      pwd_(cfg_.local_pwd.empty() ? RandomString(32) : cfg_.local_pwd),
      cl_(CheckOptions(cfg_, ufrag_, pwd_)) {
  // A missing network falls back to the system one and a missing clock to the real clock.
  if (!cfg_.net) cfg_.net = std::make_shared<net::SystemNet>();
  cfg_.clock = base::OrRealClock(std::move(cfg_.clock));
}

// Built inside a shared_ptr so that the tasks started later can hold the agent through
// shared_from_this.
base::Result<std::shared_ptr<Agent>> Agent::Create(Config config) {
  std::shared_ptr<Agent> a(new Agent(std::move(config)));
  // Every task and tick of the agent stays on the creator's worker: the sockets of one
  // session's paths then share one reactor, and one wake-up serves all that have data.
  a->home_ = base::CurrentWorker();
  // Called outside any worker, the agent takes the next worker instead.
  if (!a->home_) a->home_ = &base::NextWorker();
  // The owner's callbacks, in order, on one task of their own.
  base::GoOn(*a->home_, [self = a] {
    // Kept so that Close can see it is being called from a callback and must not wait for this
    // task to finish.
    self->event_task_ = Self();
    self->event_task_started_.Set();
    for (;;) {
      // Pop waits for the next queued callback; an empty result means events_ was closed, which
      // ends the task.
      auto fn = self->events_.Pop(base::Background());
      if (!fn) break;
      base::detail::RunGuarded(*fn);  // a throwing callback is reported and the next one runs
    }
    self->events_done_.Set();
  });
  // Create returns only after event_task_ is set, so any later Close has a value to compare
  // against.
  a->event_task_started_.Wait(base::Background());
  Agent* raw = a.get();
  // The alarm's resolution is the smaller of a tenth of check_interval and 2 ms: a 50 ms interval
  // gives 2 ms, a 10 ms interval gives 1 ms. The alarm holds a raw pointer, so it does not keep
  // the agent alive; Close stops it.
  a->alarm_ = std::make_unique<base::Alarm>(
      [raw] { raw->Tick(); }, *a->home_,
      std::min<base::Duration>(a->cfg_.check_interval / 10, std::chrono::milliseconds(2)), a->cfg_.clock);
  return a;
}

Agent::~Agent() { Close(); }

Role Agent::GetRole() const {
  base::LockGuard g(mu_);
  return cl_.GetRole();
}

void Agent::SetRole(Role r) {
  base::LockGuard g(mu_);
  cl_.SetRole(r);
  // The role can change when the next check is due, so the alarm is rearmed.
  RearmLocked();
}

void Agent::OnCandidate(std::function<void(std::optional<sdp::Candidate>)> fn) {
  base::LockGuard g(mu_);
  on_candidate_ = std::move(fn);
}
void Agent::OnConnectionStateChange(std::function<void(ConnectionState)> fn) {
  base::LockGuard g(mu_);
  on_state_ = std::move(fn);
}
void Agent::OnGatheringStateChange(std::function<void(GatheringState)> fn) {
  base::LockGuard g(mu_);
  on_gathering_ = std::move(fn);
}
void Agent::OnPacket(std::function<void(std::span<const uint8_t>)> fn) {
  base::LockGuard g(mu_);
  // Stored behind a shared_ptr so HandleDatagram can copy the pointer under mu_ and call it after
  // releasing the lock; an empty function is stored as null.
  on_packet_ = fn ? std::make_shared<const std::function<void(std::span<const uint8_t>)>>(std::move(fn)) : nullptr;
}

// Callbacks go to the event task instead of running here, so none runs under mu_ and their order
// is kept.
void Agent::Emit(std::function<void()> fn) { events_.TryPush(std::move(fn)); }

// Each state change in a.states becomes one queued callback, in order, with the callback captured
// as it is now; the list is then cleared.
void Agent::ApplyLocked(Actions& a) {
  if (a.states.empty()) return;
  if (auto cb = on_state_)
    for (auto s : a.states) Emit([cb, s] { cb(s); });
  a.states.clear();
}

// sockets_ is filled once, before any candidate exists, so a datagram's base is always there
// and reading it without mu_ is safe (the sends were decided under mu_ after it was filled),
// which the analysis cannot know.
void Agent::Flush(const Actions& a) NO_THREAD_SAFETY_ANALYSIS {
  // Sends whose base is not in sockets_ are skipped, and write errors are ignored.
  for (const auto& d : a.sends)
    if (d.base < sockets_.size()) (void)sockets_[d.base]->conn->WriteTo(d.bytes, d.to);
}

ConnectionState Agent::State() const {
  base::LockGuard g(mu_);
  return cl_.State();
}

GatheringState Agent::Gathering() const {
  base::LockGuard g(mu_);
  return gathering_;
}

void Agent::AddLocalLocked(Checklist::Local c) {
  // The id is "candidate-" plus eight random characters, with '+' and '/' replaced by 'x' so that
  // only letters and digits remain.
  c.id = "candidate-" + RandomString(8);
  for (auto& ch : c.id)
    if (ch == '+' || ch == '/') ch = 'x';
  // Copied before c is moved into the checklist, so the callback gets the candidate.
  auto cand = c.cand;
  cl_.AddLocal(std::move(c));
  auto cb = on_candidate_;
  if (cb) Emit([cb, cand] { cb(cand); });
}

// Opens the sockets without holding mu_, then registers them and their host candidates under mu_,
// then starts a reader task for each socket and a lookup task for each eligible one. Only the
// first call, made while gathering is kNew, does this; later calls return success without changing
// anything.
base::Status Agent::GatherCandidates() {
  std::vector<std::shared_ptr<Socket>> socks;
  // With a mux, the shared connection is the only socket and no interfaces are listed.
  if (cfg_.mux) {
    auto s = std::make_shared<Socket>();
    s->conn = cfg_.mux;
    s->local = cfg_.mux->LocalAddr();
    socks.push_back(s);
  } else {
    auto ifs = cfg_.net->Interfaces();
    if (!ifs) return Fail(base::Wrap("failed to list interfaces", ifs.error()));
    for (const auto& in : *ifs) {
      if (!in.up) continue;
      if (in.loopback && !cfg_.include_loopback) continue;
      if (cfg_.interface_filter && !cfg_.interface_filter(in.name)) continue;
      for (const auto& a : in.addrs) {
        if (a.IsLoopback() && !cfg_.include_loopback) continue;
        if (!a.IsV4() && a.IP().rfind("fe80", 0) == 0) continue;  // link-local needs scopes
        if (cfg_.ip_filter && !cfg_.ip_filter(a)) continue;
        // Port 0 lets the system pick a port; addresses that fail to bind are skipped.
        auto c = cfg_.net->ListenUDP(a.WithPort(0));
        if (!c) continue;
        auto s = std::make_shared<Socket>();
        s->conn = *c;
        s->local = (*c)->LocalAddr();
        s->ifname = in.name;
        if (auto* u = dynamic_cast<net::UDPConn*>(c->get())) (void)u->BindToDevice(in.name);
        socks.push_back(s);
      }
    }
  }
  std::vector<std::shared_ptr<Socket>> lookups;
  {
    base::LockGuard g(mu_);
    if (closed_) return Fail(base::Closed());
    if (gathering_ != GatheringState::kNew) return {};
    gathering_ = GatheringState::kGathering;
    if (auto cb = on_gathering_) Emit([cb] { cb(GatheringState::kGathering); });
    // Local preference starts at 65535 and drops by one per socket, so sockets listed first get
    // the higher priority: the first gets 65535, the second 65534.
    uint32_t pref = 65535;
    for (const auto& s : socks) {
      s->base = sockets_.size();
      sockets_.push_back(s);
      Checklist::Local lc;
      lc.base = s->base;
      lc.addr = s->local;
      // The network type is taken from the interface name prefix; the mux socket has no name and
      // is counted as "ethernet".
      lc.network_type = s->ifname.rfind("wl", 0) == 0 ? "wifi" : "ethernet";
      lc.cand.foundation = Foundation(sdp::CandidateType::kHost, s->local.IP());
      lc.cand.component = 1;
      lc.cand.transport = "udp";
      lc.cand.priority = CandidatePriority(sdp::CandidateType::kHost, pref--, 1);
      lc.cand.address = s->local.IP();
      lc.cand.port = s->local.Port();
      lc.cand.type = sdp::CandidateType::kHost;
      lc.cand.generation = 0;
      AddLocalLocked(lc);
      // Only non-loopback IPv4 sockets get lookups, matching the IPv4-only resolution in
      // GatherSrflx.
      if (!s->local.IsLoopback() && s->local.IsV4() && !cfg_.stun_urls.empty()) lookups.push_back(s);
    }
    // With several sockets a caller could sit on one while media arrives on another.
    if (sockets_.size() == 1) {
      // drive_socket_ref_ keeps the socket alive; the raw pointer is published with release
      // ordering so DriveSocket's acquire load sees a fully set-up socket without taking mu_.
      drive_socket_ref_ = sockets_.front();
      drive_socket_.store(drive_socket_ref_.get(), std::memory_order_release);
    }
    // One pending count per socket with a lookup; GatherSrflx adjusts it to the number of requests
    // actually sent. With no lookups, gathering completes here.
    pending_srflx_ = static_cast<int>(lookups.size());
    if (pending_srflx_ == 0) FinishGatherLocked();
    RearmLocked();
  }
  for (const auto& s : socks) {
    {
      base::LockGuard g(readers_mu_);
      // Counted before the task starts, so a Close waiting for zero readers cannot miss a reader
      // that has not begun yet.
      readers_active_++;
    }
    base::GoOn(*home_, [self = shared_from_this(), s] {
      self->ReadLoop(s);
      base::LockGuard g(self->readers_mu_);
      // The reader removes its own identity and wakes Close once the last reader has ended.
      self->readers_.erase(Self());
      if (--self->readers_active_ == 0) self->readers_cv_.notify_all();
    });
  }
  // Each lookup runs on its own task because name resolution blocks.
  for (const auto& s : lookups) base::GoOn(*home_, [self = shared_from_this(), s] { self->GatherSrflx(s); });
  return {};
}

// Completes at most once; the end-of-candidates null and kComplete go out in one event, so the
// owner always sees them in that order.
void Agent::FinishGatherLocked() {
  if (gathering_ == GatheringState::kComplete) return;
  gathering_ = GatheringState::kComplete;
  auto cc = on_candidate_;
  auto gc = on_gathering_;
  Emit([cc, gc] {
    if (cc) cc(std::nullopt);
    if (gc) gc(GatheringState::kComplete);
  });
}

// For each URL, the "stun:" prefix and any query are removed, and host and port are split at the
// last colon unless the text has a ']'; otherwise the port is 3478. E.g.
// "stun:srv:19302?transport=udp" gives host "srv" and port 19302.
void Agent::GatherSrflx(std::shared_ptr<Socket> s) {
  // Runs on a task of its own: name resolution goes to the blocking pool meanwhile.
  int sent = 0;
  for (const auto& url : cfg_.stun_urls) {
    std::string hp = url.rfind("stun:", 0) == 0 ? url.substr(5) : url;
    auto q = hp.find('?');
    if (q != std::string::npos) hp = hp.substr(0, q);
    std::string host = hp;
    uint16_t port = 3478;
    auto colon = hp.rfind(':');
    if (colon != std::string::npos && hp.find(']') == std::string::npos) {
      host = hp.substr(0, colon);
      port = static_cast<uint16_t>(std::atoi(hp.substr(colon + 1).c_str()));
    }
    auto addrs = net::ResolveUDP4(host, port);
    if (!addrs) continue;
    auto msg = stun::Build({stun::kBindingRequest, stun::Fingerprint{}});
    if (!msg) continue;
    std::vector<uint8_t> bytes(msg->Raw().begin(), msg->Raw().end());
    // Only the first resolved address is used.
    auto to = addrs->front();
    {
      base::LockGuard g(mu_);
      if (closed_) return;
      Lookup t;
      t.sock = s;
      t.to = to;
      t.bytes = bytes;
      const auto now = cfg_.clock->Now();
      t.next = now + t.rto;
      t.give_up = now + cfg_.stun_gather_timeout;
      // Registered before the request is written, so an answer that arrives at once finds its
      // lookup; the server also becomes a probe target for Tick.
      lookups_[msg->Transaction()] = std::move(t);
      probe_targets_.emplace_back(s, to);
      RearmLocked();
    }
    (void)s->conn->WriteTo(bytes, to);
    ++sent;
  }
  // The socket held one pending count. With nothing sent it is released; with several requests
  // sent, counts are added so each transaction releases one. E.g. three sent requests give 1 + 2 =
  // 3 counts.
  if (sent == 0) {
    base::LockGuard g(mu_);
    if (--pending_srflx_ <= 0) FinishGatherLocked();
  } else if (sent > 1) {
    base::LockGuard g(mu_);
    pending_srflx_ += sent - 1;
  }
}

base::Status Agent::SetRemoteCredentials(const std::string& ufrag, const std::string& pwd) {
  base::LockGuard g(mu_);
  // Empty credentials are rejected and the checklist is left unchanged.
  if (ufrag.empty() || pwd.empty()) return Fail("remote ICE credentials missing");
  cl_.SetRemoteCredentials(ufrag, pwd);
  RearmLocked();
  return {};
}

base::Status Agent::AddRemoteCandidate(const sdp::Candidate& c) {
  // Candidates that are not UDP, are not component 1, are neither IPv4 nor IPv6, do not parse or
  // have port 0 are dropped silently with success.
  if (!c.IsUdp() || c.component != 1) return {};
  auto kind = c.Kind();
  if (kind != sdp::AddressKind::kIPv4 && kind != sdp::AddressKind::kIPv6) return {};
  auto addr = net::Addr::Parse(c.address, c.port);
  if (!addr || c.port == 0) return {};
  base::LockGuard g(mu_);
  if (closed_) return Fail(base::Closed());
  // The alarm is rearmed only when the checklist accepted the candidate.
  if (cl_.AddRemote(c, *addr)) RearmLocked();
  return {};
}

// Starts the checks; state changes become queued callbacks and the alarm is armed for the first
// check.
void Agent::Start() {
  base::LockGuard g(mu_);
  if (closed_) return;
  Actions a;
  cl_.Start(cfg_.clock->Now(), a);
  ApplyLocked(a);
  RearmLocked();
}

// Runs from the alarm: retransmits, probes and checklist work are decided under mu_, and
// everything is written after the lock is released.
void Agent::Tick() {
  Actions a;
  std::vector<Datagram> lookup_sends;
  std::vector<std::shared_ptr<Socket>> lookup_socks;
  {
    base::LockGuard g(mu_);
    if (closed_) return;
    const auto now = cfg_.clock->Now();
    last_tick_ = now;
    // Server-reflexive lookups: retransmitted until their gathering time is up.
    for (auto it = lookups_.begin(); it != lookups_.end();) {
      // Each lookup is either not yet due, past give_up (dropped, releasing its pending count), or
      // resent with rto doubled up to 1600 ms: gaps of 250, 500, 1000, 1600, 1600 ms.
      Lookup& t = it->second;
      if (now < t.next) {
        ++it;
        continue;
      }
      if (now >= t.give_up) {
        if (--pending_srflx_ <= 0) FinishGatherLocked();
        it = lookups_.erase(it);
        continue;
      }
      t.rto = std::min<Clock::duration>(t.rto * 2, std::chrono::milliseconds(1600));
      t.next = now + t.rto;
      lookup_socks.push_back(t.sock);
      // The 0 base is not used for these; the socket to write on is kept at the same index in
      // lookup_socks.
      lookup_sends.push_back({0, t.to, t.bytes});
      ++it;
    }
    // Probes of a path that may be down: an answer tells the check list the path is back.
    if (!probe_targets_.empty() && now >= cl_.NextProbe()) {
      cl_.ProbeSent(now);
      std::erase_if(probes_, [&](const auto& p) { return now - p.second > std::chrono::seconds(5); });
      for (const auto& [sock, to] : probe_targets_) {
        auto msg = stun::Build({stun::kBindingRequest, stun::Fingerprint{}});
        if (!msg) continue;
        probes_[msg->Transaction()] = now;
        lookup_socks.push_back(sock);
        lookup_sends.push_back({0, to, {msg->Raw().begin(), msg->Raw().end()}});
      }
    }
    cl_.Tick(now, a);
    ApplyLocked(a);
    RearmLocked();
  }
  for (size_t i = 0; i < lookup_sends.size(); ++i)
    (void)lookup_socks[i]->conn->WriteTo(lookup_sends[i].bytes, lookup_sends[i].to);
  Flush(a);
}

// Aims the alarm at the earliest of the checklist's next tick, each lookup's resend or give-up
// time, and the next probe; if nothing is due, the alarm is not rearmed.
void Agent::RearmLocked() {
  if (closed_ || !alarm_) return;
  const auto now = cfg_.clock->Now();
  auto next = cl_.NextTick(now);
  for (const auto& [id, t] : lookups_) next = std::min({next, t.next, t.give_up});
  if (!probe_targets_.empty()) next = std::min(next, cl_.NextProbe());
  if (next == Clock::time_point::max()) return;
  // Checks stay paced: one tick per check interval at most.
  alarm_->ArmBy(std::max(next, last_tick_ + cfg_.check_interval));
}

// Reads datagrams until the socket or agent closes, yielding to callers: it waits while someone
// reads, callers are queued, or drives changed since it last looked, checking every kDriveRecheck
// while someone reads and every drive_idle otherwise, so it resumes only after a full drive_idle
// with no caller activity.
void Agent::ReadLoop(std::shared_ptr<Socket> s) {
  {
    base::LockGuard g(readers_mu_);
    readers_.insert(Self());
  }
  uint64_t seen = 0;
  for (;;) {
    {
      base::UniqueLock lk(s->read_mu);
      for (;;) {
        if (s->closed) return;
        if (!s->reading && s->waiting.empty() && s->drives == seen) break;
        // Callers are driving: stay out of their way until they stop.
        seen = s->drives;
        s->read_cv.wait_for(lk, s->reading ? kDriveRecheck : cfg_.drive_idle);
      }
      s->reading = true;
    }
    net::Addr from;
    // buf is used without the lock because reading is set.
    auto n = s->conn->ReadFrom(s->buf, from);
    bool go_on = true;
    // A closed socket ends the loop, a read timeout continues it, and any other error continues it
    // only while the agent is open.
    if (!n) {
      if (base::Is(n.error(), base::Closed())) {
        go_on = false;
      } else if (!base::As<net::TimeoutTag>(n.error())) {
        base::LockGuard g(mu_);
        go_on = !closed_;
      }
    } else {
      go_on = HandleDatagram(s, from, std::span<const uint8_t>(s->buf.data(), *n));
    }
    std::shared_ptr<DriveWaiter> next;
    {
      base::LockGuard lk(s->read_mu);
      s->reading = false;
      // A handed-over turn counts as a drive, so the reader goes back to waiting instead of
      // reading next.
      if (!s->waiting.empty()) {
        // A caller asked for the socket while this datagram was on its way: hand it over.
        next = std::move(s->waiting.front());
        s->waiting.pop_front();
        s->drives++;
      }
    }
    // Woken after read_mu is released.
    if (next && next->wake) next->wake();
    if (!go_on) return;
  }
}

// Returns false only once the agent is closed, which ends a reader task.
bool Agent::HandleDatagram(const std::shared_ptr<Socket>& s, const net::Addr& from, std::span<const uint8_t> data) {
  if (stun::IsStunMessage(data)) {
    HandleStun(s, from, data);
    return true;
  }
  std::shared_ptr<const std::function<void(std::span<const uint8_t>)>> cb;
  {
    base::LockGuard g(mu_);
    if (closed_) return false;
    // Only peers that passed a connectivity check may feed the upper layers.
    if (!cl_.HandlePacket(s->base, from, data.size(), cfg_.clock->Now(), cfg_.clock->WallNow())) return true;
    cb = on_packet_;
  }
  // Runs outside mu_ on the reading thread; data points into the socket buffer and is valid only
  // during the call.
  if (cb && *cb) (*cb)(data);
  return true;
}

Agent::Socket* Agent::DriveSocket() const { return drive_socket_.load(std::memory_order_acquire); }

// Lets a caller read and handle one datagram on the single socket itself. kUnavailable means there
// is no single socket, it is closed, or the read saw a close; kBusy means another reader has the
// turn and w, if given, was queued to be woken.
Agent::DriveResult Agent::Drive(const std::shared_ptr<DriveWaiter>& w) {
  Socket* s = DriveSocket();
  if (!s) return DriveResult::kUnavailable;
  {
    base::LockGuard lk(s->read_mu);
    if (s->closed) return DriveResult::kUnavailable;
    if (s->reading) {
      if (w && std::find(s->waiting.begin(), s->waiting.end(), w) == s->waiting.end()) s->waiting.push_back(w);
      return DriveResult::kBusy;
    }
    s->reading = true;
    s->driver = Self();
    s->drive_waiter = w.get();
  }
  net::Addr from;
  auto n = s->conn->ReadFrom(s->buf, from);
  bool open = true;
  // Read errors other than a close, such as an Interrupt deadline, still return kRead.
  if (n) open = HandleDatagram(drive_socket_ref_, from, std::span<const uint8_t>(s->buf.data(), *n));
  else if (base::Is(n.error(), base::Closed())) open = false;
  {
    base::LockGuard lk(s->read_mu);
    // Cleared before anyone reads again, so the deadline only ever ends this read.
    if (std::exchange(s->interrupted, false)) (void)s->conn->SetReadDeadline(std::nullopt);
    s->reading = false;
    s->driver = nullptr;
    s->drive_waiter = nullptr;
    // Counting the drive keeps the reader task waiting.
    s->drives++;
    if (s->closed) s->read_cv.notify_all();  // Close waits for the caller to be done
  }
  return open ? DriveResult::kRead : DriveResult::kUnavailable;
}

// Wakes the oldest queued caller so it can try Drive again; no drive is counted.
void Agent::EndDrive() {
  Socket* s = DriveSocket();
  if (!s) return;
  std::shared_ptr<DriveWaiter> next;
  {
    base::LockGuard lk(s->read_mu);
    if (s->waiting.empty()) return;
    next = std::move(s->waiting.front());
    s->waiting.pop_front();
  }
  if (next->wake) next->wake();
}

// Acts only while w is the caller driving the socket and has not already been interrupted.
void Agent::Interrupt(const std::shared_ptr<DriveWaiter>& w) {
  Socket* s = DriveSocket();
  if (!s || !w) return;
  base::LockGuard lk(s->read_mu);
  if (s->closed || !s->driver || s->drive_waiter != w.get() || s->interrupted) return;
  // A blocked socket read wakes up for a datagram, a close or its deadline; only the last one
  // is ours to give, and the socket's bounded waits see it soon.
  s->interrupted = true;
  (void)s->conn->SetReadDeadline(std::chrono::steady_clock::now());
}

// Removes w from the queue so it is not woken later.
void Agent::CancelDrive(const std::shared_ptr<DriveWaiter>& w) {
  Socket* s = DriveSocket();
  if (!s) return;
  base::LockGuard lk(s->read_mu);
  std::erase(s->waiting, w);
}

// Drops messages that do not decode or whose fingerprint is present but wrong. A response is
// offered to the checklist first, then matched against probes, then against lookups.
void Agent::HandleStun(const std::shared_ptr<Socket>& s, const net::Addr& from, std::span<const uint8_t> data) {
  auto m = stun::Message::Decode(data);
  if (!m) return;
  if (m->Contains(stun::attr::kFingerprint) && !stun::Fingerprint::Check(*m)) return;
  Actions a;
  {
    base::LockGuard g(mu_);
    if (closed_) return;
    const auto now = cfg_.clock->Now();
    switch (m->Type().cls) {
      case stun::Class::kRequest:
        cl_.HandleRequest(s->base, from, *m, now, a);
        break;
      case stun::Class::kSuccessResponse:
      case stun::Class::kErrorResponse:
        if (cl_.HandleResponse(s->base, from, *m, now, a)) break;
        if (probes_.erase(m->Transaction()) > 0) {
          cl_.PathAnswered(now);
          break;
        }
        HandleLookupAnswerLocked(s, *m);
        break;
      case stun::Class::kIndication:
        cl_.HandleIndication(from, now);
        break;
    }
    ApplyLocked(a);
    RearmLocked();
  }
  Flush(a);
}

// Answers to unknown transactions are ignored. An error response, or an address already among the
// locals, adds no candidate but still releases its pending count.
void Agent::HandleLookupAnswerLocked(const std::shared_ptr<Socket>& s, const stun::Message& m) {
  auto it = lookups_.find(m.Transaction());
  if (it == lookups_.end()) return;
  lookups_.erase(it);
  if (m.Type().cls == stun::Class::kSuccessResponse) {
    if (auto x = stun::XorMappedAddress::GetFrom(m)) {
      const net::Addr mapped = x->address;
      bool dup = false;
      for (const auto& l : cl_.Locals()) dup |= l.addr == mapped;
      if (!dup) {
        Checklist::Local lc;
        lc.base = s->base;
        lc.addr = mapped;
        // Server-reflexive candidates are always labelled "ethernet" and get local preference
        // 65535.
        lc.network_type = "ethernet";
        lc.cand.foundation = Foundation(sdp::CandidateType::kSrflx, s->local.IP());
        lc.cand.priority = CandidatePriority(sdp::CandidateType::kSrflx, 65535, 1);
        lc.cand.address = mapped.IP();
        lc.cand.port = mapped.Port();
        lc.cand.type = sdp::CandidateType::kSrflx;
        lc.cand.related_address = s->local.IP();
        lc.cand.related_port = s->local.Port();
        lc.cand.generation = 0;
        AddLocalLocked(lc);
      }
    }
  }
  if (--pending_srflx_ <= 0) FinishGatherLocked();
}

// Routes under mu_, writes without the lock, then records the result on the chosen pair.
base::Result<size_t> Agent::Send(std::span<const uint8_t> data) {
  Socket* s;
  std::optional<Checklist::Routed> r;
  {
    base::LockGuard g(mu_);
    if (closed_) return Fail(base::Closed());
    r = cl_.Route();
    if (!r) return Fail("ice: no selected candidate pair");
    s = sockets_[r->base].get();  // sockets live as long as the agent
  }
  auto w = s->conn->WriteTo(data, r->to);
  // A closed socket returns its error without touching the pair's counters.
  if (!w && base::Is(w.error(), base::Closed())) return w;
  {
    base::LockGuard g(mu_);
    if (w) cl_.Sent(r->pair, data.size(), cfg_.clock->WallNow());
    else cl_.Discarded(r->pair, data.size());
  }
  // A full socket drops the datagram as the network would: counted on the pair, not an error.
  if (!w && net::IsDiscard(w.error())) return data.size();
  return w;
}

// Marks the agent closed under mu_, then marks each socket closed, takes its queued callers and
// closes its connection to end blocked reads, wakes those callers, and stops the alarm and event
// queue. It then waits up to 5 s each for the event task, any driving caller and the reader tasks,
// skipping any wait on the calling thread itself.
base::Status Agent::Close() {
  std::vector<std::shared_ptr<Socket>> socks;
  {
    base::LockGuard g(mu_);
    if (closed_) return {};
    Actions a;
    cl_.Close(a);
    ApplyLocked(a);
    closed_ = true;
    socks = sockets_;
  }
  std::vector<std::shared_ptr<DriveWaiter>> waiters;
  for (auto& s : socks) {
    {
      base::LockGuard lk(s->read_mu);
      s->closed = true;
      for (auto& w : s->waiting) waiters.push_back(std::move(w));
      s->waiting.clear();
    }
    s->read_cv.notify_all();
    (void)s->conn->Close();
  }
  for (auto& w : waiters)
    if (w->wake) w->wake();
  if (alarm_) alarm_->Stop();
  events_.Close();
  // No callback runs once Close has returned, unless Close was called from one.
  const void* me = Self();
  if (me != event_task_) events_done_.Wait(base::Background(), std::chrono::seconds(5));
  // Nor on a caller's thread that was driving the socket.
  for (auto& s : socks) {
    base::UniqueLock lk(s->read_mu);
    if (s->driver != me)
      s->read_cv.wait_for(lk, std::chrono::seconds(5), [&]() REQUIRES(s->read_mu) { return !s->driver; });
  }
  base::UniqueLock lk(readers_mu_);
  // A reader task calling Close, such as from a packet callback, does not wait for itself.
  if (!readers_.count(me))
    readers_cv_.wait_for(lk, std::chrono::seconds(5), [&]() REQUIRES(readers_mu_) { return readers_active_ == 0; });
  return {};
}

// Copies the candidates under mu_ so the result does not change later.
std::vector<sdp::Candidate> Agent::LocalCandidates() const {
  base::LockGuard g(mu_);
  std::vector<sdp::Candidate> out;
  for (const auto& l : cl_.Locals()) out.push_back(l.cand);
  return out;
}

AgentStats Agent::Stats() const {
  base::LockGuard g(mu_);
  return cl_.Stats();
}

Checklist::Progress Agent::GetProgress() const {
  base::LockGuard g(mu_);
  return cl_.GetProgress();
}

std::optional<std::pair<net::Addr, net::Addr>> Agent::SelectedPair() const {
  base::LockGuard g(mu_);
  return cl_.SelectedPair();
}

}  // namespace streamhop::rtc::ice
