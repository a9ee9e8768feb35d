/*
 * Builds and runs the peer-connection wrapper over a stack connection. newPeerConnection creates
 * the stack connection and applies any remote offer. It makes one local track per output track,
 * then starts the RTCP drains, the clean-up task and the handshake watch on the wrapper's task
 * group, and hooks the stack's events through weak handles. Each negotiation step and state change
 * is mirrored to the debug listener under the connection's lid, and state changes and MID-keyed
 * remote tracks feed the connectionReady and tracksReady events that the Wait methods block on. A
 * failure, whether the stack reports it or the leg declares it with Fail, unregisters the metrics
 * and runs the leg's reconnect routine once until Revive resets it; ending the context runs
 * cleanup, which closes the stack connection.
 */
#include "peerconnection/peerconnection.h"

#include "peerconnection/codecs.h"
#include "peerconnection/sdp_edits.h"

namespace streamhop::peerconnection {

namespace {

namespace rpc = rtc::pc;

// Forwards each call unchanged to the session's collector; the wrapper only sees the narrow
// interface, so tests can pass a fake through Collaborators.
class collectorAdapter : public MetricsCollector {
 public:
  explicit collectorAdapter(std::shared_ptr<metrics::MetricsCollector> c) : c_(std::move(c)) {}
  void AddSource(std::shared_ptr<metrics::Source> source) override { c_->AddSource(std::move(source)); }
  void RemoveSource(const std::shared_ptr<metrics::Source>& source) override { c_->RemoveSource(source); }
  void AddPeerConnection(std::shared_ptr<metrics::peerStatsProvider> pc, const std::string& name) override {
    c_->AddPeerConnection(std::move(pc), name);
  }
  void UnregisterPeerConnection(const std::shared_ptr<metrics::peerStatsProvider>& pc) override {
    c_->UnregisterPeerConnection(pc);
  }

 private:
  std::shared_ptr<metrics::MetricsCollector> c_;
};

// The stack connection as the collector polls it.
class stackStats : public metrics::peerStatsProvider {
 public:
  explicit stackStats(StackPeerConnectionPtr pc) : pc_(std::move(pc)) {}
  // Reports the stack's own state as an int, not the wrapper's ConnectionState, so a connection
  // the leg has failed still shows its stack state to the collector.
  int ConnectionState() override { return static_cast<int>(pc_->ConnectionState()); }
  std::optional<base::json::Json> GetStats() override { return pc_->GetStats(); }

 private:
  StackPeerConnectionPtr pc_;
};

// Lets readRTCP drain both RTP senders and RTP receivers; T only needs a ReadRTCP with the
// batch-reader signature.
template <class T>
class readerOf : public rtcpBatchReader {
 public:
  explicit readerOf(std::shared_ptr<T> r) : r_(std::move(r)) {}
  base::Result<std::pair<std::vector<rtc::rtcp::PacketPtr>, rtc::interceptor::Attributes>> ReadRTCP() override {
    return r_->ReadRTCP();
  }

 private:
  std::shared_ptr<T> r_;
};

std::string DescriptionJSON(const rpc::SessionDescription& d) { return base::json::Dump(d.ToJSON()); }

std::string CandidateJSON(const rpc::ICECandidateInit& c) {
  auto j = base::json::ToJson(c);
  // An empty string stands for a candidate that could not be converted to JSON.
  return j ? base::json::Dump(*j) : std::string();
}

// Only records whether options were given: any options mirror as an empty object, none as null.
std::string OptionsJSON(const rpc::OfferAnswerOptions* options) { return options ? "{}" : "null"; }

std::string Text(std::string_view s) { return std::string(s); }

// End of stream and closed both mean the reader's connection is gone, which ends the drain rather
// than counting as a failure to retry.
bool IsClosure(const base::Error& e) { return base::Is(e, base::EndOfStream()) || base::Is(e, base::Closed()); }

class mirrorAdapter : public DebugMirror {
 public:
  explicit mirrorAdapter(std::shared_ptr<webrtcinternals::Client> c) : c_(std::move(c)) {}
  void AddPeerConnection(int64_t lid, const std::string& url, const base::json::Json& configuration) override {
    c_->AddPeerConnection(lid, url, configuration);
  }
  void PeerConnectionUpdated(int64_t lid, const std::string& eventType, const std::string& eventValue) override {
    c_->PeerConnectionUpdated(lid, eventType, eventValue);
  }
  void RemovePeerConnection(int64_t lid) override { c_->RemovePeerConnection(lid); }

 private:
  std::shared_ptr<webrtcinternals::Client> c_;
};

}  // namespace

// Returning null for a null client lets every "if (shpi)" check in the wrapper skip mirroring
// entirely.
DebugMirrorPtr MirrorOf(std::shared_ptr<webrtcinternals::Client> client) {
  if (!client) return nullptr;
  return std::make_shared<mirrorAdapter>(std::move(client));
}

MetricsCollectorPtr CollectorOf(std::shared_ptr<metrics::MetricsCollector> collector) {
  if (!collector) return nullptr;
  return std::make_shared<collectorAdapter>(std::move(collector));
}

void readRTCP(const base::ContextPtr& ctx, const base::log::Logger& logger, rtcpBatchReader& reader,
              base::Duration retryPause, base::Arrivals* heard, const base::ClockPtr& clock) {
  // Resolved once per drain; with no clock given, arrivals are stamped on the real clock.
  const auto now = base::OrRealClock(clock);
  logger.Debug("Created RTCP reader");
  uint64_t count = 0;
  for (;;) {
    if (ctx->IsDone()) {
      logger.Debug("Context cancelled, stopping RTCP reading");
      break;
    }
    // A successful batch is discarded; only its arrival time is kept, and the failure run starts
    // again from zero.
    auto r = reader.ReadRTCP();
    if (r) {
      if (heard) heard->Arrived(now->Now());
      count = 0;
      continue;
    }
    if (IsClosure(r.error())) {
      logger.Debug("RTCP reader connection closed", {{"error", r.error()}});
      break;
    }
    // count is the number of failures before this one in the current run, so the 1st, 257th, 513th
    // failures are logged.
    if (count % 256 == 0)
      logger.Error("Failed to read RTCP packet from incoming connection", {{"error", r.error()}, {"count", count}});
    // After the first failure count is 1 and the next read is immediate; from the second failure
    // on each retry sleeps. The sleep's result is ignored because the loop checks ctx at its top.
    ++count;
    // A reader that keeps failing would otherwise spin a core.
    if (count > 1 && retryPause > base::Duration::zero()) (void)base::Sleep(ctx, retryPause);
  }
  logger.Debug("RTCP reading stopped");
}

PeerConnectionOption WithSampleDims(metrics::Dimensions dims) {
  // Options run after newPeerConnection sets every field, so these values replace the defaults
  // assigned there.
  return [dims = std::move(dims)](PeerConnection& p) { p.sampleDims = dims; };
}

PeerConnectionOption WithWaitTimeouts(base::Duration connectionTimeout, base::Duration trackMatchTimeout) {
  return [=](PeerConnection& p) {
    p.connectionTimeout = connectionTimeout;
    p.trackMatchTimeout = trackMatchTimeout;
  };
}

PeerConnectionOption WithRTCPRetryPause(base::Duration pause) {
  return [=](PeerConnection& p) { p.rtcpPause = pause; };
}

base::Result<PeerConnectionPtr> NewPeerConnection(const PeerConnectionParams& params,
                                                  const std::vector<PeerConnectionOption>& options) {
  const rtc::pc::API* api = params.api;
  Collaborators with;
  // The stack configuration pointer is copied into the factory, which is called during
  // newPeerConnection only, matching the params rule that api is read during the call.
  with.newStack = [api](const rpc::Configuration& config) -> base::Result<StackPeerConnectionPtr> {
    if (!api) return base::Fail("no stack configuration");
    auto p = api->NewPeerConnection(config);
    if (!p) return base::Fail(p.error());
    return WrapStackPeerConnection(*p);
  };
  with.metrics = CollectorOf(params.metrics);
  with.shpi = MirrorOf(params.shpi);
  return newPeerConnection(params, with, options);
}

base::Result<PeerConnectionPtr> newPeerConnection(const PeerConnectionParams& params, const Collaborators& with,
                                                  const std::vector<PeerConnectionOption>& options) {
  const auto& logger = params.logger;
  const auto& metrics = with.metrics;
  const auto& shpi = with.shpi;
  const auto& streamID = params.streamID;
  const auto& iface = params.iface;
  // The wrapper's context is a child of the leg's: cancelling either ends it, and each early
  // failure below must call cancel so the child does not outlive the attempt.
  auto [ctx, cancel] = base::WithCancel(params.parentCtx);

  rpc::Configuration config;
  // All STUN servers go into one ICE server entry.
  config.ice_servers.push_back(rpc::ICEServer{params.stunServers});
  auto created = with.newStack ? with.newStack(config) : base::Result<StackPeerConnectionPtr>(nullptr);
  // A factory that succeeds with a null connection is treated as a failure too, reported as "no
  // peer connection".
  if (!created || !*created) {
    cancel();
    return base::FailWrap("failed to create PeerConnection",
                          created ? base::Error("no peer connection") : created.error());
  }
  StackPeerConnectionPtr spc = *created;

  const int64_t lid = webrtcinternals::GetNextLid();
  const std::string url = "http://" + streamID + "-" + iface.ID + "/";
  // Registered before any step that can fail, so the mirror sees the connection from its
  // configuration onward.
  if (shpi) shpi->AddPeerConnection(lid, url, spc->GetConfiguration().ToJSON());

  // Every failure after creation goes through here: the stack connection is closed (its status
  // ignored) and the context cancelled before the error is returned.
  auto fail = [&](base::Error e) -> base::Result<PeerConnectionPtr> {
    (void)spc->Close();
    cancel();
    return base::Fail(std::move(e));
  };
  auto mirror = [&](const std::string& type, const std::string& value) {
    if (shpi) shpi->PeerConnectionUpdated(lid, type, value);
  };

  if (params.offer) {
    // The stack is given the offer with its Opus packet-time parameters rewritten, and the mirror
    // records the rewritten offer rather than the received one.
    auto sdp = ModifyOpusParams(params.offer->sdp, "ptime=20;maxptime=20;minptime=20");
    if (!sdp) return fail(base::Wrap("failed to modify Opus params", sdp.error()));
    const rpc::SessionDescription offer{params.offer->type, std::move(*sdp)};
    mirror("setRemoteDescription", DescriptionJSON(offer));
    if (auto st = spc->SetRemoteDescription(offer); !st) {
      mirror("setRemoteDescriptionOnFailure", "");
      return fail(base::Wrap("failed to set remote description", st.error()));
    }
    mirror("setRemoteDescriptionOnSuccess", "");
  }

  // Sections the peer sends on, before any local track adds transceivers of our own.
  size_t expected = 0;
  // Counted after the remote offer is applied and before AddTrack, so only transceivers created by
  // the offer count. For an offer with one sendrecv audio and one recvonly video section, expected
  // is 2; with no offer it is 0.
  for (const auto& t : spc->GetTransceivers()) {
    auto d = t->Direction();
    if (d == rpc::RTPTransceiverDirection::kSendrecv || d == rpc::RTPTransceiverDirection::kRecvonly) ++expected;
  }

  PeerConnectionPtr p(new PeerConnection());
  p->ctx = ctx;
  p->cancel = cancel;
  p->logger = logger;
  p->pc = spc;
  p->wg = std::make_unique<base::TaskGroup>(ctx);
  p->lid = lid;
  p->streamID = streamID;
  p->ifaceID = iface.ID;
  p->pcName = "SHP-" + iface.ID;
  // Bounded at ICECandidateBufferSize; when it is full, onICECandidate blocks the stack's
  // candidate callback until the leg takes entries or the context ends.
  p->iceCandidates = std::make_shared<CandidateQueue>(ICECandidateBufferSize);
  p->connectionReady = std::make_shared<base::Event>();
  p->tracksReady = std::make_shared<base::Event>();
  p->metrics = metrics;
  p->connectionTimeout = constants::ConnectionTimeout;
  p->trackMatchTimeout = TrackMatchTimeout;
  p->shpi = shpi;
  p->statsProvider = std::make_shared<stackStats>(spc);
  p->setupConnection = params.setupConnection;
  p->clock = base::OrRealClock(params.recovery.clock);
  p->handshake = params.recovery.handshake;

  // Null options are skipped. Because they run before the loop below, a WithRTCPRetryPause value
  // reaches the sender drains started there.
  for (const auto& o : options)
    if (o) o(*p);

  for (const auto& tt : params.outputTracks) {
    // The leg's track kind is cast straight to the stack's media kind, so the two enums must share
    // values.
    const auto kind = static_cast<rpc::MediaKind>(tt.Kind);
    const std::string kindName = Text(rpc::Name(kind));
    const auto tl = logger.With({{"mid", tt.Mid}, {"kind", kindName}});
    rpc::RTPCodecCapability capability;
    if (kind == rpc::MediaKind::kAudio) {
      capability = OpusCodec().capability;
    } else if (kind == rpc::MediaKind::kVideo) {
      capability = H264NoFeedbackCodec().capability;
    } else {
      tl.Error("Unsupported track kind");
      // Stops the whole construction at the first unsupported kind; tracks already added go down
      // with the closed stack connection.
      return fail(base::Error("unsupported track kind: " + kindName));
    }
    tl.Debug("Creating track");
    auto track = std::make_shared<rpc::TrackLocalStaticRTP>(capability, tt.Mid, streamID);
    auto sender = spc->AddTrack(track);
    if (!sender) return fail(base::Wrap("failed to add track " + tt.Mid, sender.error()));
    if (!*sender) return fail(base::Error("failed to add track " + tt.Mid + ": no sender"));
    p->localTracks[tt.Mid] = track;
    tl.Debug("Created track", {{"trackId", track->ID()}});
    auto dl = logger.With({{"mid", tt.Mid}, {"trackId", track->ID()}});
    auto reader = std::make_shared<readerOf<rpc::RTPSender>>(*sender);
    // Each sender drain stamps arrivals into the shared rtcpHeard on the recovery clock; capturing
    // the shared pointer keeps it alive for the task.
    p->wg->Go([ctx = ctx, dl, reader, pause = p->rtcpPause, heard = p->rtcpHeard, clock = p->clock] {
      readRTCP(ctx, dl, *reader, pause, heard.get(), clock);
    });
  }

  logger.Debug("Connection initialized", {{"expectedRemoteTracks", expected}});
  // With nothing to receive, WaitForTracks returns at once.
  if (expected == 0) p->tracksReady->Set();

  if (metrics) metrics->AddSource(p);
  // The clean-up task keeps the wrapper alive until its context ends.
  p->wg->Go([p] {
    p->ctx->Wait();
    p->cleanup();
  });
  // statsProvider is the single object registered here, so UnregisterPeerConnection in
  // startReconnect and cleanup finds the same pointer.
  if (metrics) metrics->AddPeerConnection(p->statsProvider, p->pcName);
  // Only a connection its leg can set up again is judged.
  if (p->setupConnection) p->wg->Go([p] { p->watchHandshake(); });

  // The stack's handlers hold only a weak handle: the wrapper owns the stack connection, so strong
  // captures would keep both alive. Events that arrive after the wrapper is gone are dropped.
  std::weak_ptr<PeerConnection> w = p;
  spc->OnICEGatheringStateChange([w](rpc::ICEGatheringState s) {
    if (auto self = w.lock()) self->mirror("icegatheringstatechange", Text(rpc::Name(s)));
  });
  spc->OnICEConnectionStateChange([w](rpc::ICEConnectionState s) {
    if (auto self = w.lock()) self->onICEConnectionStateChange(s);
  });
  spc->OnSignalingStateChange([w](rpc::SignalingState s) {
    if (auto self = w.lock()) self->mirror("signalingstatechange", Text(rpc::Name(s)));
  });
  spc->OnConnectionStateChange([w](rpc::PeerConnectionState s) {
    if (auto self = w.lock()) self->onConnectionStateChange(s);
  });
  spc->OnICECandidate([w](std::optional<rpc::ICECandidate> c) {
    // A missing candidate marks the end of gathering and is not queued.
    if (!c) return;  // end of gathering
    if (auto self = w.lock()) self->onICECandidate(*c);
  });
  // expected is fixed at construction, so tracks from later renegotiations do not change the
  // target count.
  spc->OnTrack([w, expected](std::shared_ptr<rpc::TrackRemote> t, std::shared_ptr<rpc::RTPReceiver> r) {
    if (auto self = w.lock()) self->onTrack(t, r, expected);
  });
  return p;
}

void PeerConnection::mirror(const std::string& type, const std::string& value) const {
  if (shpi) shpi->PeerConnectionUpdated(lid, type, value);
}

void PeerConnection::registerWithMirror() const {
  if (shpi) shpi->AddPeerConnection(lid, "http://" + streamID + "-" + ifaceID + "/", pc->GetConfiguration().ToJSON());
}

rtc::pc::PeerConnectionState PeerConnection::ConnectionState() const {
  auto s = pc->ConnectionState();
  // A leg verdict overrides every stack state except closed, so a connection that has ended still
  // reads as closed.
  if (failedByLeg.load() && s != rpc::PeerConnectionState::kClosed) return rpc::PeerConnectionState::kFailed;
  return s;
}

void PeerConnection::startReconnect() {
  // The exchange lets only the first caller through until Revive clears the flag; a stack failure
  // and a Fail call on the same connection start one routine.
  if (reconnecting.exchange(true)) return;
  logger.Warn("Peer connection failed, attempting reconnection");
  if (metrics) {
    metrics->UnregisterPeerConnection(statsProvider);
    // The metrics are unregistered even when the context has already ended; Revive is the only
    // place that registers them again.
    metrics->RemoveSource(shared_from_this());
  }
  if (ctx->IsDone()) return;
  // The routine's outcome is its owner's business; this connection stays open.
  wg->Go([routine = setupConnection] { (void)routine(); });
}

void PeerConnection::Fail(const std::string& reason) {
  // Only the first verdict on a live connection that has a reconnect routine takes effect; later
  // calls, and calls on an ended connection, do nothing.
  if (!setupConnection || ctx->IsDone() || failedByLeg.exchange(true)) return;
  logger.Warn("Peer connection treated as failed", {{"reason", reason}});
  // Mirrors failed even though the stack's own state may be connected or checking.
  mirror("connectionstatechange", Text(rpc::Name(rpc::PeerConnectionState::kFailed)));
  startReconnect();
}

PeerConnection::RoundTripCount PeerConnection::RoundTrips() const {
  // Reads the ICE connectivity checks sent and answered from the stack's handshake progress.
  const auto p = pc->Handshake().ice;
  return {p.checks_sent, p.checks_answered};
}

bool PeerConnection::Revive() {
  if (ctx->IsDone() || !failedByLeg.load() || pc->ConnectionState() != rpc::PeerConnectionState::kConnected)
    return false;
  // The checks above are repeated by this exchange so that, of two concurrent Revive calls, only
  // one re-registers the metrics.
  if (!failedByLeg.exchange(false)) return false;
  if (metrics) {
    // Undoes the unregistering done by startReconnect when the verdict was taken.
    metrics->AddSource(shared_from_this());
    metrics->AddPeerConnection(statsProvider, pcName);
  }
  // Cleared after the metrics come back, so the next failure can start the reconnect routine
  // again.
  reconnecting.store(false);
  logger.Info("Peer connection carries media again, keeping it");
  mirror("connectionstatechange", Text(rpc::Name(rpc::PeerConnectionState::kConnected)));
  // A failure the stack reported while the verdict stood was not acted on.
  if (pc->ConnectionState() == rpc::PeerConnectionState::kFailed) startReconnect();
  return true;
}

void PeerConnection::onConnectionStateChange(rtc::pc::PeerConnectionState state) {
  const std::string name = Text(rpc::Name(state));
  logger.Debug("PeerConnection state has changed", {{"state", name}});
  // Judged failed already: later changes (a stack that recovers meanwhile) no longer count.
  if (failedByLeg.load() && state != rpc::PeerConnectionState::kClosed) return;
  mirror("connectionstatechange", name);
  switch (state) {
    case rpc::PeerConnectionState::kConnected:
      // Wakes WaitForConnection and AwaitConnection, which then read the state themselves.
      connectionReady->Set();
      return;
    case rpc::PeerConnectionState::kFailed:
      if (setupConnection) {
        startReconnect();
        return;
      }
      [[fallthrough]];
    case rpc::PeerConnectionState::kClosed:
      // Failed and closed wake the connection waiters too, so they see a state other than
      // connected and fail at once instead of running to their limit.
      connectionReady->Set();
      // Ended by its owner (replaced, its path switched off or lost, the session over): the
      // clean-up closed it, nothing failed.
      if (ctx->IsDone()) {
        logger.Info("PeerConnection closed by its owner", {{"state", name}});
        return;
      }
      logger.Error("PeerConnection failed or closed, cancelling context", {{"state", name}});
      // An ending the owner did not ask for also ends the leg's context-bound work: the RTCP
      // drains, the candidate queue push and the clean-up task.
      cancel();
      return;
    default:
      return;
  }
}

void PeerConnection::onICEConnectionStateChange(rtc::pc::ICEConnectionState state) {
  mirror("iceconnectionstatechange", Text(rpc::Name(state)));
}

void PeerConnection::watchHandshake() {
  // Polls once per handshake.tick for as long as the clock's wait returns false.
  while (!clock->Wait(ctx, handshake.tick)) {
    const auto s = pc->ConnectionState();
    // The watch only covers setup: it stops once the connection is connected, failed or closed, or
    // the leg has already failed it.
    if (s == rpc::PeerConnectionState::kConnected || s == rpc::PeerConnectionState::kFailed ||
        s == rpc::PeerConnectionState::kClosed || failedByLeg.load())
      return;
    // A stuck handshake yields a reason, which becomes the leg's verdict through Fail and so
    // starts the reconnect routine.
    if (auto why = StuckHandshake(pc->Handshake(), clock->Now(), handshake)) {
      Fail(*why);
      return;
    }
  }
}

void PeerConnection::onICECandidate(const rtc::pc::ICECandidate& candidate) {
  logger.Debug("New ICECandidate on PeerConnection", {{"candidate", candidate.String()}});
  mirror("icecandidate", CandidateJSON(candidate.ToJSON()));
  // Holds the stack's candidate task while the leg has not drained the queue.
  if (!iceCandidates->Push(ctx, candidate)) logger.Debug("Context cancelled, dropping ICE candidate");
}

void PeerConnection::onTrack(const std::shared_ptr<rtc::pc::TrackRemote>& track,
                             const std::shared_ptr<rtc::pc::RTPReceiver>& receiver, size_t expected) {
  std::string mid;
  // The incoming track's MID is taken from the transceiver whose receiver is the given one.
  for (const auto& t : pc->GetTransceivers()) {
    if (t->Receiver() == receiver) {
      mid = t->Mid();
      break;
    }
  }
  logger.Debug("New Track on PeerConnection", {{"trackId", track->ID()},
                                               {"mid", mid},
                                               {"kind", Text(rpc::Name(track->Kind()))},
                                               {"streamId", track->StreamID()},
                                               {"codec", track->Codec().capability.mime_type}});
  if (mid.empty()) {
    logger.Error("Could not determine MID for incoming track", {{"trackId", track->ID()}});
    // A track without a MID cannot be matched to the leg's track list, so the whole connection is
    // ended.
    cancel();
    return;
  }
  size_t n = 0;
  bool drain;
  {
    base::LockGuard g(remoteTracksMu);
    // A later track on the same MID, such as after an SSRC change, replaces the earlier one, so n
    // does not grow.
    remoteTracks[mid] = track;
    n = remoteTracks.size();
    // True only the first time this receiver is seen, so each receiver gets one drain however many
    // tracks it delivers.
    drain = drainedReceivers.insert(receiver.get()).second;
  }
  if (drain) {
    auto dl = logger.With({{"mid", mid}, {"trackId", track->ID()}});
    auto reader = std::make_shared<readerOf<rpc::RTPReceiver>>(receiver);
    // Receiver drains do not stamp rtcpHeard; only RTCP read on our senders counts as the far
    // side's sign of life.
    wg->Go([ctx = ctx, dl, reader, pause = rtcpPause] { readRTCP(ctx, dl, *reader, pause); });
  }
  // Exact equality: tracksReady is set when the number of distinct MIDs reaches the count taken at
  // construction.
  if (n == expected) {
    logger.Debug("All expected tracks received", {{"trackCount", n}});
    tracksReady->Set();
  }
}

void PeerConnection::cleanup() {
  logger.Info("Cleaning up PeerConnection");
  // Removed from the mirror and the collector before the stack connection is closed, so neither
  // keeps reporting on it during the close.
  if (shpi) shpi->RemovePeerConnection(lid);
  if (metrics) metrics->UnregisterPeerConnection(statsProvider);
  if (auto st = pc->Close(); !st) logger.Error("Failed to close PeerConnection", {{"error", st.error()}});
  // shared_from_this is valid here because the clean-up task holds a strong reference while it
  // runs.
  if (metrics) metrics->RemoveSource(shared_from_this());
}

PeerConnection::InboundCount PeerConnection::Inbound() const {
  // SRTP counts of packets received against packets expected give the inbound loss.
  const auto s = pc->SrtpState();
  return {s.received, s.expected};
}

size_t PeerConnection::remoteTrackCount() const {
  base::SharedLock g(remoteTracksMu);
  return remoteTracks.size();
}

std::vector<connection::TrackType> PeerConnection::GetTrackTypes() const {
  std::vector<connection::TrackType> out;
  for (const auto& t : pc->GetTransceivers())
    out.push_back(connection::TrackType{t->Mid(), static_cast<connection::TrackKind>(t->Kind())});
  return out;
}

std::shared_ptr<rtc::pc::TrackRemote> PeerConnection::GetRemoteTrackByMID(const std::string& mid) const {
  base::SharedLock g(remoteTracksMu);
  auto it = remoteTracks.find(mid);
  return it == remoteTracks.end() ? nullptr : it->second;
}

std::shared_ptr<rtc::pc::TrackLocalStaticRTP> PeerConnection::GetLocalTrackByMID(const std::string& mid) const {
  // Read without a lock because localTracks is only written during construction.
  auto it = localTracks.find(mid);
  return it == localTracks.end() ? nullptr : it->second;
}

base::Result<rtc::pc::SessionDescription> PeerConnection::CreateOffer(const rtc::pc::OfferAnswerOptions* options) {
  // Each negotiation step mirrors its attempt first and its outcome after, using the same event
  // names as the stack's own connection internals.
  mirror("createOffer", OptionsJSON(options));
  auto r = pc->CreateOffer(options);
  if (r) mirror("createOfferOnSuccess", DescriptionJSON(*r));
  else mirror("createOfferOnFailure", "");
  return r;
}

base::Result<rtc::pc::SessionDescription> PeerConnection::CreateAnswer(const rtc::pc::OfferAnswerOptions* options) {
  mirror("createAnswer", OptionsJSON(options));
  auto r = pc->CreateAnswer(options);
  if (r) mirror("createAnswerOnSuccess", DescriptionJSON(*r));
  else mirror("createAnswerOnFailure", "");
  return r;
}

base::Status PeerConnection::SetLocalDescription(const rtc::pc::SessionDescription& description) {
  mirror("setLocalDescription", DescriptionJSON(description));
  auto st = pc->SetLocalDescription(description);
  // The outcome is mirrored without a value; only the description passed in is recorded.
  mirror(st ? "setLocalDescriptionOnSuccess" : "setLocalDescriptionOnFailure", "");
  return st;
}

base::Status PeerConnection::SetRemoteDescription(const rtc::pc::SessionDescription& description) {
  mirror("setRemoteDescription", DescriptionJSON(description));
  auto st = pc->SetRemoteDescription(description);
  mirror(st ? "setRemoteDescriptionOnSuccess" : "setRemoteDescriptionOnFailure", "");
  return st;
}

base::Status PeerConnection::AddICECandidate(const rtc::pc::ICECandidateInit& candidate) {
  mirror("addicecandidate", CandidateJSON(candidate));
  return pc->AddICECandidate(candidate);
}

base::Status PeerConnection::WaitForConnection() {
  // Returns as soon as connectionReady is set by connected, failed or closed, or when the context
  // ends or the limit passes.
  auto r = connectionReady->Wait(ctx, connectionTimeout);
  if (r) {
    auto state = ConnectionState();
    // A woken wait is not enough: the state is read through ConnectionState, so a connection the
    // leg failed does not count as connected.
    if (state == rpc::PeerConnectionState::kConnected) return {};
    return base::Fail("peerConnection failed to connect, state: " + Text(rpc::Name(state)));
  }
  if (ctx->IsDone()) {
    cancel();
    return base::Fail("connection cancelled while waiting for connection");
  }
  const std::string state = Text(rpc::Name(ConnectionState()));
  // The state is read before cancelling, so the error reports the state at the timeout rather than
  // the state after the cancel.
  cancel();
  return base::Fail("timeout waiting for connection, current state: " + state);
}

base::Status PeerConnection::AwaitConnection(base::Duration limit) {
  auto r = connectionReady->Wait(ctx, limit);
  // Unlike WaitForConnection, no outcome here cancels the connection; a leg can keep waiting on it
  // later.
  if (ctx->IsDone()) return base::Fail("connection ended while waiting for connection");
  if (r && ConnectionState() == rpc::PeerConnectionState::kConnected) return {};
  return base::Fail("not connected, current state: " + Text(rpc::Name(ConnectionState())));
}

base::Status PeerConnection::WaitForTracks() {
  auto r = tracksReady->Wait(ctx, trackMatchTimeout);
  if (r) return {};
  if (ctx->IsDone()) {
    cancel();
    return base::Fail("connection cancelled while waiting for remote tracks");
  }
  cancel();
  // The count in the error lets a partial match (for example 1 of 2 expected tracks) be seen in
  // the log.
  return base::Fail("timeout waiting for remote tracks, got " + std::to_string(remoteTrackCount()));
}

std::vector<metrics::Record> PeerConnection::Samples(base::Time now) {
  metrics::Dimensions dims{{"PcName", pcName}};
  // Dimensions given with WithSampleDims are added after PcName and replace it if they use the
  // same key.
  for (const auto& [k, v] : sampleDims) dims[k] = v;
  // State enums are recorded as their integer values; the peer state goes through ConnectionState,
  // so a leg verdict shows as failed.
  return {
      metrics::Record{ShpPcState, static_cast<double>(static_cast<int>(ConnectionState())), now, dims},
      metrics::Record{ShpIceState, static_cast<double>(static_cast<int>(pc->ICEConnectionState())), now, dims},
  };
}

WebRTCStats PeerConnection::GetInternalStats() {
  WebRTCStats s;
  s.Lid = lid;
  s.Rid = 0;
  s.InterfaceID = ifaceID;
  // A closed connection reports its identity with no stats entries.
  if (pc->ConnectionState() == rpc::PeerConnectionState::kClosed) {
    logger.Debug("PeerConnection closed, skipping internal stats", {{"lid", lid}});
    return s;
  }
  auto report = pc->GetStats();
  if (report.is_object())
    for (auto& [id, entry] : report.items()) s.Reports.entries.push_back(entry);
  return s;
}

void PeerConnection::ResendWebRTCStatus() {
  // Replays the mirror's view under the same lid: registration, then the descriptions currently
  // held, then each state. The connection state goes through ConnectionState, so a leg verdict is
  // replayed too.
  registerWithMirror();
  if (auto d = pc->RemoteDescription()) mirror("setRemoteDescription", DescriptionJSON(*d));
  if (auto d = pc->LocalDescription()) mirror("setLocalDescription", DescriptionJSON(*d));
  mirror("icegatheringstatechange", Text(rpc::Name(pc->ICEGatheringState())));
  mirror("iceconnectionstatechange", Text(rpc::Name(pc->ICEConnectionState())));
  mirror("signalingstatechange", Text(rpc::Name(pc->SignalingState())));
  mirror("connectionstatechange", Text(rpc::Name(ConnectionState())));
}

}  // namespace streamhop::peerconnection
