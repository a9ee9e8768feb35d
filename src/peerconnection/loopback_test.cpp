// Two real peer connections of our stack on loopback, each through the wrapper: one offers
// (local tracks), one answers (remote tracks).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "peerconnection/codecs.h"
#include "peerconnection/factory.h"
#include "peerconnection/peerconnection.h"
#include "base/testing/log.h"
#include "rtc/pc/testing/loopback.h"

using namespace streamhop;
using namespace streamhop::peerconnection;
using namespace std::chrono_literals;
namespace rpc = rtc::pc;

namespace {

// Each side gets Opus and H264 without RTCP feedback, loopback settings and an empty interceptor
// registry.
rpc::API LoopbackAPI() {
  rpc::MediaEngine me;
  EXPECT_TRUE(me.RegisterCodec(OpusCodec(), rpc::MediaKind::kAudio));
  EXPECT_TRUE(me.RegisterCodec(H264NoFeedbackCodec(), rpc::MediaKind::kVideo));
  return rpc::API(std::move(me), rpc::testing::LoopbackSettingEngine(), rtc::interceptor::Registry());
}

// A leg's view of the wrapper, as the offering client legs declare theirs.
class OffererView {
 public:
  virtual ~OffererView() = default;
  virtual base::Status AddICECandidate(const rpc::ICECandidateInit& candidate) = 0;
  virtual rpc::PeerConnectionState ConnectionState() const = 0;
  virtual base::Result<rpc::SessionDescription> CreateOffer(const rpc::OfferAnswerOptions* options) = 0;
  virtual std::shared_ptr<rpc::TrackLocalStaticRTP> GetLocalTrackByMID(const std::string& mid) const = 0;
  virtual CandidateQueuePtr ICECandidates() const = 0;
  virtual base::Status SetLocalDescription(const rpc::SessionDescription& description) = 0;
  virtual base::Status SetRemoteDescription(const rpc::SessionDescription& description) = 0;
  virtual void Wait() = 0;
  virtual base::Status WaitForConnection() = 0;
};

// Moves local candidates of one side to the other until ctx ends.
template <class From, class To>
std::thread Pump(base::ContextPtr ctx, std::shared_ptr<From> from, std::shared_ptr<To> to) {
  // Polls without waiting, sleeping 5 ms when no candidate is queued, so the thread sees the
  // context end within one sleep.
  return std::thread([=] {
    while (!ctx->IsDone()) {
      auto c = from->ICECandidates()->TryPop();
      if (!c) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      // Candidates cross in their JSON form, as they would through signalling.
      EXPECT_TRUE(to->AddICECandidate(c->ToJSON()));
    }
  });
}

// Runs the whole life of a pair: offer and answer, candidate exchange, media, stats and samples,
// then cancels each side in turn and checks the cleanup.
TEST(LoopbackTest, OffererAndAnswererThroughTheWrapper) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto [logger, logs] = base::testing::CaptureLogger();
  auto collector = metrics::NewCollector(ctx, logger, metrics::SessionMetadata{"s1", "e1", "t1", "u1", "o1", 2});
  auto mirror = webrtcinternals::NewClient(0);  // switched off
  network::Interface lo;
  lo.ID = "lo";
  // Each side has its own API, and so its own media engine and settings.
  auto offerAPI = LoopbackAPI(), answerAPI = LoopbackAPI();

  PeerConnectionParams offerParams;
  offerParams.parentCtx = ctx;
  offerParams.logger = logger.With({{"side", "offer"}});
  offerParams.api = &offerAPI;
  offerParams.metrics = collector;
  offerParams.iface = lo;
  // The offer carries one local track per entry: MID "0" audio, MID "1" video.
  offerParams.outputTracks = {{"0", connection::TrackKind::kAudio}, {"1", connection::TrackKind::kVideo}};
  offerParams.streamID = "chVideo";
  offerParams.shpi = mirror;
  // The offerer is built through the factory and used only through the leg's view.
  Factory<OffererView> offerFactory;
  auto offerer = offerFactory.NewPeerConnection(offerParams);
  ASSERT_TRUE(offerer) << offerer.error().Message();
  auto offer = (*offerer)->CreateOffer(nullptr);
  ASSERT_TRUE(offer) << offer.error().Message();
  ASSERT_TRUE((*offerer)->SetLocalDescription(*offer));

  PeerConnectionParams answerParams;
  answerParams.parentCtx = ctx;
  answerParams.logger = logger.With({{"side", "answer"}});
  answerParams.api = &answerAPI;
  answerParams.metrics = collector;
  answerParams.iface = lo;
  answerParams.offer = *offer;
  answerParams.streamID = "commentaryAudio";
  answerParams.shpi = mirror;
  // The answerer is built without the factory, so the test can reach Samples and Cancel on the
  // wrapper itself.
  auto answerer = NewPeerConnection(answerParams);
  ASSERT_TRUE(answerer) << answerer.error().Message();
  auto answer = (*answerer)->CreateAnswer(nullptr);
  ASSERT_TRUE(answer) << answer.error().Message();
  ASSERT_TRUE((*answerer)->SetLocalDescription(*answer));
  ASSERT_TRUE((*offerer)->SetRemoteDescription(*answer));

  // The answerer's track types come from the offer's MIDs and kinds, in MID order.
  auto types = (*answerer)->GetTrackTypes();
  ASSERT_EQ(types.size(), 2u);
  EXPECT_EQ(types[0], (connection::TrackType{"0", connection::TrackKind::kAudio}));
  EXPECT_EQ(types[1], (connection::TrackType{"1", connection::TrackKind::kVideo}));

  // A child context, so the pumps can be stopped before the main context is cancelled.
  auto [pumpCtx, stopPumps] = base::WithCancel(ctx);
  auto p1 = Pump(pumpCtx, *offerer, *answerer);
  auto p2 = Pump(pumpCtx, *answerer, *offerer);
  std::atomic<bool> sending{true};
  // Remote tracks appear with their first packet.
  std::thread sender([&, o = *offerer] {
    std::vector<uint8_t> payload(200, 0x5A);
    for (uint16_t seq = 0; sending; ++seq) {
      rtc::rtp::Header h;
      h.sequenceNumber = seq;
      // The timestamp advances 960 per packet: sequence 3 carries 2880.
      h.timestamp = seq * 960u;
      (void)o->GetLocalTrackByMID("0")->WriteRTP(h, payload);
      (void)o->GetLocalTrackByMID("1")->WriteRTP(h, payload);
      std::this_thread::sleep_for(5ms);
    }
  });

  EXPECT_TRUE((*offerer)->WaitForConnection());
  EXPECT_TRUE((*answerer)->WaitForConnection());
  // Returns once the answerer has a remote track for each offered MID, which needs the packets
  // sent above.
  auto tracks = (*answerer)->WaitForTracks();
  EXPECT_TRUE(tracks) << tracks.error().Message();
  auto audio = (*answerer)->GetRemoteTrackByMID("0");
  ASSERT_NE(audio, nullptr);
  ASSERT_NE((*answerer)->GetRemoteTrackByMID("1"), nullptr);
  auto pkt = audio->ReadRTP();
  ASSERT_TRUE(pkt) << pkt.error().Message();
  // The payload arrives at its sent size of 200 bytes.
  EXPECT_EQ(pkt->first.payload.size(), 200u);

  auto stats = (*answerer)->GetInternalStats();
  EXPECT_EQ(stats.InterfaceID, "lo");
  EXPECT_FALSE(stats.Reports.entries.empty());
  auto answerPC = *answerer;
  auto samples = answerPC->Samples(base::Time::Now());
  // The wrapper gives two samples, the first being the connection state.
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].Value, static_cast<double>(rpc::PeerConnectionState::kConnected));
  // The sample's PcName is built from the interface ID, "lo".
  EXPECT_EQ(samples[0].Dims.at("PcName"), "SHP-lo");

  // Ending the answerer releases a reader blocked on its remote track, so a leg can move on.
  sending = false;
  sender.join();
  std::atomic<bool> readerDone{false};
  // Reads until the track fails, and then marks the reader done.
  std::thread reader([&] {
    while (audio->ReadRTP()) {
    }
    readerDone = true;
  });
  std::this_thread::sleep_for(50ms);
  // With the sender stopped, the reader is still blocked after 50 ms.
  EXPECT_FALSE(readerDone.load());
  // Cancelling the answerer releases the blocked read, so join returns.
  answerPC->Cancel();
  reader.join();
  EXPECT_TRUE(readerDone.load());
  (*answerer)->Wait();
  EXPECT_EQ((*answerer)->ConnectionState(), rpc::PeerConnectionState::kClosed);
  // After close, the stats have no report entries.
  EXPECT_TRUE((*answerer)->GetInternalStats().Reports.entries.empty());

  // The pumps stop before the main context is cancelled, so they do not touch a closing offerer.
  stopPumps();
  p1.join();
  p2.join();
  cancel();
  (*offerer)->Wait();
  EXPECT_EQ((*offerer)->ConnectionState(), rpc::PeerConnectionState::kClosed);
  collector->Wait();
  // Exactly one cleanup message for each of the two connections.
  EXPECT_EQ(logs->WithMessage("Cleaning up PeerConnection").size(), 2u);
}

}  // namespace
