/*
 * Tests the video client leg against a fake peer connection and fake factory, so no real stack is
 * built. Fixture builds a leg with a video track "0" and an audio track "1" through the fake
 * factory. Its destructor cancels before waiting, because after Connect, Wait blocks until the
 * leg's context ends. The fake factory records the parameters the leg sends and makes a FakePC
 * with one local track per output track. The tests then drive the routes and check what reached
 * FakePC and whether the leg's context is done.
 */
#include "connection/video/chconn/chconn.h"

#include <gtest/gtest.h>

#include <set>

namespace streamhop::connection::video::chconn {
namespace {

// Records the candidates it is given and serves local ones from a queue the test fills;
// refuseAnswer and refuseCandidate make the matching calls fail.
struct FakePC : VideoChPeerConnection {
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  std::vector<connection::TrackType> tracks;
  std::map<std::string, std::shared_ptr<rtc::pc::TrackLocalStaticRTP>> local;
  peerconnection::CandidateQueuePtr candidates = std::make_shared<peerconnection::CandidateQueue>(32);
  std::vector<std::string> added;
  bool refuseAnswer = false, refuseCandidate = false;

  base::Status AddICECandidate(const rtc::pc::ICECandidateInit& c) override {
    if (refuseCandidate) return base::Fail("candidate refused");
    added.push_back(c.candidate);
    return {};
  }
  // Stays connecting, yet WaitForConnection returns at once, so gathering still succeeds.
  rtc::pc::PeerConnectionState ConnectionState() const override { return rtc::pc::PeerConnectionState::kConnecting; }
  base::ContextPtr Context() const override { return ctx; }
  base::Result<rtc::pc::SessionDescription> CreateOffer(const rtc::pc::OfferAnswerOptions*) override {
    return rtc::pc::SessionDescription{rtc::pc::SDPType::kOffer, "v=0 offer"};
  }
  WebRTCStats GetInternalStats() override { return {}; }
  std::shared_ptr<rtc::pc::TrackLocalStaticRTP> GetLocalTrackByMID(const std::string& mid) const override {
    auto it = local.find(mid);
    return it == local.end() ? nullptr : it->second;
  }
  peerconnection::CandidateQueuePtr ICECandidates() const override { return candidates; }
  void ResendWebRTCStatus() override {}
  base::Status SetLocalDescription(const rtc::pc::SessionDescription&) override { return {}; }
  base::Status SetRemoteDescription(const rtc::pc::SessionDescription&) override {
    if (refuseAnswer) return base::Fail("bad answer");
    return {};
  }
  void Wait() override {}
  base::Status WaitForConnection() override { return {}; }
};

struct FakeFactory : VideoChPeerConnectionFactory {
  std::shared_ptr<FakePC> pc;
  std::vector<std::string> stun;
  std::string streamID;
  base::Result<std::shared_ptr<VideoChPeerConnection>> NewPeerConnection(
      const peerconnection::PeerConnectionParams& p) override {
    // These checks pin what the leg asks for: the loopback interface, no setup or offer by the
    // factory, a non-null API, and the STUN servers and stream id recorded for the test to check.
    EXPECT_EQ(p.iface.ID, "loopback");
    EXPECT_FALSE(p.setupConnection);
    EXPECT_FALSE(p.offer);
    EXPECT_NE(p.api, nullptr);
    stun = p.stunServers;
    streamID = p.streamID;
    pc = std::make_shared<FakePC>();
    std::tie(pc->ctx, pc->cancel) = base::WithCancel(p.parentCtx);
    pc->tracks = p.outputTracks;
    for (auto& t : p.outputTracks) {
      // Each output track becomes an H264 track at 90000 Hz that is bound to nothing, so a write
      // to it succeeds and goes nowhere.
      pc->local[t.Mid] = std::make_shared<rtc::pc::TrackLocalStaticRTP>(
          rtc::pc::RTPCodecCapability{"video/H264", 90000, 0, "", {}}, t.Mid, p.streamID);
    }
    return std::shared_ptr<VideoChPeerConnection>(pc);
  }
};

// Fails every socket request, so Connect takes its first failure path.
struct FailingUDP : UDPConnectionFactory {
  base::Result<rtc::net::PacketConnPtr> NewFilteredUDPConnection(const network::IP&) override {
    return base::Fail("no socket");
  }
};

struct Fixture {
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>();
  std::shared_ptr<ChConnection> c;
  Fixture() {
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    c = NewConnection(ctx, {{"0", connection::TrackKind::kVideo}, {"1", connection::TrackKind::kAudio}},
                      base::log::Logger(), nullptr, "https://shp.test:4443/", {WithPeerConnectionFactory(factory)});
  }
  ~Fixture() {
    // Cancel comes first; without it, Wait would wait forever on the socket task of a connected
    // leg.
    cancel();
    c->Wait();
  }
};

TEST(VideoChConnection, RandomIdsHaveNineteenDigits) {
  std::set<std::string> seen;
  // Fixed length lets string comparison stand in for the numeric range check, and at least 1991 of
  // the 2000 draws must be distinct.
  for (int i = 0; i < 2000; ++i) {
    auto id = generateRandomID();
    ASSERT_EQ(id.size(), 19u) << id;
    ASSERT_NE(id[0], '0');
    ASSERT_GE(id, "1000000000000000000");
    ASSERT_LE(id, "9999999999999999999");
    seen.insert(id);
  }
  EXPECT_GT(seen.size(), 1990u);
}

// Without Connect the routes still answer: one placeholder state with state 1, a present but empty
// candidate list, a failing write and a healthy check.
TEST(VideoChConnection, BeforeConnect) {
  Fixture f;
  auto s = f.c->ConnectionStates();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].ConnectionState, 1);
  EXPECT_EQ(s[0].Direction, "send");
  EXPECT_EQ(s[0].ConnectionID, "loopback");
  auto cands = f.c->HandleGetICECandidates();
  ASSERT_TRUE(cands);
  ASSERT_TRUE(cands->Candidates.has_value());
  EXPECT_TRUE(cands->Candidates->empty());
  EXPECT_EQ(f.c->WriteRTP("0", {}).error().Message(), "peer connection not initialised");
  EXPECT_EQ(*f.c->HandleHealthCheck(), "OK");
}

TEST(VideoChConnection, OfferAnswerCandidatesAndWrites) {
  Fixture f;
  ASSERT_TRUE(f.c->Connect());
  // The loopback leg passes no STUN servers.
  EXPECT_TRUE(f.factory->stun.empty());
  EXPECT_EQ(f.factory->streamID, "chVideo");
  auto offer = f.c->HandleStartSession({});
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->SdpOffer, "v=0 offer");
  EXPECT_EQ(offer->SessionId.size(), 19u);
  EXPECT_EQ(offer->HandleId.size(), 19u);

  castwell::SendVideoAnswerRequest body;
  body.SdpAnswer = "v=0 answer";
  auto ans = f.c->HandleStartSessionAnswer(body);
  ASSERT_TRUE(ans);
  EXPECT_EQ(ans->ApiUrl, "https://shp.test:4443/");
  EXPECT_EQ(ans->RtcStatsWsUrl, "");

  types::ClientIceCandidateMessage msg;
  msg.Candidates = std::vector<types::IceCandidate>{
      {"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host", "0", 0},
      {"candidate:2 1 udp 2122260223 ::1 50001 typ host", "0", 0},
      {"candidate:3 1 udp 2122260223 192.168.1.4 50002 typ host", "0", 0},
      {"candidate:4 1 udp 2122260223 abc.local 50003 typ host", "0", 0},
  };
  auto posted = f.c->HandlePostICECandidates(msg);
  ASSERT_TRUE(posted);
  EXPECT_EQ(*posted, "Success");
  // Of the four candidates only the IPv4 loopback one reaches the peer connection, yet the route
  // still reports success.
  ASSERT_EQ(f.factory->pc->added.size(), 1u);
  EXPECT_NE(f.factory->pc->added[0].find("127.0.0.1"), std::string::npos);

  rtc::pc::ICECandidate local;
  local.candidate_line = "candidate:9 1 udp 1 127.0.0.1 4000 typ host";
  local.sdp_mid = "0";
  local.sdp_mline_index = 0;
  // A local candidate pushed into the fake's queue comes back once through the route.
  f.factory->pc->candidates->TryPush(local);
  auto got = f.c->HandleGetICECandidates();
  ASSERT_EQ(got->Candidates->size(), 1u);
  EXPECT_EQ((*got->Candidates)[0].Candidate, local.candidate_line);
  EXPECT_EQ(*f.c->HandleGatherCandidates(), "Successfully Connected");

  EXPECT_TRUE(f.c->WriteRTP("0", {}));  // unbound track drops it
  // An unknown MID fails, and neither this failure nor the write before it cancels the leg.
  EXPECT_EQ(f.c->WriteRTP("7", {}).error().Message(), "local track 7 not found");
  EXPECT_FALSE(f.c->Context()->IsDone());
}

// Each block uses its own leg, so an earlier cancellation cannot hide a missing one.
TEST(VideoChConnection, FailuresCancelTheLeg) {
  {
    Fixture f;
    ASSERT_TRUE(f.c->Connect());
    f.factory->pc->refuseAnswer = true;
    auto r = f.c->HandleStartSessionAnswer({});
    EXPECT_EQ(r.error().Message(), "unable to set video remote description: bad answer");
    EXPECT_TRUE(f.c->Context()->IsDone());
  }
  {
    Fixture f;
    ASSERT_TRUE(f.c->Connect());
    types::ClientIceCandidateMessage msg;
    msg.Candidates = std::vector<types::IceCandidate>{{"not a candidate", "0", 0}};
    auto r = f.c->HandlePostICECandidates(msg);
    // Only the message prefix is pinned; the parser's own detail follows it.
    EXPECT_EQ(r.error().Message().rfind("failed to unmarshal ICE candidate: ", 0), 0u);
    EXPECT_TRUE(f.c->Context()->IsDone());
  }
  {
    Fixture f;
    ASSERT_TRUE(f.c->Connect());
    f.factory->pc->refuseCandidate = true;
    types::ClientIceCandidateMessage msg;
    msg.Candidates = std::vector<types::IceCandidate>{{"candidate:1 1 udp 1 127.0.0.1 5 typ host", "0", 0}};
    EXPECT_EQ(f.c->HandlePostICECandidates(msg).error().Message(), "failed to add ICE candidate: candidate refused");
    EXPECT_TRUE(f.c->Context()->IsDone());
  }
  {
    Fixture f;
    ASSERT_TRUE(f.c->Connect());
    f.factory->pc->cancel();  // the peer connection's end ends the leg
    f.c->Wait();
    EXPECT_TRUE(f.c->Context()->IsDone());
  }
  {
    // With no fixture: the socket failure cancels the leg by itself, and Wait returns because no
    // task was started.
    base::ContextPtr ctx = base::Background();
    auto c = NewConnection(ctx, {}, base::log::Logger(), nullptr, "",
                           {WithUDPConnectionFactory(std::make_shared<FailingUDP>())});
    EXPECT_EQ(c->Connect().error().Message(), "failed to open loopback UDP socket: no socket");
    EXPECT_TRUE(c->Context()->IsDone());
    c->Wait();
  }
}

}  // namespace
}  // namespace streamhop::connection::video::chconn
