#include "rtc/ice/agent.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace streamhop;
using namespace std::chrono_literals;
using rtc::ice::Agent;
using rtc::ice::ConnectionState;
using rtc::ice::Role;

namespace {

struct Peer {
  std::shared_ptr<Agent> agent;
  std::mutex mu;
  std::vector<rtc::sdp::Candidate> cands;
  base::Event gathered;
  std::vector<ConnectionState> states;
  base::Queue<std::vector<uint8_t>> packets{1024};

  explicit Peer(Role role, std::chrono::milliseconds disc = 5000ms, std::chrono::milliseconds failed = 30000ms) {
    rtc::ice::Config c;
    c.role = role;
    c.include_loopback = true;
    c.ip_filter = [](const rtc::net::Addr& a) { return a.IsV4() && a.IsLoopback(); };
    c.disconnected_timeout = disc;
    c.failed_timeout = failed;
    c.keepalive_interval = 200ms;
    agent = *Agent::Create(c);
    agent->OnCandidate([this](std::optional<rtc::sdp::Candidate> cand) {
      std::lock_guard g(mu);
      if (cand) cands.push_back(*cand);
      else gathered.Set();
    });
    agent->OnConnectionStateChange([this](ConnectionState s) {
      std::lock_guard g(mu);
      states.push_back(s);
    });
    agent->OnPacket([this](std::span<const uint8_t> d) { packets.TryPush({d.begin(), d.end()}); });
  }
  bool Saw(ConnectionState s) {
    std::lock_guard g(mu);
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

TEST(IceAgentTest, PeerLossGoesDisconnectedThenFailed) {
  Peer a(Role::kControlling, 300ms, 900ms), b(Role::kControlled);
  Connect(a, b);
  ASSERT_TRUE(WaitFor([&] { return a.Saw(ConnectionState::kConnected); }));
  b.agent->Close();
  EXPECT_TRUE(WaitFor([&] { return a.Saw(ConnectionState::kDisconnected); }, 3000ms));
  EXPECT_TRUE(WaitFor([&] { return a.Saw(ConnectionState::kFailed); }, 3000ms));
  a.agent->Close();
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
