/*
 * Subscribes to a video session through the Castwell client, answers the SFU's SDP offer with a
 * locally built peer connection, and trickles ICE candidates to and from the SFU's endpoint.
 * NewConnection fills in the shared state and applies options; Connect runs setupConnection once,
 * waits for the connection and its tracks, then starts health checks. A peer connection's
 * reconnect callback reruns setupConnection as a re-setup behind the pacer and replaces the
 * current peer connection, and ReadRTP readers move on to the replacement. Background tasks run in
 * wg and end with ctx, and Wait joins them and then waits on the peer connection holder.
 */
#include <algorithm>

#include "castwell/client.h"
#include "connection/video/janus/janus.h"
#include "constants/constants.h"
#include "fetcher/fetcher.h"
#include "peerconnection/chains.h"
#include "peerconnection/codecs.h"
#include "peerconnection/recvbuffer.h"
#include "peerconnection/sdp_edits.h"
#include "rtc/pc/api.h"
#include "rtc/pc/repair_reader.h"

namespace streamhop::connection::video::janus {

namespace {

// Forwards each CastwellClient call unchanged to the wrapped castwell::Client, sharing ownership
// of it.
class castwellAdapter : public CastwellClient {
 public:
  explicit castwellAdapter(std::shared_ptr<castwell::Client> c) : c_(std::move(c)) {}
  base::Result<castwell::SendVideoAnswerResponse> SendVideoAnswer(
      const base::ContextPtr& ctx, const std::string& eventId, const std::string& videoSessionId,
      const castwell::SendVideoAnswerRequest& req) override {
    return c_->SendVideoAnswer(ctx, eventId, videoSessionId, req);
  }
  base::Status SendVideoHealthCheck(const base::ContextPtr& ctx, const std::string& videoSessionId,
                                    const std::string& eventId) override {
    return c_->SendVideoHealthCheck(ctx, videoSessionId, eventId);
  }
  base::Result<castwell::StartVideoSessionResponse> StartVideoSession(
      const base::ContextPtr& ctx, const std::string& eventId, const castwell::StartVideoSessionRequest& req) override {
    return c_->StartVideoSession(ctx, eventId, req);
  }
  base::Status StopVideoSession(const base::ContextPtr& ctx, const std::string& videoSessionId) override {
    return c_->StopVideoSession(ctx, videoSessionId);
  }

 private:
  std::shared_ptr<castwell::Client> c_;
};

// Forwards each JanusClient call unchanged to the wrapped Janus client, sharing ownership of it.
class janusAdapter : public JanusClient {
 public:
  explicit janusAdapter(std::shared_ptr<streamhop::janus::Client> c) : c_(std::move(c)) {}
  base::Status GatherCandidates(const base::ContextPtr& ctx, const streamhop::janus::Endpoint& ep,
                                const std::string& teamId, const std::string& videoSessionId) override {
    return c_->GatherCandidates(ctx, ep, teamId, videoSessionId);
  }
  base::Status GetRemoteCandidates(const base::ContextPtr& ctx, const streamhop::janus::Endpoint& ep,
                                   const std::string& teamId, const std::string& videoSessionId,
                                   streamhop::janus::CandidatesResponse* resp) override {
    return c_->GetRemoteCandidates(ctx, ep, teamId, videoSessionId, resp);
  }
  base::Status SendLocalCandidates(const base::ContextPtr& ctx, const streamhop::janus::Endpoint& ep,
                                   const std::string& teamId, const std::string& videoSessionId,
                                   const streamhop::janus::CandidatesRequest& req) override {
    return c_->SendLocalCandidates(ctx, ep, teamId, videoSessionId, req);
  }

 private:
  std::shared_ptr<streamhop::janus::Client> c_;
};

// duration_cast truncates toward zero, so 1900us logs as 1.
int64_t wholeMillis(base::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

// A null client gives a null pointer rather than an adapter around nothing, so callers can still
// test for a missing client.
CastwellClientPtr CastwellClientOf(std::shared_ptr<castwell::Client> client) {
  if (!client) return nullptr;
  return std::make_shared<castwellAdapter>(std::move(client));
}

// Null stays null; setupConnection relies on a null janusClient to build its own from the fetcher.
JanusClientPtr JanusClientOf(std::shared_ptr<streamhop::janus::Client> client) {
  if (!client) return nullptr;
  return std::make_shared<janusAdapter>(std::move(client));
}

// Both kinds count as the end, including when they are wrapped; a message that only reads like one
// does not.
bool isEndOfStream(const base::Error& err) {
  return base::Is(err, base::EndOfStream()) || base::Is(err, base::Closed());
}

// Options run in NewConnection after the defaults are set, so this replaces the default factory.
ConnectionOption WithPeerConnectionFactory(std::shared_ptr<JanusPeerConnectionFactory> f) {
  return [f](janusPathConnection& c) { c.peerConnectionFactory = f; };
}

// The spacing lands in recovery before NewConnection builds the default pacer from it, so a
// default pacer uses it; a pacer passed in params is not affected.
ConnectionOption WithTimings(base::Duration spacing, base::Duration healthCheck, base::Duration candidateTick) {
  return [=](janusPathConnection& c) {
    c.recovery.spacing = spacing;
    c.healthCheckInterval_ = healthCheck;
    c.candidateTickInterval_ = candidateTick;
  };
}

// Overrides the constants::STUNServers default set in NewConnection.
ConnectionOption WithSTUNServers(std::vector<std::string> servers) {
  return [servers](janusPathConnection& c) { c.stunServers = servers; };
}

JanusConnectionPtr NewConnection(const base::ContextPtr& parentCtx, const JanusConnectionParams& p,
                                 std::vector<ConnectionOption> options) {
  // The constructor is not public to make_shared, hence the explicit new; the object must be owned
  // by a shared_ptr because setup uses shared_from_this.
  auto c = std::shared_ptr<janusPathConnection>(new janusPathConnection());
  std::tie(c->ctx, c->cancel) = base::WithCancel(parentCtx);
  // Stop requests run after ctx has ended, so they need a context of their own that is still live.
  c->cleanupCtx = p.cleanupCtx ? p.cleanupCtx : base::Background();
  c->logger = p.logger.With({{"connection", "video.JanusConnection"}});
  c->connectionId = NewUUID();
  c->peerConnectionFactory = std::make_shared<peerconnection::Factory<JanusPeerConnection>>(
      metrics::Dimensions{{"ConnectionId", c->connectionId}});
  c->fetcher = p.fetcher;
  c->castwellClient = p.castwellClient;
  {
    // pcMu_ guards janusClient and endpoint because setupConnection rewrites them while the
    // candidate tasks read them.
    base::LockGuard g(c->pcMu_);  // nothing else has the connection yet
    c->janusClient = p.janusClient;
  }
  c->metrics = p.metrics;
  c->videoSessionId = p.videoSessionId;
  c->teamId = p.teamId;
  c->streamType = p.streamType;
  c->height = p.height;
  c->eventId = p.eventId;
  // Both fault injectors start with no effect, and are shared by every setup's interceptor chain,
  // so a rate or delay set once survives reconnects.
  c->packetDropRate = rtc::interceptor::NewPacketDropperDropRate(0);
  c->packetDelay = rtc::interceptor::NewPacketDelayerDelay(base::Duration(0));
  c->audioNack = p.audioNack;
  c->iface = p.iface;
  c->stunServers = constants::STUNServers;
  c->shpi = webrtcinternals::DefaultClient();
  // Tasks in wg are tied to ctx, and most of them loop or wait until it is done.
  c->wg = std::make_unique<base::TaskGroup>(c->ctx);
  c->recovery = p.recovery;
  c->pacer = p.pacer;
  // Order matters: options first, then the pacer is built from recovery as the options left it,
  // then the clock.
  for (auto& o : options) o(*c);
  if (!c->pacer) c->pacer = std::make_shared<common::SetupPacer>(c->recovery);
  c->clock = base::OrRealClock(c->recovery.clock);
  return c;
}

// Null until the first setup has created a peer connection.
std::shared_ptr<JanusPeerConnection> janusPathConnection::current() const { return peerConnection.Current(); }

streamhop::janus::Endpoint janusPathConnection::currentEndpoint() const {
  base::LockGuard g(pcMu_);
  return endpoint;
}

JanusClientPtr janusPathConnection::currentJanusClient() const {
  base::LockGuard g(pcMu_);
  return janusClient;
}

// Only the first call sets up; every failure cancels ctx, which also releases the stop-request
// task if a start had succeeded.
base::Status janusPathConnection::Connect() {
  if (!current()) {
    if (auto st = setupConnection(false); !st) {
      cancel();
      return st;
    }
  }
  auto pc = current();
  if (auto st = pc->WaitForConnection(); !st) {
    cancel();
    return base::FailWrap("failed to establish Janus connection", st.error());
  }
  if (auto st = pc->WaitForTracks(); !st) {
    cancel();
    return base::FailWrap("failed to receive tracks from Janus", st.error());
  }
  // Health checks start only here, once per Connect, so re-setups add no further health loops.
  startHealthchecks();
  return {};
}

// What every setup's peer connection needs of the stack: the path's fault injectors nearest the
// network, statistics, then the NACK generator (after the injectors, so a dropped packet is a
// lost one to it; NACK feedback for video always, for audio only with the subscriber's flag),
// reports and congestion feedback.
peerconnection::InterceptorChain janusPathConnection::interceptorChain() const {
  namespace chain = peerconnection::chain;
  using rtc::pc::MediaKind;
  chain::NackGenerator nack{nackInterval, nackMaxPerPacket, {MediaKind::kVideo}};
  if (audioNack) nack.feedback.push_back(MediaKind::kAudio);
  return {chain::PacketDropper{packetDropRate},
          chain::PacketDelayer{ctx, packetDelay},
          chain::Statistics{},
          nack,
          chain::ReceiverReports{},
          chain::SenderReports{},
          chain::TransportCC{}};
}

// out is filled only on success; a failed codec registration returns its error with out left
// empty.
base::Status janusPathConnection::buildWebRTCAPI(std::optional<rtc::pc::API>& out) {
  using rtc::pc::MediaKind;
  rtc::pc::MediaEngine mediaEngine;
  if (auto st = mediaEngine.RegisterCodec(peerconnection::OpusCodec(), MediaKind::kAudio); !st) return st;
  if (auto st = mediaEngine.RegisterCodec(peerconnection::H264Codec(), MediaKind::kVideo); !st) return st;
  if (auto st = mediaEngine.RegisterCodec(peerconnection::RtxCodec(), MediaKind::kVideo); !st) return st;
  peerconnection::RegisterSimulcastHeaderExtensions(mediaEngine);

  rtc::pc::SettingEngine settingEngine;
  std::string ifaceID = iface.ID;
  // Accepts only the path's own interface (or an unnamed one), which keeps ICE on this network
  // path.
  settingEngine.SetInterfaceFilter([ifaceID](const std::string& name) { return name.empty() || name == ifaceID; });
  // ICE probing follows the recovery handshake timings, truncated to whole milliseconds.
  settingEngine.SetICEProbing(
      std::chrono::duration_cast<std::chrono::milliseconds>(recovery.handshake.probeAfter),
      std::chrono::duration_cast<std::chrono::milliseconds>(recovery.handshake.recheckInterval));
  peerconnection::ApplyUDPRecvBuffer(settingEngine, logger, udpRecvBufferSize);
  // Repaired packets come back on the retransmission stream beside each track.
  rtc::pc::ConfigureRepairStreamReader(settingEngine);

  rtc::interceptor::Registry registry;
  // The chain is rebuilt for every setup but holds the same injector objects, and it is registered
  // in both the media engine and the registry.
  peerconnection::ConfigureInterceptorChain(interceptorChain(), mediaEngine, registry);
  out.emplace(std::move(mediaEngine), std::move(settingEngine), std::move(registry));
  return {};
}

base::Status janusPathConnection::setupConnection(bool resetup) {
  // connectionMu serialises setups and guards starts_, localCandidatesStarted_ and the stop task's
  // read of starts_.
  base::LockGuard setupLock(connectionMu);

  auto self = shared_from_this();
  // Only a re-setup can be withdrawn by the pacer; the withdraw check is built from the verdict,
  // the current peer connection and the time media was last heard. A withdrawn turn returns
  // success without subscribing.
  auto withdraw = resetup ? verdict_.Withdraw(current(), [self] { return self->lastHeard(); }) : nullptr;
  switch (pacer->WaitTurn(ctx, withdraw)) {
    case common::SetupPacer::Turn::kGo:
      break;
    case common::SetupPacer::Turn::kWithdrawn:
      return {};
    case common::SetupPacer::Turn::kCancelled:
      return base::Fail("connection cancelled while waiting for delay");
  }
  // The reconnect metric counts re-setups only, tagged with the path's interface.
  if (resetup && metrics)
    metrics->Publish({metrics::Record{ShpPcReconnect, 1, base::Time::Now(), {{"Path", iface.ID}}}});

  castwell::StartVideoSessionRequest startReq;
  startReq.Id = videoSessionId;
  startReq.TeamId = teamId;
  startReq.Type = streamType;
  startReq.Height = height;
  startReq.EventId = eventId;
  startReq.OrganisationId = std::nullopt;
  startReq.NetworkInterfaceId = iface.ID;
  startReq.ConnectionId = connectionId;
  // A missing Castwell client fails the same way as a refused start.
  auto start = castwellClient ? castwellClient->StartVideoSession(ctx, eventId, startReq)
                              : base::Result<castwell::StartVideoSessionResponse>(base::Fail("no castwell client"));
  if (!start) return base::FailWrap("failed to send subscribe request", start.error());

  // One stop request per successful start, all sent when the connection ends. One task waits
  // for that end however often the path is set up again, so re-setups leave nothing behind.
  if (starts_++ == 0) {
    // The task waits for ctx to end, then reads starts_ under the lock, so starts made after it
    // began are counted. With three starts, two stops run in the group and one on this task, all
    // concurrently.
    wg->Go([self] {
      self->ctx->Wait();
      int n = 0;
      {
        base::LockGuard g(self->connectionMu);
        n = self->starts_;
      }
      base::TaskGroup stops;
      for (int i = 1; i < n; i++) (void)stops.Go([self] { self->sendStopRequest(); });
      self->sendStopRequest();
      stops.Wait();
    });
  }

  // A failed edit of the offer cancels the whole connection, not just this setup.
  std::string offerSDP = start->SdpOffer;
  if (audioNack) {
    auto edited = peerconnection::AddAudioNackFeedback(offerSDP);
    if (!edited) {
      cancel();
      return base::FailWrap("failed to add audio nack feedback to the Janus offer", edited.error());
    }
    offerSDP = *edited;
  }

  // buildWebRTCAPI builds a fresh media engine, settings and interceptor registry for every setup.
  std::optional<rtc::pc::API> api;
  if (auto st = buildWebRTCAPI(api); !st) {
    cancel();
    return base::FailWrap("failed to create peer connection", st.error());
  }

  std::weak_ptr<janusPathConnection> weak = self;
  // The weak pointer keeps a peer connection from holding its connection alive, and the generation
  // taken at this setup is passed to reconnect so the holder can tell which setup's peer
  // connection is asking.
  peerconnection::SetupConnection reconnectFn = [weak, gen = peerConnection.NextGeneration()]() -> base::Status {
    auto c = weak.lock();
    // The connection is already gone, so there is nothing to set up again; report success.
    if (!c) return {};
    return c->reconnect(gen);
  };
  peerconnection::PeerConnectionParams params;
  params.parentCtx = ctx;
  params.logger = logger;
  params.api = &*api;
  params.metrics = metrics;
  params.iface = iface;
  params.stunServers = stunServers;
  params.setupConnection = reconnectFn;
  params.offer = rtc::pc::SessionDescription{rtc::pc::SDPType::kOffer, offerSDP};
  params.streamID = gameVideoStreamID;
  params.shpi = shpi;
  params.recovery = recovery;
  // Creation failure is the one peer-connection error here that cancels the connection directly.
  auto made = peerConnectionFactory->NewPeerConnection(params);
  if (!made) {
    logger.Error("Failed to create peer connection", {{"error", made.error()}});
    cancel();
    return base::FailWrap("failed to create peer connection", made.error());
  }
  std::shared_ptr<JanusPeerConnection> pc = *made;
  // The replaced connection is ended now: its blocked reads return end of stream and move on
  // to the new one. A task of wg holds it until it has finished (this reconnect routine, one
  // of its tasks, included), so Wait covers it and nothing keeps it afterwards.
  if (peerConnection.Replace(pc, *wg)) logger.Info("Replaced the peer connection of an earlier setup, ending it");
  // A current peer connection that ends ends the whole connection; a replaced one does not.
  peerConnection.Watch(pc, *wg, [log = logger, cancelFn = cancel] {
    log.Info("PeerConnection context done, cancelling JanusConnection");
    cancelFn();
  });

  // From here on, failures return without cancelling: Connect cancels on any error, and reconnect
  // cancels unless ctx is already done.
  auto answer = pc->CreateAnswer(nullptr);
  if (!answer)
    return base::FailWrap("peer connection setup failed", base::Wrap("failed to create answer", answer.error()));
  if (auto st = pc->SetLocalDescription(*answer); !st) {
    return base::FailWrap("peer connection setup failed", base::Wrap("failed to set local description", st.error()));
  }

  castwell::SendVideoAnswerRequest ansReq;
  ansReq.Id = videoSessionId;
  ansReq.TeamId = teamId;
  ansReq.Type = streamType;
  ansReq.SdpAnswer = answer->sdp;
  ansReq.Height = height;
  // The answer carries the session and handle IDs from the start response back to Castwell.
  ansReq.SessionId = start->SessionId;
  ansReq.HandleId = start->HandleId;
  ansReq.EventId = eventId;
  ansReq.NetworkInterfaceId = iface.ID;
  ansReq.ConnectionId = connectionId;
  auto ans = castwellClient->SendVideoAnswer(ctx, eventId, videoSessionId, ansReq);
  if (!ans) return base::FailWrap("failed to send answer to Janus", ans.error());

  // Storing the endpoint under pcMu_ makes the shared candidate sender and the pollers use this
  // setup's endpoint on their next request.
  streamhop::janus::Endpoint ep{ans->ApiUrl, ans->SfuMediaPipelineId, ans->SfuWebrtcEndpointId, ans->SfuUri};
  {
    base::LockGuard g(pcMu_);
    endpoint = ep;
    // A Janus client is built from the fetcher only when none was given or built before.
    if (!janusClient) janusClient = JanusClientOf(streamhop::janus::NewClient(fetcher, logger));
  }

  if (metrics) {
    // The stats URL is held on every setup, but released only once per connection, by a single
    // task that waits for ctx to end.
    metrics->HoldWebSocketURL(connectionId, ans->RtcStatsWsUrl);
    std::call_once(releaseStatsURL, [&] {
      wg->Go([self] {
        self->ctx->Wait();
        self->metrics->ReleaseWebSocketURL(self->connectionId);
      });
    });
  }

  if (ans->SFUCandidates) {
    // Errors adding the answer's SFU candidates are ignored; the poller adds more candidates
    // later.
    for (const auto& c : *ans->SFUCandidates) (void)pc->AddICECandidate(common::CandidateInit(c));
  }

  // One sender serves every setup (it takes from the current peer connection and posts to the
  // current endpoint); each setup's poller ends once its peer connection is replaced.
  if (!localCandidatesStarted_) {
    // The flag is only touched under connectionMu, so exactly one sender task exists per
    // connection.
    localCandidatesStarted_ = true;
    wg->Go([self] { self->sendLocalCandidates(); });
  }
  // Each setup gets its own poller, bound to its own peer connection so it can stop once that one
  // is replaced.
  wg->Go([self, pc] { self->getRemoteCandidates(pc); });

  // gatherCtx ends the GatherCandidates request early: the task cancels it once its peer
  // connection has connected or its wait has ended.
  auto [gatherCtx, gatherCancel] = base::WithCancel(ctx);
  wg->Go([pc, resetup, gatherCancel = gatherCancel] {
    // A re-setup on a path that may come back keeps checking past the wait's limit; its
    // failure, not the limit, sets the path up again.
    if (resetup) {
      (void)pc->AwaitConnection(constants::ConnectionTimeout);
    } else {
      (void)pc->WaitForConnection();
    }
    // Cancelling here ends a long-running gather request, which waitForPeerConnectionToBeConnected
    // treats as success.
    gatherCancel();
  });
  auto st = waitForPeerConnectionToBeConnected(gatherCtx, ep);
  // Cancelled again after the gather returns, so the context is released on every path.
  gatherCancel();
  if (!st) return base::FailWrap("failed to start candidate gathering", st.error());
  return {};
}

// Success, cancellation and HTTP 400 or 404 all count as done; any other error fails the setup,
// e.g. a 500 gives "failed to gather candidates: unexpected status code 500".
base::Status janusPathConnection::waitForPeerConnectionToBeConnected(const base::ContextPtr& gatherCtx,
                                                                     const streamhop::janus::Endpoint& ep) {
  auto client = currentJanusClient();
  auto st = client->GatherCandidates(gatherCtx, ep, teamId, videoSessionId);
  if (st) {
    logger.Debug("Candidate gathering completed");
    return {};
  }
  // Cancellation is the normal end once the peer connection has connected.
  if (base::Is(st.error(), base::Canceled())) {
    logger.Debug("Candidate gathering cancelled");
    return {};
  }
  if (auto* us = base::As<fetcher::UnexpectedStatusError>(st.error());
      us && (us->StatusCode == 400 || us->StatusCode == 404)) {
    logger.Warn("Candidate gathering failed", {{"error", st.error()}});
    return {};
  }
  return base::FailWrap("failed to gather candidates", st.error());
}

// Candidates from the current peer connection are collected into pending and posted at most once a
// tick. When the loop falls behind, the tick moves forward from now instead of bursting: with a 20
// ms interval and a tick due at T+20 reached at T+50, it posts, tries T+40, sees that this is past
// and sets T+70.
void janusPathConnection::sendLocalCandidates() {
  std::vector<rtc::pc::ICECandidateInit> pending;
  auto nextTick = base::Clock::now() + candidateTickInterval_;
  while (!ctx->IsDone()) {
    auto now = base::Clock::now();
    if (now >= nextTick) {
      // Only non-empty batches are posted; a failed post leaves the batch in pending for the next
      // tick.
      if (!pending.empty()) postLocalCandidates(pending);
      nextTick += candidateTickInterval_;
      if (nextTick <= now) nextTick = now + candidateTickInterval_;
      continue;
    }
    auto pc = current();
    if (!pc) {
      // WaitFor returns true once ctx is done.
      if (ctx->WaitFor(nextTick - now)) return;
      continue;
    }
    // The queue is fetched anew on each pass, so after a replacement the next pass reads the new
    // peer connection's queue.
    auto q = pc->ICECandidates();
    // Short waits so a replaced peer connection's queue is left soon.
    auto wait = std::min<base::Duration>(nextTick - now, std::chrono::milliseconds(100));
    auto cand = q->Pop(ctx, wait);
    if (cand) {
      pending.push_back(cand->ToJSON());
    } else if (ctx->IsDone()) {
      return;
    } else if (base::Is(cand.error(), base::Closed())) {
      if (ctx->WaitFor(nextTick - base::Clock::now())) return;
    }
  }
}

// A missing mid becomes an empty string and a missing m-line index becomes 0. pending is cleared
// only when the post succeeds, so failed candidates are sent again with the next ones.
void janusPathConnection::postLocalCandidates(std::vector<rtc::pc::ICECandidateInit>& pending) {
  streamhop::janus::CandidatesRequest req;
  req.Candidates.emplace();
  for (const auto& c : pending) {
    req.Candidates->push_back(streamhop::janus::Candidate{c.candidate, c.sdp_mid.value_or(""),
                                                          static_cast<int>(c.sdp_mline_index.value_or(0)), ""});
  }
  auto client = currentJanusClient();
  auto st = client ? client->SendLocalCandidates(ctx, currentEndpoint(), teamId, videoSessionId, req)
                   : base::Status(base::Fail("no SFU client"));
  if (!st) {
    logger.Error("Failed to send candidates", {{"error", st.error()}});
    return;
  }
  pending.clear();
}

// Polls once per tick until ctx ends, own is replaced, or own has connected.
void janusPathConnection::getRemoteCandidates(const std::shared_ptr<JanusPeerConnection>& own) {
  auto replaced = [&] { return current() != own; };
  while (!ctx->WaitFor(candidateTickInterval_) && !replaced()) {
    streamhop::janus::CandidatesResponse resp;
    auto client = currentJanusClient();
    auto st = client ? client->GetRemoteCandidates(ctx, currentEndpoint(), teamId, videoSessionId, &resp)
                     : base::Status(base::Fail("no SFU client"));
    // A response that arrives after a replacement is dropped rather than added to the old peer
    // connection.
    if (replaced()) return;
    if (!st) {
      logger.Debug("Failed to get video candidates", {{"error", st.error()}});
      continue;
    }
    auto pc = own;
    if (resp.Candidates && pc) common::AddRemoteCandidates(*pc, *resp.Candidates, logger);
    // The state is checked only after the batch is added, so the candidates that arrived with the
    // connection are still applied.
    if (pc && pc->ConnectionState() == rtc::pc::PeerConnectionState::kConnected) {
      logger.Debug("Peer connection established, stopping candidate polling");
      return;
    }
  }
}

void janusPathConnection::startHealthchecks() {
  auto self = shared_from_this();
  wg->Go([self] {
    // Failed health checks are only logged; they never stop the loop or end the connection.
    while (!self->ctx->WaitFor(self->healthCheckInterval_)) {
      if (auto st = self->castwellClient->SendVideoHealthCheck(self->ctx, self->videoSessionId, self->eventId); !st) {
        self->logger.Error("Failed to send health check", {{"error", st.error()}});
      }
    }
  });
}

void janusPathConnection::sendStopRequest() {
  // Runs after ctx has ended, so it uses cleanupCtx, bounded by the stop timeout.
  auto [stopCtx, stopCancel] = base::WithTimeout(cleanupCtx, common::stopRequestTimeout);
  auto st = castwellClient->StopVideoSession(stopCtx, videoSessionId);
  stopCancel();
  if (!st) logger.Error("Failed to notify Cast Well about video session deletion", {{"error", st.error()}});
}

base::Status janusPathConnection::reconnect(uint64_t gen) {
  // The new setup runs through the holder's Resetup under the caller's generation.
  auto st = peerConnection.Resetup(gen, [&] { return setupConnection(true); });
  if (!st && !ctx->IsDone()) {
    // A failed re-setup is not retried here: a path left with a peer connection that never
    // connects would stay registered for good. Ending the connection lets the receiver make
    // the path again while its interface stays up.
    logger.Error("Failed to reconnect, ending connection", {{"error", st.error()}});
    cancel();
  }
  return st;
}

// Always a single entry, even before the first setup, when the current peer connection is null.
std::vector<connection::ConnectionState> janusPathConnection::ConnectionStates() {
  connection::ConnectionState s;
  s.ConnectionID = videoSessionId;
  s.NetworkInterface = iface;
  s.Direction = connection::kConnectionDirectionReceive;
  s.EventID = eventId;
  auto pc = current();
  s.ConnectionState = common::StateNumber(pc);
  return {s};
}

// Stats come only from the current peer connection, so a replaced one's figures are not reported.
std::vector<WebRTCStats> janusPathConnection::ConnectionStats() {
  auto pc = current();
  if (!pc) return {};
  auto st = pc->GetInternalStats();
  st.Direction = connection::kConnectionDirectionReceive;
  return {st};
}

std::vector<connection::TrackType> janusPathConnection::GetTrackTypes() {
  auto pc = current();
  if (!pc) return {};
  return pc->GetTrackTypes();
}

RTPRead janusPathConnection::ReadRTP(const std::string& mid) {
  // A connection that has ended reads as the end of the stream, so its readers stop.
  auto ended = [](const base::Error& cause) { return base::Fail(base::Wrap(cause.Message(), base::EndOfStream())); };
  for (;;) {
    if (ctx->IsDone()) return ended(base::Error("janus connection ended"));
    auto pc = current();
    // Before the first setup this is a plain error, not the end of the stream.
    if (!pc) return base::Fail("peer connection not initialised");
    auto track = pc->GetRemoteTrackByMID(mid);
    if (!track) {
      // Before any reconnect, a track that is missing is an error at once.
      if (!peerConnection.Replaced()) return base::Fail("remote track " + mid + " not found");
      // A peer connection set up by a reconnect gets its tracks once media flows again. Its own
      // track wait would end it, so the reader only looks again after a pause.
      (void)ctx->WaitFor(trackPollInterval);
      continue;
    }
    auto r = track->ReadRTP();
    if (r) {
      // Recording the arrival per mid feeds Heard and lastHeard, which a re-setup's withdraw check
      // reads.
      heardOf(mid)->Arrived(clock->Now());
      return r;
    }
    if (ctx->IsDone()) return ended(r.error());
    // Replaced by a reconnect meanwhile: go on with the new peer connection.
    if (current() != pc) continue;
    // The current peer connection has ended: its watcher is ending this connection.
    if (pc->Context()->IsDone()) return ended(r.error());
    // A read error from a current peer connection that is still live is returned as it is.
    return r;
  }
}

void janusPathConnection::ResendWebRTCStatus() {
  if (auto pc = current()) pc->ResendWebRTCStatus();
}

void janusPathConnection::SetPacketDelay(const network::InterfaceID&, base::Duration delay) {
  // The injector is shared by every setup's chain, so the delay also applies after reconnects.
  logger.Info("Setting janus connection packet delay", {{"delayMS", wholeMillis(delay)}});
  packetDelay->Set(delay);
}

void janusPathConnection::SetPacketDropRate(const network::InterfaceID&, double rate) {
  // Like the delay, the drop rate holds for every setup from now on.
  logger.Info("Setting janus connection packet drop rate", {{"dropRate", rate}});
  packetDropRate->Set(rate);
}

// Entries are created on a mid's first successful read, so Heard lists only mids that have
// delivered a packet.
std::shared_ptr<base::Arrivals> janusPathConnection::heardOf(const std::string& mid) {
  base::LockGuard g(heardMu_);
  auto& a = heard_[mid];
  if (!a) a = std::make_shared<base::Arrivals>();
  return a;
}

// The peer connection's figures are read before heardMu_ is taken, and every mid's entry carries
// the same connection-wide inbound and round-trip counts; with no peer connection these counts are
// zero and up is false.
std::vector<common::Hearing> janusPathConnection::Heard() {
  auto pc = current();
  const bool up = pc && common::Established(pc->ConnectionState());
  const auto in = pc ? pc->Inbound() : peerconnection::PeerConnection::InboundCount{};
  const auto rt = pc ? pc->RoundTrips() : peerconnection::PeerConnection::RoundTripCount{};
  std::vector<common::Hearing> out;
  base::LockGuard g(heardMu_);
  for (const auto& [mid, a] : heard_)
    out.push_back({mid, up, a->Read(), in.received, in.expected, rt.sent, rt.answered});
  return out;
}

// The latest arrival over all mids, or a default-constructed time point when nothing has been
// heard yet.
base::Clock::time_point janusPathConnection::lastHeard() {
  base::LockGuard g(heardMu_);
  base::Clock::time_point last{};
  for (const auto& [mid, a] : heard_) last = std::max(last, a->Read().last);
  return last;
}

// Records the verdict's time first, then fails the current peer connection with the reason; with
// no peer connection, only the verdict is recorded.
void janusPathConnection::TreatAsFailed(const std::string& reason) {
  verdict_.Passed(clock->Now());
  if (auto pc = current()) pc->Fail(reason);
}

// Returns only after ctx has ended, since the stop and health tasks wait on it; the peer
// connection holder is waited on after wg's tasks are joined.
void janusPathConnection::Wait() {
  wg->Wait();
  peerConnection.WaitAll();
}

}  // namespace streamhop::connection::video::janus
