/*
 * Exercises the session manager against fake legs and a fake recording writer, none of which touch
 * the network or disk. A `Manager` fixture builds the manager with one `Factories` object standing
 * in for all three factories, and that object keeps the latest legs it built so each test can
 * drive them. `FakeIn` serves per-track queues filled by `Push`, and `FakeOut` records the
 * timestamp of every packet written to it. The tests then check what the manager forwarded,
 * recorded, logged and tore down.
 */
#include "connection/audio/session/session.h"

#include <gtest/gtest.h>

#include <deque>

#include "base/mutex.h"
#include "base/testing/clock.h"
#include "base/testing/log.h"
#include "base/testing/wait.h"
#include "connection/common/testing/retries.h"

namespace streamhop::connection::audio::session {
namespace {

using namespace std::chrono_literals;

using base::testing::WaitUntil;

// A client leg whose reads come from queues filled by `Push`; `ctx` ends when the leg is cancelled
// or stopped, and that end is how a test makes the client leave.
class FakeIn : public IncomingConnection {
 public:
  // Derived from the context the factory is given, so cancelling the session's context also ends
  // this leg.
  explicit FakeIn(const base::ContextPtr& parent) { std::tie(ctx, cancel) = base::WithCancel(parent); }
  void Cancel() override { cancel(); }
  base::Status Connect() override {
    if (failConnect) return base::Fail("no socket");
    return {};
  }
  std::vector<connection::ConnectionState> ConnectionStates() override { return {}; }
  std::vector<WebRTCStats> ConnectionStats() override { return {WebRTCStats{}}; }
  std::vector<connection::TrackType> GetTrackTypes() override { return tracks; }
  base::Status HandleGatherCandidates() override { return {}; }
  types::ServerIceCandidateMessage HandleGetICECandidates() override { return {}; }
  base::Result<std::string> HandlePostICECandidates(const types::ClientIceCandidateMessage&) override {
    return std::string("Success");
  }
  base::Result<castwell::StartAudioSessionResponse> HandleStartSession(const castwell::MediaWorkflowRequest&,
                                                                       chconn::OutgoingConn&, bool) override {
    return castwell::StartAudioSessionResponse{};
  }
  // Cancelling `ctx` makes a pending or later `ReadRTP` return `EndOfStream`, which the tests use
  // as the client hanging up.
  void HandleStopSession() override { cancel(); }
  // Counts every call in `reads`. It waits up to 100ms for a packet on `mid` or for the end; a
  // timeout with the leg still live is an ordinary failure rather than end of stream, so the
  // forwarder must retry it.
  base::Result<std::pair<rtc::rtp::Packet, rtc::interceptor::Attributes>> ReadRTP(const std::string& mid) override {
    reads++;
    base::UniqueLock g(mu);
    auto& q = packets[mid];
    // `waiting` is raised while the read is blocked, so a test can tell that the forwarder has
    // finished its pass and sits in its next read.
    waiting++;
    bool ready = cv.wait_for(g, 100ms, [&]() REQUIRES(mu) { return !q.empty() || ctx->IsDone(); });
    waiting--;
    // The end is checked before the failure, so a cancelled leg with an empty queue ends the
    // stream instead of being retried; a packet already queued is still handed out after the end.
    if (!ready || q.empty()) {
      if (ctx->IsDone()) return std::unexpected(base::EndOfStream());
      return base::Fail("no packet");
    }
    auto p = q.front();
    q.pop_front();
    // A queued `nullopt` uses up one slot as a failing read, which shows that forwarding goes on
    // after a read error.
    if (!p) return base::Fail("remote track " + mid + " not found");
    return std::make_pair(*p, rtc::interceptor::Attributes{});
  }
  // Appends under the lock and wakes every blocked read; pushing `nullopt` queues a failure.
  void Push(const std::string& mid, std::optional<rtc::rtp::Packet> p) {
    base::LockGuard g(mu);
    packets[mid].push_back(std::move(p));
    cv.notify_all();
  }
  void ResendWebRTCStatus() override {}
  // Returns only after `ctx` has ended; `waited` is then read by `Factories` to check the order of
  // teardown.
  void Wait() override {
    ctx->Wait();
    waited = true;
  }
  base::Status WaitForTracks() override { return {}; }

  base::ContextPtr ctx;
  base::CancelFunc cancel;
  bool failConnect = false;
  std::atomic<bool> waited{false};
  // Two audio tracks by default, so two forwarding tasks run unless a test narrows this.
  std::vector<connection::TrackType> tracks{{"0", TrackKind::kAudio}, {"1", TrackKind::kAudio}};
  std::atomic<int> reads{0};
  std::atomic<int> waiting{0};  // reads blocked for a packet right now
  base::PlainMutex mu;
  base::CondVar cv;
  std::map<std::string, std::deque<std::optional<rtc::rtp::Packet>>> packets GUARDED_BY(mu);
};

// The multi-path leg; each write is recorded per mid, including the writes that `failWrites` makes
// fail.
class FakeOut : public OutgoingConnection {
 public:
  explicit FakeOut(const base::ContextPtr& parent) { std::tie(ctx, cancel) = base::WithCancel(parent); }
  // The one audio session id an offsets client can attach under; the test expects any other id to
  // find no session.
  std::vector<std::string> AudioSessionIDs() override { return {"backend-1"}; }
  base::json::Json MediaWorkflowInfo() override { return nullptr; }
  std::vector<std::string> OffsetsWebsocketURLs() override { return {}; }
  std::string RtcStatsWebsocketURL() override { return ""; }
  std::pair<std::string, std::string> SoundcheckURLs() override { return {}; }
  base::Status AttachOffsetsClient(const std::string&, std::shared_ptr<websocket::WSConn>,
                                   const base::url::Values&) override {
    attaches++;
    return {};
  }
  void Cancel() override { cancel(); }
  base::Status Connect(const base::ContextPtr&) override {
    // The message is checked verbatim behind the manager's prefix in the failure test.
    if (failConnect) return base::Fail("context deadline exceeded");
    return {};
  }
  std::vector<connection::ConnectionState> ConnectionStates() override { return {connection::ConnectionState{}}; }
  std::vector<WebRTCStats> ConnectionStats() override { return {WebRTCStats{}}; }
  void ResendWebRTCStatus() override {}
  void SetPacketDelay(const network::InterfaceID&, base::Duration) override {}
  // Only the drop rate is kept, for the admin pass-through check.
  void SetPacketDropRate(const network::InterfaceID&, double r) override { rate = r; }
  // The real leg's Wait returns after its backend stop requests.
  void Wait() override {
    ctx->Wait();
    waited = true;
  }
  base::Status WaitForConnection() override { return {}; }
  base::Status WriteRTP(const std::string& mid, const rtc::rtp::Packet& p) override {
    base::LockGuard g(mu);
    // Recorded before the failure check, so a refused packet still shows up as written and the
    // log-rate test can count attempts.
    written[mid].push_back(p.header.timestamp);
    if (failWrites) return base::Fail("write udp: Operation not permitted");
    return {};
  }
  std::vector<uint32_t> Written(const std::string& mid) {
    base::LockGuard g(mu);
    return written[mid];
  }
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  bool failConnect = false;
  std::atomic<bool> failWrites{false};
  std::atomic<bool> waited{false};
  std::atomic<int> attaches{0};
  double rate = 0;
  base::PlainMutex mu;
  std::map<std::string, std::vector<uint32_t>> written GUARDED_BY(mu);
};

// One object serves as all three factories. `in` and `out` point to the most recently built legs,
// and `mu` guards the writer bookkeeping, which forwarding tasks update from their own threads.
struct Factories : ChConnectionFactory, SyncMultiConnectionFactory, RecordingWriterFactory {
  IncomingConnectionPtr NewConnection(const base::ContextPtr& ctx, const base::log::Logger&,
                                      std::shared_ptr<metrics::MetricsCollector>, rtc::pc::SessionDescription offer,
                                      const std::string&) override {
    // Whether the session this one replaces had ended, both legs (the stop requests among
    // them) waited for, before anything of the new one is built.
    earlierEndedFirst = !in || (in->waited && out && out->waited);
    in = std::make_shared<FakeIn>(ctx);
    offerSDP = offer.sdp;
    // Runs before the leg is handed back, so a test's tracks, connect failure or queued packets
    // are in place before the manager first uses the leg.
    if (configureIn) configureIn(*in);
    return in;
  }
  OutgoingConnectionPtr NewSyncMultiConnection(const base::ContextPtr& ctx, const base::ContextPtr&,
                                               const castwell::StartAudioSessionRequest&,
                                               const std::vector<connection::TrackType>&, const base::log::Logger&,
                                               std::shared_ptr<fetcher::AuthenticatedFetcher>,
                                               std::shared_ptr<network::Monitor>,
                                               std::shared_ptr<metrics::MetricsCollector>, synch::CastwellClientPtr,
                                               synch::SynchroniserClientPtr) override {
    out = std::make_shared<FakeOut>(ctx);
    out->failConnect = failOut;
    return out;
  }
  // Appends its name to `closed` on `Close` and counts packets per file name in `recorded`, both
  // under the factory's lock.
  struct Writer : RecordingWriter {
    Factories* f;
    std::string name;
    base::Status Close() override {
      base::LockGuard g(f->mu);
      f->closed.push_back(name);
      return {};
    }
    base::Status WriteRTP(const rtc::rtp::Packet&) override {
      base::LockGuard g(f->mu);
      f->recorded[name]++;
      return {};
    }
  };
  // Each call, failed or not, is appended to `opened`, so `opened` counts attempts. While
  // `failWriters` is above zero, a call uses up one failure and returns an error instead of a
  // writer.
  base::Result<std::unique_ptr<RecordingWriter>> NewWriter(const std::string& name, uint32_t rate,
                                                           uint16_t ch) override {
    EXPECT_EQ(rate, 48000u);
    EXPECT_EQ(ch, 2);
    base::LockGuard g(mu);
    opened.push_back(name);
    if (failWriters > 0) {
      failWriters--;
      return base::Fail("disk full");
    }
    auto w = std::make_unique<Writer>();
    w->f = this;
    w->name = name;
    return std::unique_ptr<RecordingWriter>(std::move(w));
  }
  void FailWriters(int n) {
    base::LockGuard g(mu);
    failWriters = n;
  }
  std::shared_ptr<FakeIn> in;
  std::shared_ptr<FakeOut> out;
  std::function<void(FakeIn&)> configureIn;
  bool earlierEndedFirst = false;
  std::string offerSDP;
  bool failOut = false;
  base::PlainMutex mu;
  int failWriters GUARDED_BY(mu) = 0;
  std::vector<std::string> opened GUARDED_BY(mu), closed GUARDED_BY(mu);
  std::map<std::string, int> recorded GUARDED_BY(mu);
};

// The root context is the manager's own context, and the cleanup context is `Background`. Fetcher,
// castwell client, monitor and synchroniser client are null. The option swaps in the fakes and
// cuts `readPause` to 1ms, so a failed read is retried almost at once.
struct Manager {
  std::shared_ptr<Factories> f = std::make_shared<Factories>();
  std::shared_ptr<base::testing::CaptureHandler> log = std::make_shared<base::testing::CaptureHandler>();
  base::ContextPtr root;
  base::CancelFunc stop;
  std::shared_ptr<SessionManager> m;
  Manager() {
    std::tie(root, stop) = base::WithCancel(base::Background());
    m = NewSessionManager(root, base::Background(), base::log::Logger(log), nullptr, nullptr, nullptr,
                          "https://shp.test:1/", nullptr, {[this](SessionManager& s) {
                            s.chConnectionFactory = f;
                            s.syncMultiConnectionFactory = f;
                            s.recordingWriterFactory = f;
                            s.readPause = 1ms;
                          }});
  }
  // Cancels the root and then waits on the manager's tasks before the members, the fakes and the
  // log capture among them, are destroyed.
  ~Manager() {
    stop();
    m->Wait();
  }
};

// The SDP offer is fixed so a test can check that it reaches the factory as the offer's `sdp`.
castwell::MediaWorkflowRequest Req(std::string id = "s1", std::optional<std::string> org = "org") {
  castwell::MediaWorkflowRequest r;
  r.Body.AudioSessionId = std::move(id);
  r.Body.OrganisationId = std::move(org);
  r.Body.SdpOffer = "v=0 client";
  return r;
}

rtc::rtp::Packet Pkt(uint16_t seq, uint32_t ts) {
  rtc::rtp::Packet p;
  p.header.sequenceNumber = seq;
  p.header.timestamp = ts;
  p.payload = {1, 2, 3};
  return p;
}

// The first packet sets the offset, and the subtraction wraps modulo 2^32. For example, 200 -
// 4294967000 = 200 + 296 = 496, and 4000 - 5000 wraps to 4294967296 - 1000 = 4294966296.
TEST(Rebase, TimestampsStartAtZeroAndWrap) {
  struct Case {
    std::vector<uint32_t> in, out;
  } cases[] = {
      {{1000, 1960, 2920}, {0, 960, 1920}},
      {{4294967000u, 200}, {0, 496}},
      {{5000, 4000}, {0, 4294966296u}},
  };
  for (const auto& c : cases) {
    std::optional<uint32_t> off;
    for (size_t i = 0; i < c.in.size(); i++) {
      auto p = Pkt(0, c.in[i]);
      rewriteRTPTimestamp(p, off);
      EXPECT_EQ(p.header.timestamp, c.out[i]);
    }
  }
}

// Names take the form audio-<session>-<mid>-<counter>.ogg. Slashes, backslashes and control bytes
// each become '_', while dots are kept.
TEST(Recording, FileNamesStayInTheDirectory) {
  EXPECT_EQ(recordingFileName("s1", "0", 0), "audio-s1-0-0.ogg");
  EXPECT_EQ(recordingFileName("../../etc/x", "0", 3), "audio-.._.._etc_x-0-3.ogg");
  EXPECT_EQ(recordingFileName("a\\b", "m/1", 1), "audio-a_b-m_1-1.ogg");
  EXPECT_EQ(recordingFileName("..", "..", 0).find('/'), std::string::npos);
  // The literal is split so that "\x01" is not read as the escape "\x01b", and the length 7 is
  // passed so the embedded NUL and the 'c' after it are kept. The seven bytes map to "a_b___c".
  EXPECT_EQ(recordingFileName(std::string("a\x01"
                                          "b\n\x7f\0c",
                                          7),
                              "0\t", 2),
            "audio-a_b___c-0_-2.ogg");
}

// Four failure points, each with its message. A missing or empty organisation is refused before
// any leg is built, and an incoming connect failure builds no outgoing leg. With no tracks, or
// when the outgoing connect fails, the incoming leg's context is found ended, and the failed
// outgoing case leaves no session behind.
TEST(SessionManager, CreateFailures) {
  {
    Manager t;
    for (auto org : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
      EXPECT_EQ(t.m->Create(Req("s1", org), "u").error().Message(), "organisationId is required");
    }
    EXPECT_EQ(t.f->in, nullptr) << "nothing is built";
  }
  {
    Manager t;
    t.f->configureIn = [](FakeIn& in) { in.failConnect = true; };
    EXPECT_EQ(t.m->Create(Req(), "u").error().Message(), "failed to create incoming connection: no socket");
    EXPECT_EQ(t.f->out, nullptr);
  }
  {
    Manager t;
    t.f->configureIn = [](FakeIn& in) { in.tracks.clear(); };
    EXPECT_EQ(t.m->Create(Req(), "u").error().Message(), "no track types found from incoming connections");
    EXPECT_TRUE(t.f->in->ctx->IsDone());
  }
  {
    Manager t;
    t.f->failOut = true;
    EXPECT_EQ(t.m->Create(Req(), "u").error().Message(),
              "failed to create outgoing connection: context deadline exceeded");
    EXPECT_FALSE(t.m->Get("s1"));
    EXPECT_TRUE(t.f->in->ctx->IsDone());
  }
}

// Each track is rebased on its own, so 1000, 1960 and 50000, 50960 both come out as 0, 960.
TEST(SessionManager, ForwardsRebasedPerTrackAndEndsWithClient) {
  Manager t;
  ASSERT_TRUE(t.m->Create(Req(), "user-1"));
  EXPECT_EQ(t.f->offerSDP, "v=0 client");
  ASSERT_TRUE(t.m->Get("s1"));
  EXPECT_FALSE(t.m->Get("other"));
  auto in = t.f->in;
  auto out = t.f->out;
  in->Push("0", Pkt(1, 1000));
  in->Push("1", Pkt(7, 50000));
  in->Push("0", std::nullopt);  // a failing read: retried, forwarding goes on
  in->Push("0", Pkt(2, 1960));
  in->Push("1", Pkt(8, 50960));
  ASSERT_TRUE(WaitUntil([&] { return out->Written("0").size() == 2 && out->Written("1").size() == 2; }));
  EXPECT_EQ(out->Written("0"), (std::vector<uint32_t>{0, 960}));
  EXPECT_EQ(out->Written("1"), (std::vector<uint32_t>{0, 960}));

  // The counts come from the fakes: `FakeIn` reports no states and `FakeOut` one, while each
  // reports one stats entry.
  EXPECT_EQ(t.m->ConnectionStates().size(), 1u);
  EXPECT_EQ(t.m->ConnectionStats().size(), 2u);
  t.m->SetPacketDropRate("eth0", 0.3);
  EXPECT_DOUBLE_EQ(out->rate, 0.3);
  EXPECT_TRUE(t.m->AttachOffsetsClient("backend-1", nullptr, {}));
  EXPECT_EQ(t.m->AttachOffsetsClient("nope", nullptr, {}).error().Message(), "no session for audio session nope");

  in->HandleStopSession();
  // Stopping the client leg removes the session and ends its outgoing leg too, and the entry is
  // gone from the admin listing.
  ASSERT_TRUE(WaitUntil([&] { return !t.m->Get("s1"); }));
  EXPECT_TRUE(out->ctx->IsDone()) << "the client leg's end ends the session and its outgoing leg";
  EXPECT_TRUE(t.m->ConnectionStates().empty());
}

TEST(SessionManager, RecordingSwitch) {
  Manager t;
  // The first two packets wait before forwarding starts, so its first two passes both see
  // the switch on; later switches are flipped while the task waits in its read.
  t.f->configureIn = [](FakeIn& in) {
    in.tracks = {{"0", TrackKind::kAudio}};
    in.Push("0", Pkt(1, 10));
    in.Push("0", Pkt(2, 970));
  };
  // Makes exactly one writer attempt fail, so the first file name is used up without a file.
  t.f->FailWriters(1);
  t.m->recordingRetryInterval = base::Duration::zero();  // the failed attempt is retried on the next pass
  t.m->SetRecordingEnabled(true);
  ASSERT_TRUE(t.m->Create(Req("s1"), "u"));
  auto in = t.f->in;
  auto out = t.f->out;
  // Waits until both packets are written and the task is blocked again, so the switch flips
  // between passes.
  ASSERT_TRUE(WaitUntil([&] { return out->Written("0").size() == 2 && in->waiting > 0; }));
  t.m->SetRecordingEnabled(false);
  in->Push("0", Pkt(3, 1930));
  ASSERT_TRUE(WaitUntil([&] { return out->Written("0").size() == 3; }));
  std::this_thread::sleep_for(50ms);  // the next pass has closed the file and waits in its read
  ASSERT_TRUE(WaitUntil([&] { return in->waiting > 0; }));
  t.m->SetRecordingEnabled(true);
  in->Push("0", Pkt(4, 2890));
  ASSERT_TRUE(WaitUntil([&] { return out->Written("0").size() == 4; }));
  in->Push("0", Pkt(5, 3850));
  ASSERT_TRUE(WaitUntil([&] { return out->Written("0").size() == 5; }));
  // Cancels and waits before checking, so the last open file has been closed by the time the lists
  // are read.
  t.stop();
  t.m->Wait();
  base::LockGuard g(t.f->mu);
  // The first attempt failed, so the first file that opened carries the next number.
  EXPECT_EQ(t.f->opened, (std::vector<std::string>{"audio-s1-0-0.ogg", "audio-s1-0-1.ogg", "audio-s1-0-2.ogg"}));
  // The failed name never appears in `closed`, since no writer was created for it.
  EXPECT_EQ(t.f->closed, (std::vector<std::string>{"audio-s1-0-1.ogg", "audio-s1-0-2.ogg"}));
  // A switch change acts from the pass after the read in progress.
  EXPECT_EQ(t.f->recorded["audio-s1-0-1.ogg"], 2);
  EXPECT_EQ(t.f->recorded["audio-s1-0-2.ogg"], 1);
}

// A second `Create` with a running id must end the first session, and wait for both its legs,
// before building the new one.
TEST(SessionManager, ReusedIdEndsTheRunningSessionFirst) {
  Manager t;
  ASSERT_TRUE(t.m->Create(Req("s1"), "u"));
  auto firstIn = t.f->in;
  auto firstOut = t.f->out;
  ASSERT_TRUE(t.m->Create(Req("s1"), "u"));
  EXPECT_TRUE(t.f->earlierEndedFirst) << "the earlier session ended, its legs waited for, before the new one was built";
  EXPECT_TRUE(firstIn->ctx->IsDone());
  auto legs = t.m->Get("s1");
  ASSERT_TRUE(legs);
  EXPECT_EQ(legs->first, t.f->in);
  EXPECT_NE(t.f->in, firstIn);
  EXPECT_EQ(t.m->ConnectionStates().size(), 1u) << "only the new session is listed";

  // The new session forwards; a late end of the earlier one leaves its entry alone.
  t.f->in->Push("0", Pkt(1, 500));
  ASSERT_TRUE(WaitUntil([&] { return t.f->out->Written("0").size() == 1; }));
  // The earlier leg is already cancelled; stopping it again and pausing gives any late cleanup of
  // the old session time to run, and that cleanup must not remove the new entry or end its
  // outgoing leg.
  firstIn->HandleStopSession();
  std::this_thread::sleep_for(50ms);
  legs = t.m->Get("s1");
  ASSERT_TRUE(legs);
  EXPECT_EQ(legs->first, t.f->in);
  EXPECT_FALSE(t.f->out->ctx->IsDone());
}

// On the test's clock: an attempt a retry interval, however many packets come between.
TEST(SessionManager, RecordingFileThatCannotBeCreatedIsRetriedSlowly) {
  Manager t;
  auto clock = base::testing::FakeClock::New();
  t.m->clock = clock;
  // Every writer attempt fails; a 40ms retry interval on the fake clock, with a one-hour error
  // interval, leaves room for just one failure line.
  t.m->recordingRetryInterval = 40ms;
  t.m->recordingErrorInterval = std::chrono::hours(1);
  t.f->configureIn = [](FakeIn& in) { in.tracks = {{"0", TrackKind::kAudio}}; };
  t.f->FailWriters(1000000);
  t.m->SetRecordingEnabled(true);
  ASSERT_TRUE(t.m->Create(Req("s1"), "u"));
  auto in = t.f->in;
  auto out = t.f->out;
  uint16_t seq = 0;
  // Written, and the forwarder back in its read: what it does between packets is done.
  auto send = [&](int n) {
    for (int i = 0; i < n; i++, seq++) in->Push("0", Pkt(seq, 960u * seq));
    ASSERT_TRUE(WaitUntil([&] { return out->Written("0").size() == seq && in->waiting.load() == 1; }));
  };
  // The count of writer attempts so far, failed ones included.
  auto attempts = [&] {
    base::LockGuard g(t.f->mu);
    return t.f->opened.size();
  };
  send(300);
  // The shared helper gets the fake clock, the interval, a way to send packets and the attempt
  // count.
  common::testing::ExpectOneAttemptPerInterval(*clock, 40ms, send, attempts);
  // All the failed attempts fall inside one error interval, so they produce a single log line.
  EXPECT_EQ(t.log->WithMessage("Failed to create OGG writer").size(), 1u);

  // Once the file can be created, the next attempt opens it, numbered after the failed ones.
  t.f->FailWriters(0);
  // Advancing the clock by one interval makes the next pass due for another attempt, which now
  // succeeds.
  clock->Advance(40ms);
  send(1);  // opened after this one
  send(1);
  ASSERT_TRUE(WaitUntil([&] {
    base::LockGuard g(t.f->mu);
    return !t.f->recorded.empty();
  }));
  base::LockGuard g(t.f->mu);
  // The opened file's counter is the attempt count minus one, so every failed attempt used up a
  // number.
  EXPECT_EQ(t.f->recorded.begin()->first, "audio-s1-0-" + std::to_string(t.f->opened.size() - 1) + ".ogg");
}

// A path that refuses every packet costs a line per interval, not per packet: the first
// failure is logged at once, later lines count the failures since the one before, and every
// packet is still written.
TEST(SessionManager, WriteFailuresAreLoggedOncePerIntervalWithTheirCount) {
  Manager t;
  auto clock = base::testing::FakeClock::New();
  t.m->clock = clock;
  // The clock is not advanced while the first 200 packets go out, so all their failures fall in
  // one interval.
  t.m->packetErrorInterval = 50ms;
  t.f->configureIn = [](FakeIn& in) { in.tracks = {{"0", TrackKind::kAudio}}; };
  ASSERT_TRUE(t.m->Create(Req("s1"), "u"));
  auto in = t.f->in;
  auto out = t.f->out;
  out->failWrites = true;
  for (uint16_t i = 0; i < 200; i++) in->Push("0", Pkt(i, 960u * i));
  // Written, and the forwarder back in its read: every failure is counted.
  ASSERT_TRUE(WaitUntil([&] { return out->Written("0").size() == 200 && in->waiting.load() == 1; }));
  const std::string line = "Failed to write RTP packet to outgoing connection";
  // The first failure is logged at once, with a count of 1.
  EXPECT_EQ(t.log->WithMessage(line).size(), 1u) << "within the interval";
  // Past the interval, the next failure brings a line with everything not yet counted.
  clock->Advance(50ms);
  // This 201st write fails after the interval, so its line counts failures 2 to 201, which is 200.
  in->Push("0", Pkt(200, 960u * 200));
  ASSERT_TRUE(WaitUntil([&] { return t.log->WithMessage(line).size() == 2; }));
  auto lines = t.log->WithMessage(line);
  EXPECT_EQ(base::testing::CaptureHandler::Attr(lines[0], "count"), "1");
  EXPECT_EQ(base::testing::CaptureHandler::Attr(lines[1], "count"), "200");
  for (auto& l : lines) {
    EXPECT_EQ(base::testing::CaptureHandler::Attr(l, "error"), "write udp: Operation not permitted");
    EXPECT_EQ(base::testing::CaptureHandler::Attr(l, "mid"), "0");
  }
}

}  // namespace
}  // namespace streamhop::connection::audio::session
