/*
 * Tests the shared helpers: the UUID form and uniqueness, SetupPacer's back-off and its withdrawn
 * and cancelled turns on a fake clock, and SilenceVerdict's withdraw test. It also tests the
 * candidate routines against small fake peer connections that record or refuse what they get, and
 * the loopback state report with and without a peer connection.
 */
#include "connection/common/common.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "base/testing/clock.h"

namespace streamhop::connection::common {
namespace {

// Two hundred ids must all match the version-4 form (version digit 4, variant digit 8, 9, a or b)
// and all differ, since any repeat leaves the set below 200.
TEST(NewUUID, CanonicalVersion4AndFresh) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; i++) {
    auto id = NewUUID();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// Waits before each setup of a path, on a clock that moves to a wait's end at once: the spacing
// after a setup that delivered, doubling for each one in a row that did not, up to the most.
TEST(SetupPacer, SpacingBacksOffWhileSetupsComeUpAndDeliverNothing) {
  using std::chrono::seconds;
  auto clock = base::testing::FakeClock::New(true);
  // The expected waits take the default options' spacing as 5 s and their most as 60 s.
  RecoveryOptions o;
  o.clock = clock;
  SetupPacer pacer(o);
  // What became of the setup before each one: it delivered, came up and carried nothing (the
  // far side took it and sends nothing), or never came up (the path is down).
  enum Fate { kNone, kDelivered, kSilent, kDown };
  struct Step {
    const char* what;
    Fate before;
    seconds wait;
  } steps[] = {
      {"the first setup", kNone, seconds(0)},
      {"after one that delivered", kDelivered, seconds(5)},
      {"after one that came up silent", kSilent, seconds(5)},
      {"two in a row", kSilent, seconds(10)},
      {"one that never came up keeps the row", kDown, seconds(10)},
      {"three", kSilent, seconds(20)},
      {"four", kSilent, seconds(40)},
      {"at most a minute", kSilent, seconds(60)},
      {"still", kSilent, seconds(60)},
      {"it delivered again", kDelivered, seconds(5)},
      {"setups on a path that is down are not held back", kDown, seconds(5)},
      {"nor are the next", kDown, seconds(5)},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    // The clock has not moved since the last kGo, so this stamp equals the pacer's latest start
    // and that setup counts as having come up.
    if (s.before == kSilent || s.before == kDelivered) pacer.Connected(clock->Now());
    if (s.before == kDelivered) pacer.Delivered(clock->Now());
    const auto before = clock->Now();
    ASSERT_EQ(pacer.WaitTurn(base::Background()), SetupPacer::Turn::kGo);
    // E.g. at the 'four' step the row is 4, so 5 s is doubled three times to 40 s; at 'at most a
    // minute' it would be 80 s and is cut to 60.
    EXPECT_EQ(clock->Now() - before, s.wait);
  }
  // Long after the latest setup: at once, and the back-off still counts the row.
  pacer.Connected(clock->Now());
  // 30 s after a latest start whose spacing is 5 s leaves nothing to wait.
  clock->Advance(seconds(30));
  auto before = clock->Now();
  ASSERT_EQ(pacer.WaitTurn(base::Background()), SetupPacer::Turn::kGo);
  EXPECT_EQ(clock->Now() - before, seconds(0));
  pacer.Connected(clock->Now());
  // The setup before came up silent (row 1) and so did this one, making a row of 2 and a spacing
  // of 10 s.
  EXPECT_EQ(pacer.Spacing(), seconds(10));
}

TEST(SetupPacer, WithdrawnOrCancelledSetupsAreNoSetups) {
  using std::chrono::seconds;
  auto clock = base::testing::FakeClock::New(true);
  RecoveryOptions o;
  o.clock = clock;
  SetupPacer pacer(o);
  // The first setup goes at once and becomes the latest start.
  ASSERT_EQ(pacer.WaitTurn(base::Background()), SetupPacer::Turn::kGo);
  const auto first = clock->Now();
  // The path delivers again 2 s into the wait: the setup is called off, checked every tick.
  EXPECT_EQ(pacer.WaitTurn(base::Background(), [&] { return clock->Now() - first >= seconds(2); }),
            SetupPacer::Turn::kWithdrawn);
  EXPECT_EQ(clock->Now() - first, seconds(2));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  // An already ended context gives kCancelled at the first check, before any wait.
  EXPECT_EQ(pacer.WaitTurn(ctx), SetupPacer::Turn::kCancelled);
  // Neither was stamped: the next setup still counts from the first.
  ASSERT_EQ(pacer.WaitTurn(base::Background()), SetupPacer::Turn::kGo);
  // Nothing connected or delivered, so the row is 0 and the spacing 5 s: 3 s more after the 2 s
  // already passed.
  EXPECT_EQ(clock->Now() - first, seconds(5));
}

// A re-setup after a silence verdict is called off once the judged peer connection hears the
// far side after the verdict and takes the verdict back; nothing to call off without a verdict.
TEST(SilenceVerdict, WithdrawsTheResetupOfAPathHeardAgain) {
  struct Judged {
    bool revives = true;
    int revived = 0;
    bool Revive() {
      revived++;
      return revives;
    }
  };
  // Set an hour past the clock's epoch, since a verdict stored at the epoch itself reads as no
  // verdict.
  const auto t = base::Clock::time_point{} + std::chrono::hours(1);
  auto heard = t - std::chrono::seconds(5);
  auto judged = std::make_shared<Judged>();
  SilenceVerdict v;
  // With no verdict, Withdraw returns an empty function, which tests false.
  EXPECT_FALSE(v.Withdraw(judged, [&] { return heard; })) << "no verdict";
  v.Passed(t);
  EXPECT_FALSE(v.Withdraw(std::shared_ptr<Judged>(), [&] { return heard; })) << "nothing judged";
  auto withdraw = v.Withdraw(judged, [&] { return heard; });
  ASSERT_TRUE(withdraw);
  // lastHeard is checked first, so Revive is not called while nothing was heard after the verdict.
  EXPECT_FALSE(withdraw()) << "heard before the verdict only";
  EXPECT_EQ(judged->revived, 0);
  heard = t + std::chrono::milliseconds(1);
  judged->revives = false;
  // Revive is called here and refuses, so the count reaches 1.
  EXPECT_FALSE(withdraw()) << "heard, but its stack no longer has it connected";
  judged->revives = true;
  EXPECT_TRUE(withdraw());
  // Revive ran for the two checks made after something was heard past the verdict, and not for the
  // first.
  EXPECT_EQ(judged->revived, 2);
}

// Records each candidate it accepts, or refuses every one while refuse is set.
struct FakePC {
  std::vector<rtc::pc::ICECandidateInit> added;
  bool refuse = false;
  base::Status AddICECandidate(const rtc::pc::ICECandidateInit& c) {
    if (refuse) return base::Fail("refused");
    added.push_back(c);
    return {};
  }
};

// Each line gets mid "0", "1", ... and m-line index 0, 1, ... by its position.
types::ClientIceCandidateMessage Posted(std::vector<std::string> lines) {
  types::ClientIceCandidateMessage m;
  m.Candidates.emplace();
  int i = 0;
  for (auto& l : lines) m.Candidates->push_back({l, std::to_string(i), i}), i++;
  return m;
}

TEST(AddLoopbackCandidates, OnlyLoopbackAddressesReachThePeerConnection) {
  struct Case {
    std::string address;
    bool added;
  };
  // The address is compared as text with the loopback address's string, so other loopback forms
  // and mDNS names are skipped; skipping never fails or cancels, even under kCancelLeg.
  const std::vector<Case> cases = {
      {"127.0.0.1", true}, {"::1", false}, {"abc.local", false}, {"192.168.1.4", false}, {"127.0.0.2", false},
  };
  for (const auto& c : cases) {
    FakePC pc;
    bool cancelled = false;
    auto r = AddLoopbackCandidates(
        base::log::Logger(), &pc, Posted({"candidate:1 1 udp 2122260223 " + c.address + " 50000 typ host"}),
        [&] { cancelled = true; }, OnRefusedCandidate::kCancelLeg, "none");
    ASSERT_TRUE(r) << c.address;
    EXPECT_EQ(*r, "Success");
    EXPECT_EQ(pc.added.size(), c.added ? 1u : 0u) << c.address;
    EXPECT_FALSE(cancelled);
  }

  FakePC pc;
  // Candidates left unset read as an empty list: nothing to add, still success.
  types::ClientIceCandidateMessage none;
  EXPECT_EQ(*AddLoopbackCandidates(
                base::log::Logger(), &pc, none, [] {}, OnRefusedCandidate::kKeepLeg, "none"),
            "Success");
}

TEST(AddLoopbackCandidates, CarriesMidAndIndex) {
  FakePC pc;
  types::ClientIceCandidateMessage m;
  m.Candidates = std::vector<types::IceCandidate>{{"candidate:1 1 udp 1 127.0.0.1 50000 typ host", "audio", 3}};
  ASSERT_TRUE(AddLoopbackCandidates(
      base::log::Logger(), &pc, m, [] {}, OnRefusedCandidate::kKeepLeg, "none"));
  ASSERT_EQ(pc.added.size(), 1u);
  EXPECT_EQ(pc.added[0].candidate, "candidate:1 1 udp 1 127.0.0.1 50000 typ host");
  EXPECT_EQ(pc.added[0].sdp_mid, "audio");
  EXPECT_EQ(pc.added[0].sdp_mline_index, 3);
  // CandidateInit sets no username fragment.
  EXPECT_FALSE(pc.added[0].username_fragment);
}

TEST(AddLoopbackCandidates, UnparsableCandidateCancelsAndStopsThere) {
  FakePC pc;
  int cancels = 0;
  // A parse failure cancels even under kKeepLeg, which governs only refusals by the peer
  // connection.
  auto r = AddLoopbackCandidates(
      base::log::Logger(), &pc,
      Posted({"candidate:1 1 udp 1 127.0.0.1 50000 typ host", "not a candidate",
              "candidate:3 1 udp 1 127.0.0.1 50002 typ host"}),
      [&] { cancels++; }, OnRefusedCandidate::kKeepLeg, "none");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("failed to unmarshal ICE candidate: ")) << r.error().Message();
  EXPECT_EQ(cancels, 1);
  ASSERT_EQ(pc.added.size(), 1u) << "the first stays added, the third is never looked at";
}

TEST(AddLoopbackCandidates, RefusedCandidateCancelsOnlyWhenAsked) {
  for (auto onRefused : {OnRefusedCandidate::kKeepLeg, OnRefusedCandidate::kCancelLeg}) {
    FakePC pc;
    pc.refuse = true;
    bool cancelled = false;
    auto r = AddLoopbackCandidates(
        base::log::Logger(), &pc, Posted({"candidate:1 1 udp 1 127.0.0.1 5 typ host"}), [&] { cancelled = true; },
        onRefused, "none");
    ASSERT_FALSE(r);
    // The wrapped error is the given text, ': ', then the cause's message.
    EXPECT_EQ(r.error().Message(), "failed to add ICE candidate: refused");
    EXPECT_EQ(cancelled, onRefused == OnRefusedCandidate::kCancelLeg);
  }
}

TEST(AddLoopbackCandidates, NoPeerConnectionFailsOnlyForALoopbackCandidate) {
  FakePC* none = nullptr;
  // The address test comes before the null check, so a non-loopback candidate succeeds without a
  // peer connection.
  auto skipped = AddLoopbackCandidates(
      base::log::Logger(), none, Posted({"candidate:1 1 udp 1 10.0.0.1 5 typ host"}), [] {},
      OnRefusedCandidate::kKeepLeg, "no pc");
  EXPECT_TRUE(skipped);
  auto r = AddLoopbackCandidates(
      base::log::Logger(), none, Posted({"candidate:1 1 udp 1 127.0.0.1 5 typ host"}), [] {},
      OnRefusedCandidate::kKeepLeg, "no pc");
  ASSERT_FALSE(r);
  // The given text is the whole error, not wrapped.
  EXPECT_EQ(r.error().Message(), "no pc");
}

TEST(AddRemoteCandidates, RefusedOneDoesNotStopTheRest) {
  struct Refusing {
    std::vector<std::string> added;
    base::Status AddICECandidate(const rtc::pc::ICECandidateInit& c) {
      if (c.candidate == "bad") return base::Fail("refused");
      added.push_back(c.candidate);
      return {};
    }
  } pc;
  // No address filter applies here, and the refused 'bad' is only logged while 'c' still goes in.
  std::vector<types::IceCandidate> cands = {{"a", "0", 0}, {"bad", "0", 0}, {"c", "1", 1}};
  AddRemoteCandidates(pc, cands, base::log::Logger());
  EXPECT_EQ(pc.added, (std::vector<std::string>{"a", "c"}));
}

struct StatePC {
  // Always reports connected, so its state differs from the 1 given without a peer connection.
  rtc::pc::PeerConnectionState ConnectionState() const { return rtc::pc::PeerConnectionState::kConnected; }
};

TEST(LoopbackConnectionStates, ReportsLoopbackAndNewWithoutPeerConnection) {
  auto none = LoopbackConnectionStates(std::shared_ptr<StatePC>(), kConnectionDirectionSend);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].ConnectionID, "loopback");
  EXPECT_EQ(none[0].NetworkInterface.ID, network::LoopbackInterface.ID);
  EXPECT_EQ(none[0].Direction, "send");
  // EventID is left at its default.
  EXPECT_EQ(none[0].EventID, "");
  EXPECT_EQ(none[0].ConnectionState, 1);

  auto some = LoopbackConnectionStates(std::make_shared<StatePC>(), kConnectionDirectionReceive);
  EXPECT_EQ(some[0].Direction, "receive");
  EXPECT_EQ(some[0].ConnectionState, static_cast<int>(rtc::pc::PeerConnectionState::kConnected));
}

}  // namespace
}  // namespace streamhop::connection::common
