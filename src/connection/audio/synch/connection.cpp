/*
 * Builds and runs one network path's outgoing audio connection to a synchroniser. NewConnection
 * fills a syncPathConnection from the params, then applies the options. Connect runs the first
 * setupConnection, which waits its turn on the pacer, builds a peer connection with the codecs and
 * interceptors, trades an SDP offer and answer through the castwell client, and starts the
 * candidate tasks. A later setup comes through reconnect and replaces the current peer connection.
 * An offsets websocket upstream starts at most once, and Wait joins the setup tasks before the
 * offsets tasks and the peer connections.
 */
#include <cstdio>

#include "base/json.h"
#include "castwell/client.h"
#include "connection/audio/synch/synch.h"
#include "constants/constants.h"
#include "peerconnection/chains.h"
#include "peerconnection/codecs.h"
#include "rtc/interceptor/nack_responder.h"
#include "rtc/pc/api.h"
#include "webrtcinternals/client.h"

namespace streamhop::connection::audio::synch {

using base::log::Logger;

namespace {

// Forwards each call unchanged to the castwell client it shares ownership of.
class castwellAdapter : public CastwellClient {
 public:
  explicit castwellAdapter(std::shared_ptr<castwell::Client> c) : c_(std::move(c)) {}
  base::Result<std::vector<castwell::SDPAnswer>> AddPeerToAudioSession(
      const base::ContextPtr& ctx, const castwell::StartAudioSessionRequest& req) override {
    return c_->AddPeerToAudioSession(ctx, req);
  }
  base::Result<castwell::StartAudioSessionResponse> StartAudioSession(
      const base::ContextPtr& ctx, const castwell::StartAudioSessionRequest& req) override {
    return c_->StartAudioSession(ctx, req);
  }
  base::Status StopAudioSession(const base::ContextPtr& ctx, const std::string& id) override {
    return c_->StopAudioSession(ctx, id);
  }

 private:
  std::shared_ptr<castwell::Client> c_;
};

// Forwards each call unchanged to the synchroniser client it shares ownership of.
class synchroniserAdapter : public SynchroniserClient {
 public:
  explicit synchroniserAdapter(std::shared_ptr<synchroniser::Client> c) : c_(std::move(c)) {}
  base::Status GatherCandidates(const base::ContextPtr& ctx, const std::string& u, const std::string& a,
                                const std::string& c) override {
    return c_->GatherCandidates(ctx, u, a, c);
  }
  base::Result<synchroniser::CandidatesMessage> GetRemoteCandidates(const base::ContextPtr& ctx, const std::string& u,
                                                                    const std::string& a,
                                                                    const std::string& c) override {
    return c_->GetRemoteCandidates(ctx, u, a, c);
  }
  base::Status SendLocalCandidates(const base::ContextPtr& ctx, const std::string& u, const std::string& a,
                                   const std::string& c, const synchroniser::CandidatesMessage& m) override {
    return c_->SendLocalCandidates(ctx, u, a, c, m);
  }

 private:
  std::shared_ptr<synchroniser::Client> c_;
};

// Logs the interface as JSON, falling back to its bare ID when serialising fails.
base::log::Value jsonAttr(const network::Interface& iface) {
  auto j = base::json::ToJson(iface);
  return j ? base::log::Value(*j) : base::log::Value(iface.ID);
}

// RED first, then Opus, on every transceiver; the stack adds the feedback the media engine
// registered for each.
std::vector<rtc::pc::RTPCodecParameters> codecPreferences() {
  auto opus = peerconnection::OpusCodec();
  auto red = peerconnection::RedOpusCodec();
  // RED's fmtp names the Opus payload type it carries twice; an Opus payload type of 111 would
  // give "111/111". snprintf truncates to the 16-byte buffer rather than overflowing it.
  char fmtp[16];
  std::snprintf(fmtp, sizeof fmtp, "%d/%d", int(opus.payload_type), int(opus.payload_type));
  red.capability.sdp_fmtp_line = fmtp;
  return {red, opus};
}

}  // namespace

// A null client gives a null pointer, so the connection sees no client at all instead of a wrapper
// around nothing.
CastwellClientPtr CastwellClientOf(std::shared_ptr<castwell::Client> client) {
  if (!client) return nullptr;
  return std::make_shared<castwellAdapter>(std::move(client));
}

SynchroniserClientPtr SynchroniserClientOf(std::shared_ptr<synchroniser::Client> client) {
  if (!client) return nullptr;
  return std::make_shared<synchroniserAdapter>(std::move(client));
}

// Each option is a closure that NewConnection runs after its defaults are set, so an option
// overrides the matching default.
ConnectionOption WithPeerConnectionFactory(std::shared_ptr<SyncPeerConnectionFactory> f) {
  return [f](syncPathConnection& c) { c.peerConnectionFactory = f; };
}
// The candidate tick paces both the batched sending of local candidates and the polling for remote
// ones.
ConnectionOption WithConnectionTimings(base::Duration candidateTick, base::Duration spacing) {
  return [=](syncPathConnection& c) {
    c.candidateTickInterval = candidateTick;
    c.recovery.spacing = spacing;
  };
}
ConnectionOption WithOffsetsDialerFactory(DialerFactory f) {
  return [f](syncPathConnection& c) { c.offsetsDialerFactory = f; };
}
ConnectionOption WithSTUNServers(std::vector<std::string> servers) {
  return [servers](syncPathConnection& c) { c.stunServers = servers; };
}
ConnectionOption WithOffsetsUpstreamOptions(std::vector<websocket::ReconnectOption> options) {
  return [options](syncPathConnection& c) { c.offsetsUpstreamOptions = options; };
}

std::shared_ptr<syncPathConnection> NewConnection(const base::ContextPtr& parent, const SyncConnectionParams& p,
                                                  std::vector<ConnectionOption> options) {
  // Held by shared_ptr from the start, since setups take weak_from_this and shared_from_this.
  auto c = std::shared_ptr<syncPathConnection>(new syncPathConnection());
  // Both task groups below are bound to this context, so cancel ends the work of every setup at
  // once.
  std::tie(c->ctx, c->cancel) = base::WithCancel(parent);
  c->id = NewUUID();
  c->peerConnectionFactory = std::make_shared<peerconnection::Factory<SyncPeerConnection>>(
      metrics::Dimensions{{"AudioSessionId", p.audioSessionId}, {"ConnectionId", c->id}});
  c->networkInterface = p.networkInterface;
  c->logger = p.logger.With({{"connectionID", c->id}, {"interface", jsonAttr(p.networkInterface)}})
                  .With({{"connection", "audio.SyncConnection"}});
  c->audioSessionId = p.audioSessionId;
  c->syncURL = p.syncURL;
  c->castwellClient = p.castwellClient;
  c->syncClient = p.syncClient;
  c->metrics = p.metrics;
  c->trackTypes = p.trackTypes;
  c->eventId = p.eventId;
  c->teamId = p.teamId;
  c->splitChannels = p.splitChannels;
  c->enableDebugLogging = p.enableDebugLogging;
  // The drop and delay injectors start at zero, and every setup's interceptor chain is built from
  // these same objects, so SetPacketDropRate and SetPacketDelay act on live traffic.
  c->packetDropRate = rtc::interceptor::NewPacketDropperDropRate(0);
  c->packetDelay = rtc::interceptor::NewPacketDelayerDelay(base::Duration(0));
  c->shpi = webrtcinternals::DefaultClient();
  c->offsetsWg = std::make_unique<base::TaskGroup>(c->ctx);
  c->offsetsDialerFactory = [](const std::string& ip) { return wsproxy::InterfaceDialer(ip); };
  c->wg = std::make_unique<base::TaskGroup>(c->ctx);
  c->stunServers = constants::STUNServers;
  c->recovery = p.recovery;
  c->pacer = p.pacer;
  // Options run before the pacer fallback, so a spacing set by WithConnectionTimings reaches a
  // default pacer built from recovery.
  for (auto& o : options) o(*c);
  // A pacer passed in the params is kept as it is.
  if (!c->pacer) c->pacer = std::make_shared<common::SetupPacer>(c->recovery);
  return c;
}

std::shared_ptr<SyncPeerConnection> syncPathConnection::current() const { return peerConnection_.Current(); }

base::Status syncPathConnection::Connect() {
  // Without a synchroniser client no candidates could be traded, so it fails before any setup
  // starts.
  if (!syncClient) return base::Fail("synchroniserClient is required");
  auto st = setupConnection(false);
  if (!st) return base::FailWrap("failed to set up peer connection", st.error());
  return {};
}

// What every setup's peer connection needs of the stack: the path's fault injectors nearest the
// network, then redundancy, reports and statistics, congestion feedback, and resends of whatever
// the synchroniser asks for, on every stream.
peerconnection::InterceptorChain syncPathConnection::interceptorChain() const {
  namespace chain = peerconnection::chain;
  // Resends are allowed on every stream, not only on the streams a filter would pick.
  rtc::interceptor::NackResponderOptions resend;
  resend.stream_filter = rtc::interceptor::AllStreams;
  return {chain::PacketDropper{packetDropRate},
          chain::PacketDelayer{ctx, packetDelay},
          chain::RedundantAudio{},
          chain::ReceiverReports{},
          chain::SenderReports{},
          chain::Statistics{},
          chain::TransportCC{},
          chain::NackResponder{resend, {rtc::pc::MediaKind::kAudio}}};
}

base::Status syncPathConnection::setupConnection(bool resetup) {
  // connectionMu serialises setups, so a first setup and a reconnect never build peer connections
  // at once; the lock is also held while waiting on the pacer.
  base::LockGuard setupLock(connectionMu);

  // For a re-setup, the pacer gets a withdraw check that verdict_ builds from the current peer
  // connection and the time RTCP was last heard on it; a first setup passes none.
  auto withdraw = resetup ? verdict_.Withdraw(current(), [pc = current()] { return pc->RTCPHeard().last; }) : nullptr;
  switch (pacer->WaitTurn(ctx, withdraw)) {
    case common::SetupPacer::Turn::kGo:
      break;
    case common::SetupPacer::Turn::kWithdrawn:
      // A withdrawn re-setup reports success and leaves the current peer connection in place.
      return {};
    case common::SetupPacer::Turn::kCancelled:
      return base::Fail("connection cancelled while waiting for delay");
  }
  // The reconnect metric counts only re-setups that the pacer let go ahead.
  if (resetup && metrics) {
    metrics->Publish({metrics::Record{
        ShpPcReconnect, 1, base::Time::Now(), {{"Path", networkInterface.ID}, {"AudioSessionId", audioSessionId}}}});
  }

  rtc::pc::MediaEngine mediaEngine;
  // Only Opus is registered with the media engine; a registration failure is returned as it is.
  if (auto st = mediaEngine.RegisterCodec(peerconnection::OpusCodec(), rtc::pc::MediaKind::kAudio); !st) return st;
  peerconnection::RegisterSimulcastHeaderExtensions(mediaEngine);

  rtc::pc::SettingEngine settingEngine;
  // The reconnect callback holds only a weak pointer, so a peer connection never keeps its
  // connection alive.
  auto self = weak_from_this();
  std::string ifaceID = networkInterface.ID;
  // ICE may gather only on this path's interface (or on an empty name), which keeps each path's
  // traffic on its own link.
  settingEngine.SetInterfaceFilter([ifaceID](const std::string& name) { return name.empty() || name == ifaceID; });
  settingEngine.SetICEProbing(
      std::chrono::duration_cast<std::chrono::milliseconds>(recovery.handshake.probeAfter),
      std::chrono::duration_cast<std::chrono::milliseconds>(recovery.handshake.recheckInterval));

  rtc::interceptor::Registry registry;
  peerconnection::ConfigureInterceptorChain(interceptorChain(), mediaEngine, registry);

  rtc::pc::API api(std::move(mediaEngine), std::move(settingEngine), std::move(registry));

  // The callback carries this setup's generation to reconnect, which hands it to Resetup; once the
  // connection is gone it does nothing and reports success.
  peerconnection::SetupConnection reconnectFn = [self, gen = peerConnection_.NextGeneration()]() -> base::Status {
    auto c = self.lock();
    if (!c) return {};
    return c->reconnect(gen);
  };
  peerconnection::PeerConnectionParams params;
  params.parentCtx = ctx;
  params.logger = logger;
  params.api = &api;
  params.metrics = metrics;
  params.iface = networkInterface;
  params.stunServers = stunServers;
  params.setupConnection = reconnectFn;
  params.outputTracks = trackTypes;
  params.streamID = commentaryStreamID;
  params.shpi = shpi;
  params.recovery = recovery;
  auto made = peerConnectionFactory->NewPeerConnection(params);
  // A peer connection that cannot be built ends the whole connection, not just this setup.
  if (!made) {
    logger.Error("Failed to create peer connection", {{"error", made.error()}});
    cancel();
    return base::FailWrap("failed to create peer connection", made.error());
  }
  std::shared_ptr<SyncPeerConnection> pc = *made;
  // The one it replaces is ended: left open it would go on sending checks and RTCP for good.
  if (peerConnection_.Replace(pc, *wg)) logger.Info("Replaced the peer connection of an earlier setup, ending it");
  // Whatever ends the current peer connection (closed, timed-out wait) ends the whole
  // connection; the end of a replaced one does not.
  peerConnection_.Watch(pc, *wg, [cancelFn = cancel, log = logger] {
    log.Info("PeerConnection context done, cancelling SyncConnection");
    cancelFn();
  });

  // A transceiver that rejects the RED-then-Opus preference keeps its default codecs; this is only
  // warned about.
  for (auto& t : pc->GetTransceivers()) {
    if (auto st = t->SetCodecPreferences(codecPreferences()); !st) {
      logger.Warn("Failed to set codec preferences", {{"error", st.error()}});
    }
  }

  auto offer = pc->CreateOffer(nullptr);
  if (!offer) return base::FailWrap("failed to create offer", offer.error());
  if (auto st = pc->SetLocalDescription(*offer); !st)
    return base::FailWrap("failed to set local description", st.error());

  castwell::StartAudioSessionRequest req;
  req.AudioSessionId = audioSessionId;
  req.EventId = eventId;
  req.TeamId = teamId;
  req.OrganisationId = std::nullopt;
  req.SdpOffer = offer->sdp;
  // The offer is also listed under this connection's id, with an empty second field and the type
  // "offer".
  req.SdpOffers = std::vector<castwell::SDPOffer>{castwell::SDPOffer{id, "", offer->sdp, "offer"}};
  req.SplitChannels = splitChannels;
  req.EnableDebugLogging = enableDebugLogging;
  req.AudioPacketsStartAtZero = true;
  // A missing castwell client becomes an error result, so it fails the same way a failed call
  // does.
  auto answers = castwellClient
                     ? castwellClient->AddPeerToAudioSession(ctx, req)
                     : base::Result<std::vector<castwell::SDPAnswer>>(base::Fail("castwellClient is required"));
  if (!answers) return base::FailWrap("failed to add peer to audio session", answers.error());
  // Exactly one answer must come back; zero or two answers fail, with the count in the message.
  if (answers->size() != 1) {
    return base::Fail("wrong number of SDP answers received from Synchroniser (" + std::to_string(answers->size()) +
                      ")");
  }
  rtc::pc::SessionDescription answer{rtc::pc::SDPType::kAnswer, (*answers)[0].Sdp};
  if (auto st = pc->SetRemoteDescription(answer); !st)
    return base::FailWrap("failed to set remote description", st.error());

  auto me = shared_from_this();
  // Asks the synchroniser to start gathering for this connection in the background; the returned
  // status is dropped.
  wg->Go([me] { (void)me->syncClient->GatherCandidates(me->ctx, me->syncURL, me->audioSessionId, me->id); });
  // One sender serves every setup: it always takes from the current peer connection's queue,
  // so no candidate is left behind when a setup replaces the peer connection.
  if (!localCandidatesStarted_) {
    // The flag is set under connectionMu, so only the first setup starts a sender.
    localCandidatesStarted_ = true;
    wg->Go([me] { me->sendLocalCandidates(me->ctx); });
  }
  // The poller of this setup only; it ends once its peer connection is replaced.
  wg->Go([me, pc] { me->getRemoteCandidates(pc); });
  logger.Info("Created and started peer connection");
  return {};
}

base::Status syncPathConnection::reconnect(uint64_t gen) {
  // Resetup runs a new setup under the generation the peer connection's callback carried.
  auto st = peerConnection_.Resetup(gen, [&] { return setupConnection(true); });
  if (!st) {
    // A re-setup is not retried: a path left with a peer connection that never connects would
    // stay registered and swallow every packet. Ending the connection lets the leg drop it.
    logger.Error("Failed to reconnect, ending connection", {{"error", st.error()}});
    cancel();
  }
  return st;
}

// Between ticks, takes candidates from the current peer connection's queue into a batch; at each
// tick, sends the batch if it is not empty. A failed send keeps the batch, so the next tick
// resends it together with any newer candidates.
void syncPathConnection::sendLocalCandidates(base::ContextPtr c) {
  auto log = logger.With({{"operation", "sendLocalCandidates"}});
  log.Debug("Starting to send local ICE candidates");
  std::vector<synchroniser::Candidate> batch;
  auto nextTick = base::Clock::now() + candidateTickInterval;
  for (;;) {
    if (c->IsDone()) return;
    auto now = base::Clock::now();
    if (now >= nextTick) {
      // Skips missed ticks rather than firing them all at once: with a 100 ms interval, a tick due
      // at 1000 and now at 1350, the next tick moves to 1100, which is past, so it becomes 1450.
      nextTick += candidateTickInterval;
      if (nextTick <= now) nextTick = now + candidateTickInterval;
      if (!batch.empty()) {
        synchroniser::CandidatesMessage msg;
        msg.Candidates = batch;
        if (auto st = syncClient->SendLocalCandidates(c, syncURL, audioSessionId, id, msg); st) {
          batch.clear();
        } else {
          if (c->IsDone()) return;
          log.Error("Failed to send candidates", {{"error", st.error()}});
        }
      }
      continue;
    }
    // The peer connection is fetched again on each pass, so once a setup replaces it, candidates
    // come from the new queue.
    auto pc = current();
    auto q = pc ? pc->ICECandidates() : nullptr;
    // With no peer connection or queue yet, it sleeps until the tick and ends if the context ends.
    if (!q) {
      if (c->WaitFor(nextTick - now)) return;
      continue;
    }
    // The pop waits no longer than the time left before the tick, so sending is not held up.
    auto cand = q->Pop(c, nextTick - now);
    if (cand) {
      auto init = cand->ToJSON();
      // A candidate with no mid gets an empty one, and one with no line index gets index 0.
      batch.push_back(synchroniser::Candidate{init.candidate, init.sdp_mid.value_or(""),
                                              static_cast<int>(init.sdp_mline_index.value_or(0)), ""});
    } else if (c->IsDone()) {
      return;
    } else if (!base::Is(cand.error(), base::DeadlineExceeded())) {
      // A closed queue: nothing more comes from it; wait for the tick.
      if (c->WaitFor(nextTick - base::Clock::now())) return;
    }
  }
}

// Polls the synchroniser once per tick and adds any remote candidates to its own peer connection.
// It stops when the context ends, when a newer setup replaces that peer connection, or once it
// connects; a failed poll is logged and retried on the next tick.
void syncPathConnection::getRemoteCandidates(const std::shared_ptr<SyncPeerConnection>& own) {
  auto log = logger.With({{"operation", "getRemoteCandidates"}});
  log.Debug("Starting to poll for remote ICE candidates");
  // A newer setup's poller serves the peer connection that replaced this one.
  auto replaced = [&] { return current() != own; };
  for (;;) {
    if (ctx->WaitFor(candidateTickInterval) || replaced()) return;
    auto res = syncClient->GetRemoteCandidates(ctx, syncURL, audioSessionId, id);
    // Checked again after the call, so candidates fetched during a replacement are not added to
    // the peer connection that was replaced.
    if (replaced()) return;
    if (!res) {
      if (ctx->IsDone()) return;
      log.Error("Failed to get audio candidates", {{"error", res.error()}});
      continue;
    }
    auto pc = own;
    if (res->Candidates) common::AddRemoteCandidates(*pc, *res->Candidates, log);
    // Once connected, the polling stops, and later remote candidates are not fetched for this
    // setup.
    if (pc->ConnectionState() == rtc::pc::PeerConnectionState::kConnected) {
      log.Debug("Peer connection established, stopping candidate polling");
      return;
    }
  }
}

// Waits on whichever peer connection is current at the time of the call; a later replacement is
// not followed.
base::Status syncPathConnection::WaitForConnection() {
  auto pc = current();
  if (!pc) return base::Fail("peer connection not initialised");
  return pc->WaitForConnection();
}

// Writes to the local track with the given mid on the current peer connection; it fails if there
// is no peer connection or no such track.
base::Status syncPathConnection::WriteRTP(const std::string& mid, const rtc::rtp::Packet& packet) {
  auto pc = current();
  if (!pc) return base::Fail("peer connection not initialised");
  auto track = pc->GetLocalTrackByMID(mid);
  if (!track) return base::Fail("local track " + mid + " not found");
  return track->WriteRTP(packet);
}

// Always returns one entry, even before any setup; StateNumber is given the null peer connection
// then.
std::vector<connection::ConnectionState> syncPathConnection::ConnectionStates() {
  auto pc = current();
  connection::ConnectionState s;
  s.ConnectionID = id;
  s.NetworkInterface = networkInterface;
  s.Direction = connection::kConnectionDirectionSend;
  s.EventID = eventId;
  s.ConnectionState = common::StateNumber(pc);
  return {s};
}

// Empty before the first setup; otherwise the current peer connection's stats, marked as sending
// and tagged with this connection's id.
std::vector<WebRTCStats> syncPathConnection::ConnectionStats() {
  auto pc = current();
  if (!pc) return {};
  auto st = pc->GetInternalStats();
  st.Direction = connection::kConnectionDirectionSend;
  st.ConnectionID = id;
  return {st};
}

// The interface argument is ignored: one drop injector serves this connection's current and future
// setups.
void syncPathConnection::SetPacketDropRate(const network::InterfaceID&, double rate) {
  logger.Info("Setting synchroniser connection packet drop rate", {{"dropRate", rate}});
  packetDropRate->Set(rate);
}

void syncPathConnection::SetPacketDelay(const network::InterfaceID&, base::Duration delay) {
  logger.Info(
      "Setting synchroniser connection packet delay",
      {{"delayMS", static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(delay).count())}});
  packetDelay->Set(delay);
}

// Only the stream is set when there is no peer connection; every other field keeps the default of
// common::Hearing.
common::Hearing syncPathConnection::Heard() {
  common::Hearing h;
  h.stream = audioSessionId;
  if (auto pc = current()) {
    h.up = common::Established(pc->ConnectionState());
    h.heard = pc->RTCPHeard();
    const auto in = pc->Inbound();
    h.received = in.received;
    h.expected = in.expected;
    const auto rt = pc->RoundTrips();
    h.checksSent = rt.sent;
    h.checksAnswered = rt.answered;
  }
  return h;
}

// Records the pacer clock's time with verdict_ before failing the current peer connection, if
// there is one.
void syncPathConnection::TreatAsFailed(const std::string& reason) {
  verdict_.Passed(pacer->Clock()->Now());
  if (auto pc = current()) pc->Fail(reason);
}

void syncPathConnection::ResendWebRTCStatus() {
  if (auto pc = current()) pc->ResendWebRTCStatus();
}

// Splits off the fragment and then the query, adds each client query key the URL lacks, then
// always sets connectionId and networkInterface. For "x?a=1#f" with a client query of a=2 and b=3,
// it keeps a=1, adds b=3 and the two ids, then puts "#f" back at the end.
std::string syncPathConnection::offsetsDialURL(const std::string& offsetsURL,
                                               const base::url::Values& clientQuery) const {
  std::string base = offsetsURL, fragment, rawQuery;
  // The fragment goes first, so a '?' inside the fragment is not taken as the start of the query.
  if (auto h = base.find('#'); h != std::string::npos) {
    fragment = base.substr(h);
    base.resize(h);
  }
  if (auto q = base.find('?'); q != std::string::npos) {
    rawQuery = base.substr(q + 1);
    base.resize(q);
  }
  auto query = base::url::ParseQuery(rawQuery);
  for (const auto& [k, vs] : clientQuery) {
    if (!query.count(k)) query[k] = vs;
  }
  query["connectionId"] = {id};
  query["networkInterface"] = {networkInterface.Name};
  return base + "?" + base::url::EncodeQuery(query) + fragment;
}

// Starts at most once, and never after Wait has closed offsets. One task removes the socket
// tracker once the upstream ends. The other passes each message read, tagged with the audio
// session id, into the shared sink, and stops when a read or a push fails.
void syncPathConnection::StartOffsetsUpstream(const std::string& offsetsURL, const base::url::Values& clientQuery,
                                              OffsetsQueuePtr sink) {
  base::LockGuard g(offsetsMu);
  if (offsetsUpstream || offsetsClosed) return;
  auto url = offsetsDialURL(offsetsURL, clientQuery);
  auto writeQ = std::make_shared<websocket::MessageQueue>(offsetsQueueSize);
  auto readQ = std::make_shared<websocket::MessageQueue>(offsetsQueueSize);
  std::shared_ptr<metrics::SocketTracker> tracker;
  metrics::Dimensions dims{
      {"Socket", "offsets-upstream"}, {"Path", networkInterface.ID}, {"AudioSessionId", audioSessionId}};
  if (metrics) tracker = metrics->NewSocketTracker(dims);
  auto opts = offsetsUpstreamOptions;
  if (tracker) opts.push_back(websocket::WithObserver(tracker));
  // The dialer is built from the path's local IP, so the socket leaves through this path's
  // interface.
  offsetsUpstream = websocket::NewReconnectConn(ctx, logger.With({{"proxy", "offsets"}}), readQ, writeQ, url,
                                                offsetsDialerFactory(networkInterface.LocalIP.String()), opts);
  auto up = offsetsUpstream;
  auto m = metrics;
  offsetsWg->Go([up, tracker, m] {
    up->Wait();
    if (m && tracker) m->RemoveSource(tracker);
  });
  offsetsWg->Go([c = ctx, readQ, sink, asid = audioSessionId] {
    for (;;) {
      auto msg = readQ->Pop(c);
      if (!msg) return;
      if (!sink->Push(c, OffsetsMessage{asid, std::move(*msg)})) return;
    }
  });
}

// The pointer is copied under the lock and the send happens outside it; before
// StartOffsetsUpstream has run, the message is dropped.
void syncPathConnection::SendOffsets(const std::string& message) {
  std::shared_ptr<websocket::ReconnectConn> up;
  {
    base::LockGuard g(offsetsMu);
    up = offsetsUpstream;
  }
  if (up) up->SendDropOldest(message);
}

// Joins the setup and candidate tasks first. It then marks offsets closed so no upstream can
// start, and joins the offsets tasks and every peer connection last.
void syncPathConnection::Wait() {
  wg->Wait();
  {
    base::LockGuard g(offsetsMu);
    offsetsClosed = true;
  }
  offsetsWg->Wait();
  peerConnection_.WaitAll();
}

}  // namespace streamhop::connection::audio::synch
