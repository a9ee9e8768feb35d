/*
 * Unit tests for ChConnection that use fakes for the peer connection, its factory, the UDP socket
 * factory and the outgoing leg. FakeFactory also checks the parameters Connect hands over, so a
 * change to the stack configuration fails here. Leg builds a connection around the fake factory
 * and cancels and waits on destruction, so no background task outlives a test. The tests cover
 * Connect failures, behaviour before Connect, the start answer, candidate filtering and errors,
 * and the candidate queue.
 */
#include "connection/audio/chconn/chconn.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace streamhop::connection::audio::chconn {
namespace {

// Records the candidates it is given and can be set to refuse them. WaitForConnection always fails
// with "timed out", which exercises the gather error path.
class FakePC : public AudioChPeerConnection {
 public:
  // Its context is a child of the parent, so cancelling the leg also ends it.
  explicit FakePC(const base::ContextPtr& parent) { std::tie(ctx, cancel) = base::WithCancel(parent); }
  base::Status AddICECandidate(const rtc::pc::ICECandidateInit& c) override {
    if (refuseAdds) return base::Fail("refused");
    added.push_back(c);
    return {};
  }
  rtc::pc::PeerConnectionState ConnectionState() const override { return rtc::pc::PeerConnectionState::kConnecting; }
  base::ContextPtr Context() const override { return ctx; }
  base::Result<rtc::pc::SessionDescription> CreateAnswer(const rtc::pc::OfferAnswerOptions*) override {
    return rtc::pc::SessionDescription{rtc::pc::SDPType::kAnswer, "v=0 local answer"};
  }
  WebRTCStats GetInternalStats() override { return WebRTCStats{}; }
  std::shared_ptr<rtc::pc::TrackRemote> GetRemoteTrackByMID(const std::string&) const override { return nullptr; }
  std::vector<connection::TrackType> GetTrackTypes() const override { return {{"0", TrackKind::kAudio}}; }
  peerconnection::CandidateQueuePtr ICECandidates() const override { return queue; }
  void ResendWebRTCStatus() override {}
  base::Status SetLocalDescription(const rtc::pc::SessionDescription&) override { return {}; }
  void Wait() override {}
  base::Status WaitForConnection() override { return base::Fail("timed out"); }
  base::Status WaitForTracks() override { return {}; }

  base::ContextPtr ctx;
  base::CancelFunc cancel;
  bool refuseAdds = false;
  std::vector<rtc::pc::ICECandidateInit> added;
  // Holds up to 32 entries; the tests push into it directly and read it back through
  // HandleGetICECandidates.
  peerconnection::CandidateQueuePtr queue = std::make_shared<peerconnection::CandidateQueue>(32);
};

class FakeFactory : public AudioChPeerConnectionFactory {
 public:
  base::Result<std::shared_ptr<AudioChPeerConnection>> NewPeerConnection(
      const peerconnection::PeerConnectionParams& p) override {
    if (fail) return base::Fail("no stack");
    EXPECT_EQ(p.iface.ID, "loopback");
    EXPECT_TRUE(p.stunServers.empty());
    EXPECT_FALSE(p.setupConnection);
    EXPECT_TRUE(p.outputTracks.empty());
    EXPECT_EQ(p.streamID, "commentaryAudio");
    EXPECT_NE(p.api, nullptr);
    // Returns before dereferencing, so a missing API fails the test instead of crashing it.
    if (!p.api) return base::Fail("no stack configuration");
    const auto& api = *p.api;
    EXPECT_TRUE(api.Settings().udp_mux != nullptr);
    EXPECT_TRUE(api.Settings().include_loopback);
    EXPECT_TRUE(api.Settings().ip_filter(*rtc::net::Addr::Parse("127.0.0.1", 5000)));
    EXPECT_FALSE(api.Settings().ip_filter(*rtc::net::Addr::Parse("10.0.0.1", 5000)));
    EXPECT_EQ(api.Interceptors().Size(), 1u);
    // Captures the offer SDP so a test can check that it reached the factory unchanged.
    offerSDP = p.offer ? p.offer->sdp : "";
    pc = std::make_shared<FakePC>(p.parentCtx);
    return std::shared_ptr<AudioChPeerConnection>(pc);
  }
  bool fail = false;
  std::string offerSDP;
  std::shared_ptr<FakePC> pc;
};

// Makes the loopback socket fail to open, the first failure point in Connect.
class FailingUDP : public UDPConnectionFactory {
 public:
  base::Result<rtc::net::PacketConnPtr> NewFilteredUDPConnection(const network::IP&) override {
    return base::Fail("no socket");
  }
};

// Holds two session IDs and two offsets URLs by default, so Request(2) matches and Request(1) does
// not.
class FakeOutgoing : public OutgoingConn {
 public:
  std::vector<std::string> AudioSessionIDs() override { return ids; }
  base::json::Json MediaWorkflowInfo() override { return base::json::Json{{"k", 1}}; }
  std::vector<std::string> OffsetsWebsocketURLs() override { return ws; }
  std::string RtcStatsWebsocketURL() override { return "wss://stats.test/x"; }
  std::pair<std::string, std::string> SoundcheckURLs() override { return {"review", "upload"}; }
  std::vector<std::string> ids{"b1", "b2"};
  std::vector<std::string> ws{"wss://sync.test/o1", "wss://sync.test/o2"};
};

// The fake factory option goes first, so options passed in are applied after it and can override
// it.
struct Leg {
  std::shared_ptr<FakeFactory> f = std::make_shared<FakeFactory>();
  std::shared_ptr<ChConnection> c;
  explicit Leg(std::vector<Option> extra = {}) {
    extra.insert(extra.begin(), WithPeerConnectionFactory(f));
    c = NewConnection(base::Background(), base::log::Logger(), nullptr,
                      rtc::pc::SessionDescription{rtc::pc::SDPType::kOffer, "v=0 client offer"},
                      "https://shp.streamhop.test:4443/", extra);
  }
  // Cancel must come before Wait, because Wait blocks on the socket task until the context is
  // done.
  ~Leg() {
    c->Cancel();
    c->Wait();
  }
};

// Builds a start request whose offers carry the connection groups group-0, group-1 and so on.
castwell::MediaWorkflowRequest Request(int offers) {
  castwell::MediaWorkflowRequest r;
  r.Body.AudioSessionId = "client-s1";
  std::vector<castwell::SDPOffer> list;
  for (int i = 0; i < offers; i++) list.push_back({"", "group-" + std::to_string(i), "v=0", "offer"});
  r.Body.SdpOffers = list;
  return r;
}

// Both failure points must leave the leg's context done, and their errors must wrap the cause.
TEST(ChConnection, ConnectFailuresCancelTheLeg) {
  {
    Leg l({WithUDPConnectionFactory(std::make_shared<FailingUDP>())});
    auto st = l.c->Connect();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "failed to open loopback UDP socket: no socket");
    EXPECT_TRUE(l.c->ctx->IsDone());
  }
  {
    Leg l;
    l.f->fail = true;
    auto st = l.c->Connect();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "failed to create peer connection: no stack");
    EXPECT_TRUE(l.c->ctx->IsDone());
  }
}

// Before Connect the state list still holds one loopback receive entry, while the stats are empty
// and ReadRTP fails.
TEST(ChConnection, BeforeConnect) {
  Leg l;
  auto s = l.c->ConnectionStates();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].ConnectionState, 1);
  EXPECT_EQ(s[0].ConnectionID, "loopback");
  EXPECT_EQ(s[0].Direction, "receive");
  EXPECT_TRUE(l.c->ConnectionStats().empty());
  EXPECT_EQ(l.c->ReadRTP("0").error().Message(), "peer connection not initialised");
}

// Covers the plain answer, the proxied URLs and two failures: a count mismatch of one offer
// against two IDs, and an empty offsets URL list. Neither failure may cancel the leg.
TEST(ChConnection, StartAnswerFromOutgoingLeg) {
  Leg l;
  ASSERT_TRUE(l.c->Connect());
  EXPECT_EQ(l.f->offerSDP, "v=0 client offer");
  EXPECT_EQ(l.c->ReadRTP("5").error().Message(), "remote track 5 not found");
  FakeOutgoing out;
  auto r = l.c->HandleStartSession(Request(2), out, false);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->SdpAnswer, "v=0 local answer");
  EXPECT_EQ(r->AudioSessionId, "client-s1");
  EXPECT_EQ(r->ApiUrl, "https://shp.streamhop.test:4443/");
  EXPECT_EQ(r->WsUrl, "wss://sync.test/o1");
  EXPECT_EQ(r->WsUrls->size(), 2u);
  EXPECT_EQ(r->RtcStatsWsUrl, "wss://stats.test/x");
  EXPECT_EQ(r->SoundcheckReviewUrl, "review");
  EXPECT_EQ(r->SoundcheckUploadUrl, "upload");
  EXPECT_EQ(r->MediaWorkflow, (base::json::Json{{"k", 1}}));
  ASSERT_EQ(r->SdpAnswers->size(), 2u);
  for (int i = 0; i < 2; i++) {
    const auto& a = (*r->SdpAnswers)[i];
    EXPECT_EQ(a.AudioSessionId, i == 0 ? "b1" : "b2");
    EXPECT_EQ(a.ConnectionGroup, "group-" + std::to_string(i));
    EXPECT_EQ(a.ConnectionID, "TODO");
    EXPECT_EQ(a.Sdp, "v=0 local answer");
    EXPECT_EQ(a.Type, "answer");
    EXPECT_EQ(a.ApiUrl, "https://shp.streamhop.test:4443/");
    EXPECT_EQ(a.EventId, "");
  }

  // With proxying on, one URL built from the host of shpURL and the first ID replaces both URL
  // fields.
  auto p = l.c->HandleStartSession(Request(2), out, true);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->WsUrl, "wss://shp.streamhop.test:4443/ws/audio/b1/offsets?proxy=shp");
  EXPECT_EQ(*p->WsUrls, std::vector<std::string>{p->WsUrl});

  auto bad = l.c->HandleStartSession(Request(1), out, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "number of audio session IDs does not match number of SDP offers");
  out.ws.clear();
  EXPECT_FALSE(l.c->HandleStartSession(Request(2), out, false));
  EXPECT_FALSE(l.c->ctx->IsDone()) << "start failures keep the leg";
}

TEST(ChConnection, PostedCandidatesOnlyLoopback) {
  Leg l;
  ASSERT_TRUE(l.c->Connect());
  types::ClientIceCandidateMessage m;
  m.Candidates = std::vector<types::IceCandidate>{
      {"candidate:1 1 udp 2122260223 ::1 50000 typ host", "0", 0},
      {"candidate:2 1 udp 2122260223 abc.local 50001 typ host", "0", 0},
      {"candidate:3 1 udp 2122260223 192.168.1.4 50002 typ host", "0", 0},
      {"candidate:4 1 udp 2122260223 127.0.0.1 50003 typ host", "0", 0},
  };
  auto r = l.c->HandlePostICECandidates(m);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "Success");
  ASSERT_EQ(l.f->pc->added.size(), 1u);
  EXPECT_EQ(l.f->pc->added[0].candidate, "candidate:4 1 udp 2122260223 127.0.0.1 50003 typ host");
  EXPECT_EQ(l.f->pc->added[0].sdp_mid, "0");

  l.f->pc->refuseAdds = true;
  types::ClientIceCandidateMessage one;
  one.Candidates = std::vector<types::IceCandidate>{{"candidate:4 1 udp 1 127.0.0.1 50003 typ host", "0", 0}};
  auto refused = l.c->HandlePostICECandidates(one);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "failed to add ICE candidate: refused");
  EXPECT_FALSE(l.c->ctx->IsDone());
  l.f->pc->refuseAdds = false;

  types::ClientIceCandidateMessage bad;
  bad.Candidates = std::vector<types::IceCandidate>{{"candidate:5 1 udp 1 127.0.0.1 50004 typ host", "0", 0},
                                                    {"not a candidate", "0", 0},
                                                    {"candidate:6 1 udp 1 127.0.0.1 50005 typ host", "0", 0}};
  auto f = l.c->HandlePostICECandidates(bad);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message().rfind("failed to unmarshal ICE candidate: ", 0), 0u);
  EXPECT_EQ(l.f->pc->added.size(), 2u) << "the one before stays added, the one after is never looked at";
  EXPECT_TRUE(l.c->ctx->IsDone());
}

// Each call drains the queue, so a second call returns nothing. Gather relays the fake's timeout,
// and stop cancels the leg.
TEST(ChConnection, CandidatesOutAndGather) {
  Leg l;
  EXPECT_EQ(base::json::ToJson(l.c->HandleGetICECandidates())->dump(), "{\"Candidates\":[]}");
  ASSERT_TRUE(l.c->Connect());
  rtc::pc::ICECandidate k;
  k.candidate_line = "candidate:1 1 udp 1 127.0.0.1 4000 typ host";
  k.sdp_mid = "0";
  l.f->pc->queue->TryPush(k);
  auto m = l.c->HandleGetICECandidates();
  ASSERT_EQ(m.Candidates->size(), 1u);
  EXPECT_EQ((*m.Candidates)[0].Candidate, k.candidate_line);
  EXPECT_EQ((*m.Candidates)[0].SdpMid, "0");
  EXPECT_TRUE(l.c->HandleGetICECandidates().Candidates->empty());
  EXPECT_EQ(l.c->HandleGatherCandidates().error().Message(), "failed to wait for connection: timed out");
  l.c->HandleStopSession();
  EXPECT_TRUE(l.c->ctx->IsDone());
}

}  // namespace
}  // namespace streamhop::connection::audio::chconn
