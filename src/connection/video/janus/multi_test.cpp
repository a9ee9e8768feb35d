#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <thread>

#include "base/testing/clock.h"
#include "base/testing/log.h"
#include "connection/video/janus/testing/fakes.h"
#include "network/subscription.h"

namespace streamhop::connection::video::janus {
namespace {

using namespace std::chrono_literals;
using testing::WaitUntil;

struct FakeMonitor : network::Monitor {
  base::PlainMutex mu;
  std::vector<network::SubscriberQueue> subs GUARDED_BY(mu);
  std::vector<network::Interface> initial GUARDED_BY(mu);
  void SetInitial(std::vector<network::Interface> v) {
    base::LockGuard g(mu);
    initial = std::move(v);
  }
  network::SubscriberQueue Subscribe() override {
    auto q = std::make_shared<network::Subscription>();
    base::LockGuard g(mu);
    for (auto& r : initial) q->Offer(r);
    subs.push_back(q);
    return q;
  }
  void Unsubscribe(const network::SubscriberQueue& ch) override {
    base::LockGuard g(mu);
    std::erase(subs, ch);
    ch->Close();
  }
  void send(const network::Interface& r) {
    base::LockGuard g(mu);
    for (auto& s : subs) s->Offer(r);
  }
  size_t count() {
    base::LockGuard g(mu);
    return subs.size();
  }
};

network::Interface path(const std::string& id, bool down = true, int status = network::InterfaceStatusConnected) {
  network::Interface i;
  i.ID = id;
  i.DownloadEnabled = down;
  i.Status = status;
  return i;
}

struct FakeJanusConnection : JanusConnection {
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  std::string sessionId;
  network::Interface iface;
  base::Status connectResult;
  base::Queue<rtc::rtp::Packet> packets{4096};
  std::atomic<double> dropRate{0};

  void Cancel() override { cancel(); }
  bool slowConnect = false;  // a setup on a stalled path: it ends only when cancelled
  std::atomic<bool> connecting{false};
  base::Status Connect() override {
    if (slowConnect) {
      connecting = true;
      ctx->Wait();
      return base::Fail("connection cancelled while waiting for connection");
    }
    if (!connectResult) cancel();
    return connectResult;
  }
  std::vector<connection::ConnectionState> ConnectionStates() override {
    return {connection::ConnectionState{sessionId, iface, "receive", "ev", failed.load() ? 5 : 3}};
  }
  // Judged silent: reports failed from then on, as the wrapper does.
  void TreatAsFailed(const std::string&) override {
    failures++;
    failed = true;
  }
  std::atomic<int> failures{0};
  std::atomic<bool> failed{false};
  std::vector<WebRTCStats> ConnectionStats() override { return {}; }
  std::vector<connection::TrackType> GetTrackTypes() override { return {{"0", connection::TrackKind::kVideo}}; }
  base::PlainMutex threadsMu;
  std::set<std::thread::id> readers GUARDED_BY(threadsMu);
  // Queued in place of a packet: its read fails, as a malformed packet's does.
  static constexpr uint32_t kFailingRead = 0xFA11;
  std::atomic<int> reads{0};
  base::ClockPtr clock;
  base::Arrivals arrivals;
  // A clean path: everything sent arrived.
  std::vector<common::Hearing> Heard() override {
    const auto a = arrivals.Read();
    return {common::Hearing{"0", !failed.load(), a, a.count, a.count}};
  }
  RTPRead ReadRTP(const std::string&) override {
    {
      base::LockGuard g(threadsMu);
      readers.insert(std::this_thread::get_id());
    }
    auto p = packets.Pop(ctx);
    if (!p) return base::Fail(base::EndOfStream());
    if (p->header.ssrc == kFailingRead) {
      reads++;
      return base::Fail("invalid RTP padding length");
    }
    arrivals.Arrived(base::OrRealClock(clock)->Now());
    reads++;
    return std::make_pair(std::move(*p), rtc::interceptor::Attributes{});
  }
  void ResendWebRTCStatus() override {}
  void SetPacketDelay(const network::InterfaceID&, base::Duration) override {}
  void SetPacketDropRate(const network::InterfaceID&, double rate) override { dropRate = rate; }
  // A connection's end includes its stop requests; timeline records when it is over.
  base::Duration finishDelay{0};
  std::function<void(std::string)> timeline;
  void Wait() override {
    ctx->Wait();
    std::this_thread::sleep_for(finishDelay);
    if (timeline) timeline("finished " + iface.ID);
  }
  void failReads(int n) {
    for (int i = 0; i < n; i++) {
      rtc::rtp::Packet p;
      p.header.ssrc = kFailingRead;
      packets.TryPush(std::move(p));
    }
  }
  void feed(uint16_t seq, uint32_t ts = 0) {
    rtc::rtp::Packet p;
    p.header.sequenceNumber = seq;
    p.header.timestamp = ts;
    p.payload = {1};
    packets.TryPush(std::move(p));
  }
};

struct FakeConnFactory : JanusConnectionFactory, base::testing::MadeList<FakeJanusConnection> {
  base::PlainMutex mu;
  std::set<std::string> failing GUARDED_BY(mu), slow GUARDED_BY(mu);
  base::Duration finishDelay GUARDED_BY(mu) = base::Duration(0);
  std::vector<std::string> events GUARDED_BY(mu);
  void SetFailing(std::set<std::string> ids) {
    base::LockGuard g(mu);
    failing = std::move(ids);
  }
  JanusConnectionPtr NewJanusConnection(const base::ContextPtr& ctx, const JanusConnectionParams& p) override {
    const auto& videoSessionId = p.videoSessionId;
    const auto& iface = p.iface;
    auto c = std::make_shared<FakeJanusConnection>();
    std::tie(c->ctx, c->cancel) = base::WithCancel(ctx);
    c->sessionId = videoSessionId;
    c->iface = iface;
    c->clock = p.recovery.clock;
    c->timeline = [this](std::string e) {
      base::LockGuard g(mu);
      events.push_back(std::move(e));
    };
    base::LockGuard g(mu);
    c->finishDelay = finishDelay;
    if (failing.count(iface.ID)) c->connectResult = base::Fail("no media");
    c->slowConnect = slow.count(iface.ID) > 0;
    events.push_back("made " + iface.ID + " as " + videoSessionId);
    Add(c);
    return c;
  }
};

// What the session's forwarding of a MID gets: the receiver calls it on the reading path's
// thread. It keeps the packets, the threads that delivered them and whether two calls overlapped.
struct Taken {
  base::PlainMutex mu;
  std::vector<rtc::rtp::Packet> packets GUARDED_BY(mu);
  std::set<std::thread::id> threads GUARDED_BY(mu);
  std::atomic<int> inside{0}, overlapped{0};
  void Take(const rtc::rtp::Packet& p) {
    if (inside.fetch_add(1) != 0) overlapped++;
    {
      base::LockGuard g(mu);
      packets.push_back(p);
      threads.insert(std::this_thread::get_id());
    }
    inside.fetch_sub(1);
  }
  size_t Count() {
    base::LockGuard g(mu);
    return packets.size();
  }
  std::vector<uint16_t> Seqs() {
    base::LockGuard g(mu);
    std::vector<uint16_t> out;
    for (auto& p : packets) out.push_back(p.header.sequenceNumber);
    return out;
  }
  std::multiset<std::pair<uint16_t, uint32_t>> SeqsAndTimestamps() {
    base::LockGuard g(mu);
    std::multiset<std::pair<uint16_t, uint32_t>> out;
    for (auto& p : packets) out.insert({p.header.sequenceNumber, p.header.timestamp});
    return out;
  }
  std::set<std::thread::id> Threads() {
    base::LockGuard g(mu);
    return threads;
  }
};

// Attaches a sink to mid the way the session does, kept alive by the sink itself.
std::shared_ptr<Taken> attachSink(JanusMultiConnection& m, const std::string& mid = "0") {
  auto t = std::make_shared<Taken>();
  m.SetPacketSink(mid, [t](const rtc::rtp::Packet& p) { t->Take(p); });
  return t;
}

RecoveryOptions quickRetry() {
  RecoveryOptions r;
  r.retryDelay = 10ms;
  return r;
}

struct Fixture {
  std::shared_ptr<FakeMonitor> monitor = std::make_shared<FakeMonitor>();
  std::shared_ptr<FakeConnFactory> conns = std::make_shared<FakeConnFactory>();
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  std::shared_ptr<JanusMultiConnection> m;
  // MID 0's sink. The session attaches its own once Connect has returned; one attached before
  // only takes the first packets sooner.
  std::shared_ptr<Taken> taken;
  Fixture(base::Duration timeout = 5s, base::Duration retryPause = 1ms,
          base::log::Logger logger = testing::quietLogger(), std::vector<MultiConnectionOption> extra = {}) {
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    JanusConnectionParams p;
    p.logger = logger;
    p.videoSessionId = "client-vs";
    p.teamId = "team";
    p.height = 1080;
    p.eventId = "ev";
    std::vector<MultiConnectionOption> options = {WithJanusConnectionFactory(conns), WithConnectionTimeout(timeout),
                                                  WithReadRetryPause(retryPause), WithRecovery(quickRetry()),
                                                  WithReadErrorLogInterval(1h)};
    options.insert(options.end(), extra.begin(), extra.end());
    m = NewMultiConnection(ctx, p, monitor, options);
    taken = attachSink(*m);
  }
  ~Fixture() {
    cancel();
    m->Wait();
  }
  // Whether every task of the receiver ends within limit.
  bool Ends(base::Duration limit = 10s) {
    std::atomic<bool> ended{false};
    std::thread t([&] {
      m->Wait();
      ended = true;
    });
    bool in = WaitUntil([&] { return ended.load(); }, limit);
    t.join();
    return in;
  }
};

TEST(JanusMultiConnection, PathSessionIdsFollowTheRegisteredPaths) {
  Fixture f;
  f.monitor->SetInitial({path("eth0")});
  ASSERT_TRUE(f.m->Connect());
  EXPECT_EQ(f.conns->At(0)->sessionId, "client-vs");
  f.monitor->send(path("wlan0"));
  ASSERT_TRUE(WaitUntil([&] { return f.m->ConnectionStates().size() == 2; }));
  auto second = f.conns->At(1)->sessionId;
  EXPECT_NE(second, "client-vs");
  EXPECT_EQ(second.size(), 36u);
  EXPECT_EQ(second[14], '4');

  // An upload switch change on a registered path changes nothing.
  auto up = path("eth0");
  up.UploadEnabled = true;
  f.monitor->send(up);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(f.conns->Size(), 2u);

  // Removing the first path leaves the second; a path added now gets a fresh id too.
  f.monitor->send(path("eth0", false));
  ASSERT_TRUE(WaitUntil([&] { return f.m->ConnectionStates().size() == 1; }));
  f.monitor->send(path("usb0"));
  ASSERT_TRUE(WaitUntil([&] { return f.m->ConnectionStates().size() == 2; }));
  EXPECT_NE(f.conns->At(2)->sessionId, "client-vs");
  EXPECT_NE(f.conns->At(2)->sessionId, second);
  EXPECT_FALSE(f.ctx->IsDone());
}

// Reads that fail now and then (a peer sending malformed packets) cost neither a pause nor a
// line each: the packets behind them come at once, and the reader's error line comes once per
// interval with the count. Only a run of failures makes the reader pause.
TEST(JanusMultiConnection, ReadErrorsNeitherStallTheReaderNorFloodTheLog) {
  auto [logger, logs] = base::testing::CaptureLogger();
  Fixture f(5s, 1h, logger);
  f.monitor->SetInitial({path("eth0")});
  ASSERT_TRUE(f.m->Connect());
  ASSERT_TRUE(WaitUntil([&] { return f.conns->Size() == 1; }));
  auto c = f.conns->At(0);
  // Each packet comes after one failure short of a pause.
  std::vector<uint16_t> fed;
  for (uint16_t seq = 1; seq <= 20; seq++) {
    c->failReads(readFailuresBeforePause - 1);
    c->feed(seq);
    fed.push_back(seq);
    ASSERT_TRUE(WaitUntil([&] { return f.taken->Count() == seq; })) << seq;
  }
  EXPECT_EQ(f.taken->Seqs(), fed);
  auto lines = logs->WithMessage("RTP reader error");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(base::testing::CaptureHandler::Attr(lines[0], "error"), "invalid RTP padding length");
  EXPECT_EQ(base::testing::CaptureHandler::Attr(lines[0], "count"), "1");
  // A run of failures: the reader waits (here for the rest of the test), so 100 stays unread.
  c->failReads(readFailuresBeforePause);
  c->feed(100);
  ASSERT_TRUE(WaitUntil([&] { return c->packets.Size() == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(c->packets.Size(), 1u);
}

TEST(JanusMultiConnection, FirstCopyWinsAcrossPaths) {
  Fixture f;
  f.monitor->SetInitial({path("eth0"), path("wlan0")});
  ASSERT_TRUE(f.m->Connect());
  ASSERT_TRUE(WaitUntil([&] { return f.conns->Size() == 2 && f.m->ConnectionStates().size() == 2; }));
  auto a = f.conns->At(0), b = f.conns->At(1);

  // Complementary loss plus overlap, across the sequence wrap.
  std::vector<uint16_t> all;
  for (uint32_t i = 65500; i < 65500 + 100; ++i) all.push_back(static_cast<uint16_t>(i));
  for (size_t i = 0; i < all.size(); ++i) {
    if (i % 3 != 0) a->feed(all[i], static_cast<uint32_t>(i) * 3000);
    if (i % 3 != 1) b->feed(all[i], static_cast<uint32_t>(i) * 3000);
  }
  auto total = [&] {
    auto snap = f.m->BondingSnapshot();
    uint64_t acc = 0, dup = 0;
    for (auto& mid : snap.Mids)
      for (auto& p : mid.Paths) {
        acc += p.Accepted;
        dup += p.Duplicate;
      }
    return std::make_pair(acc, dup);
  };
  // 100 first copies; the packets both paths carried (i % 3 == 2) are duplicates once.
  EXPECT_TRUE(WaitUntil([&] { return total() == std::make_pair<uint64_t, uint64_t>(100, 33); }))
      << total().first << " " << total().second;
  // Every copy has been read by now: each number reached the sink once.
  auto got = f.taken->Seqs();
  EXPECT_EQ(std::multiset<uint16_t>(got.begin(), got.end()), std::multiset<uint16_t>(all.begin(), all.end()));
  auto snap = f.m->BondingSnapshot();
  ASSERT_EQ(snap.Mids.size(), 1u);
  EXPECT_EQ(snap.Mids[0].Kind, "video");
  EXPECT_EQ(snap.Mids[0].ActivePaths, 2);
}

// With a sink attached, each path's reader merges and delivers on its own thread: every packet
// once, duplicates counted on the path that brought them; detached, the readers wait for the
// next sink.
TEST(JanusMultiConnection, SinkTakesFirstCopiesOnTheReadingThreads) {
  Fixture f;
  f.monitor->SetInitial({path("eth0"), path("wlan0")});
  ASSERT_TRUE(f.m->Connect());
  ASSERT_TRUE(WaitUntil([&] { return f.conns->Size() == 2 && f.m->ConnectionStates().size() == 2; }));
  auto a = f.conns->At(0), b = f.conns->At(1);
  for (uint16_t i = 0; i < 300; ++i) {
    if (i % 5 != 0) a->feed(i);
    if (i % 5 != 1) b->feed(i);
  }
  ASSERT_TRUE(WaitUntil([&] { return f.taken->Count() == 300; })) << f.taken->Count();
  auto got = f.taken->Seqs();
  EXPECT_EQ(std::set<uint16_t>(got.begin(), got.end()).size(), 300u) << "each packet once";
  std::set<std::thread::id> readers;
  for (auto& c : {a, b}) {
    base::LockGuard g(c->threadsMu);
    readers.insert(c->readers.begin(), c->readers.end());
  }
  for (auto& t : f.taken->Threads()) EXPECT_TRUE(readers.count(t)) << "delivered on a path's reading thread";
  EXPECT_EQ(f.taken->overlapped.load(), 0) << "one delivery at a time";
  auto dups = [&] {
    std::map<std::string, uint64_t> byPath;
    for (auto& mid : f.m->BondingSnapshot().Mids)
      for (auto& p : mid.Paths) byPath[p.Path] += p.Accepted + p.Duplicate;
    return byPath;
  };
  // Every copy is seen on its own path: 240 on eth0, 240 on wlan0.
  EXPECT_TRUE(WaitUntil([&] { return dups() == std::map<std::string, uint64_t>{{"eth0", 240}, {"wlan0", 240}}; }));

  // Detached: nothing more reaches the sink; the next first copy waits for the next sink.
  f.m->SetPacketSink("0", nullptr);
  a->feed(1000);
  ASSERT_TRUE(WaitUntil([&] { return a->packets.Size() == 0; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(f.taken->Count(), 300u);
  auto next = attachSink(*f.m);
  ASSERT_TRUE(WaitUntil([&] { return next->Count() == 1; }));
  EXPECT_EQ(next->Seqs(), std::vector<uint16_t>{1000});
  EXPECT_EQ(f.taken->Count(), 300u);
}

// The session detaches its sink as it ends: a reader holding a first copy that nothing takes
// then ends with the receiver instead of waiting for a sink that will not come.
TEST(JanusMultiConnection, ReaderWaitingForASinkEndsWithTheReceiver) {
  auto [logger, logs] = base::testing::CaptureLogger();
  Fixture f(5s, 1ms, logger);
  f.monitor->SetInitial({path("eth0")});
  ASSERT_TRUE(f.m->Connect());
  ASSERT_TRUE(WaitUntil([&] { return f.m->ConnectionStates().size() == 1; }));
  f.m->SetPacketSink("0", nullptr);
  auto c = f.conns->At(0);
  c->feed(7);
  ASSERT_TRUE(WaitUntil([&] { return c->packets.Size() == 0; }));
  f.cancel();
  EXPECT_TRUE(f.Ends());
  auto lines = logs->WithMessage("Context cancelled, stopping pushing packets to queue");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(base::testing::CaptureHandler::Attr(lines[0], "ctxErr"), "context canceled");
  EXPECT_EQ(f.taken->Count(), 0u);
}

// The merge passes on only what continues the stream: numbers a path's peer makes up (far
// ahead, far behind, or with a timestamp that does not fit) never reach the client, while the
// honest run comes through whole, numbers and timestamps as received. A restart of the source
// is followed from its first packet on, also back into numbers already passed on: on the one
// path that carries the stream once the old numbers went quiet, and once the other path
// carries it too, as soon as that path shows the restart as well.
TEST(JanusMultiConnection, MergedStreamNeverJumpsOnAPeersWord) {
  StreamMerge::Options rule;
  rule.sequence.restart_quiet = 100ms;
  Fixture f(5s, 1ms, testing::quietLogger(), {WithSequenceValidation(rule)});
  f.monitor->SetInitial({path("eth0"), path("wlan0")});
  ASSERT_TRUE(f.m->Connect());
  ASSERT_TRUE(WaitUntil([&] { return f.conns->Size() == 2 && f.m->ConnectionStates().size() == 2; }));
  auto honest = f.conns->At(0), forger = f.conns->At(1);
  std::multiset<std::pair<uint16_t, uint32_t>> want;
  auto run = [&](uint16_t from, int n, uint32_t ts0, bool withForgeries) {
    for (int i = 0; i < n; i++) {
      const auto seq = static_cast<uint16_t>(from + i);
      const uint32_t ts = ts0 + static_cast<uint32_t>(i) * 3000;
      honest->feed(seq, ts);
      want.insert({seq, ts});
      if (withForgeries) {
        // No forgery follows on from the one before it, so none could pass for a restart.
        forger->feed(static_cast<uint16_t>(30000 + 7 * i), ts);
        forger->feed(static_cast<uint16_t>(from + i - 2000), ts);
        if (i % 3 == 0) forger->feed(static_cast<uint16_t>(from + i + 50), 0x80000000u + ts);
      }
    }
  };
  auto count = [&] { return f.taken->Count(); };
  // The first packet the merge hears starts the stream, whichever path brings it: the honest
  // path's comes first, or the test would race the forger for it.
  honest->feed(100, 0);
  want.insert({100, 0});
  ASSERT_TRUE(WaitUntil([&] { return count() == 1; }));
  run(101, 99, 3000, true);
  ASSERT_TRUE(WaitUntil([&] { return count() == 100 && forger->packets.Size() == 0; })) << count();
  auto copies = [&](uint16_t from, uint32_t ts0) {
    for (int i = 0; i < 50; i++) forger->feed(static_cast<uint16_t>(from + i), ts0 + static_cast<uint32_t>(i) * 3000);
  };
  // The old numbers quiet longer than the rule asks, and the honest path alone carries the
  // stream: believed at its third packet, the two before it held until then. The other path's
  // copies come later, as duplicates, and from then on it carries the stream too.
  std::this_thread::sleep_for(250ms);
  size_t before = want.size();
  run(5000, 50, 1000000000u, false);
  ASSERT_TRUE(WaitUntil([&] { return count() == before + 50 && honest->packets.Size() == 0; })) << count();
  copies(5000, 1000000000u);
  ASSERT_TRUE(WaitUntil([&] { return forger->packets.Size() == 0; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(count(), before + 50);
  // Back into numbers already passed on: held until the other path shows it as well.
  std::this_thread::sleep_for(250ms);
  before = want.size();
  run(100, 50, 2000000000u, false);
  ASSERT_TRUE(WaitUntil([&] { return honest->packets.Size() == 0; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(count(), before);
  copies(100, 2000000000u);
  ASSERT_TRUE(WaitUntil([&] { return count() == before + 50; })) << count();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(f.taken->SeqsAndTimestamps(), want);
}

TEST(JanusMultiConnection, ConnectTimesOutWithoutPaths) {
  Fixture f(100ms);
  f.monitor->SetInitial({path("eth0", false)});
  auto st = f.m->Connect();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::DeadlineExceeded()));
  EXPECT_EQ(f.monitor->count(), 0u);  // unsubscribed
}

TEST(JanusMultiConnection, FailedPathStaysUnregisteredAndMayRetry) {
  Fixture f;
  f.conns->SetFailing({"usb0"});
  f.monitor->SetInitial({path("usb0", true, network::InterfaceStatusDisconnected), path("eth0")});
  ASSERT_TRUE(f.m->Connect());
  ASSERT_TRUE(WaitUntil([&] { return f.conns->Size() == 2; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(f.m->ConnectionStates().size(), 1u);
  {
    base::LockGuard g(f.conns->mu);
    f.conns->failing.clear();
  }
  f.monitor->send(path("usb0"));
  EXPECT_TRUE(WaitUntil([&] { return f.m->ConnectionStates().size() == 2; }));
}

// While no path is registered, setups run one at a time: a path that failed to connect has
// finished (its stop request sent) before the next path subscribes, which takes the client's
// id too, so a late stop of the failed subscription cannot reach the backend after the new one.
TEST(JanusMultiConnection, FailedPathFinishesBeforeTheNextPathStarts) {
  Fixture f;
  f.conns->SetFailing({"eth0"});
  {
    base::LockGuard g(f.conns->mu);
    f.conns->finishDelay = 100ms;
  }
  f.monitor->SetInitial({path("eth0")});
  std::thread connect([&] { EXPECT_TRUE(f.m->Connect()); });
  ASSERT_TRUE(WaitUntil([&] { return f.conns->Size() == 1; }));
  f.monitor->send(path("wlan0"));
  connect.join();
  base::LockGuard g(f.conns->mu);
  ASSERT_GE(f.conns->events.size(), 3u);
  EXPECT_EQ((std::vector<std::string>(f.conns->events.begin(), f.conns->events.begin() + 3)),
            (std::vector<std::string>{"made eth0 as client-vs", "finished eth0", "made wlan0 as client-vs"}));
}

// A stalled path's setup holds back neither another interface's switch-off nor the queries,
// and its own switch-off cuts it short; a path being set up counts as present, so losing the
// last registered one ends the receiver only once that setup has failed.
TEST(JanusMultiConnection, SlowSetupHoldsBackNoOtherPath) {
  Fixture f;
  f.monitor->SetInitial({path("eth0"), path("usb0")});
  ASSERT_TRUE(f.m->Connect());
  ASSERT_TRUE(WaitUntil([&] { return f.m->ConnectionStates().size() == 2; }));
  {
    base::LockGuard g(f.conns->mu);
    f.conns->slow = {"wlan0"};
  }
  f.monitor->send(path("wlan0"));
  ASSERT_TRUE(WaitUntil([&] { return f.conns->Size() == 3 && f.conns->At(2)->connecting.load(); }));
  auto slow = f.conns->At(2);

  f.monitor->send(path("usb0", false));
  ASSERT_TRUE(WaitUntil([&] { return f.m->ConnectionStates().size() == 1; }, 5s));
  f.m->SetPacketDropRate("eth0", 0.5);
  EXPECT_EQ(f.conns->At(0)->dropRate.load(), 0.5);

  f.monitor->send(path("eth0", false));
  ASSERT_TRUE(WaitUntil([&] { return f.m->ConnectionStates().empty(); }, 5s));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(slow->ctx->IsDone()) << "wlan0 is still being set up: the receiver goes on";

  f.monitor->send(path("wlan0", false));
  ASSERT_TRUE(WaitUntil([&] { return slow->ctx->IsDone(); }, 5s));
  EXPECT_TRUE(f.Ends(5s)) << "no path left: the receiver ends";
}

// A path whose connection ended on its own (its peer connection failed for good during a
// stall) is made again while its interface stays connected with download on: no notification
// will come for an interface that never changed. One that was switched off is not.
TEST(JanusMultiConnection, LostPathIsMadeAgainWhileItsInterfaceStaysUp) {
  Fixture f;
  f.monitor->SetInitial({path("eth0"), path("wlan0")});
  ASSERT_TRUE(f.m->Connect());
  ASSERT_TRUE(WaitUntil([&] { return f.m->ConnectionStates().size() == 2; }));
  auto wlanMade = [&] {
    size_t n = 0;
    for (auto& c : f.conns->All()) n += c->iface.ID == "wlan0";
    return n;
  };
  std::shared_ptr<FakeJanusConnection> wlan;
  for (auto& c : f.conns->All())
    if (c->iface.ID == "wlan0") wlan = c;
  {
    base::LockGuard g(f.conns->mu);
    f.conns->failing = {"wlan0"};  // still stalled: the first attempts fail
  }
  wlan->Cancel();
  ASSERT_TRUE(WaitUntil([&] { return wlanMade() >= 3; })) << "failed attempts are tried again";
  EXPECT_EQ(f.m->ConnectionStates().size(), 1u);
  {
    base::LockGuard g(f.conns->mu);
    f.conns->failing.clear();
  }
  ASSERT_TRUE(WaitUntil([&] { return f.m->ConnectionStates().size() == 2; }));
  auto back = f.conns->All().back();
  EXPECT_EQ(back->iface.ID, "wlan0");
  EXPECT_NE(back->sessionId, "client-vs");
  back->feed(5);
  ASSERT_TRUE(WaitUntil([&] { return f.taken->Count() == 1; }));
  EXPECT_EQ(f.taken->Seqs(), std::vector<uint16_t>{5});

  // Switched off, then ended: nothing brings it back.
  size_t made = wlanMade();
  f.monitor->send(path("wlan0", false));
  ASSERT_TRUE(WaitUntil([&] { return f.m->ConnectionStates().size() == 1; }));
  std::this_thread::sleep_for(100ms);  // ten retry delays
  EXPECT_EQ(wlanMade(), made);
  EXPECT_FALSE(f.conns->At(0)->ctx->IsDone()) << "the receiver goes on over eth0";
}

// A path whose connection says connected but that carries nothing while another path carries
// its MID is set up again, once; a source that pauses on every path is nobody's fault. The
// judge runs on the test's clock.
TEST(JanusMultiConnection, SilentPathIsSetUpAgainButAPausedSourceIsNot) {
  auto clock = base::testing::FakeClock::New();
  clock->Advance(1000h);
  const auto t0 = clock->Now();
  auto r = quickRetry();
  r.silence.tick = 20ms;
  r.clock = clock;
  const auto& so = r.silence;
  Fixture f(5s, 1ms, testing::quietLogger(), {WithRecovery(r)});
  f.monitor->SetInitial({path("eth0"), path("wlan0")});
  ASSERT_TRUE(f.m->Connect());
  ASSERT_TRUE(WaitUntil([&] { return f.m->ConnectionStates().size() == 2; }));
  ASSERT_TRUE(clock->WaitArmed(t0 + so.tick)) << "the watch waits for its first tick";
  // One tick on, judged once the watch waits for the next.
  auto tick = [&] {
    clock->Advance(so.tick);
    ASSERT_TRUE(clock->WaitArmed(clock->Now() + so.tick));
  };
  std::shared_ptr<FakeJanusConnection> eth, wlan;
  for (auto& c : f.conns->All()) (c->iface.ID == "eth0" ? eth : wlan) = c;
  uint16_t seq = 0;
  // 20 ms of media on the given paths, each packet read before the clock moves on.
  auto step = [&](bool onEth, bool onWlan) {
    seq++;
    int e = eth->reads.load(), w = wlan->reads.load();
    if (onEth) eth->feed(seq);
    if (onWlan) wlan->feed(seq);
    ASSERT_TRUE(
        WaitUntil([&] { return eth->reads.load() == e + onEth && wlan->reads.load() == w + onWlan; }, 10s, 200us));
    tick();
  };
  for (int i = 0; i < 200; i++) step(true, true);
  // The source pauses for 10 s: every path quiet.
  for (int i = 0; i < 500; i++) tick();
  EXPECT_EQ(eth->failures.load() + wlan->failures.load(), 0) << "a pause is no failure";
  // It resumes on both, then wlan0 goes quiet while eth0 carries on.
  for (int i = 0; i < 100; i++) step(true, true);
  EXPECT_EQ(eth->failures.load() + wlan->failures.load(), 0);
  const auto quietFrom = clock->Now();  // wlan0's last packet was read one tick before
  for (int i = 0; i < 400 && wlan->failures.load() == 0; i++) step(true, false);
  EXPECT_EQ(wlan->failures.load(), 1);
  EXPECT_GE(clock->Now() - quietFrom, 4000ms) << "not before eth0 heard it for the floor, after the spread";
  // Reported failed now: its re-setup is the connection's business and it is not judged again.
  for (int i = 0; i < 300; i++) step(true, false);
  EXPECT_EQ(wlan->failures.load(), 1);
  EXPECT_EQ(eth->failures.load(), 0);
}

TEST(JanusMultiConnection, QueriesAndFaultInjection) {
  Fixture f;
  EXPECT_TRUE(f.m->GetTrackTypes().empty());
  f.monitor->SetInitial({path("eth0")});
  ASSERT_TRUE(f.m->Connect());
  EXPECT_EQ(f.m->GetTrackTypes().size(), 1u);
  f.m->SetPacketDropRate("eth0", 0.5);
  f.m->SetPacketDropRate("wlan9", 0.9);
  EXPECT_EQ(f.conns->At(0)->dropRate.load(), 0.5);
}

TEST(JanusMultiConnection, LastPathSwitchedOffEndsTheReceiver) {
  Fixture f;
  f.monitor->SetInitial({path("eth0")});
  ASSERT_TRUE(f.m->Connect());
  f.monitor->send(path("eth0", false));
  EXPECT_TRUE(f.Ends());
  // The removed path leaves the bonding snapshot once its watcher has run.
  EXPECT_TRUE(WaitUntil([&] {
    auto snap = f.m->BondingSnapshot();
    for (auto& mid : snap.Mids)
      if (!mid.Paths.empty()) return false;
    return true;
  }));
}

}  // namespace
}  // namespace streamhop::connection::video::janus
