#include "rtc/ice/agent.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/task.h"
#include "rtc/stun/attributes.h"

namespace streamhop::rtc::ice {

using base::Fail;
using Clock = std::chrono::steady_clock;

namespace {

std::string RandomString(size_t n) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<uint8_t> r(n);
  RAND_bytes(r.data(), static_cast<int>(n));
  std::string s;
  for (auto b : r) s += alphabet[b % 64];
  return s;
}

uint64_t RandomU64() {
  uint64_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

std::string Foundation(sdp::CandidateType t, const std::string& base_ip) {
  uint32_t h = 2166136261u;
  for (char c : std::string(sdp::CandidateTypeName(t)) + "/udp/" + base_ip) h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
  return std::to_string(h);
}

constexpr size_t kNone = static_cast<size_t>(-1);
// The reader task takes the socket back from callers that left it alone this long.
constexpr auto kDriveIdle = std::chrono::milliseconds(5);
// How often the reader task looks again while a caller is blocked reading.
constexpr auto kDriveRecheck = std::chrono::milliseconds(50);
constexpr int kMaxCheckSends = 7;

}  // namespace

std::string_view ConnectionStateName(ConnectionState s) {
  switch (s) {
    case ConnectionState::kNew: return "new";
    case ConnectionState::kChecking: return "checking";
    case ConnectionState::kConnected: return "connected";
    case ConnectionState::kCompleted: return "completed";
    case ConnectionState::kDisconnected: return "disconnected";
    case ConnectionState::kFailed: return "failed";
    case ConnectionState::kClosed: return "closed";
  }
  return "unknown";
}

std::string_view GatheringStateName(GatheringState s) {
  switch (s) {
    case GatheringState::kNew: return "new";
    case GatheringState::kGathering: return "gathering";
    case GatheringState::kComplete: return "complete";
  }
  return "unknown";
}

uint32_t CandidatePriority(sdp::CandidateType type, uint32_t local_pref, uint16_t component) {
  uint32_t type_pref = 0;
  switch (type) {
    case sdp::CandidateType::kHost: type_pref = 126; break;
    case sdp::CandidateType::kPrflx: type_pref = 110; break;
    case sdp::CandidateType::kSrflx: type_pref = 100; break;
    case sdp::CandidateType::kRelay: type_pref = 0; break;
  }
  return (type_pref << 24) | ((local_pref & 0xFFFF) << 8) | (256u - component);
}

struct Agent::Socket {
  net::PacketConnPtr conn;
  net::Addr local;
  std::string ifname;

  // Whose turn it is to read: the reader task's or a driving caller's (see Agent::Drive).
  std::mutex read_mu;
  std::condition_variable read_cv;
  bool reading = false;  // someone is reading a datagram or handling it
  std::optional<std::thread::id> driver;  // ... and it is this caller
  const Agent::DriveWaiter* drive_waiter = nullptr;  // the driving caller's waiter
  bool interrupted = false;  // its read was cut short with a read deadline (Interrupt)
  uint64_t drives = 0;  // datagrams callers have read, so the reader task sees them active
  std::deque<std::shared_ptr<Agent::DriveWaiter>> waiting;
  bool closed = false;
  std::vector<uint8_t> buf = std::vector<uint8_t>(65536);  // used by whoever reads
};

struct Agent::LocalCand {
  sdp::Candidate cand;
  std::shared_ptr<Socket> sock;
  net::Addr addr;
  std::string id;
  std::string network_type;
};

struct Agent::RemoteCand {
  sdp::Candidate cand;
  net::Addr addr;
  std::string id;
};

struct Agent::Pair {
  size_t local = 0, remote = 0;
  enum St { kWaiting, kInProgress, kSucceeded, kFailed } st = kWaiting;
  bool valid = false;
  bool nominated = false;     // by the controlling side
  bool triggered = false;     // checked ahead of the ordinary order
  PairStats stats;
};

struct Agent::Txn {
  size_t pair = kNone;  // kNone: a server-reflexive lookup
  bool nominate = false;
  std::shared_ptr<Socket> sock;
  net::Addr to;
  std::vector<uint8_t> bytes;
  int sends = 1;
  Clock::time_point first_sent, next;
  Clock::duration rto{std::chrono::milliseconds(250)};
  Clock::time_point give_up;  // lookups only
};

Agent::Agent(Config c) : cfg_(std::move(c)), tie_breaker_(RandomU64()), role_(cfg_.role) {
  ufrag_ = cfg_.local_ufrag.empty() ? RandomString(16) : cfg_.local_ufrag;
  pwd_ = cfg_.local_pwd.empty() ? RandomString(32) : cfg_.local_pwd;
  if (!cfg_.net) cfg_.net = std::make_shared<net::SystemNet>();
}

base::Result<std::shared_ptr<Agent>> Agent::Create(Config config) {
  std::shared_ptr<Agent> a(new Agent(std::move(config)));
  a->last_received_ = a->last_keepalive_ = a->checking_since_ = Clock::now();
  a->event_thread_ = std::thread([self = a] {
    self->event_thread_id_ = std::this_thread::get_id();
    self->event_thread_started_.Set();
    for (;;) {
      auto fn = self->events_.Pop(base::Background());
      if (!fn) break;
      try {
        (*fn)();
      } catch (...) {
      }
    }
    self->events_done_.Set();
  });
  a->event_thread_started_.Wait(base::Background());
  a->event_thread_.detach();
  a->tick_thread_ = std::thread([self = a] { self->TickLoop(); });
  a->tick_thread_.detach();
  return a;
}

Agent::~Agent() { Close(); }


Role Agent::GetRole() const {
  std::lock_guard g(mu_);
  return role_;
}

void Agent::SetRole(Role r) {
  std::lock_guard g(mu_);
  role_ = r;
}

void Agent::OnCandidate(std::function<void(std::optional<sdp::Candidate>)> fn) {
  std::lock_guard g(mu_);
  on_candidate_ = std::move(fn);
}
void Agent::OnConnectionStateChange(std::function<void(ConnectionState)> fn) {
  std::lock_guard g(mu_);
  on_state_ = std::move(fn);
}
void Agent::OnGatheringStateChange(std::function<void(GatheringState)> fn) {
  std::lock_guard g(mu_);
  on_gathering_ = std::move(fn);
}
void Agent::OnPacket(std::function<void(std::span<const uint8_t>)> fn) {
  std::lock_guard g(mu_);
  on_packet_ = fn ? std::make_shared<const std::function<void(std::span<const uint8_t>)>>(std::move(fn)) : nullptr;
}

void Agent::Emit(std::function<void()> fn) { events_.TryPush(std::move(fn)); }

void Agent::SetStateLocked(ConnectionState s) {
  if (state_ == s || state_ == ConnectionState::kClosed) return;
  state_ = s;
  auto cb = on_state_;
  if (cb) Emit([cb, s] { cb(s); });
}

ConnectionState Agent::State() const {
  std::lock_guard g(mu_);
  return state_;
}

GatheringState Agent::Gathering() const {
  std::lock_guard g(mu_);
  return gathering_;
}

uint64_t Agent::PairPriority(uint32_t local, uint32_t remote) const {
  uint64_t g = role_ == Role::kControlling ? local : remote;
  uint64_t d = role_ == Role::kControlling ? remote : local;
  return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

void Agent::PairLocked(size_t li, size_t ri) {
  const auto& l = locals_[li];
  const auto& r = remotes_[ri];
  if (l.addr.IsV4() != r.addr.IsV4()) return;
  // Server-reflexive candidates share their base's socket: pair only the host candidate.
  if (l.cand.type != sdp::CandidateType::kHost) return;
  for (const auto& p : pairs_) {
    if (locals_[p.local].sock == l.sock && remotes_[p.remote].addr == r.addr) return;
  }
  Pair p;
  p.local = li;
  p.remote = ri;
  p.stats.local_id = l.id;
  p.stats.remote_id = r.id;
  p.stats.priority = PairPriority(l.cand.priority, r.cand.priority);
  pairs_.push_back(std::move(p));
}

void Agent::AddLocalLocked(LocalCand c) {
  c.id = "candidate-" + RandomString(8);
  for (auto& ch : c.id)
    if (ch == '+' || ch == '/') ch = 'x';
  locals_.push_back(c);
  for (size_t r = 0; r < remotes_.size(); ++r) PairLocked(locals_.size() - 1, r);
  auto cb = on_candidate_;
  if (cb) Emit([cb, cand = c.cand] { cb(cand); });
}

base::Status Agent::GatherCandidates() {
  std::vector<std::shared_ptr<Socket>> socks;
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
    std::lock_guard g(mu_);
    if (closed_) return Fail(base::Closed());
    if (gathering_ != GatheringState::kNew) return {};
    gathering_ = GatheringState::kGathering;
    if (auto cb = on_gathering_) Emit([cb] { cb(GatheringState::kGathering); });
    uint32_t pref = 65535;
    for (const auto& s : socks) {
      sockets_.push_back(s);
      LocalCand lc;
      lc.sock = s;
      lc.addr = s->local;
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
      if (!s->local.IsLoopback() && s->local.IsV4() && !cfg_.stun_urls.empty()) lookups.push_back(s);
    }
    // With several sockets a caller could sit on one while media arrives on another.
    if (sockets_.size() == 1) {
      drive_socket_ref_ = sockets_.front();
      drive_socket_.store(drive_socket_ref_.get(), std::memory_order_release);
    }
    pending_srflx_ = static_cast<int>(lookups.size());
    if (pending_srflx_ == 0) FinishGatherLocked();
  }
  for (const auto& s : socks) {
    {
      std::lock_guard g(readers_mu_);
      readers_active_++;
    }
    std::thread([self = shared_from_this(), s] {
      self->ReadLoop(s);
      std::lock_guard g(self->readers_mu_);
      self->reader_ids_.erase(std::this_thread::get_id());
      if (--self->readers_active_ == 0) self->readers_cv_.notify_all();
    }).detach();
  }
  for (const auto& s : lookups) {
    std::thread([self = shared_from_this(), s] { self->GatherSrflx(s); }).detach();
  }
  return {};
}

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

void Agent::GatherSrflx(std::shared_ptr<Socket> s) {
  // Name resolution may block, so it runs on this lookup's own task.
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
    auto to = addrs->front();
    {
      std::lock_guard g(mu_);
      if (closed_) return;
      Txn t;
      t.sock = s;
      t.to = to;
      t.bytes = bytes;
      t.first_sent = Clock::now();
      t.next = t.first_sent + t.rto;
      t.give_up = t.first_sent + cfg_.stun_gather_timeout;
      txns_[msg->Transaction()] = std::move(t);
    }
    (void)s->conn->WriteTo(bytes, to);
    ++sent;
  }
  if (sent == 0) {
    std::lock_guard g(mu_);
    if (--pending_srflx_ <= 0) FinishGatherLocked();
  } else if (sent > 1) {
    std::lock_guard g(mu_);
    pending_srflx_ += sent - 1;
  }
}

base::Status Agent::SetRemoteCredentials(const std::string& ufrag, const std::string& pwd) {
  std::lock_guard g(mu_);
  if (ufrag.empty() || pwd.empty()) return Fail("remote ICE credentials missing");
  remote_ufrag_ = ufrag;
  remote_pwd_ = pwd;
  return {};
}

base::Status Agent::AddRemoteCandidate(const sdp::Candidate& c) {
  if (!c.IsUdp() || c.component != 1) return {};
  auto kind = c.Kind();
  if (kind != sdp::AddressKind::kIPv4 && kind != sdp::AddressKind::kIPv6) return {};
  auto addr = net::Addr::Parse(c.address, c.port);
  if (!addr || c.port == 0) return {};
  std::lock_guard g(mu_);
  if (closed_) return Fail(base::Closed());
  for (const auto& r : remotes_)
    if (r.addr == *addr) return {};
  if (!RoomForRemoteLocked()) return {};
  RemoteCand rc;
  rc.cand = c;
  rc.addr = *addr;
  rc.id = "candidate-" + std::to_string(remotes_.size() + 1000);
  remotes_.push_back(rc);
  for (size_t l = 0; l < locals_.size(); ++l) PairLocked(l, remotes_.size() - 1);
  return {};
}

bool Agent::RoomForRemoteLocked() {
  if (remotes_.size() < cfg_.max_remote_candidates) return true;
  if (!remote_limit_warned_) {
    remote_limit_warned_ = true;
    if (cfg_.warn)
      cfg_.warn("remote candidate limit of " + std::to_string(cfg_.max_remote_candidates) +
                " reached, ignoring further remote candidates");
  }
  return false;
}

void Agent::Start() {
  std::lock_guard g(mu_);
  if (started_ || closed_) return;
  started_ = true;
  checking_since_ = Clock::now();
  SetStateLocked(ConnectionState::kChecking);
}

base::Result<Agent::Outgoing> Agent::BuildCheckLocked(Pair& p, bool nominate) {
  std::vector<stun::Setter> setters;
  setters.emplace_back(stun::kBindingRequest);
  setters.emplace_back(stun::Username{remote_ufrag_ + ":" + ufrag_});
  uint32_t prflx_prio = CandidatePriority(sdp::CandidateType::kPrflx, 65535, 1);
  setters.emplace_back(stun::Priority{prflx_prio});
  if (role_ == Role::kControlling) {
    setters.emplace_back(stun::IceControlling{tie_breaker_});
    if (nominate) setters.emplace_back(stun::UseCandidate{});
  } else {
    setters.emplace_back(stun::IceControlled{tie_breaker_});
  }
  setters.emplace_back(stun::MessageIntegrity::ShortTerm(remote_pwd_));
  setters.emplace_back(stun::Fingerprint{});
  auto msg = stun::Build(std::span<const stun::Setter>(setters));
  if (!msg) return Fail(msg.error());
  Outgoing out{locals_[p.local].sock, remotes_[p.remote].addr, {msg->Raw().begin(), msg->Raw().end()}};
  Txn t;
  t.pair = static_cast<size_t>(&p - pairs_.data());
  t.nominate = nominate;
  t.sock = out.sock;
  t.to = out.to;
  t.bytes = out.bytes;
  t.first_sent = Clock::now();
  t.next = t.first_sent + t.rto;
  txns_[msg->Transaction()] = std::move(t);
  p.stats.requests_sent++;
  return out;
}

void Agent::MaybeSelectLocked(size_t pi) {
  if (selected_) return;
  selected_ = pi;
  pairs_[pi].stats.selected = true;
  pairs_[pi].stats.nominated = true;
  last_received_ = Clock::now();
  last_keepalive_ = Clock::now();
  SetStateLocked(ConnectionState::kConnected);
}

void Agent::TickLoop() {
  while (!stop_.Wait(base::Background(), cfg_.check_interval)) {
    std::vector<Outgoing> out;
    {
      std::lock_guard g(mu_);
      if (closed_) break;
      auto now = Clock::now();
      // Retransmissions and give-ups.
      for (auto it = txns_.begin(); it != txns_.end();) {
        Txn& t = it->second;
        bool lookup = t.pair == kNone;
        if (now < t.next) {
          ++it;
          continue;
        }
        bool give_up = lookup ? now >= t.give_up : t.sends >= kMaxCheckSends;
        if (give_up) {
          if (lookup) {
            if (--pending_srflx_ <= 0) FinishGatherLocked();
          } else if (t.pair < pairs_.size() && pairs_[t.pair].st == Pair::kInProgress) {
            pairs_[t.pair].st = Pair::kFailed;
            if (t.nominate) nominating_ = false;
          }
          it = txns_.erase(it);
          continue;
        }
        t.sends++;
        t.rto = std::min<Clock::duration>(t.rto * 2, std::chrono::milliseconds(1600));
        t.next = now + t.rto;
        if (!lookup && t.pair < pairs_.size()) pairs_[t.pair].stats.requests_sent++;
        out.push_back({t.sock, t.to, t.bytes});
        ++it;
      }
      bool can_check = started_ && !remote_pwd_.empty();
      if (can_check) {
        // One new ordinary or triggered check per tick.
        Pair* best = nullptr;
        for (auto& p : pairs_) {
          if (p.st != Pair::kWaiting) continue;
          if (!best || (p.triggered && !best->triggered) ||
              (p.triggered == best->triggered && p.stats.priority > best->stats.priority))
            best = &p;
        }
        if (best) {
          best->st = Pair::kInProgress;
          best->triggered = false;
          if (auto o = BuildCheckLocked(*best, false)) out.push_back(std::move(*o));
        }
        // Regular nomination of the best valid pair.
        if (role_ == Role::kControlling && !selected_ && !nominating_) {
          Pair* v = nullptr;
          for (auto& p : pairs_)
            if (p.valid && (!v || p.stats.priority > v->stats.priority)) v = &p;
          if (v) {
            nominating_ = true;
            if (auto o = BuildCheckLocked(*v, true)) out.push_back(std::move(*o));
          }
        }
      }
      if (selected_) {
        Pair& sp = pairs_[*selected_];
        if (now - last_keepalive_ >= cfg_.keepalive_interval && can_check) {
          last_keepalive_ = now;
          if (auto o = BuildCheckLocked(sp, false)) out.push_back(std::move(*o));
        }
        auto idle = now - last_received_;
        if (idle >= cfg_.failed_timeout) {
          SetStateLocked(ConnectionState::kFailed);
        } else if (idle >= cfg_.disconnected_timeout) {
          if (state_ != ConnectionState::kFailed) SetStateLocked(ConnectionState::kDisconnected);
        } else if (state_ == ConnectionState::kDisconnected) {
          SetStateLocked(ConnectionState::kConnected);
        }
      } else if (started_ && state_ == ConnectionState::kChecking && now - checking_since_ >= cfg_.failed_timeout) {
        SetStateLocked(ConnectionState::kFailed);
      }
    }
    for (auto& o : out) (void)o.sock->conn->WriteTo(o.bytes, o.to);
  }
}

void Agent::ReadLoop(std::shared_ptr<Socket> s) {
  {
    std::lock_guard g(readers_mu_);
    reader_ids_.insert(std::this_thread::get_id());
  }
  uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock lk(s->read_mu);
      for (;;) {
        if (s->closed) return;
        if (!s->reading && s->waiting.empty() && s->drives == seen) break;
        // Callers are driving: stay out of their way until they stop.
        seen = s->drives;
        s->read_cv.wait_for(lk, s->reading ? kDriveRecheck : kDriveIdle);
      }
      s->reading = true;
    }
    net::Addr from;
    auto n = s->conn->ReadFrom(s->buf, from);
    bool go_on = true;
    if (!n) {
      if (base::Is(n.error(), base::Closed())) {
        go_on = false;
      } else if (!base::As<net::TimeoutTag>(n.error())) {
        std::lock_guard g(mu_);
        go_on = !closed_;
      }
    } else {
      go_on = HandleDatagram(s, from, std::span<const uint8_t>(s->buf.data(), *n));
    }
    std::shared_ptr<DriveWaiter> next;
    {
      std::lock_guard lk(s->read_mu);
      s->reading = false;
      if (!s->waiting.empty()) {
        // A caller asked for the socket while this datagram was on its way: hand it over.
        next = std::move(s->waiting.front());
        s->waiting.pop_front();
        s->drives++;
      }
    }
    if (next && next->wake) next->wake();
    if (!go_on) return;
  }
}

bool Agent::HandleDatagram(const std::shared_ptr<Socket>& s, const net::Addr& from, std::span<const uint8_t> data) {
  if (stun::IsStunMessage(data)) {
    HandleStun(s, from, data);
    return true;
  }
  std::shared_ptr<const std::function<void(std::span<const uint8_t>)>> cb;
  {
    std::lock_guard g(mu_);
    if (closed_) return false;
    // Only peers that passed a connectivity check may feed the upper layers.
    bool known = false;
    for (auto& p : pairs_) {
      if (p.valid && locals_[p.local].sock == s && remotes_[p.remote].addr == from) {
        known = true;
        p.stats.packets_received++;
        p.stats.bytes_received += data.size();
        p.stats.last_packet_received = std::chrono::system_clock::now();
        if (selected_ && &p == &pairs_[*selected_]) last_received_ = Clock::now();
        break;
      }
    }
    if (!known) return true;
    cb = on_packet_;
  }
  if (cb && *cb) (*cb)(data);
  return true;
}

Agent::Socket* Agent::DriveSocket() const { return drive_socket_.load(std::memory_order_acquire); }

Agent::DriveResult Agent::Drive(const std::shared_ptr<DriveWaiter>& w) {
  Socket* s = DriveSocket();
  if (!s) return DriveResult::kUnavailable;
  {
    std::lock_guard lk(s->read_mu);
    if (s->closed) return DriveResult::kUnavailable;
    if (s->reading) {
      if (w && std::find(s->waiting.begin(), s->waiting.end(), w) == s->waiting.end()) s->waiting.push_back(w);
      return DriveResult::kBusy;
    }
    s->reading = true;
    s->driver = std::this_thread::get_id();
    s->drive_waiter = w.get();
  }
  net::Addr from;
  auto n = s->conn->ReadFrom(s->buf, from);
  bool open = true;
  if (n) open = HandleDatagram(drive_socket_ref_, from, std::span<const uint8_t>(s->buf.data(), *n));
  else if (base::Is(n.error(), base::Closed())) open = false;
  {
    std::lock_guard lk(s->read_mu);
    // Cleared before anyone reads again, so the deadline only ever ends this read.
    if (std::exchange(s->interrupted, false)) (void)s->conn->SetReadDeadline(std::nullopt);
    s->reading = false;
    s->driver.reset();
    s->drive_waiter = nullptr;
    s->drives++;
    if (s->closed) s->read_cv.notify_all();  // Close waits for the caller to be done
  }
  return open ? DriveResult::kRead : DriveResult::kUnavailable;
}

void Agent::EndDrive() {
  Socket* s = DriveSocket();
  if (!s) return;
  std::shared_ptr<DriveWaiter> next;
  {
    std::lock_guard lk(s->read_mu);
    if (s->waiting.empty()) return;
    next = std::move(s->waiting.front());
    s->waiting.pop_front();
  }
  if (next->wake) next->wake();
}

void Agent::Interrupt(const std::shared_ptr<DriveWaiter>& w) {
  Socket* s = DriveSocket();
  if (!s || !w) return;
  std::lock_guard lk(s->read_mu);
  if (s->closed || !s->driver || s->drive_waiter != w.get() || s->interrupted) return;
  // A blocked socket read wakes up for a datagram, a close or its deadline; only the last one
  // is ours to give, and the socket's bounded waits see it soon.
  s->interrupted = true;
  (void)s->conn->SetReadDeadline(std::chrono::steady_clock::now());
}

void Agent::CancelDrive(const std::shared_ptr<DriveWaiter>& w) {
  Socket* s = DriveSocket();
  if (!s) return;
  std::lock_guard lk(s->read_mu);
  std::erase(s->waiting, w);
}

void Agent::HandleStun(const std::shared_ptr<Socket>& s, const net::Addr& from, std::span<const uint8_t> data) {
  auto m = stun::Message::Decode(data);
  if (!m) return;
  if (m->Contains(stun::attr::kFingerprint) && !stun::Fingerprint::Check(*m)) return;
  switch (m->Type().cls) {
    case stun::Class::kRequest: HandleRequest(s, from, *m); break;
    case stun::Class::kSuccessResponse:
    case stun::Class::kErrorResponse: HandleResponse(s, from, *m); break;
    case stun::Class::kIndication: {
      std::lock_guard g(mu_);
      if (selected_ && remotes_[pairs_[*selected_].remote].addr == from) last_received_ = Clock::now();
      break;
    }
  }
}

void Agent::HandleRequest(const std::shared_ptr<Socket>& s, const net::Addr& from, const stun::Message& m) {
  auto user = stun::Username::GetFrom(m);
  if (!user) return;
  if (user->value.rfind(ufrag_ + ":", 0) != 0) return;
  if (!stun::MessageIntegrity::ShortTerm(pwd_).Check(m)) return;

  auto send_error = [&](int code, const char* reason) {
    auto resp = stun::Build({stun::kBindingError, stun::WithTransactionId(m.Transaction()),
                             stun::ErrorCode{code, reason}, stun::MessageIntegrity::ShortTerm(pwd_),
                             stun::Fingerprint{}});
    if (resp) (void)s->conn->WriteTo(resp->Raw(), from);
  };

  std::vector<Outgoing> out;
  {
    std::lock_guard g(mu_);
    if (closed_) return;
    auto controlling = stun::IceControlling::GetFrom(m);
    auto controlled = stun::IceControlled::GetFrom(m);
    if (role_ == Role::kControlling && controlling) {
      if (tie_breaker_ >= controlling->tie_breaker) {
        send_error(stun::code::kRoleConflict, "Role Conflict");
        return;
      }
      role_ = Role::kControlled;
    } else if (role_ == Role::kControlled && controlled) {
      if (tie_breaker_ >= controlled->tie_breaker) {
        role_ = Role::kControlling;
      } else {
        send_error(stun::code::kRoleConflict, "Role Conflict");
        return;
      }
    }

    auto resp = stun::Build({stun::kBindingSuccess, stun::WithTransactionId(m.Transaction()),
                             stun::XorMappedAddress{from}, stun::MessageIntegrity::ShortTerm(pwd_),
                             stun::Fingerprint{}});
    if (resp) out.push_back({s, from, {resp->Raw().begin(), resp->Raw().end()}});

    // The local host candidate of this socket.
    size_t li = kNone;
    for (size_t i = 0; i < locals_.size(); ++i)
      if (locals_[i].sock == s && locals_[i].cand.type == sdp::CandidateType::kHost) li = i;
    size_t ri = kNone;
    for (size_t i = 0; i < remotes_.size(); ++i)
      if (remotes_[i].addr == from) ri = i;
    if (ri == kNone && RoomForRemoteLocked()) {
      // A peer-reflexive remote candidate learnt from the check itself.
      RemoteCand rc;
      rc.addr = from;
      rc.cand.foundation = Foundation(sdp::CandidateType::kPrflx, from.IP());
      rc.cand.address = from.IP();
      rc.cand.port = from.Port();
      rc.cand.type = sdp::CandidateType::kPrflx;
      auto prio = stun::Priority::GetFrom(m);
      rc.cand.priority = prio ? prio->value : CandidatePriority(sdp::CandidateType::kPrflx, 65535, 1);
      rc.id = "candidate-" + std::to_string(remotes_.size() + 1000);
      remotes_.push_back(rc);
      ri = remotes_.size() - 1;
      if (li != kNone) PairLocked(li, ri);
    }
    size_t pi = kNone;
    for (size_t i = 0; i < pairs_.size(); ++i)
      if (pairs_[i].local == li && pairs_[i].remote == ri) pi = i;
    if (pi != kNone) {
      Pair& p = pairs_[pi];
      p.stats.requests_received++;
      p.stats.responses_sent++;
      if (selected_ && *selected_ == pi) last_received_ = Clock::now();
      if (p.st == Pair::kWaiting || p.st == Pair::kFailed) {
        p.st = Pair::kWaiting;
        p.triggered = true;
      }
      bool use = stun::UseCandidate::GetFrom(m).has_value();
      if (use && role_ == Role::kControlled) {
        p.nominated = true;
        if (p.valid) MaybeSelectLocked(pi);
      }
      if (!started_ && !remote_pwd_.empty()) {
        // The peer started first; our checks follow.
        started_ = true;
        checking_since_ = Clock::now();
        SetStateLocked(ConnectionState::kChecking);
      }
    }
  }
  for (auto& o : out) (void)o.sock->conn->WriteTo(o.bytes, o.to);
}

void Agent::HandleResponse(const std::shared_ptr<Socket>& s, const net::Addr& from, const stun::Message& m) {
  std::lock_guard g(mu_);
  if (closed_) return;
  auto it = txns_.find(m.Transaction());
  if (it == txns_.end()) return;
  Txn t = it->second;
  if (t.pair == kNone) {
    // Server-reflexive lookup answer.
    txns_.erase(it);
    if (m.Type().cls == stun::Class::kSuccessResponse) {
      auto x = stun::XorMappedAddress::GetFrom(m);
      if (x) {
        std::optional<net::Addr> mapped = x->address;
        bool dup = false;
        for (const auto& l : locals_) dup |= mapped && l.addr == *mapped;
        if (mapped && !dup) {
          LocalCand lc;
          lc.sock = s;
          lc.addr = *mapped;
          lc.network_type = "ethernet";
          lc.cand.foundation = Foundation(sdp::CandidateType::kSrflx, s->local.IP());
          lc.cand.priority = CandidatePriority(sdp::CandidateType::kSrflx, 65535, 1);
          lc.cand.address = mapped->IP();
          lc.cand.port = mapped->Port();
          lc.cand.type = sdp::CandidateType::kSrflx;
          lc.cand.related_address = s->local.IP();
          lc.cand.related_port = s->local.Port();
          lc.cand.generation = 0;
          AddLocalLocked(lc);
        }
      }
    }
    if (--pending_srflx_ <= 0) FinishGatherLocked();
    return;
  }
  // Checks must come back from where they went (symmetric addressing).
  if (!(from == t.to) || t.sock != s) return;
  if (!stun::MessageIntegrity::ShortTerm(remote_pwd_).Check(m)) return;
  txns_.erase(it);
  if (t.pair >= pairs_.size()) return;
  Pair& p = pairs_[t.pair];
  if (m.Type().cls == stun::Class::kErrorResponse) {
    auto ec = stun::ErrorCode::GetFrom(m);
    if (ec && ec->code == stun::code::kRoleConflict) {
      role_ = role_ == Role::kControlling ? Role::kControlled : Role::kControlling;
      p.st = Pair::kWaiting;
      p.triggered = true;
    } else if (p.st == Pair::kInProgress) {
      p.st = Pair::kFailed;
    }
    if (t.nominate) nominating_ = false;
    return;
  }
  auto now = Clock::now();
  double rtt = std::chrono::duration<double>(now - t.first_sent).count();
  if (t.sends == 1) {
    p.stats.current_rtt = rtt;
    p.stats.total_rtt += rtt;
    p.stats.rtt_samples++;
  }
  p.stats.responses_received++;
  p.st = Pair::kSucceeded;
  p.valid = true;
  if (selected_ && *selected_ == t.pair) last_received_ = now;
  if (t.nominate && role_ == Role::kControlling) {
    p.nominated = true;
    nominating_ = false;
    MaybeSelectLocked(t.pair);
  } else if (role_ == Role::kControlled && p.nominated) {
    MaybeSelectLocked(t.pair);
  }
}

base::Result<size_t> Agent::Send(std::span<const uint8_t> data) {
  std::shared_ptr<Socket> s;
  net::Addr to;
  {
    std::lock_guard g(mu_);
    if (closed_) return Fail(base::Closed());
    if (!selected_) return Fail("ice: no selected candidate pair");
    Pair& p = pairs_[*selected_];
    s = locals_[p.local].sock;
    to = remotes_[p.remote].addr;
    p.stats.packets_sent++;
    p.stats.bytes_sent += data.size();
    p.stats.last_packet_sent = std::chrono::system_clock::now();
  }
  return s->conn->WriteTo(data, to);
}

base::Status Agent::Close() {
  std::vector<std::shared_ptr<Socket>> socks;
  {
    std::lock_guard g(mu_);
    if (closed_) return {};
    SetStateLocked(ConnectionState::kClosed);
    closed_ = true;
    socks = sockets_;
  }
  std::vector<std::shared_ptr<DriveWaiter>> waiters;
  for (auto& s : socks) {
    {
      std::lock_guard lk(s->read_mu);
      s->closed = true;
      for (auto& w : s->waiting) waiters.push_back(std::move(w));
      s->waiting.clear();
    }
    s->read_cv.notify_all();
    (void)s->conn->Close();
  }
  for (auto& w : waiters)
    if (w->wake) w->wake();
  stop_.Set();
  events_.Close();
  // No callback runs once Close has returned, unless Close was called from one.
  auto me = std::this_thread::get_id();
  if (me != event_thread_id_) events_done_.Wait(base::Background(), std::chrono::seconds(5));
  // Nor on a caller's thread that was driving the socket.
  for (auto& s : socks) {
    std::unique_lock lk(s->read_mu);
    if (s->driver != me) s->read_cv.wait_for(lk, std::chrono::seconds(5), [&] { return !s->driver; });
  }
  std::unique_lock lk(readers_mu_);
  if (!reader_ids_.count(me))
    readers_cv_.wait_for(lk, std::chrono::seconds(5), [&] { return readers_active_ == 0; });
  return {};
}

std::vector<sdp::Candidate> Agent::LocalCandidates() const {
  std::lock_guard g(mu_);
  std::vector<sdp::Candidate> out;
  for (const auto& l : locals_) out.push_back(l.cand);
  return out;
}

AgentStats Agent::Stats() const {
  std::lock_guard g(mu_);
  AgentStats st;
  for (const auto& l : locals_) st.candidates.push_back({l.id, false, l.cand, l.network_type});
  for (const auto& r : remotes_) st.candidates.push_back({r.id, true, r.cand, ""});
  for (const auto& p : pairs_) {
    PairStats ps = p.stats;
    static const char* names[] = {"waiting", "in-progress", "succeeded", "failed"};
    ps.state = names[p.st];
    ps.nominated = p.nominated || ps.selected;
    st.pairs.push_back(ps);
  }
  return st;
}

std::optional<std::pair<net::Addr, net::Addr>> Agent::SelectedPair() const {
  std::lock_guard g(mu_);
  if (!selected_) return std::nullopt;
  const Pair& p = pairs_[*selected_];
  return std::make_pair(locals_[p.local].addr, remotes_[p.remote].addr);
}

}  // namespace streamhop::rtc::ice
