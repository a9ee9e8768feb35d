/*
 * Builds and drives the client-facing loopback leg of an audio session. NewConnection fills a
 * ChConnection with defaults that Option functions can replace. Connect then builds the WebRTC
 * stack from Opus audio only, a loopback UDP socket and a statistics-only interceptor chain, and
 * creates the peer connection from the client's stored offer. The Handle* methods serve the
 * client's requests against that peer connection, and ReadRTP hands received packets to the
 * session by mid. Any failure in Connect, a stop request, or the end of the peer connection's
 * context cancels the leg's context, and Wait returns once the background tasks have ended.
 */
#include "connection/audio/chconn/chconn.h"

#include "peerconnection/chains.h"
#include "peerconnection/codecs.h"
#include "rtc/pc/api.h"
#include "wsproxy/wsproxy.h"

namespace streamhop::connection::audio::chconn {

// Replaces the default peer connection factory; the tests pass their fake factory in through this.
Option WithPeerConnectionFactory(std::shared_ptr<AudioChPeerConnectionFactory> f) {
  return [f](ChConnection& c) { c.peerConnectionFactory = f; };
}
// Replaces the default filtered UDP factory that Connect uses to open the loopback socket.
Option WithUDPConnectionFactory(std::shared_ptr<UDPConnectionFactory> f) {
  return [f](ChConnection& c) { c.udpConnectionFactory = f; };
}

// The context is a child of parentCtx, so cancelling the parent also ends this leg. Options run
// last, after every default is set, so each can overwrite any field, and a later option wins over
// an earlier one for the same field.
std::shared_ptr<ChConnection> NewConnection(const base::ContextPtr& parentCtx, const base::log::Logger& logger,
                                            std::shared_ptr<metrics::MetricsCollector> metrics,
                                            rtc::pc::SessionDescription offer, std::string shpURL,
                                            std::vector<Option> options) {
  // The constructor is private, so std::make_shared cannot reach it; this friend function builds
  // the shared_ptr directly.
  auto c = std::shared_ptr<ChConnection>(new ChConnection());
  std::tie(c->ctx, c->cancel) = base::WithCancel(parentCtx);
  c->logger = logger.With({{"connection", "audio.ChConnection"}});
  c->peerConnectionFactory = std::make_shared<peerconnection::Factory<AudioChPeerConnection>>();
  c->udpConnectionFactory = std::make_shared<common::FilteredUDPConnectionFactory>();
  c->metrics = std::move(metrics);
  c->shpURL = std::move(shpURL);
  c->offer = std::move(offer);
  c->shpi = webrtcinternals::DefaultClient();
  c->wg = std::make_unique<base::TaskGroup>();
  for (auto& o : options) o(*c);
  return c;
}

// Order matters here. The codec and the socket must be registered into the engines before the
// engines are moved into the API, and the API must exist before the peer connection is made. Each
// failure path calls cancel(), so a failed Connect leaves the context done, as the tests check.
base::Status ChConnection::Connect() {
  rtc::pc::MediaEngine mediaEngine;
  if (auto st = mediaEngine.RegisterCodec(peerconnection::OpusCodec(), rtc::pc::MediaKind::kAudio); !st) {
    cancel();
    return st;
  }
  rtc::pc::SettingEngine settingEngine;
  auto sock = common::UseLoopbackSocket(settingEngine, *udpConnectionFactory);
  if (!sock) {
    cancel();
    return std::unexpected(sock.error());
  }
  // Ties the socket's lifetime to the leg: the task blocks until the context ends and then closes
  // the socket. Because the task is in wg, Wait cannot return until the context is cancelled.
  wg->Go([c = ctx, s = *sock] {
    c->Wait();
    (void)s->Close();
  });

  // The client's loopback leg needs only the statistics report's counts.
  rtc::interceptor::Registry registry;
  peerconnection::ConfigureInterceptorChain({peerconnection::chain::Statistics{}}, mediaEngine, registry);
  rtc::pc::API api(std::move(mediaEngine), std::move(settingEngine), std::move(registry));

  // The test factory requires these shared parameters to name the loopback interface, carry no
  // STUN servers and use the stream ID "commentaryAudio".
  auto params = common::ClientLegParams(ctx, logger, api, metrics, "commentaryAudio", shpi);
  // The peer connection answers the client's offer, so the offer stored at construction is handed
  // in here.
  params.offer = offer;
  auto pc = peerConnectionFactory->NewPeerConnection(params);
  if (!pc) {
    logger.Error("Failed to create peer connection", {{"error", pc.error()}});
    cancel();
    return base::FailWrap("failed to create peer connection", pc.error());
  }
  peerConnection = *pc;
  // If the peer connection ends on its own, the whole leg is cancelled. The session's task waiting
  // on this leg then cancels the session.
  wg->Go([pcCtx = peerConnection->Context(), cancelFn = cancel, log = logger] {
    pcCtx->Wait();
    log.Info("PeerConnection context done, cancelling audio ChConnection");
    cancelFn();
  });
  return {};
}

std::vector<connection::TrackType> ChConnection::GetTrackTypes() {
  if (!peerConnection) return {};
  return peerConnection->GetTrackTypes();
}

base::Status ChConnection::WaitForTracks() {
  if (!peerConnection) return base::Fail("peer connection not initialised");
  return peerConnection->WaitForTracks();
}

// Looks the remote track up by mid on every call. A mid that was never negotiated therefore fails
// with "remote track <mid> not found" instead of blocking.
base::Result<std::pair<rtc::rtp::Packet, rtc::interceptor::Attributes>> ChConnection::ReadRTP(const std::string& mid) {
  if (!peerConnection) return base::Fail("peer connection not initialised");
  auto track = peerConnection->GetRemoteTrackByMID(mid);
  if (!track) return base::Fail("remote track " + mid + " not found");
  return track->ReadRTP();
}

// Creates and sets one local answer per call, then copies it into one SDPAnswer per client offer.
// The backend's audio session IDs and the offers are paired by index, so their counts must match.
// A failure here returns an error but does not cancel the leg.
base::Result<castwell::StartAudioSessionResponse> ChConnection::HandleStartSession(
    const castwell::MediaWorkflowRequest& body, OutgoingConn& outgoing, bool proxyWebsockets) {
  logger.Debug("Received request to start session");
  if (!peerConnection) return base::Fail("peer connection not initialised");
  auto answer = peerConnection->CreateAnswer(nullptr);
  if (!answer) {
    logger.Error("Failed to create answer", {{"error", answer.error()}});
    return base::FailWrap("failed to create answer", answer.error());
  }
  if (auto st = peerConnection->SetLocalDescription(*answer); !st) {
    logger.Error("Failed to set local description", {{"error", st.error()}});
    return base::FailWrap("failed to set local description", st.error());
  }

  auto ids = outgoing.AudioSessionIDs();
  // A request without SdpOffers counts as zero offers, which matches only an outgoing leg with
  // zero session IDs.
  const auto offers = body.Body.SdpOffers.value_or(std::vector<castwell::SDPOffer>{});
  if (ids.size() != offers.size()) {
    logger.Error("Number of audio session IDs does not match number of SDP offers",
                 {{"expected", static_cast<int64_t>(offers.size())}, {"got", static_cast<int64_t>(ids.size())}});
    return base::Fail("number of audio session IDs does not match number of SDP offers");
  }
  std::vector<castwell::SDPAnswer> answers;
  // Example: IDs {b1, b2} with offers in groups group-0 and group-1 give the answers (b1, group-0)
  // and (b2, group-1), both carrying the same SDP.
  for (size_t i = 0; i < offers.size(); i++) {
    castwell::SDPAnswer a;
    a.AudioSessionId = ids[i];
    a.ApiUrl = shpURL;
    a.ConnectionID = "TODO";
    a.ConnectionGroup = offers[i].ConnectionGroup;
    a.Sdp = answer->sdp;
    a.Type = "answer";
    answers.push_back(std::move(a));
  }

  auto wsURLs = outgoing.OffsetsWebsocketURLs();
  // This is checked before the proxy branch, so a start fails without backend URLs even when the
  // URL is about to be replaced by a proxied one.
  if (wsURLs.empty()) return base::Fail("no offsets websocket URL for the session");

  castwell::StartAudioSessionResponse resp;
  resp.SdpAnswer = answer->sdp;
  resp.MediaWorkflow = outgoing.MediaWorkflowInfo();
  resp.AudioSessionId = body.Body.AudioSessionId;
  resp.SdpAnswers = std::move(answers);
  // The first backend URL fills the single-URL field; the full list goes in WsUrls.
  resp.WsUrl = wsURLs[0];
  resp.WsUrls = wsURLs;
  resp.RtcStatsWsUrl = outgoing.RtcStatsWebsocketURL();
  resp.ApiUrl = shpURL;
  std::tie(resp.SoundcheckReviewUrl, resp.SoundcheckUploadUrl) = outgoing.SoundcheckURLs();

  if (proxyWebsockets && !ids.empty()) {
    auto proxied = wsproxy::ProxiedWsURL(shpURL, {"ws", "audio", ids[0], "offsets"});
    if (!proxied) return base::FailWrap("failed to build proxied offsets URL", proxied.error());
    resp.WsUrl = *proxied;
    resp.WsUrls = std::vector<std::string>{*proxied};
  }
  return resp;
}

// Blocks until the peer connection connects or fails. A failure is wrapped as "failed to wait for
// connection: ..." and, unlike a failure in Connect, does not cancel the leg.
base::Status ChConnection::HandleGatherCandidates() {
  logger.Debug("Gathering ICE candidates");
  base::Status st = peerConnection ? peerConnection->WaitForConnection()
                                   : base::Status(base::Fail("peer connection not initialised"));
  if (!st) {
    logger.Error("Failed to wait for connection", {{"error", st.error()}});
    return base::FailWrap("failed to wait for connection", st.error());
  }
  logger.Debug("Successfully connected");
  return {};
}

// The helper adds only loopback candidates and returns "Success". An unparseable candidate stops
// the batch and cancels the leg through the cancel passed in, as the tests show. With a null peer
// connection the helper uses the message given here.
base::Result<std::string> ChConnection::HandlePostICECandidates(const types::ClientIceCandidateMessage& message) {
  // A refused candidate fails the request but leaves the leg running.
  return common::AddLoopbackCandidates(logger, peerConnection.get(), message, cancel,
                                       common::OnRefusedCandidate::kKeepLeg,
                                       "failed to add ICE candidate: peer connection not initialised");
}

// Drains, without blocking, the candidates gathered since the last call, so each candidate is
// returned once. A missing mid becomes an empty string and a missing m-line index becomes 0.
// Before Connect the list is empty.
types::ServerIceCandidateMessage ChConnection::HandleGetICECandidates() {
  logger.Debug("Received request for ICE candidates");
  std::vector<types::IceCandidate> out;
  if (peerConnection) {
    if (auto q = peerConnection->ICECandidates()) {
      while (auto c = q->TryPop()) {
        auto init = c->ToJSON();
        out.push_back(types::IceCandidate{init.candidate, init.sdp_mid.value_or(""),
                                          static_cast<int>(init.sdp_mline_index.value_or(0))});
      }
    }
  }
  base::json::Json list = base::json::Json::array();
  for (const auto& c : out) list.push_back(c.Candidate);
  logger.Debug("Returning ICE candidates", {{"candidate", list}, {"count", static_cast<int64_t>(out.size())}});
  types::ServerIceCandidateMessage m;
  m.Candidates = std::move(out);
  return m;
}

// Only cancels the context, without waiting. The socket task then ends, and so does the session's
// task that waits on this leg.
void ChConnection::HandleStopSession() {
  logger.Debug("Received request to stop session");
  cancel();
}

// The shared helper reports the loopback leg in the receive direction, even before Connect while
// peerConnection is null, as the BeforeConnect test shows.
std::vector<connection::ConnectionState> ChConnection::ConnectionStates() {
  return common::LoopbackConnectionStates(peerConnection, connection::kConnectionDirectionReceive);
}

std::vector<WebRTCStats> ChConnection::ConnectionStats() { return common::InternalStats(peerConnection); }

void ChConnection::ResendWebRTCStatus() {
  if (peerConnection) peerConnection->ResendWebRTCStatus();
}

// Waits for the tasks first, then for the peer connection. Once Connect has started the socket
// task, this returns only after the leg's context has been cancelled.
void ChConnection::Wait() {
  wg->Wait();
  if (peerConnection) peerConnection->Wait();
}

}  // namespace streamhop::connection::audio::chconn
