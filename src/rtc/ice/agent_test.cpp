#include "rtc/ice/agent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/lock.h"
#include "base/task.h"
#include "base/testing/clock.h"

using namespace streamhop;
using namespace std::chrono_literals;
using rtc::ice::Agent;
using rtc::ice::ConnectionState;
using rtc::ice::Role;

namespace {

struct Peer {
  std::shared_ptr<Agent> agent;
  base::PlainMutex mu;
  // Complete once gathered is set; the tests read it without the lock after that.
  std::vector<rtc::sdp::Candidate> cands;
  base::Event gathered;
  std::vector<ConnectionState> states GUARDED_BY(mu);
  base::Queue<std::vector<uint8_t>> packets{1024};

  explicit Peer(Role role, std::chrono::milliseconds disc = 5000ms, std::chrono::milliseconds failed = 30000ms,
                const std::function<void(rtc::ice::Config&)>& tune = nullptr) {
    rtc::ice::Config c;
    c.role = role;
    c.include_loopback = true;
    c.ip_filter = [](const rtc::net::Addr& a) { return a.IsV4() && a.IsLoopback(); };
    c.disconnected_timeout = disc;
    c.failed_timeout = failed;
    c.keepalive_interval = 200ms;
    if (tune) tune(c);
    agent = *Agent::Create(c);
    agent->OnCandidate([this](std::optional<rtc::sdp::Candidate> cand) {
      base::LockGuard g(mu);
      if (cand) cands.push_back(*cand);
      else gathered.Set();
    });
    agent->OnConnectionStateChange([this](ConnectionState s) {
      base::LockGuard g(mu);
      states.push_back(s);
    });
    agent->OnPacket([this](std::span<const uint8_t> d) { packets.TryPush({d.begin(), d.end()}); });
  }
  bool Saw(ConnectionState s) {
    base::LockGuard g(mu);
    return std::find(states.begin(), states.end(), s) != states.end();
  }
};

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

void Connect(Peer& a, Peer& b) {
  ASSERT_TRUE(a.agent->GatherCandidates());
  ASSERT_TRUE(b.agent->GatherCandidates());
  ASSERT_TRUE(a.gathered.Wait(base::Background(), 2s));
  ASSERT_TRUE(b.gathered.Wait(base::Background(), 2s));
  ASSERT_TRUE(a.agent->SetRemoteCredentials(b.agent->LocalUfrag(), b.agent->LocalPwd()));
  ASSERT_TRUE(b.agent->SetRemoteCredentials(a.agent->LocalUfrag(), a.agent->LocalPwd()));
  for (auto& c : b.cands) ASSERT_TRUE(a.agent->AddRemoteCandidate(c));
  for (auto& c : a.cands) ASSERT_TRUE(b.agent->AddRemoteCandidate(c));
  a.agent->Start();
  b.agent->Start();
}

// The system's sockets, whose sends can be made to fail with an errno as a full buffer or a
// firewall would, and which can be made deaf: what they read is dropped.
struct FailingConn : rtc::net::PacketConn {
  rtc::net::PacketConnPtr inner;
  std::atomic<int> fail{0};
  std::atomic<bool> deaf{false};
  std::atomic<int> dropped{0};
  explicit FailingConn(rtc::net::PacketConnPtr c) : inner(std::move(c)) {}
  base::Result<size_t> ReadFrom(std::span<uint8_t> buf, rtc::net::Addr& from) override {
    for (;;) {
      auto n = inner->ReadFrom(buf, from);
      if (!n || !deaf) return n;
      dropped++;
    }
  }
  base::Result<size_t> WriteTo(std::span<const uint8_t> data, const rtc::net::Addr& to) override {
    if (int e = fail.load()) return base::Fail(rtc::net::SendError(e));
    return inner->WriteTo(data, to);
  }
  base::Status Close() override { return inner->Close(); }
  rtc::net::Addr LocalAddr() const override { return inner->LocalAddr(); }
  base::Status SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> t) override {
    return inner->SetReadDeadline(t);
  }
};

struct FailingNet : rtc::net::Net {
  rtc::net::SystemNet sys;
  base::PlainMutex mu;
  std::vector<std::shared_ptr<FailingConn>> made GUARDED_BY(mu);
  base::Result<rtc::net::PacketConnPtr> ListenUDP(const rtc::net::Addr& local) override {
    auto c = sys.ListenUDP(local);
    if (!c) return c;
    auto f = std::make_shared<FailingConn>(*c);
    base::LockGuard g(mu);
    made.push_back(f);
    return rtc::net::PacketConnPtr(f);
  }
  base::Result<std::vector<rtc::net::Interface>> Interfaces() override { return sys.Interfaces(); }
  void Fail(int err) {
    base::LockGuard g(mu);
    for (auto& c : made) c->fail = err;
  }
  void Deafen() {
    base::LockGuard g(mu);
    for (auto& c : made) c->deaf = true;
  }
  int Dropped() {
    base::LockGuard g(mu);
    int n = 0;
    for (auto& c : made) n += c->dropped;
    return n;
  }
};

rtc::ice::PairStats SelectedPair(Agent& a) {
  for (auto& p : a.Stats().pairs)
    if (p.selected) return p;
  return {};
}

}  // namespace

TEST(IceAgentTest, ConnectsOverLoopbackAndCarriesPackets) {
  Peer a(Role::kControlling), b(Role::kControlled);
  Connect(a, b);
  ASSERT_TRUE(WaitFor([&] { return a.Saw(ConnectionState::kConnected) && b.Saw(ConnectionState::kConnected); }));
  ASSERT_FALSE(a.cands.empty());
  EXPECT_EQ(a.cands[0].String().rfind("candidate:", 0), 0u);
  EXPECT_EQ(a.cands[0].address, "127.0.0.1");
  uint8_t pkt[] = {0x80, 0x60, 0, 1};
  ASSERT_TRUE(a.agent->Send(pkt));
  auto got = b.packets.Pop(base::Background(), 2s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 4u);
  ASSERT_TRUE(b.agent->Send(pkt));
  ASSERT_TRUE(a.packets.Pop(base::Background(), 2s));
  auto st = a.agent->Stats();
  bool selected = false;
  for (auto& p : st.pairs) selected |= p.selected && p.state == "succeeded" && p.rtt_samples > 0;
  EXPECT_TRUE(selected);
  a.agent->Close();
  b.agent->Close();
}

TEST(IceAgentTest, RoleConflictResolves) {
  Peer a(Role::kControlling), b(Role::kControlling);
  Connect(a, b);
  ASSERT_TRUE(WaitFor([&] { return a.Saw(ConnectionState::kConnected) && b.Saw(ConnectionState::kConnected); }));
  EXPECT_NE(a.agent->GetRole(), b.agent->GetRole());
  a.agent->Close();
  b.agent->Close();
}

// On the test's clock, from the last datagram heard: disconnected once 300 ms pass without a
// word, failed once 900 ms do.
TEST(IceAgentTest, PeerLossGoesDisconnectedThenFailed) {
  auto clock = base::testing::FakeClock::New();
  auto net = std::make_shared<FailingNet>();
  Peer a(Role::kControlling, 300ms, 900ms,
         [&](rtc::ice::Config& c) {
           c.clock = clock;
           c.net = net;
         }),
      b(Role::kControlled);
  Connect(a, b);
  ASSERT_TRUE(WaitFor([&] {
    clock->Advance(10ms);
    return a.Saw(ConnectionState::kConnected);
  }));
  // Heard now, then deaf: a datagram sent after the others is dropped once every one before it
  // was handled, so nothing is heard later on the test's clock.
  uint8_t pkt[] = {0x80, 0x60, 0, 1};
  ASSERT_TRUE(b.agent->Send(pkt));
  ASSERT_TRUE(a.packets.Pop(base::Background(), 2s));
  net->Deafen();
  auto stranger = rtc::net::UDPConn::Listen(*rtc::net::Addr::Parse("127.0.0.1", 0));
  ASSERT_TRUE(stranger);
  (void)(*stranger)->WriteTo(pkt, *rtc::net::Addr::Parse(a.cands[0].address, a.cands[0].port));
  ASSERT_TRUE(WaitFor([&] { return net->Dropped() > 0; }));

  // A tick may come one check interval (20 ms) after what it looks at fell due.
  clock->Advance(299ms);
  EXPECT_EQ(a.agent->State(), ConnectionState::kConnected);
  clock->Advance(21ms);
  EXPECT_EQ(a.agent->State(), ConnectionState::kDisconnected);
  clock->Advance(579ms);
  EXPECT_EQ(a.agent->State(), ConnectionState::kDisconnected);
  clock->Advance(21ms);
  EXPECT_EQ(a.agent->State(), ConnectionState::kFailed);
  EXPECT_TRUE(WaitFor([&] { return a.Saw(ConnectionState::kDisconnected) && a.Saw(ConnectionState::kFailed); }));
  a.agent->Close();
  b.agent->Close();
  EXPECT_EQ(a.agent->State(), ConnectionState::kClosed);
}

TEST(IceAgentTest, IgnoresUnusableRemoteCandidatesAndForeignPackets) {
  Peer a(Role::kControlled);
  ASSERT_TRUE(a.agent->GatherCandidates());
  for (const char* text : {"candidate:1 1 udp 2122260223 abcd-1234.local 5000 typ host",
                           "candidate:1 1 tcp 1518280447 127.0.0.1 9 typ host tcptype active",
                           "candidate:1 2 udp 2122260222 127.0.0.1 5001 typ host"}) {
    auto c = rtc::sdp::ParseCandidate(text);
    ASSERT_TRUE(c) << text;
    EXPECT_TRUE(a.agent->AddRemoteCandidate(*c));
  }
  // A datagram from a peer that never passed a check does not reach the upper layer.
  ASSERT_TRUE(a.gathered.Wait(base::Background(), 2s));
  auto stranger = rtc::net::UDPConn::Listen(*rtc::net::Addr::Parse("127.0.0.1", 0));
  ASSERT_TRUE(stranger);
  auto to = rtc::net::Addr::Parse(a.cands[0].address, a.cands[0].port);
  uint8_t junk[] = {0x80, 1, 2, 3};
  (*stranger)->WriteTo(junk, *to);
  EXPECT_FALSE(a.packets.Pop(base::Background(), 200ms));
  a.agent->Close();
}

// Candidates beyond the limit are ignored without an error and with one warning; those kept
// still connect.
TEST(IceAgentTest, RemoteCandidatesAreCapped) {
  auto warnings = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  Peer a(Role::kControlling, 5000ms, 30000ms, [&](rtc::ice::Config& c) {
    c.max_remote_candidates = 3;
    c.warn = [warnings, mu](const std::string& m) {
      std::lock_guard g(*mu);
      warnings->push_back(m);
    };
  });
  Peer b(Role::kControlled);
  ASSERT_TRUE(a.agent->GatherCandidates());
  ASSERT_TRUE(b.agent->GatherCandidates());
  ASSERT_TRUE(a.gathered.Wait(base::Background(), 2s));
  ASSERT_TRUE(b.gathered.Wait(base::Background(), 2s));
  ASSERT_TRUE(a.agent->SetRemoteCredentials(b.agent->LocalUfrag(), b.agent->LocalPwd()));
  ASSERT_TRUE(b.agent->SetRemoteCredentials(a.agent->LocalUfrag(), a.agent->LocalPwd()));
  ASSERT_FALSE(b.cands.empty());
  ASSERT_TRUE(a.agent->AddRemoteCandidate(b.cands[0]));
  for (int port = 7000; port < 7050; port++) {
    auto c = rtc::sdp::ParseCandidate("candidate:9 1 udp 2122260223 127.0.0.1 " + std::to_string(port) + " typ host");
    ASSERT_TRUE(c);
    EXPECT_TRUE(a.agent->AddRemoteCandidate(*c)) << "ignored, not refused";
  }
  auto st = a.agent->Stats();
  size_t remote = 0;
  for (const auto& c : st.candidates) remote += c.remote ? 1 : 0;
  EXPECT_EQ(remote, 3u);
  EXPECT_LE(st.pairs.size(), 3u);
  {
    std::lock_guard g(*mu);
    ASSERT_EQ(warnings->size(), 1u);
    EXPECT_NE((*warnings)[0].find("limit of 3"), std::string::npos) << (*warnings)[0];
  }
  for (auto& c : a.cands) ASSERT_TRUE(b.agent->AddRemoteCandidate(c));
  a.agent->Start();
  b.agent->Start();
  EXPECT_TRUE(WaitFor([&] { return a.Saw(ConnectionState::kConnected) && b.Saw(ConnectionState::kConnected); }));
  a.agent->Close();
  b.agent->Close();
}

// A caller that drives the socket gets the datagrams on its own thread; STUN keeps being
// answered meanwhile, a second caller waits for its turn, and the agent's own reader takes
// the socket back once callers stop.
TEST(IceAgentTest, CallerDrivesTheSocketAndHandsItBack) {
  // The reader task waits long before it takes the socket back, so a driver that a busy
  // machine holds up for a moment between two reads keeps its turn. The agent's timeouts run on
  // the test's clock, so no hold-up makes it disconnected.
  auto clock = base::testing::FakeClock::New();
  Peer a(Role::kControlling, 2000ms, 30000ms,
         [&](rtc::ice::Config& c) {
           c.drive_idle = 300ms;
           c.clock = clock;
         }),
      b(Role::kControlled);
  std::atomic<std::thread::id> delivered_on{};
  a.agent->OnPacket([&](std::span<const uint8_t> d) {
    delivered_on = std::this_thread::get_id();
    a.packets.TryPush({d.begin(), d.end()});
  });
  Connect(a, b);
  ASSERT_TRUE(WaitFor([&] {
    clock->Advance(10ms);
    return a.Saw(ConnectionState::kConnected) && b.Saw(ConnectionState::kConnected) &&
           a.agent->SelectedPair().has_value() && b.agent->SelectedPair().has_value();
  }));

  auto woken = std::make_shared<base::Event>();
  auto waiter = std::make_shared<Agent::DriveWaiter>();
  waiter->wake = [woken] { woken->Set(); };
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::thread::id driver_id;
  base::Event driving;
  std::thread driver([&] {
    driver_id = std::this_thread::get_id();
    driving.Set();
    auto turn = std::make_shared<base::Queue<int>>(4);
    auto mine = std::make_shared<Agent::DriveWaiter>();
    mine->wake = [turn] { turn->TryPush(1); };
    while (!stop) {
      auto r = a.agent->Drive(mine);
      if (r == Agent::DriveResult::kUnavailable) break;
      if (r == Agent::DriveResult::kRead) reads++;
      else (void)turn->Pop(base::Background(), 100ms);  // the agent's reader hands over
    }
    a.agent->CancelDrive(mine);
    a.agent->EndDrive();
  });
  ASSERT_TRUE(driving.Wait(base::Background(), 2s));
  // Once the caller reads, packets arrive on its thread.
  uint8_t pkt[] = {0x80, 0x60, 0, 1};
  ASSERT_TRUE(WaitFor([&] {
    (void)b.agent->Send(pkt);
    auto got = a.packets.Pop(base::Background(), 50ms);
    return got && delivered_on.load() == driver_id;
  }));
  // From then on every datagram goes to the caller: the agent's reader stays out of its way.
  int on_driver = 0;
  for (int i = 0; i < 40; i++) {
    (void)b.agent->Send(pkt);
    if (a.packets.Pop(base::Background(), 1s) && delivered_on.load() == driver_id) on_driver++;
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(on_driver, 40);
  // Keepalive rounds past the disconnected timeout with only the caller reading: each round's
  // answer reaches the check list through the caller, and the agent stays connected.
  for (int round = 0; round < 15; round++) {
    const auto answered = SelectedPair(*a.agent).responses_received;
    clock->Advance(200ms);
    ASSERT_TRUE(WaitFor([&] { return SelectedPair(*a.agent).responses_received > answered; })) << round;
  }
  EXPECT_EQ(a.agent->State(), ConnectionState::kConnected);
  EXPECT_FALSE(a.Saw(ConnectionState::kDisconnected));
  EXPECT_GT(reads.load(), 2);

  // Another caller finds the socket taken and is woken when the turn may be free.
  (void)b.agent->Send(pkt);
  auto r = Agent::DriveResult::kRead;
  for (int i = 0; i < 100 && r != Agent::DriveResult::kBusy; i++) {
    r = a.agent->Drive(waiter);
    if (r != Agent::DriveResult::kBusy) std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(r, Agent::DriveResult::kBusy);
  stop = true;
  (void)b.agent->Send(pkt);  // unblocks the driver's read
  driver.join();
  EXPECT_TRUE(woken->Wait(base::Background(), 2s));
  a.agent->CancelDrive(waiter);

  // Left alone, the socket goes back to the agent's reader.
  while (a.packets.TryPop()) {
  }
  ASSERT_TRUE(WaitFor([&] {
    (void)b.agent->Send(pkt);
    auto got = a.packets.Pop(base::Background(), 50ms);
    return got && delivered_on.load() != driver_id && delivered_on.load() != std::this_thread::get_id();
  }));
  a.agent->Close();
  b.agent->Close();
}

// Close ends a caller blocked in its read, and a closed agent offers no turn; Interrupt cuts
// a blocked read short. The caller is a plain thread or a task (which parks while it reads).
TEST(IceAgentTest, CloseEndsABlockedDriver) {
  for (bool task : {false, true}) {
    SCOPED_TRACE(task ? "task" : "thread");
    Peer a(Role::kControlling), b(Role::kControlled);
    Connect(a, b);
    ASSERT_TRUE(WaitFor([&] { return a.Saw(ConnectionState::kConnected); }));
    auto waiter = std::make_shared<Agent::DriveWaiter>();
    base::Event ended;
    std::atomic<int> reads{0};
    auto drive = [&] {
      while (a.agent->Drive(waiter) != Agent::DriveResult::kUnavailable) reads++;
      ended.Set();
    };
    std::thread driver;
    if (task) base::GoTask(drive);
    else driver = std::thread(drive);
    std::this_thread::sleep_for(100ms);
    b.agent->Close();  // nothing more arrives: the driver sits in its read
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(ended.IsSet());
    int before = reads;
    a.agent->Interrupt(waiter);
    EXPECT_TRUE(WaitFor([&] { return reads > before; }, 2000ms));
    auto t0 = std::chrono::steady_clock::now();
    a.agent->Close();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_TRUE(ended.Wait(base::Background(), 2s));
    if (driver.joinable()) driver.join();
    EXPECT_EQ(a.agent->Drive(nullptr), Agent::DriveResult::kUnavailable);
  }
}

// A socket that cannot take a datagram does not fail the send: the datagram is counted as
// discarded on the pair it was sent on. A refused send is counted too, and is an error.
TEST(IceAgentTest, FullSocketsDiscardAndCountRefusalsAreErrors) {
  auto net = std::make_shared<FailingNet>();
  Peer a(Role::kControlling, 5000ms, 30000ms, [&](rtc::ice::Config& c) { c.net = net; });
  Peer b(Role::kControlled);
  Connect(a, b);
  ASSERT_TRUE(WaitFor([&] { return a.Saw(ConnectionState::kConnected) && b.Saw(ConnectionState::kConnected); }));
  std::vector<uint8_t> pkt(100, 0x80);
  ASSERT_TRUE(a.agent->Send(pkt));
  ASSERT_TRUE(b.packets.Pop(base::Background(), 2s));
  const auto before = SelectedPair(*a.agent);
  EXPECT_EQ(before.packets_discarded_on_send, 0u);

  net->Fail(EAGAIN);
  for (int i = 0; i < 3; i++) {
    auto r = a.agent->Send(pkt);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, pkt.size());
  }
  net->Fail(ENOBUFS);
  ASSERT_TRUE(a.agent->Send(std::span<const uint8_t>(pkt.data(), 50)));
  net->Fail(EPERM);
  auto refused = a.agent->Send(pkt);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(rtc::net::IsDiscard(refused.error()));
  EXPECT_EQ(refused.error().Message(), std::string("write udp: ") + std::strerror(EPERM));

  auto during = SelectedPair(*a.agent);
  EXPECT_EQ(during.packets_discarded_on_send, 5u);
  EXPECT_EQ(during.bytes_discarded_on_send, 3 * 100u + 50 + 100);
  EXPECT_EQ(during.packets_sent, before.packets_sent);
  EXPECT_EQ(during.bytes_sent, before.bytes_sent);

  net->Fail(0);
  ASSERT_TRUE(a.agent->Send(pkt));
  ASSERT_TRUE(b.packets.Pop(base::Background(), 2s));
  auto after = SelectedPair(*a.agent);
  EXPECT_EQ(after.packets_sent, before.packets_sent + 1);
  EXPECT_EQ(after.packets_discarded_on_send, 5u);
  a.agent->Close();
  b.agent->Close();
}
