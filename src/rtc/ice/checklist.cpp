/*
 * Runs ICE connectivity checks without doing any I/O. Local and remote candidates are paired as
 * they arrive. Each check is a signed STUN binding request, tracked as a transaction under its
 * transaction id. Every event method appends the datagrams to send and the state changes to
 * announce to the caller's Actions. Tick paces retransmissions, give-ups, rechecks, new checks,
 * nomination, keepalives and idle timers, and NextTick predicts when Tick next has work.
 * HandleRequest and HandleResponse turn incoming STUN into pair states, role switches and a
 * selected pair, which Route, HandlePacket, Sent and Discarded then use for media.
 */
#include "rtc/ice/checklist.h"

#include <algorithm>

#include "rtc/stun/attributes.h"

namespace streamhop::rtc::ice {

// Casting any value outside the enumerators to the enum falls through to "unknown".
std::string_view ConnectionStateName(ConnectionState s) {
  switch (s) {
    case ConnectionState::kNew:
      return "new";
    case ConnectionState::kChecking:
      return "checking";
    case ConnectionState::kConnected:
      return "connected";
    case ConnectionState::kCompleted:
      return "completed";
    case ConnectionState::kDisconnected:
      return "disconnected";
    case ConnectionState::kFailed:
      return "failed";
    case ConnectionState::kClosed:
      return "closed";
  }
  return "unknown";
}

std::string_view GatheringStateName(GatheringState s) {
  switch (s) {
    case GatheringState::kNew:
      return "new";
    case GatheringState::kGathering:
      return "gathering";
    case GatheringState::kComplete:
      return "complete";
  }
  return "unknown";
}

// Puts the type preference in the top byte, 16 bits of local preference below it and 256 minus the
// component in the low byte. For example, a host candidate with local_pref 65535 and component 1
// gives 126<<24 | 65535<<8 | 255 = 2130706431.
uint32_t CandidatePriority(sdp::CandidateType type, uint32_t local_pref, uint16_t component) {
  uint32_t type_pref = 0;
  switch (type) {
    case sdp::CandidateType::kHost:
      type_pref = 126;
      break;
    case sdp::CandidateType::kPrflx:
      type_pref = 110;
      break;
    case sdp::CandidateType::kSrflx:
      type_pref = 100;
      break;
    case sdp::CandidateType::kRelay:
      type_pref = 0;
      break;
  }
  return (type_pref << 24) | ((local_pref & 0xFFFF) << 8) | (256u - component);
}

// g must be the controlling side's priority and d the controlled side's, so that both agents
// compute the same value. For example, G=100 and D=200 give (100<<32) + 400 + 0, and the last term
// only breaks ties in favour of the order of the arguments.
uint64_t PairPriority(uint32_t g, uint32_t d) {
  uint64_t G = g, D = d;
  return (std::min(G, D) << 32) + 2 * std::max(G, D) + (G > D ? 1 : 0);
}

// 32-bit FNV-1a over "type/udp/ip", written in decimal, so the same type and base IP always give
// the same foundation.
std::string Foundation(sdp::CandidateType t, const std::string& base_ip) {
  uint32_t h = 2166136261u;
  for (char c : std::string(sdp::CandidateTypeName(t)) + "/udp/" + base_ip)
    h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
  return std::to_string(h);
}

Checklist::Checklist(ChecklistOptions o) : opt_(std::move(o)), role_(opt_.role) {}

// Repeats are not announced, and once the state is closed no later change is applied or announced,
// so Close is final.
void Checklist::SetState(ConnectionState s, Actions& out) {
  if (state_ == s || state_ == ConnectionState::kClosed) return;
  state_ = s;
  out.states.push_back(s);
}

void Checklist::SetRemoteCredentials(const std::string& ufrag, const std::string& pwd) {
  remote_ufrag_ = ufrag;
  remote_pwd_ = pwd;
}

// A pair is made only when both addresses are in the same family and the local candidate is a
// host. A (base, remote address) combination is paired at most once. The priority is fixed here
// with the controlling side's candidate first.
void Checklist::PairUp(size_t li, size_t ri) {
  const auto& l = locals_[li];
  const auto& r = remotes_[ri];
  if (l.addr.IsV4() != r.addr.IsV4()) return;
  if (l.cand.type != sdp::CandidateType::kHost) return;
  for (const auto& p : pairs_) {
    if (locals_[p.local].base == l.base && remotes_[p.remote].addr == r.addr) return;
  }
  Pair p;
  p.local = li;
  p.remote = ri;
  p.stats.local_id = l.id;
  p.stats.remote_id = r.id;
  p.stats.priority = role_ == Role::kControlling ? PairPriority(l.cand.priority, r.cand.priority)
                                                 : PairPriority(r.cand.priority, l.cand.priority);
  pairs_.push_back(std::move(p));
}

// AddLocal pairs the new local with every known remote, and AddRemote does the converse, so the
// order in which candidates arrive does not matter.
void Checklist::AddLocal(Local l) {
  locals_.push_back(std::move(l));
  for (size_t r = 0; r < remotes_.size(); ++r) PairUp(locals_.size() - 1, r);
}

// The warning is issued at most once over the list's lifetime, however many candidates are
// refused.
bool Checklist::RoomForRemote() {
  if (remotes_.size() < opt_.max_remote_candidates) return true;
  if (!remote_limit_warned_) {
    remote_limit_warned_ = true;
    if (opt_.warn)
      opt_.warn("remote candidate limit of " + std::to_string(opt_.max_remote_candidates) +
                " reached, ignoring further remote candidates");
  }
  return false;
}

// A duplicate address is refused before the limit is checked, so duplicates alone never trigger
// the warning.
bool Checklist::AddRemote(const sdp::Candidate& c, const net::Addr& addr) {
  for (const auto& r : remotes_)
    if (r.addr == addr) return false;
  if (!RoomForRemote()) return false;
  Remote rc;
  rc.cand = c;
  rc.addr = addr;
  // Ids count from 1000, so the first remote is "candidate-1000". Peer-reflexive remotes share
  // this numbering, and because remotes_ only grows the ids stay unique.
  rc.id = "candidate-" + std::to_string(remotes_.size() + 1000);
  remotes_.push_back(std::move(rc));
  for (size_t l = 0; l < locals_.size(); ++l) PairUp(l, remotes_.size() - 1);
  return true;
}

// This is shared by Start and by HandleRequest, for the case where the peer checks before Start is
// called.
void Checklist::BeginChecking(TimePoint now, Actions& out) {
  started_ = true;
  checking_since_ = now;
  SetState(ConnectionState::kChecking, out);
}

// A second call returns early, so checking_since_ (the origin of the failed timer) is not reset.
void Checklist::Start(TimePoint now, Actions& out) {
  if (started_ || Closed()) return;
  BeginChecking(now, out);
}

// The USERNAME is "remote ufrag:local ufrag" and the request is signed with the remote password.
// The built bytes are stored so that retransmissions resend the identical message under the same
// transaction id.
void Checklist::SendCheck(size_t pi, bool nominate, TimePoint now, Actions& out) {
  Pair& p = pairs_[pi];
  std::vector<stun::Setter> setters;
  setters.emplace_back(stun::kBindingRequest);
  setters.emplace_back(stun::Username{remote_ufrag_ + ":" + opt_.local_ufrag});
  // This is the priority a peer-reflexive candidate learnt from this check should get: 110<<24 |
  // 65535<<8 | 255 = 1862270975.
  setters.emplace_back(stun::Priority{CandidatePriority(sdp::CandidateType::kPrflx, 65535, 1)});
  if (role_ == Role::kControlling) {
    setters.emplace_back(stun::IceControlling{opt_.tie_breaker});
    if (nominate) setters.emplace_back(stun::UseCandidate{});
  } else {
    setters.emplace_back(stun::IceControlled{opt_.tie_breaker});
  }
  setters.emplace_back(stun::MessageIntegrity::ShortTerm(remote_pwd_));
  setters.emplace_back(stun::Fingerprint{});
  auto msg = stun::Build(std::span<const stun::Setter>(setters));
  // If the message cannot be built, nothing is sent, tracked or counted.
  if (!msg) return;
  Txn t;
  t.pair = pi;
  t.nominate = nominate;
  t.bytes.assign(msg->Raw().begin(), msg->Raw().end());
  t.first_sent = now;
  t.rto = opt_.initial_rto;
  // A recheck is one send: the next one follows it instead of its retransmissions.
  if (p.rechecking && !nominate) {
    // Starting at the send limit makes the next Tick give up instead of retransmitting. With the
    // defaults that happens 500 ms later, and recheck_at is then set to that same moment, so the
    // pair waits for its next single send at once.
    t.sends = opt_.max_check_sends;
    t.rto = opt_.recheck_interval;
  }
  t.next = now + t.rto;
  out.sends.push_back({locals_[p.local].base, remotes_[p.remote].addr, t.bytes});
  txns_[msg->Transaction()] = std::move(t);
  p.stats.requests_sent++;
  // While nominating_ is set, Tick starts no further regular nomination. A success, an error or a
  // give-up on the nomination clears it.
  if (nominate) nominating_ = true;
}

// Rechecking needs remote credentials, because checks are signed with the remote password, and
// stops once a pair is selected or the state leaves checking.
bool Checklist::Rechecking() const {
  return started_ && !remote_pwd_.empty() && !selected_ && state_ == ConnectionState::kChecking;
}

// Only the first selection takes effect. The idle and keepalive clocks restart at the moment of
// selection, so the disconnected timer counts from here.
void Checklist::Select(size_t pi, TimePoint now, Actions& out) {
  if (selected_) return;
  selected_ = pi;
  selected_at_ = now;
  pairs_[pi].stats.selected = true;
  pairs_[pi].stats.nominated = true;
  last_received_ = now;
  last_keepalive_ = now;
  SetState(ConnectionState::kConnected, out);
}

// The work is done in this order: due transactions, then the revival of failed pairs, then one new
// check, then nomination, then keepalive and idle timers.
void Checklist::Tick(TimePoint now, Actions& out) {
  if (Closed()) return;
  for (auto it = txns_.begin(); it != txns_.end();) {
    Txn& t = it->second;
    if (now < t.next) {
      ++it;
      continue;
    }
    Pair& p = pairs_[t.pair];
    // Only a pair still in progress fails. Its first failure schedules a recheck after
    // recheck_interval, while a pair that is already rechecking becomes due again immediately.
    if (t.sends >= opt_.max_check_sends) {
      if (p.st == PairState::kInProgress) {
        p.st = PairState::kFailed;
        p.recheck_at = p.rechecking ? now : now + opt_.recheck_interval;
        p.rechecking = true;
      }
      // A nomination goes to a pair that succeeded already: its loss must not end nominating.
      if (t.nominate) nominating_ = false;
      it = txns_.erase(it);
      continue;
    }
    // With the defaults, sends go out at 0, 250, 750, 1750, 3350, 4950 and 6550 ms, and the
    // give-up comes at 8150 ms, if Tick runs on time.
    t.sends++;
    t.rto = std::min<std::chrono::steady_clock::duration>(t.rto * 2, opt_.max_rto);
    t.next = now + t.rto;
    p.stats.requests_sent++;
    out.sends.push_back({locals_[p.local].base, remotes_[p.remote].addr, t.bytes});
    ++it;
  }
  // Checks are signed with the remote password, so without it no new check, nomination or
  // keepalive is sent. Retransmissions above still go out.
  const bool can_check = started_ && !remote_pwd_.empty();
  if (Rechecking()) {
    for (auto& p : pairs_) {
      if (p.st == PairState::kFailed && p.recheck_at != TimePoint{} && now >= p.recheck_at) {
        p.st = PairState::kWaiting;
        p.recheck_at = {};
      }
    }
  }
  if (can_check) {
    // One new check per tick, triggered ones first, then by priority.
    size_t best = kNone;
    for (size_t i = 0; i < pairs_.size(); ++i) {
      const Pair& p = pairs_[i];
      if (p.st != PairState::kWaiting) continue;
      if (best == kNone) {
        best = i;
        continue;
      }
      const Pair& b = pairs_[best];
      // A triggered pair beats an untriggered one, and otherwise the higher priority wins. On a
      // tie, the lower index stays the choice.
      if ((p.triggered && !b.triggered) || (p.triggered == b.triggered && p.stats.priority > b.stats.priority))
        best = i;
    }
    if (best != kNone) {
      // The pair is marked in progress before sending. Clearing triggered means a later request
      // from the peer is needed to queue it ahead again.
      pairs_[best].st = PairState::kInProgress;
      pairs_[best].triggered = false;
      SendCheck(best, false, now, out);
    }
    // Regular nomination of the best valid pair.
    if (role_ == Role::kControlling && !selected_ && !nominating_) {
      size_t v = kNone;
      for (size_t i = 0; i < pairs_.size(); ++i)
        if (pairs_[i].valid && (v == kNone || pairs_[i].stats.priority > pairs_[v].stats.priority)) v = i;
      if (v != kNone) SendCheck(v, true, now, out);
    }
  }
  if (selected_) {
    // The keepalive is an ordinary check tracked as a transaction, so its answer refreshes
    // last_received_ through HandleResponse.
    if (can_check && now - last_keepalive_ >= opt_.keepalive_interval) {
      last_keepalive_ = now;
      SendCheck(*selected_, false, now, out);
    }
    // With the defaults, 5 s without traffic gives disconnected and 30 s gives failed. Traffic
    // within 5 s restores connected from disconnected only. Failed is never left here, because the
    // last branch tests for disconnected.
    const auto idle = now - last_received_;
    if (idle >= opt_.failed_timeout) {
      SetState(ConnectionState::kFailed, out);
    } else if (idle >= opt_.disconnected_timeout) {
      if (state_ != ConnectionState::kFailed) SetState(ConnectionState::kDisconnected, out);
    } else if (state_ == ConnectionState::kDisconnected) {
      SetState(ConnectionState::kConnected, out);
    }
  } else if (started_ && state_ == ConnectionState::kChecking && now - checking_since_ >= opt_.failed_timeout) {
    SetState(ConnectionState::kFailed, out);
  }
}

// Returns max once the path has been answered, or while not rechecking. Otherwise it returns the
// later of probe_after past the latest of the checking start and the last time the peer was heard
// from, and the pace set by ProbeSent. For example, checking from 0 with silence gives 2 s, and
// ProbeSent(2 s) then moves it to 2.5 s.
TimePoint Checklist::NextProbe() const {
  if (!Rechecking() || path_answered_ != TimePoint{}) return TimePoint::max();
  return std::max(std::max(checking_since_, heard_at_) + opt_.probe_after, next_probe_);
}

void Checklist::ProbeSent(TimePoint now) { next_probe_ = now + opt_.recheck_interval; }

void Checklist::PathAnswered(TimePoint now) {
  if (!Rechecking() || path_answered_ != TimePoint{}) return;
  // An answer counts only past the same threshold NextProbe uses, and only the first one is
  // recorded.
  if (now < std::max(checking_since_, heard_at_) + opt_.probe_after) return;
  path_answered_ = now;
}

Checklist::Progress Checklist::GetProgress() const {
  // checking_since stays zero until checking has started.
  Progress p{started_ ? checking_since_ : TimePoint{}, path_answered_, peer_checked_, selected_at_};
  if (selected_) {
    p.checks_sent = pairs_[*selected_].stats.requests_sent;
    p.checks_answered = pairs_[*selected_].stats.responses_received;
  }
  return p;
}

// Mirrors Tick's conditions. It returns now while a waiting pair or a nominable valid pair exists,
// because Tick would act on them at once.
TimePoint Checklist::NextTick(TimePoint now) const {
  if (Closed()) return TimePoint::max();
  TimePoint next = TimePoint::max();
  for (const auto& [id, t] : txns_) next = std::min(next, t.next);
  const bool can_check = started_ && !remote_pwd_.empty();
  if (Rechecking()) {
    for (const auto& p : pairs_)
      if (p.st == PairState::kFailed && p.recheck_at != TimePoint{}) next = std::min(next, p.recheck_at);
  }
  if (can_check) {
    for (const auto& p : pairs_)
      if (p.st == PairState::kWaiting) return now;
    if (role_ == Role::kControlling && !selected_ && !nominating_)
      for (const auto& p : pairs_)
        if (p.valid) return now;
  }
  if (selected_) {
    if (can_check) next = std::min(next, last_keepalive_ + opt_.keepalive_interval);
    // Media may bring it back at any moment: looked at on every tick, as before.
    if (state_ == ConnectionState::kDisconnected) return now;
    // While connected, only the disconnected deadline matters. Once it is reached the state
    // becomes disconnected, and from then on this returns now every time.
    if (state_ != ConnectionState::kFailed) next = std::min(next, last_received_ + opt_.disconnected_timeout);
  } else if (started_ && state_ == ConnectionState::kChecking) {
    next = std::min(next, checking_since_ + opt_.failed_timeout);
  }
  return std::max(next, now);
}

void Checklist::Answer(size_t base, const net::Addr& to, const stun::Message& req, std::optional<int> error,
                       Actions& out) {
  // The success response echoes the requester's address in XOR-MAPPED-ADDRESS, and it is signed
  // with the local password. Role conflict is the only error this file sends, hence the fixed
  // reason text.
  auto resp =
      error
          ? stun::Build({stun::kBindingError, stun::WithTransactionId(req.Transaction()),
                         stun::ErrorCode{*error, "Role Conflict"}, stun::MessageIntegrity::ShortTerm(opt_.local_pwd),
                         stun::Fingerprint{}})
          : stun::Build({stun::kBindingSuccess, stun::WithTransactionId(req.Transaction()), stun::XorMappedAddress{to},
                         stun::MessageIntegrity::ShortTerm(opt_.local_pwd), stun::Fingerprint{}});
  if (resp) out.sends.push_back({base, to, {resp->Raw().begin(), resp->Raw().end()}});
}

void Checklist::HandleRequest(size_t base, const net::Addr& from, const stun::Message& m, TimePoint now, Actions& out) {
  if (Closed()) return;
  auto user = stun::Username::GetFrom(m);
  // Requests that are not addressed "local ufrag:..." or that fail integrity with the local
  // password are dropped without an answer.
  if (!user || user->value.rfind(opt_.local_ufrag + ":", 0) != 0) return;
  if (!stun::MessageIntegrity::ShortTerm(opt_.local_pwd).Check(m)) return;
  heard_at_ = now;
  peer_checked_ = now;

  auto controlling = stun::IceControlling::GetFrom(m);
  auto controlled = stun::IceControlled::GetFrom(m);
  // In a role conflict the larger tie-breaker decides. For example, if we are controlling with 5
  // and the peer is controlling with 9, 5 >= 9 fails, so we switch to controlled and answer with
  // success. If it held, we would answer with the conflict error and stop.
  if (role_ == Role::kControlling && controlling) {
    if (opt_.tie_breaker >= controlling->tie_breaker) return Answer(base, from, m, stun::code::kRoleConflict, out);
    role_ = Role::kControlled;
  } else if (role_ == Role::kControlled && controlled) {
    if (opt_.tie_breaker < controlled->tie_breaker) return Answer(base, from, m, stun::code::kRoleConflict, out);
    role_ = Role::kControlling;
  }
  Answer(base, from, m, std::nullopt, out);

  size_t li = kNone;
  // The loop keeps the last host local on this base. If there is none, li stays kNone, no pair
  // matches, and the request is only answered.
  for (size_t i = 0; i < locals_.size(); ++i)
    if (locals_[i].base == base && locals_[i].cand.type == sdp::CandidateType::kHost) li = i;
  size_t ri = kNone;
  for (size_t i = 0; i < remotes_.size(); ++i)
    if (remotes_[i].addr == from) ri = i;
  // If the limit refuses the address, ri stays kNone and the request goes uncounted.
  if (ri == kNone && RoomForRemote()) {
    // A peer-reflexive remote candidate learnt from the check itself.
    Remote rc;
    rc.addr = from;
    rc.cand.foundation = Foundation(sdp::CandidateType::kPrflx, from.IP());
    rc.cand.address = from.IP();
    rc.cand.port = from.Port();
    rc.cand.type = sdp::CandidateType::kPrflx;
    auto prio = stun::Priority::GetFrom(m);
    // Uses the PRIORITY attribute from the request, falling back to the same value our own checks
    // send.
    rc.cand.priority = prio ? prio->value : CandidatePriority(sdp::CandidateType::kPrflx, 65535, 1);
    rc.id = "candidate-" + std::to_string(remotes_.size() + 1000);
    remotes_.push_back(std::move(rc));
    ri = remotes_.size() - 1;
    if (li != kNone) PairUp(li, ri);
  }
  size_t pi = kNone;
  for (size_t i = 0; i < pairs_.size(); ++i)
    if (pairs_[i].local == li && pairs_[i].remote == ri) pi = i;
  if (pi == kNone) return;
  Pair& p = pairs_[pi];
  p.stats.requests_received++;
  p.stats.responses_sent++;
  if (selected_ && *selected_ == pi) last_received_ = now;
  // A waiting or failed pair is queued as a triggered check and leaves recheck mode. In-progress
  // and succeeded pairs are left as they are.
  if (p.st == PairState::kWaiting || p.st == PairState::kFailed) {
    p.st = PairState::kWaiting;
    p.triggered = true;
    p.recheck_at = {};
    p.rechecking = false;
  }
  if (stun::UseCandidate::GetFrom(m) && role_ == Role::kControlled) {
    p.nominated = true;
    // If the pair has not succeeded yet, HandleResponse selects it once our own check on it
    // succeeds.
    if (p.valid) Select(pi, now, out);
  }
  // The peer started first; our checks follow.
  if (!started_ && !remote_pwd_.empty()) BeginChecking(now, out);
}

bool Checklist::HandleResponse(size_t base, const net::Addr& from, const stun::Message& m, TimePoint now,
                               Actions& out) {
  auto it = txns_.find(m.Transaction());
  // false means the response matches none of the tracked checks. A response that does match is
  // dropped quietly below but still returns true.
  if (it == txns_.end()) return false;
  if (Closed()) return true;
  const Txn& t = it->second;
  Pair& p = pairs_[t.pair];
  // Checks must come back from where they went (symmetric addressing).
  if (!(from == remotes_[p.remote].addr) || locals_[p.local].base != base) return true;
  // Responses that fail the address or integrity checks leave the transaction pending, so its
  // retransmissions continue.
  if (!stun::MessageIntegrity::ShortTerm(remote_pwd_).Check(m)) return true;
  // Copied out before the erase, which invalidates t.
  const size_t pi = t.pair;
  const bool nominate = t.nominate;
  const int sends = t.sends;
  const TimePoint first_sent = t.first_sent;
  txns_.erase(it);
  heard_at_ = now;
  if (m.Type().cls == stun::Class::kErrorResponse) {
    auto ec = stun::ErrorCode::GetFrom(m);
    // A role conflict flips the role and queues the pair to be checked again first. Any other
    // error fails only an in-progress pair.
    if (ec && ec->code == stun::code::kRoleConflict) {
      role_ = role_ == Role::kControlling ? Role::kControlled : Role::kControlling;
      p.st = PairState::kWaiting;
      p.triggered = true;
    } else if (p.st == PairState::kInProgress) {
      p.st = PairState::kFailed;
    }
    if (nominate) nominating_ = false;
    return true;
  }
  // Only an answer to the first send times the round trip unambiguously.
  if (sends == 1) {
    // The round-trip time is recorded in seconds, as a double.
    double rtt = std::chrono::duration<double>(now - first_sent).count();
    p.stats.current_rtt = rtt;
    p.stats.total_rtt += rtt;
    p.stats.rtt_samples++;
  }
  p.stats.responses_received++;
  p.st = PairState::kSucceeded;
  p.valid = true;
  p.rechecking = false;
  if (selected_ && *selected_ == pi) last_received_ = now;
  // The controlling side selects when its nomination succeeds. The controlled side selects when a
  // pair that was already nominated by a USE-CANDIDATE request succeeds.
  if (nominate && role_ == Role::kControlling) {
    p.nominated = true;
    nominating_ = false;
    Select(pi, now, out);
  } else if (role_ == Role::kControlled && p.nominated) {
    Select(pi, now, out);
  }
  return true;
}

void Checklist::HandleIndication(const net::Addr& from, TimePoint now) {
  // Only the remote address is compared, not the base. Indications matter only for keeping the
  // selected pair alive.
  if (selected_ && remotes_[pairs_[*selected_].remote].addr == from) last_received_ = now;
}

// Only the first valid pair matching both the base and the source is counted. Datagrams that
// arrive before any pair is valid return false.
bool Checklist::HandlePacket(size_t base, const net::Addr& from, size_t size, TimePoint now, WallTime wall) {
  if (Closed()) return false;
  for (size_t i = 0; i < pairs_.size(); ++i) {
    Pair& p = pairs_[i];
    if (!p.valid || locals_[p.local].base != base || !(remotes_[p.remote].addr == from)) continue;
    p.stats.packets_received++;
    p.stats.bytes_received += size;
    p.stats.last_packet_received = wall;
    if (selected_ && *selected_ == i) last_received_ = now;
    return true;
  }
  return false;
}

std::optional<Checklist::Routed> Checklist::Route() const {
  // Returns nothing before a pair is selected and after Close.
  if (!selected_ || Closed()) return std::nullopt;
  const Pair& p = pairs_[*selected_];
  return Routed{locals_[p.local].base, remotes_[p.remote].addr, *selected_};
}

void Checklist::Sent(size_t pair, size_t size, WallTime wall) {
  // Indices beyond the pair list are ignored, as they are in Discarded.
  if (pair >= pairs_.size()) return;
  PairStats& st = pairs_[pair].stats;
  st.packets_sent++;
  st.bytes_sent += size;
  st.last_packet_sent = wall;
}

void Checklist::Discarded(size_t pair, size_t size) {
  if (pair >= pairs_.size()) return;
  PairStats& st = pairs_[pair].stats;
  st.packets_discarded_on_send++;
  st.bytes_discarded_on_send += size;
}

// Clearing the transactions stops all retransmissions. The closed state then makes Tick,
// HandleRequest and HandlePacket return early.
void Checklist::Close(Actions& out) {
  SetState(ConnectionState::kClosed, out);
  txns_.clear();
}

std::vector<Checklist::PairView> Checklist::Pairs() const {
  std::vector<PairView> v;
  for (size_t i = 0; i < pairs_.size(); ++i) {
    const Pair& p = pairs_[i];
    v.push_back({p.local, p.remote, p.st, p.valid, p.nominated, selected_ && *selected_ == i, p.stats.priority});
  }
  return v;
}

AgentStats Checklist::Stats() const {
  AgentStats st;
  for (const auto& l : locals_) st.candidates.push_back({l.id, false, l.cand, l.network_type});
  for (const auto& r : remotes_) st.candidates.push_back({r.id, true, r.cand, ""});
  // Indexed by PairState, so this array must follow the declaration order of the enum.
  static const char* names[] = {"waiting", "in-progress", "succeeded", "failed"};
  for (const auto& p : pairs_) {
    PairStats ps = p.stats;
    ps.state = names[static_cast<int>(p.st)];
    // A selected pair is reported as nominated even if no USE-CANDIDATE request was seen, as
    // happens on the controlled side's Select path.
    ps.nominated = p.nominated || ps.selected;
    st.pairs.push_back(std::move(ps));
  }
  return st;
}

std::optional<std::pair<net::Addr, net::Addr>> Checklist::SelectedPair() const {
  if (!selected_) return std::nullopt;
  const Pair& p = pairs_[*selected_];
  // Returns the candidates' addresses, not the numbers of their bases.
  return std::make_pair(locals_[p.local].addr, remotes_[p.remote].addr);
}

}  // namespace streamhop::rtc::ice
