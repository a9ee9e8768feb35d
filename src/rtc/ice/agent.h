// A full ICE agent (RFC 8445) over UDP: host, server-reflexive and peer-reflexive candidates,
// trickle, both roles with tie-breaking, regular nomination, keepalive/consent, and the
// disconnected/failed timers. Media and DTLS datagrams share the agent's sockets.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <condition_variable>
#include <deque>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "rtc/net/net.h"
#include "rtc/sdp/candidate.h"
#include "rtc/stun/message.h"

namespace streamhop::rtc::ice {

// W3C RTCIceConnectionState.
enum class ConnectionState { kNew, kChecking, kConnected, kCompleted, kDisconnected, kFailed, kClosed };
std::string_view ConnectionStateName(ConnectionState s);
// W3C RTCIceGatheringState.
enum class GatheringState { kNew, kGathering, kComplete };
std::string_view GatheringStateName(GatheringState s);

enum class Role { kControlling, kControlled };

struct Config {
  Role role = Role::kControlled;
  // Generated when empty.
  std::string local_ufrag;
  std::string local_pwd;
  // "stun:host:port" URLs; server-reflexive candidates are gathered through each.
  std::vector<std::string> stun_urls;
  // Keeps an interface by name; null keeps all.
  std::function<bool(const std::string&)> interface_filter;
  // Keeps a local address; null keeps all.
  std::function<bool(const net::Addr&)> ip_filter;
  bool include_loopback = false;
  // When set, every datagram of the agent goes over this socket, and its address is the only
  // host candidate.
  net::PacketConnPtr mux;
  // Opens the sockets otherwise; SystemNet when null.
  net::NetPtr net;

  std::chrono::milliseconds disconnected_timeout{5000};
  std::chrono::milliseconds failed_timeout{30000};
  std::chrono::milliseconds keepalive_interval{2000};
  std::chrono::milliseconds check_interval{20};  // pacing of new checks (Ta)
  std::chrono::milliseconds stun_gather_timeout{3000};
  // Remote candidates kept, signalled and peer-reflexive together; later ones are ignored
  // (one warning), so a peer cannot grow the pair list without end.
  size_t max_remote_candidates = 100;
  // Where the agent's warnings go; dropped when null.
  std::function<void(const std::string&)> warn;
};

// One candidate pair as statistics see it.
struct PairStats {
  std::string local_id, remote_id;
  std::string state;  // "waiting", "in-progress", "succeeded", "failed"
  bool nominated = false;
  bool selected = false;
  uint64_t requests_sent = 0, responses_received = 0, requests_received = 0, responses_sent = 0;
  uint64_t packets_sent = 0, packets_received = 0, bytes_sent = 0, bytes_received = 0;
  std::optional<double> current_rtt;  // seconds
  double total_rtt = 0;
  uint64_t rtt_samples = 0;
  std::optional<std::chrono::system_clock::time_point> last_packet_sent, last_packet_received;
  uint64_t priority = 0;
};

struct CandidateStats {
  std::string id;
  bool remote = false;
  sdp::Candidate candidate;
  std::string network_type;  // local only
};

struct AgentStats {
  std::vector<CandidateStats> candidates;
  std::vector<PairStats> pairs;
};

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  static base::Result<std::shared_ptr<Agent>> Create(Config config);
  ~Agent();

  const std::string& LocalUfrag() const { return ufrag_; }
  const std::string& LocalPwd() const { return pwd_; }
  Role GetRole() const;
  void SetRole(Role r);

  // Callbacks run in order on the agent's callback task; nullopt candidate = gathering done.
  void OnCandidate(std::function<void(std::optional<sdp::Candidate>)> fn);
  void OnConnectionStateChange(std::function<void(ConnectionState)> fn);
  void OnGatheringStateChange(std::function<void(GatheringState)> fn);
  // Non-STUN datagrams from the peer; runs on the socket's reader task (keep it quick).
  void OnPacket(std::function<void(std::span<const uint8_t>)> fn);

  // Opens the sockets and gathers; candidates arrive through OnCandidate.
  base::Status GatherCandidates();
  base::Status SetRemoteCredentials(const std::string& ufrag, const std::string& pwd);
  // mDNS, TCP and unresolvable candidates are ignored without error.
  base::Status AddRemoteCandidate(const sdp::Candidate& c);
  // Starts checking once remote credentials are known (called again is harmless).
  void Start();

  // A thread that waits for media may read the socket itself instead of waiting for the
  // agent's reader task to hand each datagram over (one wake-up per packet less). Drive reads
  // one datagram on the calling thread and handles it exactly as the reader task would (STUN
  // answered, everything else to OnPacket). Only one thread reads at a time: kBusy means
  // another one does, and the waiter's wake runs (on some thread, no lock held) when the turn
  // may be free. kUnavailable: closed, or more than one socket; wait for OnPacket instead.
  // The reader task stands aside while callers drive and takes the socket back once they
  // have left it alone for a few milliseconds, so STUN and DTLS never depend on a caller.
  struct DriveWaiter {
    std::function<void()> wake;
  };
  enum class DriveResult { kRead, kBusy, kUnavailable };
  DriveResult Drive(const std::shared_ptr<DriveWaiter>& w);
  // Ends a caller's turn (it stops reading for now): the next waiting caller is woken.
  void EndDrive();
  // Takes w out of the waiting callers, if it is there.
  void CancelDrive(const std::shared_ptr<DriveWaiter>& w);
  // Cuts short the socket read of the caller driving with w, if it is driving now: its Drive
  // returns kRead within the socket's longest wait (a tenth of a second for UDP sockets).
  void Interrupt(const std::shared_ptr<DriveWaiter>& w);

  // Sends on the selected pair; fails before a pair is selected.
  base::Result<size_t> Send(std::span<const uint8_t> data);
  base::Status Close();

  ConnectionState State() const;
  GatheringState Gathering() const;
  std::vector<sdp::Candidate> LocalCandidates() const;
  AgentStats Stats() const;
  // Addresses of the selected pair, when there is one.
  std::optional<std::pair<net::Addr, net::Addr>> SelectedPair() const;

 private:
  struct Socket;
  struct LocalCand;
  struct RemoteCand;
  struct Pair;
  struct Txn;

  explicit Agent(Config c);
  void ReadLoop(std::shared_ptr<Socket> s);
  // One datagram read from s; false once the agent is closed.
  bool HandleDatagram(const std::shared_ptr<Socket>& s, const net::Addr& from, std::span<const uint8_t> data);
  Socket* DriveSocket() const;
  void TickLoop();
  void HandleStun(const std::shared_ptr<Socket>& s, const net::Addr& from, std::span<const uint8_t> data);
  void HandleRequest(const std::shared_ptr<Socket>& s, const net::Addr& from, const stun::Message& m);
  void HandleResponse(const std::shared_ptr<Socket>& s, const net::Addr& from, const stun::Message& m);
  void Emit(std::function<void()> fn);
  void SetStateLocked(ConnectionState s);
  void AddLocalLocked(LocalCand c);
  void PairLocked(size_t local_idx, size_t remote_idx);
  void SortPairsLocked();
  uint64_t PairPriority(uint32_t local, uint32_t remote) const;
  struct Outgoing {
    std::shared_ptr<Socket> sock;
    net::Addr to;
    std::vector<uint8_t> bytes;
  };
  base::Result<Outgoing> BuildCheckLocked(Pair& p, bool nominate);
  void MaybeSelectLocked(size_t pair_idx);
  void GatherSrflx(std::shared_ptr<Socket> s);
  void FinishGatherLocked();
  // Whether another remote candidate may be kept; warns once when not.
  bool RoomForRemoteLocked();

  Config cfg_;
  std::string ufrag_, pwd_;
  uint64_t tie_breaker_;

  mutable std::mutex mu_;
  Role role_;
  std::string remote_ufrag_, remote_pwd_;
  std::vector<std::shared_ptr<Socket>> sockets_;
  // The only socket, once gathered with exactly one: set once (drive_socket_ after
  // drive_socket_ref_), so callers read them without the lock.
  std::shared_ptr<Socket> drive_socket_ref_;
  std::atomic<Socket*> drive_socket_{nullptr};
  std::vector<LocalCand> locals_;
  std::vector<RemoteCand> remotes_;
  std::vector<Pair> pairs_;
  std::map<stun::TransactionId, Txn> txns_;
  std::optional<size_t> selected_;
  bool nominating_ = false;
  bool started_ = false;
  bool closed_ = false;
  ConnectionState state_ = ConnectionState::kNew;
  GatheringState gathering_ = GatheringState::kNew;
  int pending_srflx_ = 0;
  bool remote_limit_warned_ = false;
  std::chrono::steady_clock::time_point checking_since_;
  std::chrono::steady_clock::time_point last_received_;
  std::chrono::steady_clock::time_point last_keepalive_;

  std::function<void(std::optional<sdp::Candidate>)> on_candidate_;
  std::function<void(ConnectionState)> on_state_;
  std::function<void(GatheringState)> on_gathering_;
  // Shared, so taking it per datagram copies no closure.
  std::shared_ptr<const std::function<void(std::span<const uint8_t>)>> on_packet_;

  base::Queue<std::function<void()>> events_{4096};
  std::thread event_thread_, tick_thread_;
  std::vector<std::thread> readers_;
  base::Event stop_;
  base::Event event_thread_started_, events_done_;
  std::thread::id event_thread_id_;
  std::mutex readers_mu_;
  std::condition_variable readers_cv_;
  int readers_active_ = 0;
  std::set<std::thread::id> reader_ids_;
};

// RFC 8445 candidate priority.
uint32_t CandidatePriority(sdp::CandidateType type, uint32_t local_pref, uint16_t component);

}  // namespace streamhop::rtc::ice
