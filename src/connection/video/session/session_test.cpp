/*
 * Tests SessionManager against fake receivers, client legs and recording writers, all handed out
 * by one Factories object that remembers each connection and file it creates. Fixture passes those
 * fakes in as options, with "rec" as the recording dir, and on destruction cancels its context and
 * waits for the manager. FakeIn::send pushes a packet through whatever sink the manager attached.
 * FakeOut and the writers log the sequence numbers they receive, so a test compares what went in
 * with what reached the client and each file. Effects are polled with WaitUntil rather than
 * assumed at once.
 */
#include "connection/video/session/session.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/lock.h"
#include "base/testing/clock.h"
#include "base/testing/log.h"
#include "base/testing/wait.h"
#include "connection/common/testing/retries.h"

namespace streamhop::connection::video::session {
namespace {

using namespace std::chrono_literals;

using base::testing::WaitUntil;

// Fake receiver: its context is a child of the one the factory gets, Cancel ends it, and Connect
// returns the result copied in at creation.
struct FakeIn : IncomingConnection {
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  base::Status connectResult;
  // One video track with MID "1", which is where the "-1-" in the expected recording names comes
  // from.
  std::vector<connection::TrackType> tracks{{"1", connection::TrackKind::kVideo}};
  std::string sessionId;
  // Copied from the params so a test can check that Create passed its audioNack flag through.
  bool audioNack = false;

  bonding::Snapshot BondingSnapshot() override { return {}; }
  void Cancel() override { cancel(); }
  base::Status Connect() override { return connectResult; }
  std::vector<connection::ConnectionState> ConnectionStates() override {
    // One state per receiver; FakeOut reports none, so one session yields exactly one
    // ConnectionState.
    return {connection::ConnectionState{sessionId, {}, "receive", "ev", 3}};
  }
  // Each fake returns one stats entry, so one session yields two ConnectionStats.
  std::vector<WebRTCStats> ConnectionStats() override { return {WebRTCStats{}}; }
  std::vector<connection::TrackType> GetTrackTypes() override { return tracks; }
  void ResendWebRTCStatus() override {}
  void SetPacketDelay(const network::InterfaceID&, base::Duration) override {}
  void SetPacketDropRate(const network::InterfaceID&, double) override {}
  void Wait() override { ctx->Wait(); }
  // Like the receiver: one delivery at a time, none after the sink is detached.
  base::PlainMutex sinkMu;
  janus::PacketSink sink GUARDED_BY(sinkMu);
  // The MID is ignored, so every track shares this one sink; replacing it under sinkMu waits out a
  // delivery in progress.
  void SetPacketSink(const std::string&, janus::PacketSink s) override {
    base::LockGuard g(sinkMu);
    sink = std::move(s);
  }
  // Retries for up to two seconds until a sink is attached, then delivers once; a timeout fails
  // the test from inside this helper.
  void send(uint16_t seq) {
    rtc::rtp::Packet p;
    p.header.sequenceNumber = seq;
    ASSERT_TRUE(WaitUntil(
        [&] {
          base::LockGuard g(sinkMu);
          if (!sink) return false;
          // Runs the manager's sink on the caller's thread while sinkMu is held.
          sink(p);
          return true;
        },
        2s));
  }
};

// Fake client leg; HandleDeleteSession cancels its own context, which is how the DELETE case ends
// the session.
struct FakeOut : OutgoingConnection {
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  base::PlainMutex mu;
  // Sequence numbers in arrival order, read through count and Written under mu.
  std::vector<uint16_t> written GUARDED_BY(mu);
  void Cancel() override { cancel(); }
  base::Status Connect() override { return {}; }
  std::vector<connection::ConnectionState> ConnectionStates() override { return {}; }
  std::vector<WebRTCStats> ConnectionStats() override { return {WebRTCStats{}}; }
  base::Status HandleDeleteSession() override {
    cancel();
    return {};
  }
  base::Result<std::string> HandleGatherCandidates() override { return std::string("Successfully Connected"); }
  base::Result<types::ServerIceCandidateMessage> HandleGetICECandidates() override {
    return types::ServerIceCandidateMessage{};
  }
  base::Result<std::string> HandleHealthCheck() override { return std::string("OK"); }
  base::Result<std::string> HandlePostICECandidates(const types::ClientIceCandidateMessage&) override {
    return std::string("Success");
  }
  base::Result<castwell::StartVideoSessionResponse> HandleStartSession(
      const castwell::StartVideoSessionRequest&) override {
    return castwell::StartVideoSessionResponse{"offer", "1", "2"};
  }
  base::Result<castwell::SendVideoAnswerResponse> HandleStartSessionAnswer(
      const castwell::SendVideoAnswerRequest&) override {
    return castwell::SendVideoAnswerResponse{};
  }
  void ResendWebRTCStatus() override {}
  void Wait() override { ctx->Wait(); }
  base::Status WaitForConnection() override { return {}; }
  base::Status WriteRTP(const std::string&, const rtc::rtp::Packet& p) override {
    base::LockGuard g(mu);
    written.push_back(p.header.sequenceNumber);
    return {};
  }
  size_t count() {
    base::LockGuard g(mu);
    return written.size();
  }
  std::vector<uint16_t> Written() {
    base::LockGuard g(mu);
    return written;
  }
};

// Serves as all three factories, so a test reaches the receivers and client legs through In(i) and
// Out(i) in creation order.
struct Factories : JanusMultiConnectionFactory, ChConnectionFactory, RecordingWriterFactory {
  base::PlainMutex mu;
  std::vector<std::shared_ptr<FakeIn>> ins GUARDED_BY(mu);
  std::vector<std::shared_ptr<FakeOut>> outs GUARDED_BY(mu);
  // Set by the test before a Create, read by the factory on the test's thread.
  base::Status connectResult;
  std::vector<connection::TrackType> tracks{{"1", connection::TrackKind::kVideo}};
  // Every name NewWriter was asked for, failed ones included, so its size counts creation
  // attempts.
  std::vector<std::string> files GUARDED_BY(mu);
  // Sequence numbers written, keyed by file name.
  std::map<std::string, std::vector<uint16_t>> recorded GUARDED_BY(mu);
  bool failWriters GUARDED_BY(mu) = false;

  // at throws on an index past the end, which fails the test.
  std::shared_ptr<FakeIn> In(size_t i) {
    base::LockGuard g(mu);
    return ins.at(i);
  }
  std::shared_ptr<FakeOut> Out(size_t i) {
    base::LockGuard g(mu);
    return outs.at(i);
  }
  size_t InCount() {
    base::LockGuard g(mu);
    return ins.size();
  }
  void FailWriters(bool on) {
    base::LockGuard g(mu);
    failWriters = on;
  }

  // A child of the manager's context, so in->ctx reports done once the manager cancels the context
  // it passed.
  IncomingConnectionPtr NewJanusMultiConnection(const base::ContextPtr& ctx, const janus::JanusConnectionParams& p,
                                                std::shared_ptr<network::Monitor>) override {
    auto in = std::make_shared<FakeIn>();
    std::tie(in->ctx, in->cancel) = base::WithCancel(ctx);
    // connectResult and tracks are copied here, so a test's later change affects only later
    // Creates.
    in->connectResult = connectResult;
    in->tracks = tracks;
    in->sessionId = p.videoSessionId;
    in->audioNack = p.audioNack;
    base::LockGuard g(mu);
    ins.push_back(in);
    return in;
  }
  OutgoingConnectionPtr NewConnection(const base::ContextPtr& ctx, const std::vector<connection::TrackType>&,
                                      const base::log::Logger&, MetricsPtr, const std::string&) override {
    auto out = std::make_shared<FakeOut>();
    std::tie(out->ctx, out->cancel) = base::WithCancel(ctx);
    base::LockGuard g(mu);
    outs.push_back(out);
    return out;
  }
  struct Writer : RecordingWriter {
    Factories* f;
    std::string name;
    base::Status Close() override { return {}; }
    base::Status WriteRTP(const rtc::rtp::Packet& p) override {
      base::LockGuard g(f->mu);
      f->recorded[name].push_back(p.header.sequenceNumber);
      return {};
    }
  };
  base::Result<std::unique_ptr<RecordingWriter>> NewWriter(const std::string& name) override {
    base::LockGuard g(mu);
    files.push_back(name);
    // The name is recorded before failing, so a failed attempt still counts.
    if (failWriters) return base::Fail("open " + name + ": File name too long");
    auto w = std::make_unique<Writer>();
    w->f = this;
    w->name = name;
    return std::unique_ptr<RecordingWriter>(std::move(w));
  }
};

// Builds a manager over the fakes; extra options go after the defaults.
struct Fixture {
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  std::shared_ptr<Factories> f = std::make_shared<Factories>();
  std::shared_ptr<base::testing::CaptureHandler> log = std::make_shared<base::testing::CaptureHandler>();
  std::shared_ptr<SessionManager> m;
  explicit Fixture(std::vector<Option> more = {}) {
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    std::vector<Option> options{WithJanusMultiConnectionFactory(f), WithChConnectionFactory(f),
                                WithRecordingWriterFactory(f), WithRecordingDir("rec")};
    options.insert(options.end(), more.begin(), more.end());
    // The fetcher, Castwell client, network monitor and Janus client are all null here.
    m = NewSessionManager(ctx, base::Background(), base::log::Logger(log), nullptr, nullptr, nullptr,
                          "https://shp.test:1/", nullptr, options);
  }
  // Cancels ctx, under which the manager was built, before waiting for its tasks.
  ~Fixture() {
    cancel();
    m->Wait();
  }
  // A request with every field that the validation checks filled in; tests overwrite fields as
  // needed.
  static castwell::StartVideoSessionRequest req(const std::string& id) {
    castwell::StartVideoSessionRequest r;
    r.Id = id;
    r.TeamId = "team";
    r.OrganisationId = "org";
    r.EventId = "ev-B";
    return r;
  }
};

// A missing and an empty TeamId are both rejected, TeamId is checked before OrganisationId, and no
// rejection builds a receiver.
TEST(VideoSessionManager, RequiresTeamAndOrganisation) {
  Fixture fx;
  auto r = Fixture::req("a");
  r.TeamId = std::nullopt;
  EXPECT_EQ(fx.m->Create(r, "u", false).error().Message(), "TeamId is required");
  r.TeamId = "";
  EXPECT_EQ(fx.m->Create(r, "u", false).error().Message(), "TeamId is required");
  r.TeamId = "t";
  r.OrganisationId = "";
  EXPECT_EQ(fx.m->Create(r, "u", false).error().Message(), "OrganisationId is required");
  EXPECT_EQ(fx.f->InCount(), 0u);
}

// A failed Connect or a receiver with no tracks leaves no session: Get and BondingSnapshots find
// nothing.
TEST(VideoSessionManager, CreateFailures) {
  Fixture fx;
  fx.f->connectResult = base::Fail("no path");
  EXPECT_EQ(fx.m->Create(Fixture::req("a"), "u", false).error().Message(),
            "failed to connect incoming connection: no path");
  fx.f->connectResult = {};
  fx.f->tracks.clear();
  EXPECT_EQ(fx.m->Create(Fixture::req("a"), "u", false).error().Message(),
            "no track types found from incoming connections");
  EXPECT_FALSE(fx.m->Get("a", nullptr, nullptr));
  EXPECT_TRUE(fx.m->BondingSnapshots().empty());
}

TEST(VideoSessionManager, ForwardsRecordsAndEnds) {
  Fixture fx;
  // Passing true for audioNack must reach the receiver's params.
  ASSERT_TRUE(fx.m->Create(Fixture::req("../abc"), "u", true));
  EXPECT_TRUE(fx.f->In(0)->audioNack);
  IncomingConnectionPtr in;
  OutgoingConnectionPtr out;
  ASSERT_TRUE(fx.m->Get("../abc", &in, &out));
  auto snaps = fx.m->BondingSnapshots();
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].SessionId, "../abc");
  EXPECT_EQ(snaps[0].EventId, "ev-B");
  EXPECT_EQ(fx.m->ConnectionStates().size(), 1u);
  // One stats entry from each fake leg.
  EXPECT_EQ(fx.m->ConnectionStats().size(), 2u);

  auto fin = fx.f->In(0);
  auto fout = fx.f->Out(0);
  // The switch is read for each packet, so each step waits for the packet to be written.
  auto step = [&](uint16_t seq) {
    fin->send(seq);
    // Comparing count with seq works because numbering starts at 1 and each packet gives one
    // write.
    ASSERT_TRUE(WaitUntil([&] { return fout->count() == seq; }));
  };
  step(1);
  // Recording is on for 2 and 3, off for 4 and on again for 5, while every packet still reaches
  // the client.
  fx.m->SetRecordingEnabled(true);
  step(2);
  step(3);
  fx.m->SetRecordingEnabled(false);
  step(4);
  fx.m->SetRecordingEnabled(true);
  step(5);
  EXPECT_EQ(fout->Written(), (std::vector<uint16_t>{1, 2, 3, 4, 5}));
  {
    base::LockGuard g(fx.f->mu);
    // Re-enabling opens a new file with the counter raised from 0 to 1, and the "/" in "../abc"
    // becomes "_"; file 0 holds only 2 and 3.
    EXPECT_EQ(fx.f->files, (std::vector<std::string>{"rec/video-.._abc-1-0.h264", "rec/video-.._abc-1-1.h264"}));
    EXPECT_EQ(fx.f->recorded["rec/video-.._abc-1-0.h264"], (std::vector<uint16_t>{2, 3}));
  }

  // DELETE ends the client leg, and with it the session, which lets go of the receiver's packets.
  ASSERT_TRUE(out->HandleDeleteSession());
  // The session is removed asynchronously, so its absence is polled.
  EXPECT_TRUE(WaitUntil([&] { return !fx.m->Get("../abc", nullptr, nullptr); }));
  // As in ReceiverEndEndsTheSession: the canceller may still be at it once the session is gone.
  EXPECT_TRUE(WaitUntil([&] { return fin->ctx->IsDone(); }));
  // The sink is empty again once the session has let go of the receiver.
  EXPECT_TRUE(WaitUntil([&] {
    base::LockGuard g(fin->sinkMu);
    return !fin->sink;
  }));
}

// A second Create with the same id cancels the first receiver, keeps the second, and leaves only
// the second client leg and one snapshot.
TEST(VideoSessionManager, SecondSubscribeEndsTheFirstSession) {
  Fixture fx;
  ASSERT_TRUE(fx.m->Create(Fixture::req("x"), "u", false));
  ASSERT_TRUE(fx.m->Create(Fixture::req("x"), "u", false));
  EXPECT_TRUE(fx.f->In(0)->ctx->IsDone());
  EXPECT_FALSE(fx.f->In(1)->ctx->IsDone());
  OutgoingConnectionPtr out;
  ASSERT_TRUE(fx.m->Get("x", nullptr, &out));
  EXPECT_EQ(out, fx.f->Out(1));
  EXPECT_EQ(fx.m->BondingSnapshots().size(), 1u);
}

// On the test's clock: an attempt a retry interval, however many packets come between.
TEST(VideoSessionManager, RecordingFileThatCannotBeCreatedIsRetriedSlowly) {
  auto clock = base::testing::FakeClock::New();
  // Retries every 40ms, but a failure line at most once an hour, so exactly one line may be logged
  // during the test.
  Fixture fx({WithRecordingRetry(40ms, std::chrono::hours(1)), WithSessionClock(clock)});
  fx.f->FailWriters(true);
  fx.m->SetRecordingEnabled(true);
  // A 300-character id; the writer fails because of FailWriters, whatever the length.
  ASSERT_TRUE(fx.m->Create(Fixture::req(std::string(300, 'v')), "u", false));
  auto fin = fx.f->In(0);
  auto fout = fx.f->Out(0);
  uint16_t seq = 0;
  auto send = [&](int n) {
    for (int i = 0; i < n; i++) fin->send(++seq);
    ASSERT_TRUE(WaitUntil([&] { return fout->count() == seq; }));
  };
  auto attempts = [&] {
    base::LockGuard g(fx.f->mu);
    return fx.f->files.size();
  };
  send(100);
  // The helper gets the fake clock, the interval, a way to send packets and the attempt count.
  common::testing::ExpectOneAttemptPerInterval(*clock, 40ms, send, attempts);
  auto errors = fx.log->WithMessage("Failed to create H264 writer");
  ASSERT_EQ(errors.size(), 1u);
  // The logged file name is the first attempt's, with counter 0.
  EXPECT_EQ(base::testing::CaptureHandler::AttrText(errors[0], "filename"),
            "rec/video-" + std::string(300, 'v') + "-1-0.h264");

  fx.f->FailWriters(false);
  // Once writers succeed and one retry interval has passed, the next packet opens a file and gets
  // recorded.
  clock->Advance(40ms);
  send(1);
  ASSERT_TRUE(WaitUntil([&] {
    base::LockGuard g(fx.f->mu);
    return !fx.f->recorded.empty();
  }));
}

// Cancelling only the receiver removes the session and ends the client leg's context too.
TEST(VideoSessionManager, ReceiverEndEndsTheSession) {
  Fixture fx;
  ASSERT_TRUE(fx.m->Create(Fixture::req("r"), "u", false));
  fx.f->In(0)->Cancel();
  EXPECT_TRUE(WaitUntil([&] { return !fx.m->Get("r", nullptr, nullptr); }));
  // The session's end reaches the outgoing side's context from the canceller, which may still be
  // at it when the waiter that removes the session has run.
  EXPECT_TRUE(WaitUntil([&] { return fx.f->Out(0)->ctx->IsDone(); }));
}

TEST(VideoSessionManager, RecordingPathsStayInTheirDirectory) {
  struct Case {
    std::string dir, id, mid, want;
  };
  // An empty dir gives a bare name, "d/" is not doubled, "/", "\" and a newline become "_", and
  // ".." stays since it cannot leave dir without a separator.
  for (const auto& c : std::vector<Case>{{"", "abc", "1", "video-abc-1-0.h264"},
                                         {"d", "a/b", "0", "d/video-a_b-0-0.h264"},
                                         {"d/", "..", "../..", "d/video-..-.._..-0.h264"},
                                         {"", "a\\b\n", "1", "video-a_b_-1-0.h264"}}) {
    EXPECT_EQ(recordingPath(c.dir, c.id, c.mid, 0), c.want);
  }
}

}  // namespace
}  // namespace streamhop::connection::video::session
