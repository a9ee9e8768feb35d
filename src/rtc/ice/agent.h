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
#include <optional>
#include <set>
#include <condition_variable>
#include <deque>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/lock.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/timer.h"
#include "rtc/ice/checklist.h"
#include "rtc/ice/types.h"
#include "rtc/net/net.h"
#include "rtc/sdp/candidate.h"
#include "rtc/stun/message.h"

namespace streamhop::rtc::ice {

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
  // While checking goes unanswered: pairs checked again this often, and the path probed
  // through the STUN servers after this long without a word from the peer (ChecklistOptions).
  std::chrono::milliseconds recheck_interval{500};
  std::chrono::milliseconds probe_after{2000};
  std::chrono::milliseconds stun_gather_timeout{3000};
  // The reader task takes the socket back from callers that left it alone this long (Drive).
  std::chrono::milliseconds drive_idle{5};
  // Remote candidates kept, signalled and peer-reflexive together; later ones are ignored
  // (one warning), so a peer cannot grow the pair list without end.
  size_t max_remote_candidates = 100;
  // Where the agent's warnings go; dropped when null.
  std::function<void(const std::string&)> warn;
  // The time its timeouts, retransmissions and pacing run on, and the statistics' dates; the
  // real clock when null.
  base::ClockPtr clock;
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

  // Sends on the selected pair without waiting; fails before a pair is selected. A datagram
  // the socket cannot take now is discarded and counted on the pair (packets_discarded_on_send)
  // and the send still succeeds, so no caller turns a full path into an error per packet;
  // other socket failures are counted the same way and returned.
  base::Result<size_t> Send(std::span<const uint8_t> data);
  base::Status Close();

  ConnectionState State() const;
  GatheringState Gathering() const;
  std::vector<sdp::Candidate> LocalCandidates() const;
  AgentStats Stats() const;
  // The check list's progress with the peer, on the agent's clock.
  Checklist::Progress GetProgress() const;
  // Addresses of the selected pair, when there is one.
  std::optional<std::pair<net::Addr, net::Addr>> SelectedPair() const;

 private:
  struct Socket;
  struct Lookup;

  explicit Agent(Config c);
  void ReadLoop(std::shared_ptr<Socket> s);
  // One datagram read from s; false once the agent is closed.
  bool HandleDatagram(const std::shared_ptr<Socket>& s, const net::Addr& from, std::span<const uint8_t> data);
  Socket* DriveSocket() const;
  void Tick();
  // Arms the next tick for what is due now.
  void RearmLocked() REQUIRES(mu_);
  void HandleStun(const std::shared_ptr<Socket>& s, const net::Addr& from, std::span<const uint8_t> data);
  void HandleLookupAnswerLocked(const std::shared_ptr<Socket>& s, const stun::Message& m) REQUIRES(mu_);
  void Emit(std::function<void()> fn);
  // Announces what the check list decided; returns the datagrams to send.
  void ApplyLocked(Actions& a) REQUIRES(mu_);
  void Flush(const Actions& a);
  void AddLocalLocked(Checklist::Local c) REQUIRES(mu_);
  void GatherSrflx(std::shared_ptr<Socket> s);
  void FinishGatherLocked() REQUIRES(mu_);

  Config cfg_;
  std::string ufrag_, pwd_;

  mutable base::PlainMutex mu_;
  Checklist cl_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Socket>> sockets_ GUARDED_BY(mu_);  // indexed by the check list's base
  // The only socket, once gathered with exactly one: set once (drive_socket_ after
  // drive_socket_ref_), so callers read them without the lock.
  std::shared_ptr<Socket> drive_socket_ref_;
  std::atomic<Socket*> drive_socket_{nullptr};
  std::map<stun::TransactionId, Lookup> lookups_ GUARDED_BY(mu_);  // server-reflexive lookups
  // Where the path is probed while a setup hears nothing (each socket's STUN servers), and the
  // probes in flight, by when they were sent.
  std::vector<std::pair<std::shared_ptr<Socket>, net::Addr>> probe_targets_ GUARDED_BY(mu_);
  std::map<stun::TransactionId, base::Clock::time_point> probes_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  GatheringState gathering_ GUARDED_BY(mu_) = GatheringState::kNew;
  int pending_srflx_ GUARDED_BY(mu_) = 0;

  std::function<void(std::optional<sdp::Candidate>)> on_candidate_ GUARDED_BY(mu_);
  std::function<void(ConnectionState)> on_state_ GUARDED_BY(mu_);
  std::function<void(GatheringState)> on_gathering_ GUARDED_BY(mu_);
  // Shared, so taking it per datagram copies no closure.
  std::shared_ptr<const std::function<void(std::span<const uint8_t>)>> on_packet_ GUARDED_BY(mu_);

  // The worker that runs the agent's tasks and ticks (set by Create, like alarm_).
  base::Worker* home_ = nullptr;
  base::Queue<std::function<void()>> events_{4096};
  // Ticks when the check list or a lookup has work due (never more often than the check
  // interval), so a quiet connected agent wakes its worker only for keepalives and timeouts.
  // Stopped by Close, so it never outlives the agent.
  std::unique_ptr<base::Alarm> alarm_;
  base::Clock::time_point last_tick_ GUARDED_BY(mu_){};
  base::Event event_task_started_, events_done_;
  // Tasks and threads are told apart by their parkers (several tasks share a thread).
  const void* event_task_ = nullptr;
  base::PlainMutex readers_mu_;
  base::CondVar readers_cv_;
  int readers_active_ GUARDED_BY(readers_mu_) = 0;
  std::set<const void*> readers_ GUARDED_BY(readers_mu_);
};

}  // namespace streamhop::rtc::ice
