#include <gtest/gtest.h>

#include <thread>

#include "connection/common/testing/chain.h"
#include "connection/video/janus/testing/fakes.h"
#include "peerconnection/codecs.h"
#include "rtc/interceptor/nack_generator.h"
#include "rtc/interceptor/receiver_report.h"
#include "rtc/interceptor/sender_report.h"
#include "rtc/interceptor/stats.h"
#include "rtc/interceptor/twcc.h"

namespace streamhop::connection::video::janus {
namespace {

using namespace std::chrono_literals;
using testing::FakeCastwell;
using testing::FakeJanus;
using testing::FakePCFactory;
using testing::WaitUntil;

struct Fixture {
  std::shared_ptr<FakeCastwell> cw = std::make_shared<FakeCastwell>();
  std::shared_ptr<FakeJanus> sfu = std::make_shared<FakeJanus>();
  std::shared_ptr<FakePCFactory> pcs = std::make_shared<FakePCFactory>();
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  network::Interface iface = [] {
    network::Interface i;
    i.ID = "eth0";
    i.DownloadEnabled = true;
    i.Status = network::InterfaceStatusConnected;
    return i;
  }();

  Fixture() { std::tie(ctx, cancel) = base::WithCancel(base::Background()); }
  ~Fixture() { cancel(); }

  // The SFU offers one Opus section, which the audio NACK edit can take.
  void offerAudioOnly() {
    cw->SetStartResult([](int) -> base::Result<castwell::StartVideoSessionResponse> {
      return castwell::StartVideoSessionResponse{
          "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\n"
          "a=mid:0\r\na=rtpmap:111 opus/48000/2\r\n",
          "s", "h"};
    });
  }

  std::shared_ptr<janusPathConnection> make(bool audioNack = false, base::Duration delay = 200ms,
                                            base::Duration health = 50ms) {
    JanusConnectionParams p;
    p.logger = testing::quietLogger();
    p.castwellClient = cw;
    p.janusClient = sfu;
    p.videoSessionId = "vs-1";
    p.teamId = "team-1";
    p.streamType = 2;
    p.height = 720;
    p.eventId = "ev-1";
    p.iface = iface;
    p.audioNack = audioNack;
    auto c =
        NewConnection(ctx, p, {WithPeerConnectionFactory(pcs), WithTimings(delay, health, 20ms), WithSTUNServers({})});
    return std::static_pointer_cast<janusPathConnection>(c);
  }
};

TEST(JanusConnection, ConnectSubscribesAnswersExchangesAndStopsOnce) {
  Fixture f;
  auto c = f.make();
  auto before = c->ConnectionStates();
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].ConnectionState, 1);
  EXPECT_EQ(before[0].ConnectionID, "vs-1");
  EXPECT_EQ(before[0].Direction, "receive");
  EXPECT_TRUE(c->GetTrackTypes().empty());
  EXPECT_EQ(c->ReadRTP("0").error().Message(), "peer connection not initialised");

  ASSERT_TRUE(c->Connect());
  {
    base::LockGuard g(f.cw->mu);
    ASSERT_EQ(f.cw->starts.size(), 1u);
    const auto& s = f.cw->starts[0];
    EXPECT_EQ(s.Id, "vs-1");
    EXPECT_EQ(s.TeamId.value_or(""), "team-1");
    EXPECT_EQ(s.Type, 2);
    EXPECT_EQ(s.Height, 720);
    EXPECT_EQ(s.EventId, "ev-1");
    EXPECT_FALSE(s.OrganisationId.has_value());
    EXPECT_EQ(s.NetworkInterfaceId, "eth0");
    EXPECT_EQ(s.ConnectionId, c->ConnectionID());
    ASSERT_EQ(f.cw->answers.size(), 1u);
    const auto& a = f.cw->answers[0];
    EXPECT_EQ(a.SdpAnswer, "v=0 answer");
    EXPECT_EQ(a.SessionId, "sess");
    EXPECT_EQ(a.HandleId, "handle");
    EXPECT_EQ(a.ConnectionId, c->ConnectionID());
  }
  {
    base::LockGuard g(f.sfu->mu);
    ASSERT_EQ(f.sfu->gathers.size(), 1u);
    EXPECT_EQ(f.sfu->gathers[0].APIURL, "https://sfu.test/api");
    EXPECT_EQ(f.sfu->gathers[0].SFUMediaPipelineID, "pipe");
  }
  auto pc = f.pcs->At(0);
  EXPECT_EQ(pc->remoteOffer, "v=0 offer");
  ASSERT_EQ(pc->AddedCount(), 1u);  // the answer's SFU candidate
  EXPECT_EQ(c->ConnectionStates()[0].ConnectionState, 3);
  ASSERT_EQ(c->GetTrackTypes().size(), 1u);

  pc->feed("0", 7);
  auto r = c->ReadRTP("0");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first.header.sequenceNumber, 7);
  EXPECT_EQ(c->ReadRTP("9").error().Message(), "remote track 9 not found");

  // Health checks keep going although they fail.
  f.cw->SetHealthFails(true);
  EXPECT_TRUE(WaitUntil([&] { return f.cw->HealthCheckCount() >= 3; }));

  c->Cancel();
  c->Wait();
  EXPECT_EQ(f.cw->Stops(), std::vector<std::string>{"vs-1"});
}

TEST(JanusConnection, GatherAnswers) {
  struct Case {
    int status;
    bool ok;
  };
  for (Case tc : {Case{400, true}, Case{404, true}, Case{500, false}}) {
    Fixture f;
    f.sfu->SetGatherResult(
        [tc](const base::ContextPtr&) { return base::Status(base::Fail(testing::statusError(tc.status))); });
    auto c = f.make();
    auto st = c->Connect();
    EXPECT_EQ(bool(st), tc.ok) << tc.status;
    if (!tc.ok) {
      EXPECT_EQ(st.error().Message(),
                "failed to start candidate gathering: failed to gather candidates: unexpected status code 500");
      EXPECT_NE(base::As<fetcher::UnexpectedStatusError>(st.error()), nullptr);
    }
    c->Cancel();
    c->Wait();
    // A subscription that started is stopped, whatever came after it.
    EXPECT_EQ(f.cw->Stops().size(), 1u);
  }
}

TEST(JanusConnection, GatherIsCancelledOnceConnected) {
  Fixture f;
  f.sfu->SetGatherResult([](const base::ContextPtr& ctx) -> base::Status {
    ctx->Wait();  // a long request the SFU never answers
    return base::Fail(*ctx->Err());
  });
  auto c = f.make();
  EXPECT_TRUE(c->Connect());
  c->Cancel();
  c->Wait();
}

TEST(JanusConnection, FailedPostKeepsCandidatesForTheNextTick) {
  Fixture f;
  f.sfu->SetFailPosts(1);
  f.pcs->prepare = [](testing::FakePC& pc) {
    // Not connected yet, so polling goes on; candidates trickle in.
    pc.state = rtc::pc::PeerConnectionState::kConnecting;
  };
  auto c = f.make();
  ASSERT_TRUE(c->Connect());
  auto pc = f.pcs->At(0);
  rtc::pc::ICECandidate a;
  a.candidate_line = "candidate:a";
  a.sdp_mid = "0";
  pc->candidates->TryPush(a);
  // Wait for the failed post, then add another candidate.
  EXPECT_TRUE(WaitUntil([&] {
    base::LockGuard g(f.sfu->mu);
    return f.sfu->failPosts == 0;
  }));
  rtc::pc::ICECandidate b = a;
  b.candidate_line = "candidate:b";
  pc->candidates->TryPush(b);
  EXPECT_TRUE(WaitUntil([&] {
    base::LockGuard g(f.sfu->mu);
    size_t n = 0;
    for (auto& p : f.sfu->posts) n += p.size();
    return n >= 2;
  }));
  {
    base::LockGuard g(f.sfu->mu);
    std::vector<std::string> seen;
    for (auto& p : f.sfu->posts)
      for (auto& x : p) seen.push_back(x.Candidate);
    EXPECT_EQ(seen, (std::vector<std::string>{"candidate:a", "candidate:b"}));
  }
  // Polling goes on until connected, then stops: a poll looks at the state after it is
  // answered, so at most the one counted after the change follows it. A loop that went on
  // would poll every 20 ms of the wait; a busy machine can only make it poll less.
  auto polls = [&] {
    base::LockGuard g(f.sfu->mu);
    return f.sfu->polls;
  };
  int seen = polls();
  EXPECT_TRUE(WaitUntil([&] { return polls() >= seen + 2; }));
  pc->state = rtc::pc::PeerConnectionState::kConnected;
  int atChange = polls();
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(polls(), atChange + 1);
  c->Cancel();
  c->Wait();
}

TEST(JanusConnection, ReconnectKeepsIdsMovesReadersAndStopsOncePerStart) {
  Fixture f;
  auto c = f.make(false, 100ms);
  c->SetPacketDropRate("eth0", 0.25);
  c->SetPacketDelay("eth0", 1900us);
  auto setupStarted = base::Clock::now();
  ASSERT_TRUE(c->Connect());
  auto pc1 = f.pcs->At(0);

  // A reader blocked on the first peer connection moves on to the replacement.
  std::atomic<int> got{-1};
  std::thread reader([&] {
    auto r = c->ReadRTP("0");
    if (r) got = r->first.header.sequenceNumber;
  });
  std::this_thread::sleep_for(20ms);

  pc1->state = rtc::pc::PeerConnectionState::kFailed;
  ASSERT_TRUE(pc1->reconnect());
  // The new setup waits out the spacing counted from the first one, however long the steps
  // in between took on a loaded machine.
  EXPECT_GE(base::Clock::now() - setupStarted, 100ms);
  ASSERT_EQ(f.pcs->Size(), 2u);
  auto pc2 = f.pcs->At(1);
  EXPECT_TRUE(pc1->ctx->IsDone());
  pc2->feed("0", 42);
  reader.join();
  EXPECT_EQ(got.load(), 42);

  // The replaced peer connection's end did not end the connection.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(c->ConnectionStates()[0].ConnectionState, 3);
  EXPECT_EQ(c->PacketDropRate(), 0.25);
  EXPECT_EQ(c->PacketDelay(), 1900us);

  ASSERT_TRUE(pc2->reconnect());
  // Nothing of the connection keeps a replaced peer connection once it has finished.
  EXPECT_TRUE(WaitUntil([&] { return pc1.use_count() == 2 && pc2.use_count() == 2; }))
      << pc1.use_count() << " " << pc2.use_count();
  {
    base::LockGuard g(f.cw->mu);
    ASSERT_EQ(f.cw->starts.size(), 3u);
    for (auto& s : f.cw->starts) EXPECT_EQ(s.ConnectionId, c->ConnectionID());
  }
  // The current peer connection's end ends the connection.
  f.pcs->At(2)->Cancel();
  c->Wait();
  EXPECT_EQ(f.cw->Stops(), (std::vector<std::string>{"vs-1", "vs-1", "vs-1"}));
}

// A reconnect's peer connection gets its tracks only once media flows again: a reader waits
// for them without ending that peer connection, and a connection that has ended reads as the
// end of the stream, so the receiver's reader stops instead of retrying.
TEST(JanusConnection, ReaderWaitsForAReconnectsTracksAndEndsWithTheConnection) {
  Fixture f;
  auto c = f.make(false, 10ms);
  ASSERT_TRUE(c->Connect());
  auto pc1 = f.pcs->At(0);
  f.pcs->prepare = [](testing::FakePC& pc) { pc.tracksLate = true; };
  pc1->state = rtc::pc::PeerConnectionState::kFailed;
  ASSERT_TRUE(pc1->reconnect());
  auto pc2 = f.pcs->At(1);

  std::atomic<int> got{-1};
  std::thread reader([&] {
    auto r = c->ReadRTP("0");
    got = r ? r->first.header.sequenceNumber : -2;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(got.load(), -1);
  EXPECT_FALSE(pc2->ctx->IsDone());
  EXPECT_EQ(pc2->trackWaits.load(), 0);
  pc2->makeTracks();
  pc2->feed("0", 9);
  reader.join();
  EXPECT_EQ(got.load(), 9);

  c->Cancel();
  auto r = c->ReadRTP("0");
  ASSERT_FALSE(r);
  EXPECT_TRUE(isEndOfStream(r.error())) << r.error().Message();
  c->Wait();
}

// A failed re-setup ends the connection, so the receiver can make the path again instead of
// keeping it registered with a peer connection that never connects.
TEST(JanusConnection, FailedResubscribeEndsTheConnection) {
  Fixture f;
  f.cw->SetStartResult([](int n) -> base::Result<castwell::StartVideoSessionResponse> {
    if (n > 1) return base::Fail("subscription refused");
    return castwell::StartVideoSessionResponse{"v=0 offer", "s", "h"};
  });
  auto c = f.make(false, 10ms);
  ASSERT_TRUE(c->Connect());
  auto pc1 = f.pcs->At(0);
  pc1->state = rtc::pc::PeerConnectionState::kFailed;
  auto st = pc1->reconnect();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to send subscribe request: subscription refused");
  EXPECT_EQ(c->ConnectionStates()[0].ConnectionState, 5);
  auto r = c->ReadRTP("0");
  ASSERT_FALSE(r);
  EXPECT_TRUE(isEndOfStream(r.error())) << r.error().Message();
  c->Wait();
  EXPECT_EQ(f.cw->Stops().size(), 1u);
}

// A re-setup keeps its new peer connection checking past the connection wait's limit (its own
// failure, not the limit, sets the path up again, so a path that comes back finds it still
// trying); a failure of a peer connection already replaced starts no subscription; a path
// judged silent fails its current peer connection.
TEST(JanusConnection, ResetupKeepsCheckingAndOnlyTheCurrentOneAsksForAnother) {
  Fixture f;
  auto c = f.make(false, 10ms);
  ASSERT_TRUE(c->Connect());
  auto pc1 = f.pcs->At(0);
  EXPECT_EQ(pc1->awaits.load(), 0) << "the first setup's connection wait ends it at the limit";
  ASSERT_TRUE(pc1->reconnect());
  auto pc2 = f.pcs->At(1);
  EXPECT_TRUE(WaitUntil([&] { return pc2->awaits.load() == 1; })) << "a re-setup's only waits";
  ASSERT_TRUE(pc1->reconnect());
  {
    base::LockGuard g(f.cw->mu);
    EXPECT_EQ(f.cw->starts.size(), 2u);
  }
  c->TreatAsFailed("no media");
  EXPECT_EQ(pc2->Failures(), std::vector<std::string>{"no media"});
  c->Cancel();
  c->Wait();
}

TEST(JanusConnection, CancelDuringSetupSpacing) {
  Fixture f;
  auto c = f.make(false, 5s);
  ASSERT_TRUE(c->Connect());
  auto pc1 = f.pcs->At(0);
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    c->Cancel();
  });
  auto st = pc1->reconnect();
  t.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "connection cancelled while waiting for delay");
  c->Wait();
}

TEST(JanusConnection, ConnectFailuresCancelTheConnection) {
  Fixture f;
  f.pcs->prepare = [](testing::FakePC& pc) { pc.connectResult = base::Fail(base::DeadlineExceeded()); };
  auto c = f.make();
  auto st = c->Connect();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to establish Janus connection: context deadline exceeded");
  c->Wait();
  EXPECT_EQ(f.cw->Stops().size(), 1u);

  Fixture g;
  g.cw->SetStartResult([](int) -> base::Result<castwell::StartVideoSessionResponse> { return base::Fail("down"); });
  auto d = g.make();
  EXPECT_EQ(d->Connect().error().Message(), "failed to send subscribe request: down");
  d->Wait();
  EXPECT_TRUE(g.cw->Stops().empty());
}

TEST(JanusConnection, AudioNackEditsTheOffer) {
  Fixture f;
  f.offerAudioOnly();
  auto c = f.make(true);
  ASSERT_TRUE(c->Connect());
  EXPECT_NE(f.pcs->At(0)->remoteOffer.find("a=rtcp-fb:111 nack"), std::string::npos);
  c->Cancel();
  c->Wait();
}

// Lost packets must be asked for again: the NACK generator sits right after the fault
// injectors and the statistics, with its repair statistics findable, and the retransmission
// streams are read beside the tracks. The whole chain of every setup, nearest the network first.
TEST(JanusConnection, StackAsksForLostPacketsAndReadsRepairs) {
  namespace icpt = rtc::interceptor;
  namespace chains = common::testing;
  Fixture f;
  bool repairReader = false;
  std::shared_ptr<icpt::Chain> chain;
  f.pcs->inspectAPI = [&](const rtc::pc::API& api) {
    repairReader = static_cast<bool>(api.Settings().repair_stream_reader);
    chain = chains::BuildChain(api, "janus-pc-1");
  };
  auto c = f.make();
  ASSERT_TRUE(c->Connect());
  ASSERT_TRUE(chain);
  EXPECT_EQ(chains::TypeNames(*chain),
            (chains::TypeNames<icpt::PacketDropperInterceptor, icpt::PacketDelayerInterceptor, icpt::StatsInterceptor,
                               icpt::GeneratorInterceptor, icpt::ReceiverReportInterceptor,
                               icpt::SenderReportInterceptor, icpt::TWCCReceiverInterceptor>()));
  const auto& items = chain->Items();
  ASSERT_EQ(items.size(), 7u);
  auto delayer = chains::ExpectInjectorsFirst(*c, *chain);
  ASSERT_TRUE(delayer);
  auto gen = std::dynamic_pointer_cast<icpt::GeneratorInterceptor>(items[3]);
  EXPECT_EQ(gen->interval, std::chrono::milliseconds(20));
  EXPECT_EQ(gen->maxNacksPerPacket, 50);
  EXPECT_EQ(rtc::interceptor::lookupNackRepairStats("janus-pc-1").get(), gen.get());
  EXPECT_TRUE(repairReader);
  c->Cancel();
  EXPECT_TRUE(delayer->ctx->IsDone()) << "the delayer's tasks end with the connection";
  (void)chain->Close();
  c->Wait();
}

// What the answer may negotiate: NACK feedback for video always and for audio only with the
// subscriber's flag, congestion feedback for both, the simulcast extensions for video.
TEST(JanusConnection, StackNegotiatesFeedbackAndExtensions) {
  using rtc::pc::MediaKind;
  auto feedback = [](const rtc::pc::RTPCodecParameters& codec) {
    std::vector<std::string> out;
    for (const auto& fb : codec.capability.rtcp_feedback)
      out.push_back(fb.parameter.empty() ? fb.type : fb.type + " " + fb.parameter);
    return out;
  };
  auto extensions = [](const rtc::pc::MediaEngine& me, MediaKind kind) {
    std::vector<std::string> out;
    for (const auto& e : me.HeaderExtensions(kind)) out.push_back(std::to_string(e.id) + " " + e.uri);
    return out;
  };
  const std::string twcc = std::string("4 ") + rtc::interceptor::kTransportCCURI;
  for (bool audioNack : {false, true}) {
    SCOPED_TRACE(audioNack);
    Fixture f;
    f.offerAudioOnly();
    std::optional<rtc::pc::MediaEngine> media;
    f.pcs->inspectAPI = [&](const rtc::pc::API& api) { media = api.Media(); };
    auto c = f.make(audioNack);
    ASSERT_TRUE(c->Connect());
    ASSERT_TRUE(media);
    auto audio = media->Codecs(MediaKind::kAudio);
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(audio[0].payload_type, peerconnection::OpusPayloadType);
    EXPECT_EQ(feedback(audio[0]), audioNack ? (std::vector<std::string>{"nack", "transport-cc"})
                                            : (std::vector<std::string>{"transport-cc"}));
    auto video = media->Codecs(MediaKind::kVideo);
    ASSERT_EQ(video.size(), 2u);
    EXPECT_EQ(video[0].payload_type, peerconnection::H264PayloadType);
    EXPECT_EQ(feedback(video[0]),
              (std::vector<std::string>{"goog-remb", "ccm fir", "nack", "nack pli", "transport-cc"}));
    EXPECT_EQ(video[1].payload_type, peerconnection::RtxPayloadType);
    EXPECT_TRUE(feedback(video[1]).empty());
    EXPECT_EQ(extensions(*media, MediaKind::kAudio), (std::vector<std::string>{twcc}));
    EXPECT_EQ(extensions(*media, MediaKind::kVideo),
              (std::vector<std::string>{"1 urn:ietf:params:rtp-hdrext:sdes:mid",
                                        "2 urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id",
                                        "3 urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id", twcc}));
    c->Cancel();
    c->Wait();
  }
}

TEST(JanusConnection, EndOfStreamErrors) {
  EXPECT_TRUE(isEndOfStream(base::EndOfStream()));
  EXPECT_TRUE(isEndOfStream(base::Wrap("read", base::Closed())));
  EXPECT_TRUE(isEndOfStream(base::Error::WrapWithMessage("packet channel closed", base::Closed())));
  EXPECT_FALSE(isEndOfStream(base::Error("read udp: use of closed network connection"))) << "a text is not a kind";
  EXPECT_FALSE(isEndOfStream(base::Error("remote track 0 not found")));
  EXPECT_FALSE(isEndOfStream(base::Canceled()));
}

}  // namespace
}  // namespace streamhop::connection::video::janus
