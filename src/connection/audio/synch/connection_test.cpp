/*
 * Tests the single-path synchroniser connection. It covers how the connection sends its offer to
 * the castwell client and applies the answer, the interceptor chain handed to each peer-connection
 * stack, how local ICE candidates are batched and remote ones polled through the synchroniser
 * client, and how re-setups replace the peer connection while keeping the connection's ID. Most
 * tests build a Fixture, Make a connection, call Connect, and finish with Cancel then Wait. Timing
 * checks rely on WaitUntil and short sleeps measured against the tick and spacing given to Make.
 */
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "connection/audio/synch/synch.h"
#include "connection/audio/synch/testing/fakes.h"
#include "connection/common/testing/chain.h"
#include "rtc/interceptor/nack_responder.h"
#include "rtc/interceptor/receiver_report.h"
#include "rtc/interceptor/red_encoder.h"
#include "rtc/interceptor/sender_report.h"
#include "rtc/interceptor/stats.h"
#include "rtc/interceptor/testing/fakes.h"
#include "rtc/interceptor/twcc.h"

namespace streamhop::connection::audio::synch {
namespace {

using namespace std::chrono_literals;
using testing::FakeCastwell;
using testing::FakeSynchroniser;
using testing::FakeSyncPCFactory;
using testing::WaitUntil;

// Shared setup for each test: the castwell client, synchroniser client and peer-connection factory
// the connection is given, plus a cancellable root context and a metrics collector created under
// it.
struct Fixture {
  std::shared_ptr<FakeCastwell> cw = std::make_shared<FakeCastwell>();
  std::shared_ptr<FakeSynchroniser> sync = std::make_shared<FakeSynchroniser>();
  std::shared_ptr<FakeSyncPCFactory> pcs = std::make_shared<FakeSyncPCFactory>();
  base::ContextPtr root;
  base::CancelFunc stop;
  MetricsPtr metrics;

  Fixture() {
    std::tie(root, stop) = base::WithCancel(base::Background());
    metrics = metrics::NewCollector(root, base::log::Logger(), metrics::SessionMetadata{});
  }
  // The root is cancelled before waiting on the collector, so the collector, created under root,
  // is already told to end when Wait is called.
  ~Fixture() {
    stop();
    metrics->Wait();
  }

  // tick and spacing go to WithConnectionTimings. The tests treat tick as the interval for posting
  // candidates and polling, and spacing as the minimum gap between setups. withSync=false leaves
  // syncClient unset, so Connect's refusal can be checked.
  std::shared_ptr<syncPathConnection> Make(base::Duration tick = 20ms, base::Duration spacing = 200ms,
                                           bool withSync = true) {
    SyncConnectionParams p;
    p.networkInterface = testing::Iface("eth0");
    // One audio track with mid "0"; WriteRTP on any other mid fails with "local track ... not
    // found".
    p.trackTypes = {{"0", TrackKind::kAudio}};
    p.audioSessionId = "as-1";
    p.syncURL = "http://sync.test/";
    p.metrics = metrics;
    p.eventId = "ev-1";
    p.teamId = "team-1";
    p.splitChannels = true;
    p.castwellClient = cw;
    if (withSync) p.syncClient = sync;
    return NewConnection(root, p, {WithPeerConnectionFactory(pcs), WithConnectionTimings(tick, spacing)});
  }
};

// The regex requires lowercase 8-4-4-4-12 hex, with version nibble 4 and variant nibble 8, 9, a or
// b. The two calls must also differ, so the ID is not a constant.
TEST(SyncConnection, IdIsRandomVersion4UUID) {
  std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  auto a = NewUUID(), b = NewUUID();
  EXPECT_TRUE(std::regex_match(a, re)) << a;
  EXPECT_NE(a, b);
}

// Before Connect there is no peer connection, so writes and the connection wait both fail.
// ConnectionStates still reports one send-direction entry for this connection, with state 1, and
// stats are empty.
TEST(SyncConnection, BeforeFirstSetup) {
  Fixture f;
  auto c = f.Make();
  auto w = c->WriteRTP("0", rtc::rtp::Packet{});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "peer connection not initialised");
  EXPECT_EQ(c->WaitForConnection().error().Message(), "peer connection not initialised");
  auto states = c->ConnectionStates();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].ConnectionState, 1);
  EXPECT_EQ(states[0].Direction, "send");
  EXPECT_EQ(states[0].EventID, "ev-1");
  EXPECT_EQ(states[0].ConnectionID, c->ID());
  EXPECT_TRUE(c->ConnectionStats().empty());
  c->Cancel();
  c->Wait();
}

// Without a synchroniser client, Connect fails before the factory builds any peer connection.
TEST(SyncConnection, ConnectNeedsSynchroniserClient) {
  Fixture f;
  auto c = f.Make(20ms, 200ms, false);
  EXPECT_EQ(c->Connect().error().Message(), "synchroniserClient is required");
  EXPECT_EQ(f.pcs->Size(), 0u);
}

// A successful Connect sends one StartAudioSession request carrying the params, the connection ID
// and the offer. It then applies the castwell answer as the remote description, and the stream ID
// is commentaryAudio rather than the session ID.
TEST(SyncConnection, SetupSendsOfferAndAppliesAnswer) {
  Fixture f;
  auto c = f.Make();
  ASSERT_TRUE(c->Connect());
  auto added = f.cw->Added();
  ASSERT_EQ(added.size(), 1u);
  const auto& req = added[0];
  EXPECT_EQ(req.AudioSessionId, "as-1");
  EXPECT_EQ(req.EventId, "ev-1");
  EXPECT_EQ(req.TeamId, "team-1");
  EXPECT_FALSE(req.OrganisationId.has_value());
  EXPECT_EQ(req.SdpOffer, "v=0 offer");
  ASSERT_TRUE(req.SdpOffers && req.SdpOffers->size() == 1);
  EXPECT_EQ((*req.SdpOffers)[0].ConnectionID, c->ID());
  EXPECT_EQ((*req.SdpOffers)[0].ConnectionGroup, "");
  EXPECT_EQ((*req.SdpOffers)[0].Type, "offer");
  EXPECT_TRUE(req.SplitChannels);
  EXPECT_TRUE(req.AudioPacketsStartAtZero);
  EXPECT_FALSE(req.TrackMidMappings.has_value());

  auto pc = f.pcs->At(0);
  EXPECT_EQ(pc->Remote().sdp, "v=0 answer");
  EXPECT_EQ(pc->Remote().type, rtc::pc::SDPType::kAnswer);
  EXPECT_EQ(f.pcs->StreamIDs().at(0), "commentaryAudio");
  // Gathering is requested from the synchroniser client asynchronously, so the count is awaited
  // rather than read at once.
  EXPECT_TRUE(WaitUntil([&] { return f.sync->gathers.load() == 1; }));

  // With a current peer connection, mid "0" now writes; an unknown mid still fails.
  EXPECT_TRUE(c->WriteRTP("0", rtc::rtp::Packet{}));
  auto w = c->WriteRTP("7", rtc::rtp::Packet{});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "local track 7 not found");
  c->Cancel();
  c->Wait();
}

// The offer the synchroniser gets: RED first, then Opus, each with the NACK and congestion
// feedback the connection registered; the video header extensions are on the media engine.
TEST(SyncConnection, OfferCarriesFeedbackOnRedAndOpus) {
  Fixture f;
  // With stack offers on, the offer is the SDP the stack itself builds, so its codec and feedback
  // lines can be checked.
  f.pcs->SetStackOffers(true);
  auto c = f.Make();
  ASSERT_TRUE(c->Connect());
  auto added = f.cw->Added();
  ASSERT_EQ(added.size(), 1u);
  const std::string& sdp = added[0].SdpOffer;
  std::vector<std::string> audio;
  std::istringstream in(sdp);
  for (std::string line; std::getline(in, line);) {
    // SDP lines end in CRLF, so a trailing CR is dropped before prefix matching. Only media,
    // codec, feedback, format and extension lines are kept, in order.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("m=") || line.starts_with("a=rtpmap:") || line.starts_with("a=rtcp-fb:") ||
        line.starts_with("a=fmtp:") || line.starts_with("a=extmap:"))
      audio.push_back(line);
  }
  // Payload type 63 is RED over Opus (fmtp 111/111) and is listed first on the m-line, so it is
  // the preferred format. transport-cc is the only header extension offered for audio.
  EXPECT_EQ(audio, (std::vector<std::string>{
                       "m=audio 9 UDP/TLS/RTP/SAVPF 63 111",
                       "a=extmap:4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01",
                       "a=rtpmap:63 red/48000/2",
                       "a=rtcp-fb:63 transport-cc",
                       "a=rtcp-fb:63 nack",
                       "a=fmtp:63 111/111",
                       "a=rtpmap:111 opus/48000/2",
                       "a=rtcp-fb:111 transport-cc",
                       "a=rtcp-fb:111 nack",
                       "a=fmtp:111 stereo=1;sprop-stereo=1;minptime=20;maxptime=20;ptime=20",
                   }))
      << sdp;
  // The media engine's video header extensions are checked separately, because the audio-only
  // offer does not show them; the list must match exactly and in order.
  const auto engines = f.pcs->Engines();
  ASSERT_EQ(engines.size(), 1u);
  std::vector<std::string> video;
  for (const auto& e : engines[0].HeaderExtensions(rtc::pc::MediaKind::kVideo)) video.push_back(e.uri);
  EXPECT_EQ(video, (std::vector<std::string>{
                       "urn:ietf:params:rtp-hdrext:sdes:mid", "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id",
                       "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id",
                       "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"}));
  c->Cancel();
  c->Wait();
}

// The chain every setup hands the stack, nearest the network first: the path's fault injectors,
// redundancy, reports, statistics, congestion feedback, and the NACK responder answering every
// stream whatever it negotiated.
TEST(SyncConnection, StackChainOfEverySetup) {
  namespace icpt = rtc::interceptor;
  namespace chains = common::testing;
  Fixture f;
  std::shared_ptr<icpt::Chain> chain;
  // inspectAPI receives the API each setup builds; BuildChain instantiates that API's interceptor
  // chain under the given id so its members can be inspected.
  f.pcs->inspectAPI = [&](const rtc::pc::API& api) { chain = chains::BuildChain(api, "sync-pc-1"); };
  auto c = f.Make();
  ASSERT_TRUE(c->Connect());
  ASSERT_TRUE(chain);
  // The order is nearest the network first: the two fault injectors, RED encoding, receiver then
  // sender reports, stats, TWCC feedback and, last, the NACK responder.
  EXPECT_EQ(chains::TypeNames(*chain),
            (chains::TypeNames<icpt::PacketDropperInterceptor, icpt::PacketDelayerInterceptor,
                               icpt::RedundantAudioEncoderInterceptor, icpt::ReceiverReportInterceptor,
                               icpt::SenderReportInterceptor, icpt::StatsInterceptor, icpt::TWCCReceiverInterceptor,
                               icpt::NackResponderInterceptor>()));
  const auto& items = chain->Items();
  ASSERT_EQ(items.size(), 8u);
  // Checks that the first two items are this connection's own fault injectors, and returns the
  // delayer so its context can be checked after Cancel.
  auto delayer = chains::ExpectInjectorsFirst(*c, *chain);
  ASSERT_TRUE(delayer);
  // The RED encoder must use the same payload type the peer connection registers for RED over
  // Opus.
  EXPECT_EQ(std::dynamic_pointer_cast<icpt::RedundantAudioEncoderInterceptor>(items[2])->redPayloadType,
            peerconnection::RedOpusPayloadType);
  icpt::StreamInfo plain;  // negotiated no NACK feedback
  plain.ssrc = 0x1111;
  plain.mime_type = "audio/opus";
  plain.clock_rate = 48000;
  auto sink = std::make_shared<icpt::testing::RecordingRTPWriter>();
  // A different writer comes back, meaning the responder wrapped the stream even though it
  // negotiated no NACK.
  EXPECT_NE(items[7]->BindLocalStream(plain, sink), sink) << "the responder keeps every stream";
  items[7]->UnbindLocalStream(plain);
  c->Cancel();
  // Checked before chain->Close, so it is the connection's Cancel alone that ends the delayer's
  // context.
  EXPECT_TRUE(delayer->ctx->IsDone()) << "the delayer's tasks end with the connection";
  (void)chain->Close();
  c->Wait();
}

TEST(SyncConnection, AnswerCountMustBeOne) {
  // Both zero and two answers fail the setup and report the count; only exactly one is accepted.
  for (size_t n : {0u, 2u}) {
    Fixture f;
    f.cw->SetAddAnswer([n](const castwell::StartAudioSessionRequest&) {
      return base::Result<std::vector<castwell::SDPAnswer>>(std::vector<castwell::SDPAnswer>(n));
    });
    auto c = f.Make();
    auto st = c->Connect();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              "failed to set up peer connection: wrong number of SDP answers received from "
              "Synchroniser (" +
                  std::to_string(n) + ")");
    c->Cancel();
    c->Wait();
  }
}

// When the factory fails, Connect cancels the connection's own context and keeps no current peer
// connection, so Wait returns without an explicit Cancel.
TEST(SyncConnection, FailedCreationCancelsAndKeepsNothing) {
  Fixture f;
  f.pcs->SetFailNext(1);
  auto c = f.Make();
  auto st = c->Connect();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to set up peer connection: failed to create peer connection: no stack");
  EXPECT_TRUE(c->ctx->IsDone());
  EXPECT_EQ(c->current(), nullptr);
  c->Wait();
}

// The synchroniser client fails the first post. The test then checks that all three candidates
// arrive exactly once, in push order, spread over non-empty posts.
TEST(SyncConnection, CandidateBatchesSurviveFailedPosts) {
  Fixture f;
  f.sync->SetFailPosts(1);
  // Tick is 100 ms here, so the two candidates pushed below are likely pending together when the
  // first post runs.
  auto c = f.Make(100ms);
  ASSERT_TRUE(c->Connect());
  auto pc = f.pcs->At(0);
  auto cand = [](int i) {
    rtc::pc::ICECandidate k;
    k.candidate_line = "candidate:" + std::to_string(i) + " 1 udp 1 10.0.0.1 " + std::to_string(1000 + i) + " typ host";
    k.sdp_mid = "0";
    return k;
  };
  ASSERT_TRUE(pc->candidates->TryPush(cand(1)));
  ASSERT_TRUE(pc->candidates->TryPush(cand(2)));
  // The first tick's post fails; the kept batch goes first on a later tick, newer ones after
  // (in the same post, or in the next one when a tick came before the third candidate).
  ASSERT_TRUE(WaitUntil([&] { return f.sync->FailPosts() == 0; }));
  ASSERT_TRUE(pc->candidates->TryPush(cand(3)));
  auto flat = [&] {
    std::vector<synchroniser::Candidate> all;
    for (const auto& p : f.sync->Posts()) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  ASSERT_TRUE(WaitUntil([&] { return flat().size() >= 3; }));
  size_t posted = f.sync->Posts().size();
  // 250 ms covers more than two 100 ms ticks, long enough for an empty tick to appear as an extra
  // post if one were sent.
  std::this_thread::sleep_for(250ms);
  auto posts = f.sync->Posts();
  ASSERT_EQ(posts.size(), posted) << "ticks with nothing pending post nothing";
  // Empty posts would also break the exactly-once count below, so both are checked.
  for (const auto& p : posts) EXPECT_FALSE(p.empty());
  auto all = flat();
  ASSERT_EQ(all.size(), 3u);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(all[i].Candidate, cand(i + 1).candidate_line);
    EXPECT_EQ(all[i].SdpMid, "0");
    EXPECT_EQ(all[i].UsernameFragment, "");
  }
  c->Cancel();
  c->Wait();
}

TEST(SyncConnection, RemotePollingStopsOnceConnected) {
  Fixture f;
  // Every poll returns the same remote candidate and the peer connection records each addition, so
  // three polls give at least three adds.
  f.sync->SetRemote({{"candidate:1 1 udp 1 10.0.0.9 5000 typ host", "0", 0, ""}});
  auto c = f.Make(20ms);
  ASSERT_TRUE(c->Connect());
  auto pc = f.pcs->At(0);
  ASSERT_TRUE(WaitUntil([&] { return f.sync->polls.load() >= 3; }));
  // A poll looks at the state after it is answered, so at most the one counted after the
  // change follows it. A loop that went on would poll every 20 ms of the wait; a busy machine
  // can only make it poll less.
  pc->state = rtc::pc::PeerConnectionState::kConnected;
  int atChange = f.sync->polls.load();
  std::this_thread::sleep_for(200ms);
  // At most one poll may follow the change to connected.
  EXPECT_LE(f.sync->polls.load(), atChange + 1);
  const auto added = pc->Added();
  ASSERT_GE(added.size(), 3u);
  EXPECT_EQ(added[0], "candidate:1 1 udp 1 10.0.0.9 5000 typ host");
  c->Cancel();
  c->Wait();
}

// With 300 ms spacing, the re-setup started by Setup(0) must wait until 300 ms after the first
// setup began. It must also keep the connection ID and the eth0 drop rate, and record a reconnect
// metric.
TEST(SyncConnection, ReconnectKeepsIdAndSpacesSetups) {
  Fixture f;
  auto c = f.Make(20ms, 300ms);
  auto id = c->ID();
  // The spacing counts from the first setup's start, which comes after this.
  auto began = base::Clock::now();
  ASSERT_TRUE(c->Connect());
  // The drop rate is set on the first peer connection's path and must still hold after it is
  // replaced.
  c->SetPacketDropRate("eth0", 0.25);
  ASSERT_TRUE(f.pcs->Setup(0)());
  EXPECT_GE(base::Clock::now() - began, 300ms) << "a re-setup waits out the spacing";
  ASSERT_EQ(f.pcs->Size(), 2u);
  EXPECT_EQ(c->ID(), id);
  EXPECT_EQ(c->current(), f.pcs->At(1));
  EXPECT_DOUBLE_EQ(c->packetDropRate->Get(), 0.25);
  auto added = f.cw->Added();
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ((*added[1].SdpOffers)[0].ConnectionID, id);
  // One reconnect record went to the collector's queue.
  bool found = false;
  // Drains the collector's queue; any record text containing ShpPcReconnect counts.
  while (auto m = f.metrics->queue()->TryPop()) {
    if (m->find("ShpPcReconnect") != std::string::npos) found = true;
  }
  EXPECT_TRUE(found);
  c->Cancel();
  c->Wait();
}

// Re-setups on a path that never connects (a stalled one) leave one remote-candidate poller,
// the current peer connection's, and one sender that still posts the new candidates.
TEST(SyncConnection, OnePollerPerLiveSetup) {
  Fixture f;
  // Held polls stay in flight, so each live poller counts as one. The 10 ms spacing lets the two
  // re-setups follow quickly.
  f.sync->holdPolls = true;
  auto c = f.Make(20ms, 10ms);
  ASSERT_TRUE(c->Connect());
  ASSERT_TRUE(WaitUntil([&] { return f.sync->inflight.load() == 1; }));
  ASSERT_TRUE(f.pcs->Setup(0)());
  ASSERT_TRUE(WaitUntil([&] { return f.sync->inflight.load() == 2; }));
  ASSERT_TRUE(f.pcs->Setup(1)());
  ASSERT_TRUE(WaitUntil([&] { return f.sync->inflight.load() == 3; }));
  // After release, only the current setup's poller starts another held poll, so in-flight settles
  // back to 1.
  f.sync->ReleasePolls();
  ASSERT_TRUE(WaitUntil([&] { return f.sync->inflight.load() == 1; }));
  std::this_thread::sleep_for(200ms);  // ten ticks
  EXPECT_EQ(f.sync->inflight.load(), 1) << "the replaced setups' pollers have ended";
  f.sync->holdPolls = false;
  f.sync->ReleasePolls();

  // A candidate on the third peer connection is sent in exactly one post containing only that
  // candidate, showing a single live sender.
  auto pc = f.pcs->At(2);
  rtc::pc::ICECandidate k;
  k.candidate_line = "candidate:7 1 udp 1 10.0.0.1 1007 typ host";
  k.sdp_mid = "0";
  ASSERT_TRUE(pc->candidates->TryPush(k));
  ASSERT_TRUE(WaitUntil([&] { return !f.sync->Posts().empty(); }));
  std::this_thread::sleep_for(100ms);
  auto posts = f.sync->Posts();
  ASSERT_EQ(posts.size(), 1u);
  ASSERT_EQ(posts[0].size(), 1u);
  EXPECT_EQ(posts[0][0].Candidate, k.candidate_line);
  c->Cancel();
  c->Wait();
}

// A re-setup ends the peer connection it replaces (left open it would go on sending checks and
// RTCP for good) without ending the connection; a late failure of the replaced one starts
// nothing; only the current one's end ends the connection.
TEST(SyncConnection, ReplacedPeerConnectionIsEndedAndItsFailureStartsNothing) {
  Fixture f;
  // 10 ms spacing keeps the re-setups below from waiting.
  auto c = f.Make(20ms, 10ms);
  ASSERT_TRUE(c->Connect());
  auto pc0 = f.pcs->At(0);
  ASSERT_TRUE(f.pcs->Setup(0)());
  ASSERT_EQ(f.pcs->Size(), 2u);
  EXPECT_TRUE(pc0->ctx->IsDone()) << "the replaced one is ended";
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(c->ctx->IsDone()) << "its end is not the connection's";
  EXPECT_EQ(c->current(), f.pcs->At(1));

  // Running the replaced one's setup routine again must neither build a peer connection nor send a
  // request.
  ASSERT_TRUE(f.pcs->Setup(0)()) << "the replaced one fails late";
  EXPECT_EQ(f.pcs->Size(), 2u);
  EXPECT_EQ(f.cw->Added().size(), 2u) << "no setup for it";

  // Judged silent: the current peer connection is failed, which runs its reconnect routine.
  c->TreatAsFailed("no RTCP");
  EXPECT_EQ(f.pcs->At(1)->Failures(), std::vector<std::string>{"no RTCP"});
  EXPECT_TRUE(pc0->Failures().empty());

  // Marking the current peer connection connected and recording an RTCP arrival makes Heard report
  // the session ID as the stream, up, with a non-zero last-heard time.
  f.pcs->At(1)->state = rtc::pc::PeerConnectionState::kConnected;
  f.pcs->At(1)->rtcp.Arrived(base::Clock::now());
  auto h = c->Heard();
  EXPECT_EQ(h.stream, "as-1");
  EXPECT_TRUE(h.up);
  EXPECT_NE(h.heard.last, base::Clock::time_point{});

  f.pcs->At(1)->cancel();
  ASSERT_TRUE(WaitUntil([&] { return c->ctx->IsDone(); })) << "the current one's end ends it";
  c->Wait();
}

// Spacing is 5 s and Cancel comes after 50 ms, so the re-setup is still waiting out the spacing
// and returns the cancellation error instead of setting up.
TEST(SyncConnection, CancelDuringSpacingEndsSetup) {
  Fixture f;
  auto c = f.Make(20ms, 5s);
  ASSERT_TRUE(c->Connect());
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    c->Cancel();
  });
  auto st = f.pcs->Setup(0)();
  t.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "connection cancelled while waiting for delay");
  c->Wait();
}

// The first setup works; the backend then fails the re-setup's request, and the connection ends
// itself instead of keeping a dead path.
TEST(SyncConnection, FailedResetupEndsConnection) {
  Fixture f;
  auto c = f.Make(20ms, 10ms);
  ASSERT_TRUE(c->Connect());
  f.cw->SetAddAnswer([](const castwell::StartAudioSessionRequest&) {
    return base::Result<std::vector<castwell::SDPAnswer>>(base::Fail("backend answered 500"));
  });
  auto st = f.pcs->Setup(0)();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to add peer to audio session: backend answered 500");
  EXPECT_TRUE(c->ctx->IsDone()) << "a dead path must not stay registered";
  c->Wait();
}

// The URL's own a=1 wins over the client's a=2, while the client's b=3 is added. connectionId is
// replaced by this connection's ID, and networkInterface carries the interface name with spaces as
// +. An empty interface name allows any interface; otherwise the match is exact, so eth01 is
// refused.
TEST(SyncConnection, OffsetsQueryAndFilter) {
  Fixture f;
  auto c = f.Make();
  base::url::Values client{{"a", {"2"}}, {"b", {"3"}}};
  EXPECT_EQ(c->offsetsDialURL("wss://sync.test/offsets?a=1", client),
            "wss://sync.test/offsets?a=1&b=3&connectionId=" + c->ID() + "&networkInterface=Name+of+eth0");
  EXPECT_EQ(c->offsetsDialURL("wss://sync.test/o?connectionId=x", {}),
            "wss://sync.test/o?connectionId=" + c->ID() + "&networkInterface=Name+of+eth0");
  EXPECT_TRUE(c->interfaceAllowed(""));
  EXPECT_TRUE(c->interfaceAllowed("eth0"));
  EXPECT_FALSE(c->interfaceAllowed("wlan0"));
  EXPECT_FALSE(c->interfaceAllowed("eth01"));
}

// SendOffsets with no upstream does nothing. StartOffsetsUpstream dials through the factory, with
// the URL's host as the IP, only once, and ignores every later call, including one made after the
// connection has ended.
TEST(SyncConnection, OffsetsWithoutUpstreamAreDroppedAndUpstreamStartsOnce) {
  Fixture f;
  auto c = f.Make();
  c->SendOffsets("{}");  // no upstream: dropped silently
  int dials = 0;
  c->offsetsDialerFactory = [&](const std::string& ip) {
    dials++;
    EXPECT_EQ(ip, "127.0.0.1");
    return wsproxy::InterfaceDialer(ip);
  };
  auto sink = std::make_shared<OffsetsQueue>(64);
  // Nothing listens on port 9 of loopback: the upstream keeps trying until the end.
  c->StartOffsetsUpstream("ws://127.0.0.1:9/offsets", {}, sink);
  c->StartOffsetsUpstream("ws://127.0.0.1:9/offsets", {}, sink);
  EXPECT_EQ(dials, 1);
  c->SendOffsets("{\"SequenceNumber\":1}");
  c->Cancel();
  c->Wait();
  c->StartOffsetsUpstream("ws://127.0.0.1:9/offsets", {}, sink);
  EXPECT_EQ(dials, 1) << "no upstream after the end";
}

}  // namespace
}  // namespace streamhop::connection::audio::synch
