/*
 * Tests of the multi-connection audio leg, run entirely on fakes: a backend that records start and
 * stop requests, a synchroniser, an interface monitor that the tests drive by hand, and a factory
 * that records each per-path connection it makes. Leg wires these to a cancellable root context, a
 * prepared start answer and the initial interfaces, and Make builds the leg with short timings and
 * quick retries. Each test then sends monitor notifications or sets flags on the recorded fakes.
 * It polls with WaitUntil for registrations, cancellations, stop requests and relayed offsets,
 * because the leg does its work on tasks of its own.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "base/json.h"
#include "base/testing/clock.h"
#include "connection/audio/synch/multi.h"
#include "connection/audio/synch/testing/fakes.h"

namespace streamhop::connection::audio::synch {
namespace {

using namespace std::chrono_literals;
using testing::FakeCastwell;
using testing::FakeMonitor;
using testing::FakeSynchroniser;
using testing::Iface;
using testing::WaitUntil;

// One path as the leg sees it. Each behaviour is a field the test sets, either through the
// factory's configure hook before the leg gets the connection, or on the recorded object
// afterwards.
class FakeSyncConnection : public SyncConnection {
 public:
  // The context derives from the one the leg passes in, so cancelling the leg or calling Cancel
  // ends a delayed Connect, a blocked write and the first half of Wait.
  FakeSyncConnection(const base::ContextPtr& parent, SyncConnectionParams p) : params(std::move(p)) {
    std::tie(ctx, cancel) = base::WithCancel(parent);
  }
  void Cancel() override { cancel(); }
  base::Status Connect() override {
    // A delayed setup fails as cancelled when its context ends during the delay; otherwise
    // failConnect alone decides.
    if (connectDelay > base::Duration(0) && ctx->WaitFor(connectDelay)) return base::Fail("setup cancelled");
    if (failConnect) return base::Fail("setup failed");
    return {};
  }
  std::vector<connection::ConnectionState> ConnectionStates() override {
    connection::ConnectionState s;
    // IDs look like "a1/eth0", which the ordering test compares to find the single path left.
    s.ConnectionID = params.audioSessionId + "/" + params.networkInterface.ID;
    return {s};
  }
  std::vector<WebRTCStats> ConnectionStats() override { return {WebRTCStats{}}; }
  void ResendWebRTCStatus() override { resends++; }
  // Recorded under mu because the fan-out calls this on the leg's thread while the test reads it
  // on its own.
  void SendOffsets(const std::string& m) override {
    base::LockGuard g(mu);
    offsets.push_back(m);
  }
  void SetPacketDelay(const network::InterfaceID&, base::Duration d) override { delay = d; }
  void SetPacketDropRate(const network::InterfaceID&, double r) override { dropRate = r; }
  // Records every upstream start; the relay test expects exactly one per connection, even after a
  // second client attaches.
  void StartOffsetsUpstream(const std::string& url, const base::url::Values& q, OffsetsQueuePtr s) override {
    base::LockGuard g(mu);
    upstreams.push_back(url);
    query = q;
    sink = s;
  }
  // A connection whose end takes as long as the test says (a close that flushes, say).
  void Wait() override {
    // Returns only once the context has ended. With holdWait it then also waits, with no limit,
    // for waitReleased, so a test can keep a connection's end pending.
    ctx->Wait();
    if (holdWait) (void)waitReleased.Wait(base::Background());
  }
  base::Status WaitForConnection() override {
    if (failWait) return base::Fail("timed out");
    return {};
  }
  // The attempt is counted before any failure or block, so a failing path still shows the write
  // reached it.
  base::Status WriteRTP(const std::string& mid, const rtc::rtp::Packet& p) override {
    writes++;
    lastMid = mid;
    lastSeq = p.header.sequenceNumber;
    // A send that waits on a full socket, until the path is cancelled.
    if (blockWrite) {
      // blocked tells the test the write has started to hang; only cancelling the path releases
      // it.
      blocked = true;
      ctx->Wait();
      return base::Fail("write cancelled");
    }
    if (failWrite) return base::Fail("write failed on " + params.networkInterface.ID);
    return {};
  }

  // Once failed, it reports so, as the wrapper does, whatever the test publishes.
  common::Hearing Heard() override {
    // The stream always comes from the params. After any TreatAsFailed, up is reported false
    // whatever the test last published.
    base::LockGuard g(mu);
    auto h = heard;
    h.stream = params.audioSessionId;
    if (!failures.empty()) h.up = false;
    return h;
  }
  void TreatAsFailed(const std::string& reason) override {
    // Each call appends its reason; the silence test counts these to see how many times a path was
    // judged.
    base::LockGuard g(mu);
    failures.push_back(reason);
  }
  void SetHeard(common::Hearing h) {
    base::LockGuard g(mu);
    heard = std::move(h);
  }
  std::vector<std::string> Failures() {
    base::LockGuard g(mu);
    return failures;
  }

  SyncConnectionParams params;
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  base::Duration connectDelay{0};
  bool failConnect = false, failWait = false, failWrite = false, holdWait = false;
  // Atomics because the forwarding thread writes them while the test thread reads them.
  std::atomic<bool> blockWrite{false}, blocked{false};
  base::Event waitReleased;
  std::atomic<int> writes{0}, resends{0};
  std::string lastMid;
  uint16_t lastSeq = 0;
  double dropRate = 0;
  base::Duration delay{0};
  base::PlainMutex mu;
  std::vector<std::string> offsets GUARDED_BY(mu), upstreams GUARDED_BY(mu);
  base::url::Values query GUARDED_BY(mu);
  OffsetsQueuePtr sink GUARDED_BY(mu);
  common::Hearing heard GUARDED_BY(mu);
  std::vector<std::string> failures GUARDED_BY(mu);

  // Null until StartOffsetsUpstream has handed over the leg's queue.
  OffsetsQueuePtr Sink() {
    base::LockGuard g(mu);
    return sink;
  }
};

// Applies configure under mu before recording the connection, so a configuration set with
// Configure affects only connections made after it, and a connection is never recorded before it
// is configured.
class FakeConnFactory : public SyncConnectionFactory, public base::testing::MadeList<FakeSyncConnection> {
 public:
  SyncConnectionPtr NewSyncConnection(const base::ContextPtr& ctx, const SyncConnectionParams& p) override {
    auto c = std::make_shared<FakeSyncConnection>(ctx, p);
    base::LockGuard g(mu);
    if (configure) configure(*c);
    Add(c);
    return c;
  }
  base::PlainMutex mu;
  std::function<void(FakeSyncConnection&)> configure GUARDED_BY(mu);
};

// Builds one answer entry with a fixed synchroniser API URL. The group and team default to empty
// so extractEvents' fallbacks can be exercised.
castwell::SDPAnswer Entry(std::string asid, std::string event, std::string group = "", std::string team = "") {
  castwell::SDPAnswer a;
  a.AudioSessionId = std::move(asid);
  a.EventId = std::move(event);
  a.ConnectionGroup = std::move(group);
  a.TeamId = std::move(team);
  a.ApiUrl = "http://sync.test";
  return a;
}

// A 10 ms retry delay keeps the lost-path test quick; its 100 ms wait there counts as ten delays.
RecoveryOptions quickRetry() {
  RecoveryOptions r;
  r.retryDelay = 10ms;
  return r;
}

// One leg under test together with all its fakes, sharing one cancellable root context.
struct Leg {
  std::shared_ptr<FakeCastwell> cw = std::make_shared<FakeCastwell>();
  std::shared_ptr<FakeSynchroniser> sync = std::make_shared<FakeSynchroniser>();
  std::shared_ptr<FakeMonitor> monitor = std::make_shared<FakeMonitor>();
  std::shared_ptr<FakeConnFactory> conns = std::make_shared<FakeConnFactory>();
  base::ContextPtr root;
  base::CancelFunc stop;
  MetricsPtr metrics;
  std::shared_ptr<SyncMultiConnection> leg;

  // Prepares the backend's start answer (stats and soundcheck URLs, the given entries) and the
  // monitor's first interface list, which defaults to eth0 alone.
  explicit Leg(std::vector<castwell::SDPAnswer> entries, std::vector<network::Interface> ifaces = {Iface("eth0")}) {
    std::tie(root, stop) = base::WithCancel(base::Background());
    metrics = metrics::NewCollector(root, base::log::Logger(), metrics::SessionMetadata{});
    castwell::StartAudioSessionResponse ans;
    ans.SdpAnswers = std::move(entries);
    ans.RtcStatsWsUrl = "ws://127.0.0.1:9/stats";
    ans.SoundcheckReviewUrl = "r";
    ans.SoundcheckUploadUrl = "u";
    cw->SetStartAnswer(ans);
    monitor->SetInitial(std::move(ifaces));
  }
  // Cancels the root first so the leg's tasks end, then waits for the leg, and only then for the
  // metrics collector built on that root.
  ~Leg() {
    stop();
    if (leg) leg->Wait();
    metrics->Wait();
  }
  // timeout is the wait for the first connection. The stop limit is fixed at 500 ms, which the
  // stop-request test measures against. Extra options go after the defaults; the silence test
  // passes its own WithRecovery this way.
  std::shared_ptr<SyncMultiConnection> Make(base::Duration timeout = 2s,
                                            std::vector<MultiConnectionOption> extra = {}) {
    castwell::StartAudioSessionRequest req;
    req.AudioSessionId = "client-1";
    req.TeamId = "request-team";
    // The silence-free tests check that SplitChannels and this TeamId reach every path's params.
    req.SplitChannels = true;
    std::vector<MultiConnectionOption> opts{WithSyncConnectionFactory(conns), WithMultiTimings(timeout, 500ms),
                                            WithRecovery(quickRetry())};
    opts.insert(opts.end(), extra.begin(), extra.end());
    // There is one track with mid "0", the mid the tests write with. The cleanup context is
    // Background, so stop requests are not tied to the root.
    leg = NewMultiConnection(root, base::Background(), req, {{"0", TrackKind::kAudio}}, base::log::Logger(), nullptr,
                             monitor, metrics, cw, sync, opts);
    return leg;
  }
  size_t Registered() { return leg->connectionCount(); }
  // Takes the factory's lock, since the factory reads configure on the leg's threads.
  void Configure(std::function<void(FakeSyncConnection&)> fn) {
    base::LockGuard g(conns->mu);
    conns->configure = std::move(fn);
  }
};

// An empty EventId falls back to the ConnectionGroup and an empty TeamId to the request's. Offsets
// URLs pair with entries by position, so with one URL and two entries the second gets an empty
// wsURL.
TEST(ExtractEvents, FallbacksAndOffsetsPairing) {
  castwell::StartAudioSessionResponse ans;
  ans.SdpAnswers = std::vector<castwell::SDPAnswer>{Entry("a1", "", "group-1", ""), Entry("a2", "ev-2", "g", "t-2")};
  castwell::StartAudioSessionRequest req;
  req.TeamId = "req-team";
  auto ev = extractEvents(ans, req, {"wss://one"});
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].eventId, "group-1");
  EXPECT_EQ(ev[0].teamId, "req-team");
  EXPECT_EQ(ev[0].wsURL, "wss://one");
  EXPECT_EQ(ev[0].syncURL, "http://sync.test");
  EXPECT_EQ(ev[1].eventId, "ev-2");
  EXPECT_EQ(ev[1].teamId, "t-2");
  EXPECT_EQ(ev[1].wsURL, "");
}

TEST(SyncMultiConnection, ConnectFailures) {
  {
    Leg l({Entry("a1", "e1")});
    castwell::StartAudioSessionRequest req;
    // Built with no castwell client, so Connect refuses before anything starts.
    auto leg = NewMultiConnection(l.root, base::Background(), req, {}, base::log::Logger(), nullptr, l.monitor,
                                  l.metrics, nullptr, l.sync);
    EXPECT_EQ(leg->Connect().error().Message(), "castwellClient is required");
  }
  {
    Leg l({Entry("a1", "e1")});
    // A failing start is wrapped in the message, and with no session started no stop goes out.
    l.cw->SetStartAnswer(base::Fail("status 500"));
    auto leg = l.Make();
    EXPECT_EQ(leg->Connect().error().Message(), "failed to create audio session: status 500");
    leg->Wait();
    EXPECT_TRUE(l.cw->Stopped().empty());
  }
  {
    // No answer entry: nothing is ever connected and no stop goes out.
    Leg l({});
    // With zero entries no path is ever made, so the 150 ms wait runs out.
    auto leg = l.Make(150ms);
    EXPECT_EQ(leg->Connect().error().Message(), "context deadline exceeded");
    EXPECT_TRUE(l.cw->Stopped().empty());
  }
  {
    // A start the backend never answers ends when its caller leaves; the leg's own context
    // does not end with it.
    Leg l({Entry("a1", "e1")});
    // The start never returns on its own. The caller's context, cancelled after 50 ms, ends it
    // well within 2 s.
    l.cw->startHangs = true;
    auto leg = l.Make();
    auto [caller, leave] = base::WithCancel(base::Background());
    std::thread left([leave = leave] {
      std::this_thread::sleep_for(50ms);
      leave();
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(leg->Connect(caller).error().Message(), "failed to create audio session: context canceled");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    left.join();
    EXPECT_FALSE(leg->ctx->IsDone());
    EXPECT_TRUE(l.cw->Stopped().empty());
  }
  {
    // Every setup failing: the leg gives up after its limit, and stops the event it started.
    Leg l({Entry("a1", "e1")});
    // Every setup fails, so the 150 ms limit runs out, and the one session that was started is
    // stopped.
    l.Configure([](FakeSyncConnection& c) { c.failConnect = true; });
    auto leg = l.Make(150ms);
    EXPECT_EQ(leg->Connect().error().Message(), "context deadline exceeded");
    EXPECT_EQ(l.cw->Stopped(), std::vector<std::string>{"a1"});
  }
}

TEST(SyncMultiConnection, EveryEventOverEveryInterface) {
  // Two events over two interfaces give four paths.
  Leg l({Entry("a1", "e1"), Entry("a2", "e2")}, {Iface("eth0"), Iface("wlan0")});
  auto leg = l.Make();
  ASSERT_TRUE(leg->Connect());
  EXPECT_TRUE(leg->WaitForConnection());
  // The first recorded start request asks for audio packets to start at zero.
  ASSERT_TRUE(l.cw->Started().at(0).AudioPacketsStartAtZero);
  ASSERT_TRUE(WaitUntil([&] { return l.Registered() == 4; }));
  EXPECT_EQ(leg->AudioSessionIDs(), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(leg->SoundcheckURLs(), (std::pair<std::string, std::string>{"r", "u"}));
  EXPECT_EQ(leg->ConnectionStates().size(), 4u);
  EXPECT_EQ(l.metrics->RtcStatsWebsocketURL(), "ws://127.0.0.1:9/stats");
  for (auto& c : l.conns->All()) {
    EXPECT_TRUE(c->params.splitChannels);
    EXPECT_EQ(c->params.teamId, "request-team");
  }

  // Drop rate and delay apply only to the two wlan0 paths (a1 and a2); the eth0 paths keep 0.
  leg->SetPacketDropRate("wlan0", 0.5);
  leg->SetPacketDelay("wlan0", 1900us);
  int matched = 0;
  for (auto& c : l.conns->All()) {
    if (c->params.networkInterface.ID == "wlan0") {
      matched++;
      EXPECT_DOUBLE_EQ(c->dropRate, 0.5);
      EXPECT_EQ(c->delay, 1900us);
    } else {
      EXPECT_DOUBLE_EQ(c->dropRate, 0);
    }
  }
  EXPECT_EQ(matched, 2);

  rtc::rtp::Packet p;
  p.header.sequenceNumber = 42;
  // One write reaches all four paths, carrying the same sequence number.
  EXPECT_TRUE(leg->WriteRTP("0", p));
  for (auto& c : l.conns->All()) {
    EXPECT_EQ(c->writes.load(), 1);
    EXPECT_EQ(c->lastSeq, 42);
  }
  // The second recorded path now fails. WriteRTP reports an error, yet every path still received
  // its second write.
  l.conns->All()[1]->failWrite = true;
  auto w = leg->WriteRTP("0", p);
  ASSERT_FALSE(w);
  for (auto& c : l.conns->All()) EXPECT_EQ(c->writes.load(), 2) << "a failing path does not hold back the others";

  // Cancelling sends one stop per backend session and unsubscribes once from the monitor.
  leg->Cancel();
  leg->Wait();
  auto stops = l.cw->Stopped();
  std::sort(stops.begin(), stops.end());
  EXPECT_EQ(stops, (std::vector<std::string>{"a1", "a2"})) << "exactly one stop per backend audio session";
  EXPECT_EQ(l.monitor->Unsubscribed(), 1);
}

TEST(SyncMultiConnection, PathsFollowSwitchesAndLastLossEndsLeg) {
  Leg l({Entry("a1", "e1")}, {Iface("eth0")});
  auto leg = l.Make();
  ASSERT_TRUE(leg->Connect());
  // wlan0 is switched on with a disconnected status and still gains a path. Switching it off
  // removes that path. eth0 then reported disconnected leaves no path, which ends the leg and
  // sends its one stop.
  l.monitor->Notify(Iface("wlan0", true, network::InterfaceStatusDisconnected));
  ASSERT_TRUE(WaitUntil([&] { return l.Registered() == 2; })) << "switch on adds the path whatever its status";
  l.monitor->Notify(Iface("wlan0", false));
  ASSERT_TRUE(WaitUntil([&] { return l.Registered() == 1; }));
  l.monitor->Notify(Iface("eth0", true, network::InterfaceStatusDisconnected));
  ASSERT_TRUE(WaitUntil([&] { return leg->ctx->IsDone(); })) << "no path left ends the leg";
  leg->Wait();
  EXPECT_EQ(l.cw->Stopped(), std::vector<std::string>{"a1"});
}

TEST(SyncMultiConnection, NotificationsOfOneInterfaceApplyInOrder) {
  // A slow setup for "on" followed at once by "off": the path must end up down.
  Leg l({Entry("a1", "e1")}, {Iface("eth0")});
  auto leg = l.Make();
  ASSERT_TRUE(leg->Connect());
  // Every setup from now on takes 150 ms. The loop sends three on/off pairs 20 ms apart, each
  // "off" arriving while the "on" setup is still running.
  l.Configure([](FakeSyncConnection& c) { c.connectDelay = 150ms; });
  for (int i = 0; i < 3; i++) {
    l.monitor->Notify(Iface("wlan0", true));
    std::this_thread::sleep_for(20ms);
    l.monitor->Notify(Iface("wlan0", false));
    std::this_thread::sleep_for(20ms);
  }
  // Settled once every notification is taken and every wlan0 connection made is cancelled
  // again, however long a busy machine takes; applied out of order, wlan0 would stay up.
  auto settled = [&] {
    for (const auto& q : l.monitor->Subs())
      if (q->Size() > 0) return false;
    for (const auto& c : l.conns->All())
      if (c->params.networkInterface.ID == "wlan0" && !c->ctx->IsDone()) return false;
    auto states = leg->ConnectionStates();
    return l.Registered() == 1 && states.size() == 1 && states[0].ConnectionID == "a1/eth0";
  };
  EXPECT_TRUE(WaitUntil(settled)) << l.Registered();
}

// Runs fn on a thread of its own; true when it returned within the limit.
bool ReturnsWhileBlocked(const std::function<void()>& fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([fn, done] {
    fn();
    *done = true;
  });
  bool ok = WaitUntil([&] { return done->load(); }, 5s);
  t.detach();
  return ok;
}

// A path whose write never returns (a send waiting on its full socket) holds no lock that the
// other paths, the control routes or a switch-off need.
TEST(SyncMultiConnection, StalledPathHoldsBackNoOther) {
  Leg l({Entry("a1", "e1")}, {Iface("eth0"), Iface("wlan0")});
  auto leg = l.Make();
  ASSERT_TRUE(leg->Connect());
  ASSERT_TRUE(WaitUntil([&] { return l.Registered() == 2; }));
  std::shared_ptr<FakeSyncConnection> eth, wlan;
  // Sorts the two recorded connections by interface.
  for (auto& c : l.conns->All()) (c->params.networkInterface.ID == "eth0" ? eth : wlan) = c;
  wlan->blockWrite = true;

  std::atomic<bool> stop{false};
  // Writes every millisecond. Once wlan0 blocks, this loop is itself held in that write until
  // wlan0 is cancelled.
  std::thread forwarding([&] {
    rtc::rtp::Packet p;
    while (!stop) {
      (void)leg->WriteRTP("0", p);
      std::this_thread::sleep_for(1ms);
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return wlan->blocked.load(); }));

  // Each control route must return while the write is stuck, and each reaches every path, stalled
  // or not.
  EXPECT_TRUE(ReturnsWhileBlocked([&] { leg->SetPacketDropRate("eth0", 0.5); }));
  EXPECT_TRUE(ReturnsWhileBlocked([&] { leg->SetPacketDelay("wlan0", 10ms); }));
  EXPECT_TRUE(ReturnsWhileBlocked([&] { leg->ResendWebRTCStatus(); }));
  EXPECT_TRUE(ReturnsWhileBlocked([&] { EXPECT_EQ(leg->ConnectionStates().size(), 2u); }));
  EXPECT_TRUE(ReturnsWhileBlocked([&] { EXPECT_EQ(leg->ConnectionStats().size(), 2u); }));
  EXPECT_DOUBLE_EQ(eth->dropRate, 0.5);

  // The switch-off removes the stalled path at once, which frees the fan-out for the others.
  l.monitor->Notify(Iface("wlan0", false));
  // Removal must not wait for the stuck write, and it cancels the stalled connection, which
  // releases the loop.
  ASSERT_TRUE(WaitUntil([&] { return l.Registered() == 1; }, 5s));
  EXPECT_TRUE(wlan->ctx->IsDone());
  int before = eth->writes.load();
  EXPECT_TRUE(WaitUntil([&] { return eth->writes.load() > before + 10; }, 5s)) << "the healthy path is written again";
  stop = true;
  forwarding.join();
}

// A slow setup on one interface is cut short by that interface's switch-off, and a path
// whose end takes long holds nothing: later notifications of its interface are applied.
TEST(SyncMultiConnection, SwitchOffCancelsASetupInProgress) {
  Leg l({Entry("a1", "e1"), Entry("a2", "e2")}, {Iface("eth0")});
  auto leg = l.Make();
  ASSERT_TRUE(leg->Connect());
  ASSERT_TRUE(WaitUntil([&] { return l.Registered() == 2; }));
  l.Configure([](FakeSyncConnection& c) {
    // An hour's delay means only cancellation can end wlan0's setup.
    if (c.params.networkInterface.ID == "wlan0") c.connectDelay = 1h;
  });
  l.monitor->Notify(Iface("wlan0", true));
  // The third connection made is wlan0's setup for the first event. The count staying at three
  // shows the second event's setup was never begun.
  ASSERT_TRUE(WaitUntil([&] { return l.conns->Size() == 3; }));
  auto slow = l.conns->At(2);
  l.monitor->Notify(Iface("wlan0", false));
  ASSERT_TRUE(WaitUntil([&] { return slow->ctx->IsDone(); }, 5s));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(l.conns->Size(), 3u) << "the switch-off starts nothing for the second event";
  EXPECT_EQ(l.Registered(), 2u);

  // A failed setup whose end hangs does not hold the interface's later records.
  l.Configure([](FakeSyncConnection& c) {
    if (c.params.networkInterface.ID != "wlan0") return;
    c.failConnect = true;
    c.holdWait = true;
  });
  l.monitor->Notify(Iface("wlan0", true));
  ASSERT_TRUE(WaitUntil([&] { return l.conns->Size() == 5; })) << "both events tried, each failing";
  // With normal setups restored, an off and an on for wlan0 must register both wlan0 paths, even
  // though two earlier connections are still held in Wait.
  l.Configure(nullptr);
  l.monitor->Notify(Iface("wlan0", false));
  l.monitor->Notify(Iface("wlan0", true));
  EXPECT_TRUE(WaitUntil([&] { return l.Registered() == 4; }, 5s));
  // Releases the held waits so the leg's Wait in the destructor can finish.
  for (auto& c : l.conns->All()) c->waitReleased.Set();
}

TEST(SyncMultiConnection, StopRequestsRunOnCleanupContextWithLimit) {
  Leg l({Entry("a1", "e1")});
  // The stop request never answers. It still runs for its 500 ms limit after the root is
  // cancelled, so the leg's Wait takes at least about that long and returns well before 3 s.
  l.cw->stopHangs = true;
  auto leg = l.Make();
  ASSERT_TRUE(leg->Connect());
  auto began = base::Clock::now();
  l.stop();  // the session's (and service's) end
  leg->Wait();
  auto took = base::Clock::now() - began;
  EXPECT_EQ(l.cw->Stopped(), std::vector<std::string>{"a1"});
  EXPECT_GE(took, 450ms) << "the stop request is not cut short by the shutdown";
  EXPECT_LT(took, 3s);
}

TEST(SyncMultiConnection, OffsetsRelay) {
  Leg l({Entry("a1", "e1"), Entry("a2", "e2")}, {Iface("eth0")});
  auto answer = l.cw->StartAnswer();
  // Two offsets URLs, paired by position with a1 and a2.
  answer->WsUrls = std::vector<std::string>{"wss://s1.test/o?x=1", "wss://s2.test/o"};
  l.cw->SetStartAnswer(answer);
  auto leg = l.Make();
  ASSERT_TRUE(leg->Connect());
  ASSERT_TRUE(WaitUntil([&] { return l.Registered() == 2; }));
  // An unknown session ID is rejected at once.
  EXPECT_EQ(leg->AttachOffsetsClient("nope", std::make_shared<testing::FakeWS>(), {}).error().Message(),
            "no offsets proxy for audio session nope");

  auto ws = std::make_shared<testing::FakeWS>();
  // AttachOffsetsClient blocks while its client stays attached, so it runs on its own thread. That
  // thread is joined only after a second client replaces this one.
  std::thread attach([&] { (void)leg->AttachOffsetsClient("a2", ws, {{"q", {"1"}}}); });
  // Each connection gets one upstream with its own event's URL and the first client's query.
  ASSERT_TRUE(WaitUntil([&] {
    for (auto& c : l.conns->All()) {
      base::LockGuard g(c->mu);
      if (c->upstreams.size() != 1) return false;
    }
    return true;
  })) << "every event with an offsets URL gets its upstream";
  for (auto& c : l.conns->All()) {
    base::LockGuard g(c->mu);
    EXPECT_EQ(c->upstreams[0], c->params.audioSessionId == "a1" ? "wss://s1.test/o?x=1" : "wss://s2.test/o");
    EXPECT_EQ(c->query.at("q"), std::vector<std::string>{"1"});
  }

  // Fan-out: stamped, to every connection.
  ws->in.TryPush("{\"Offset\":5}");
  ASSERT_TRUE(WaitUntil([&] {
    for (auto& c : l.conns->All()) {
      base::LockGuard g(c->mu);
      if (c->offsets.empty()) return false;
    }
    return true;
  }));
  for (auto& c : l.conns->All()) {
    base::LockGuard g(c->mu);
    auto j = base::json::Parse(c->offsets[0]);
    ASSERT_TRUE(j);
    EXPECT_TRUE((*j).contains("SequenceNumber")) << c->offsets[0];
  }

  // Fan-in: a repeat within one backend session is dropped, the same number from another passes.
  auto sink = l.conns->All()[0]->Sink();
  ASSERT_TRUE(sink);
  // Four messages go in and three come out: the second a1/7 is a repeat within a1, while a2/7 and
  // a1/8 pass.
  sink->TryPush({"a1", "{\"SequenceNumber\":7}"});
  sink->TryPush({"a1", "{\"SequenceNumber\":7}"});
  sink->TryPush({"a2", "{\"SequenceNumber\":7}"});
  sink->TryPush({"a1", "{\"SequenceNumber\":8}"});
  ASSERT_TRUE(WaitUntil([&] { return ws->Written().size() >= 3; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ws->Written().size(), 3u);

  // A second client replaces the first; the upstreams are not restarted.
  auto ws2 = std::make_shared<testing::FakeWS>();
  // The second client's attach makes the first attach return, so the join below completes. Fan-in
  // output now goes to ws2, and no connection gets a second upstream.
  std::thread attach2([&] { (void)leg->AttachOffsetsClient("a1", ws2, {{"q", {"2"}}}); });
  attach.join();
  sink->TryPush({"a2", "{\"SequenceNumber\":9}"});
  ASSERT_TRUE(WaitUntil([&] { return ws2->Written().size() == 1; }));
  for (auto& c : l.conns->All()) {
    base::LockGuard g(c->mu);
    EXPECT_EQ(c->upstreams.size(), 1u);
  }
  // The hangup ends the second attach.
  ws2->Hangup();
  attach2.join();
}

// A path whose connection ended on its own (its peer connection failed for good) is made again
// while its interface stays connected with upload on; one switched off is not.
TEST(SyncMultiConnection, LostPathIsMadeAgainWhileItsInterfaceStaysUp) {
  Leg l({Entry("a1", "e1")}, {Iface("eth0"), Iface("wlan0")});
  auto leg = l.Make();
  ASSERT_TRUE(leg->Connect());
  ASSERT_TRUE(WaitUntil([&] { return l.Registered() == 2; }));
  auto wlanMade = [&] {
    size_t n = 0;
    for (auto& c : l.conns->All()) n += c->params.networkInterface.ID == "wlan0";
    return n;
  };
  // New wlan0 setups now fail. The existing wlan0 paths are then cancelled as if they ended on
  // their own. Retries follow, so at least three wlan0 connections are made (the original plus two
  // failed attempts) while only eth0 stays registered.
  l.Configure([](FakeSyncConnection& c) { c.failConnect = c.params.networkInterface.ID == "wlan0"; });
  for (auto& c : l.conns->All())
    if (c->params.networkInterface.ID == "wlan0") c->Cancel();
  ASSERT_TRUE(WaitUntil([&] { return wlanMade() >= 3; })) << "failed attempts are tried again";
  EXPECT_EQ(l.Registered(), 1u);
  // Once setups succeed again, a retry restores the wlan0 path.
  l.Configure(nullptr);
  ASSERT_TRUE(WaitUntil([&] { return l.Registered() == 2; }));

  size_t made = wlanMade();
  // After the switch-off no further wlan0 connection is made, and the leg carries on over eth0.
  l.monitor->Notify(Iface("wlan0", false));
  ASSERT_TRUE(WaitUntil([&] { return l.Registered() == 1; }));
  std::this_thread::sleep_for(100ms);  // ten retry delays
  EXPECT_EQ(wlanMade(), made);
  EXPECT_FALSE(leg->ctx->IsDone()) << "the leg goes on over eth0";
}

// A path whose synchroniser went quiet (no RTCP) while the other path of the same event still
// hears it is set up again, once; every path quiet at once is a pause, nobody's fault; a quiet
// path with no other path of its event to compare is left alone. On the test's clock.
TEST(SyncMultiConnection, SilentPathIsSetUpAgainButAPauseIsNot) {
  // The silence watch runs on this fake clock, passed in through the recovery options with a 1 s
  // tick.
  auto clock = base::testing::FakeClock::New();
  clock->Advance(1000h);
  auto r = quickRetry();
  r.silence.tick = 1s;
  r.clock = clock;
  const auto& so = r.silence;
  Leg l({Entry("a1", "e1"), Entry("a2", "e2")}, {Iface("eth0"), Iface("wlan0")});
  auto leg = l.Make(2s, {WithRecovery(r)});
  ASSERT_TRUE(leg->Connect());
  // The watch has armed its wait for the first tick before any arrivals are published.
  ASSERT_TRUE(clock->WaitArmed(clock->Now() + so.tick)) << "the watch waits for its first tick";
  ASSERT_TRUE(WaitUntil([&] { return l.Registered() == 4; }));
  std::map<ConnectionKey, std::shared_ptr<FakeSyncConnection>> byKey;
  // One record of RTCP arrivals per path, read into that path's published hearing.
  std::map<ConnectionKey, std::shared_ptr<base::Arrivals>> rtcp;
  for (auto& c : l.conns->All()) {
    ConnectionKey k{c->params.audioSessionId, c->params.networkInterface.ID};
    byKey[k] = c;
    rtcp[k] = std::make_shared<base::Arrivals>();
  }
  auto publish = [&] {
    // A clean path: every report sent arrived.
    for (auto& [k, c] : byKey) {
      const auto v = rtcp[k]->Read();
      c->SetHeard(common::Hearing{"", true, v, v.count, v.count});
    }
  };
  // One RTCP report a second on the given paths, judged once it is in.
  auto second = [&](const std::set<ConnectionKey>& on) {
    const auto at = clock->Now() + so.tick;
    for (const auto& k : on) rtcp[k]->Arrived(at);
    publish();
    clock->Advance(so.tick);
    ASSERT_TRUE(clock->WaitArmed(at + so.tick)) << "judged at the tick";
  };
  const ConnectionKey e1{"a1", "eth0"}, w1{"a1", "wlan0"}, e2{"a2", "eth0"}, w2{"a2", "wlan0"};
  // Ten seconds with every path hearing its synchroniser.
  for (int i = 0; i < 10; i++) second({e1, w1, e2, w2});
  // Event 2's synchroniser pauses on both paths; event 1's goes quiet on wlan0 only.
  for (int i = 0; i < 8; i++) second({e1});
  auto failures = [&](const ConnectionKey& k) { return byKey[k]->Failures().size(); };
  EXPECT_EQ(failures(w1), 1u);
  EXPECT_EQ(failures(e1), 0u);
  EXPECT_EQ(failures(e2) + failures(w2), 0u) << "a pause on every path is no failure";
  // Five more quiet seconds bring no second failure for a1/wlan0.
  for (int i = 0; i < 5; i++) second({e1});
  EXPECT_EQ(failures(w1), 1u) << "judged once: it reports failed while it is set up again";
}

}  // namespace
}  // namespace streamhop::connection::audio::synch
