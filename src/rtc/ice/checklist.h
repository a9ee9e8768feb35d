// The ICE check list without I/O: candidate pairs, connectivity checks with their
// retransmissions, triggered checks, regular nomination, role conflicts, keepalives and the
// connection state with its disconnected and failed timers. Each event comes with the time it
// happens at, and what to send and which states to announce come back in Actions, so the
// owner does the I/O (and tests drive it with a clock of their own). Not thread-safe: the
// owner serializes the calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rtc/ice/types.h"
#include "rtc/net/net.h"
#include "rtc/stun/message.h"

namespace streamhop::rtc::ice {

using TimePoint = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

struct ChecklistOptions {
  Role role = Role::kControlled;
  std::string local_ufrag, local_pwd;
  uint64_t tie_breaker = 0;
  // Without traffic on the selected pair this long: disconnected, then failed. Checking this
  // long without a selected pair: failed.
  std::chrono::milliseconds disconnected_timeout{5000};
  std::chrono::milliseconds failed_timeout{30000};
  // A check on the selected pair this often keeps it alive and proves consent.
  std::chrono::milliseconds keepalive_interval{2000};
  // Retransmissions of a check: the first after initial_rto, then doubling up to max_rto;
  // the pair fails after max_check_sends sends without an answer.
  std::chrono::milliseconds initial_rto{250};
  std::chrono::milliseconds max_rto{1600};
  int max_check_sends = 7;
  // A pair whose checks all went unanswered is checked again, one send this often, for as
  // long as nothing is selected and checking has not failed: a path that stalled while the
  // list was checking is found again by our checks soon after it is back, not only by the
  // peer's (which may have given up).
  std::chrono::milliseconds recheck_interval{500};
  // Checking this long with nothing from the peer (no check of its own, no answer to ours) may
  // mean the path is down. The owner then probes the path itself, one request to each of its
  // STUN servers per recheck_interval, and reports an answer with PathAnswered: the path is
  // back while the setup is still stuck. Whether the setup can still finish is the owner's to
  // judge from GetProgress.
  std::chrono::milliseconds probe_after{2000};
  // Remote candidates kept, signalled and peer-reflexive together.
  size_t max_remote_candidates = 100;
  // Told once when a remote candidate is refused for the limit.
  std::function<void(const std::string&)> warn;
};

// A datagram to send from the socket the owner numbered `base`.
struct Datagram {
  size_t base = 0;
  net::Addr to;
  std::vector<uint8_t> bytes;
};

// What an event asks of the owner, each list in order.
struct Actions {
  std::vector<Datagram> sends;
  std::vector<ConnectionState> states;
};

class Checklist {
 public:
  // A local candidate; `base` numbers the socket it is sent from. Only host candidates are
  // paired: a server-reflexive one shares its base's socket.
  struct Local {
    sdp::Candidate cand;
    size_t base = 0;
    net::Addr addr;
    std::string id;
    std::string network_type;
  };
  struct Remote {
    sdp::Candidate cand;
    net::Addr addr;
    std::string id;
  };
  enum class PairState { kWaiting, kInProgress, kSucceeded, kFailed };
  // A pair as tests and statistics look at it.
  struct PairView {
    size_t local = 0, remote = 0;
    PairState state = PairState::kWaiting;
    bool valid = false, nominated = false, selected = false;
    uint64_t priority = 0;
  };

  explicit Checklist(ChecklistOptions o);

  Role GetRole() const { return role_; }
  void SetRole(Role r) { role_ = r; }
  ConnectionState State() const { return state_; }
  bool Closed() const { return state_ == ConnectionState::kClosed; }

  void SetRemoteCredentials(const std::string& ufrag, const std::string& pwd);
  void AddLocal(Local l);
  // False when the candidate is not kept: its address is known already, or the limit is met.
  bool AddRemote(const sdp::Candidate& c, const net::Addr& addr);

  // Checking begins (again harmless).
  void Start(TimePoint now, Actions& out);
  // Paced work: retransmissions and give-ups, one new check, nomination, keepalive, timers.
  void Tick(TimePoint now, Actions& out);
  // The earliest time a Tick may have work to do (now when it has some already, max when
  // nothing is pending), so a caller can tick only then. Anything handled since can bring it
  // forward: ask again after each call.
  TimePoint NextTick(TimePoint now) const;
  // A STUN request from `from` on base; answered, or ignored when not for us.
  void HandleRequest(size_t base, const net::Addr& from, const stun::Message& m, TimePoint now, Actions& out);
  // A STUN response; false when it answers none of the checks.
  bool HandleResponse(size_t base, const net::Addr& from, const stun::Message& m, TimePoint now, Actions& out);
  // When the owner should probe the path next; max while no probe is wanted. ProbeSent
  // paces the probes.
  TimePoint NextProbe() const;
  void ProbeSent(TimePoint now);
  // A probe of the path was answered.
  void PathAnswered(TimePoint now);
  // How far this list got with the peer, for telling a setup that is slow from one that is
  // stuck; a time is zero until it happened.
  struct Progress {
    TimePoint checking_since{};
    // A probe was answered while our checks went unanswered: the path carries packets again.
    TimePoint path_answered{};
    // The peer's latest check of its own: it is still trying (one that gave up may still
    // answer ours).
    TimePoint peer_checked{};
    TimePoint selected{};  // a pair was selected: connected
    // Sends of checks on the selected pair (keepalives and their resends) and the answers they
    // got: each answer is one send that made the round trip.
    uint64_t checks_sent = 0, checks_answered = 0;
  };
  Progress GetProgress() const;
  // A STUN indication (a peer's keepalive).
  void HandleIndication(const net::Addr& from, TimePoint now);
  // Any other datagram: true when it came over a valid pair and may go up.
  bool HandlePacket(size_t base, const net::Addr& from, size_t size, TimePoint now, WallTime wall);
  // Where a datagram goes: the socket, the address and the pair it is sent on (the selected
  // one); none before a pair is selected. The owner reports what became of it with Sent or
  // Discarded, so each pair counts what it carried.
  struct Routed {
    size_t base = 0;
    net::Addr to;
    size_t pair = 0;
  };
  std::optional<Routed> Route() const;
  void Sent(size_t pair, size_t size, WallTime wall);
  // The socket refused the datagram (a full buffer or any other failure).
  void Discarded(size_t pair, size_t size);
  void Close(Actions& out);

  const std::vector<Local>& Locals() const { return locals_; }
  const std::vector<Remote>& Remotes() const { return remotes_; }
  std::vector<PairView> Pairs() const;
  AgentStats Stats() const;
  // Local and remote address of the selected pair.
  std::optional<std::pair<net::Addr, net::Addr>> SelectedPair() const;

 private:
  struct Pair {
    size_t local = 0, remote = 0;
    PairState st = PairState::kWaiting;
    bool valid = false;
    bool nominated = false;  // by the controlling side
    bool triggered = false;  // checked ahead of the ordinary order
    TimePoint recheck_at{};  // failed unanswered: checked again from then on
    bool rechecking = false;  // its checks are single sends now, one per recheck_interval
    PairStats stats;
  };
  struct Txn {
    size_t pair = 0;
    bool nominate = false;
    std::vector<uint8_t> bytes;
    int sends = 1;
    TimePoint first_sent, next;
    std::chrono::steady_clock::duration rto{};
  };
  static constexpr size_t kNone = static_cast<size_t>(-1);

  void SetState(ConnectionState s, Actions& out);
  void BeginChecking(TimePoint now, Actions& out);
  void PairUp(size_t li, size_t ri);
  bool RoomForRemote();
  void SendCheck(size_t pi, bool nominate, TimePoint now, Actions& out);
  void Select(size_t pi, TimePoint now, Actions& out);
  // Unanswered pairs are checked again while checking goes on without a selected pair.
  bool Rechecking() const;
  void Answer(size_t base, const net::Addr& to, const stun::Message& req, std::optional<int> error, Actions& out);

  ChecklistOptions opt_;
  Role role_;
  std::string remote_ufrag_, remote_pwd_;
  std::vector<Local> locals_;
  std::vector<Remote> remotes_;
  std::vector<Pair> pairs_;
  std::map<stun::TransactionId, Txn> txns_;
  std::optional<size_t> selected_;
  bool nominating_ = false;
  bool started_ = false;
  bool remote_limit_warned_ = false;
  ConnectionState state_ = ConnectionState::kNew;
  TimePoint checking_since_{}, last_received_{}, last_keepalive_{};
  TimePoint heard_at_{};     // the peer's last check or answer while checking
  TimePoint next_probe_{};   // probes are paced from here
  TimePoint path_answered_{}, peer_checked_{}, selected_at_{};
};

}  // namespace streamhop::rtc::ice
