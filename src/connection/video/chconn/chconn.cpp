/*
 * Implements the video client leg. NewConnection fills a ChConnection with default factories and
 * then applies the options. Connect builds a loopback peer connection over a filtered UDP socket,
 * and the Handle methods carry the offer, the answer and ICE candidates between that peer
 * connection and the client's requests. The leg's context is the state everything shares: Connect
 * starts one task that closes the socket once the context ends and another that cancels the leg
 * when the peer connection's context ends. Routes called before Connect fail or answer empty, and
 * Wait joins the tasks and then the peer connection.
 */
#include "connection/video/chconn/chconn.h"

#include <openssl/rand.h>

#include <random>

#include "peerconnection/chains.h"
#include "peerconnection/codecs.h"
#include "rtc/pc/api.h"

namespace streamhop::connection::video::chconn {

namespace {

uint64_t random64() {
  uint64_t v = 0;
  // RAND_bytes reports success only with 1; on any other result, two std::random_device draws fill
  // the value instead, the first shifted into the upper half.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
    std::random_device rd;
    v = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }
  return v;
}

// Uniform below bound, by rejecting the uneven top of the 64-bit range.
uint64_t uniformBelow(uint64_t bound) {
  // limit is the largest multiple of bound not above UINT64_MAX, so each remainder is hit equally
  // often; bound must be nonzero. For bound 9 x 10^18 the limit is 18 x 10^18: two full cycles are
  // accepted, and the roughly 2.4% of draws at or above the limit are drawn again.
  const uint64_t limit = UINT64_MAX - (UINT64_MAX % bound);
  for (;;) {
    uint64_t v = random64();
    if (v < limit) return v % bound;
  }
}

}  // namespace

// A draw of 0 gives 1000000000000000000 and the largest draw, 9 x 10^18 - 1, gives
// 9999999999999999999, so the id is always 19 digits with no leading zero and stays below the
// uint64_t maximum of about 1.8 x 10^19.
std::string generateRandomID() {
  constexpr uint64_t base = 1000000000000000000ULL;
  return std::to_string(base + uniformBelow(9 * base));
}

Option WithPeerConnectionFactory(std::shared_ptr<VideoChPeerConnectionFactory> f) {
  return [f](ChConnection& c) { c.peerConnectionFactory = f; };
}

Option WithUDPConnectionFactory(std::shared_ptr<UDPConnectionFactory> f) {
  return [f](ChConnection& c) { c.udpConnectionFactory = f; };
}

std::shared_ptr<ChConnection> NewConnection(const base::ContextPtr& parentCtx,
                                            std::vector<connection::TrackType> trackTypes,
                                            const base::log::Logger& logger, MetricsPtr metricsCollector,
                                            std::string shpURL, std::vector<Option> options) {
  // Built with new because the constructor is private; the shared ownership is what Connect's
  // shared_from_this needs.
  auto c = std::shared_ptr<ChConnection>(new ChConnection());
  // The leg's context derives from the parent's, so cancelling the parent also ends the leg and
  // its tasks.
  std::tie(c->ctx, c->cancel) = base::WithCancel(parentCtx);
  c->logger = logger.With({{"connection", "video.ChConnection"}});
  c->peerConnectionFactory = std::make_shared<peerconnection::Factory<VideoChPeerConnection>>();
  c->udpConnectionFactory = std::make_shared<defaultUDPConnectionFactory>();
  c->metrics = std::move(metricsCollector);
  c->shpURL = std::move(shpURL);
  c->trackTypes = std::move(trackTypes);
  c->shpi = webrtcinternals::DefaultClient();
  c->wg = std::make_unique<base::TaskGroup>(c->ctx);
  // Options run last, so they replace the defaults set above.
  for (auto& o : options) o(*c);
  return c;
}

base::Status ChConnection::Connect() {
  using rtc::pc::MediaKind;
  rtc::pc::MediaEngine mediaEngine;
  // A failed codec registration returns before any socket is opened, so there is nothing to cancel
  // yet.
  if (auto st = mediaEngine.RegisterCodec(peerconnection::OpusCodec(), MediaKind::kAudio); !st) return st;
  if (auto st = mediaEngine.RegisterCodec(peerconnection::H264NoFeedbackCodec(), MediaKind::kVideo); !st) return st;

  rtc::pc::SettingEngine settingEngine;
  auto sock = common::UseLoopbackSocket(settingEngine, *udpConnectionFactory);
  // A missing socket cancels the leg before the error is returned, so the leg's context is done,
  // as the tests check.
  if (!sock) {
    cancel();
    return std::unexpected(sock.error());
  }
  rtc::net::PacketConnPtr mux = *sock;
  auto self = shared_from_this();
  // The task holds self so the leg outlives it. The socket is closed only once the leg's context
  // ends, and that end is also what lets Wait's join return.
  wg->Go([self, mux] {
    self->ctx->Wait();
    (void)mux->Close();
  });

  // The client's loopback leg needs only the statistics report's counts.
  rtc::interceptor::Registry registry;
  peerconnection::ConfigureInterceptorChain({peerconnection::chain::Statistics{}}, mediaEngine, registry);
  rtc::pc::API api(std::move(mediaEngine), std::move(settingEngine), std::move(registry));

  auto params = common::ClientLegParams(ctx, logger, api, metrics, chVideoStreamID, shpi);
  params.outputTracks = trackTypes;
  auto made = peerConnectionFactory->NewPeerConnection(params);
  if (!made) {
    logger.Error("Failed to create peer connection", {{"error", made.error()}});
    cancel();
    return base::FailWrap("failed to create peer connection", made.error());
  }
  peerConnection = *made;
  auto pcCtx = peerConnection->Context();
  // When the peer connection's context ends, the whole leg is cancelled, which in turn ends the
  // socket task above.
  wg->Go([self, pcCtx] {
    pcCtx->Wait();
    self->logger.Info("PeerConnection context done, cancelling video ChConnection");
    self->cancel();
  });
  return {};
}

base::Result<castwell::StartVideoSessionResponse> ChConnection::HandleStartSession(
    const castwell::StartVideoSessionRequest&) {
  logger.Debug("Received request to start session (2)");
  // Before Connect there is no peer connection, and the request fails without cancelling the leg.
  if (!peerConnection) return base::Fail("peer connection not initialised");
  auto offer = peerConnection->CreateOffer(nullptr);
  if (!offer) {
    logger.Error("Failed to create offer", {{"error", offer.error()}});
    cancel();
    return base::FailWrap("failed to create offer", offer.error());
  }
  if (auto st = peerConnection->SetLocalDescription(*offer); !st) {
    logger.Error("Failed to set local description", {{"error", st.error()}});
    cancel();
    return base::FailWrap("failed to set local description", st.error());
  }
  castwell::StartVideoSessionResponse resp;
  resp.SdpOffer = offer->sdp;
  // The session and handle ids are fresh 19-digit values on each call; the leg does not keep them.
  resp.SessionId = generateRandomID();
  resp.HandleId = generateRandomID();
  return resp;
}

base::Result<castwell::SendVideoAnswerResponse> ChConnection::HandleStartSessionAnswer(
    const castwell::SendVideoAnswerRequest& body) {
  logger.Debug("Received request to start session");
  if (!peerConnection) return base::Fail("peer connection not initialised");
  rtc::pc::SessionDescription answer{rtc::pc::SDPType::kAnswer, body.SdpAnswer};
  if (auto st = peerConnection->SetRemoteDescription(answer); !st) {
    logger.Error("Unable to set remote description",
                 {{"error", st.error()}, {"sdpAnswer", base::log::RedactSDP(body.SdpAnswer)}});
    // A refused answer ends the leg, along with its peer connection and socket task.
    cancel();
    return base::FailWrap("unable to set video remote description", st.error());
  }
  castwell::SendVideoAnswerResponse resp;
  resp.ApiUrl = shpURL;
  // Without a metrics collector, the stats websocket URL is empty.
  resp.RtcStatsWsUrl = metrics ? metrics->RtcStatsWebsocketURL() : "";
  return resp;
}

base::Result<std::string> ChConnection::HandleGatherCandidates() {
  logger.Debug("Gathering ICE candidates");
  // Blocks until the peer connection's WaitForConnection returns; on success the reply text is
  // fixed.
  auto st = WaitForConnection();
  if (!st) {
    logger.Error("Failed to wait for connection", {{"error", st.error()}});
    return base::FailWrap("failed to wait for connection", st.error());
  }
  logger.Debug("Successfully connected");
  return std::string("Successfully Connected");
}

base::Result<std::string> ChConnection::HandlePostICECandidates(const types::ClientIceCandidateMessage& message) {
  // A refused candidate ends the leg, and with it the session.
  return common::AddLoopbackCandidates(logger, peerConnection.get(), message, cancel,
                                       common::OnRefusedCandidate::kCancelLeg, "peer connection not initialised");
}

base::Result<types::ServerIceCandidateMessage> ChConnection::HandleGetICECandidates() {
  logger.Debug("Received request for ICE candidates");
  types::ServerIceCandidateMessage msg;
  // The list is always present, even when it is empty because no peer connection exists yet or
  // nothing is queued.
  msg.Candidates.emplace();
  if (!peerConnection) return msg;
  auto q = peerConnection->ICECandidates();
  // TryPop takes only what is queued now, without waiting, so each local candidate is handed out
  // once and later ones come on the next request.
  while (auto c = q->TryPop()) {
    msg.Candidates->push_back(types::IceCandidate{c->candidate_line, c->sdp_mid, c->sdp_mline_index});
  }
  return msg;
}

base::Status ChConnection::HandleDeleteSession() {
  logger.Debug("Received request to delete session");
  // Only cancels; Wait does the joining.
  cancel();
  return {};
}

base::Result<std::string> ChConnection::HandleHealthCheck() {
  logger.Debug("Received health check request");
  return std::string("OK");
}

base::Status ChConnection::WriteRTP(const std::string& mid, const rtc::rtp::Packet& packet) {
  if (!peerConnection) return base::Fail("peer connection not initialised");
  // An unknown MID fails without cancelling the leg.
  auto track = peerConnection->GetLocalTrackByMID(mid);
  if (!track) return base::Fail("local track " + mid + " not found");
  return track->WriteRTP(packet);
}

base::Status ChConnection::WaitForConnection() {
  if (!peerConnection) return base::Fail("peer connection not initialised");
  return peerConnection->WaitForConnection();
}

std::vector<connection::ConnectionState> ChConnection::ConnectionStates() {
  return common::LoopbackConnectionStates(peerConnection, connection::kConnectionDirectionSend);
}

std::vector<WebRTCStats> ChConnection::ConnectionStats() { return common::InternalStats(peerConnection); }

void ChConnection::ResendWebRTCStatus() {
  if (peerConnection) peerConnection->ResendWebRTCStatus();
}

void ChConnection::Wait() {
  // The task group is joined first. Its socket task waits for the leg's context, so Wait blocks
  // until Cancel, a failure or the parent's cancellation.
  wg->Wait();
  if (peerConnection) peerConnection->Wait();
}

}  // namespace streamhop::connection::video::chconn
