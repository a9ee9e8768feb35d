/*
 * Runs audio sessions. Each session pairs the client's loopback leg (incoming) with a backend
 * multi-connection (outgoing) and copies RTP from one to the other per track, optionally recording
 * each track to Ogg files. SessionManager::Create builds both legs through replaceable factories,
 * starts one forwarding task per track once the tracks are ready, and only then stores the session
 * in the map keyed by ID under mu. A manager task removes the session when its context ends.
 * Sessions reach the manager's recording switch, clock, intervals and writer factory through their
 * manager pointer.
 */
#include "connection/audio/session/session.h"

#include "base/limiter.h"
#include "media/file.h"
#include "media/oggwriter.h"

namespace streamhop::connection::audio::session {

namespace {

// Forwards each call unchanged to the ChConnection it holds.
class chAdapter : public IncomingConnection {
 public:
  explicit chAdapter(chconn::ChConnectionPtr c) : c_(std::move(c)) {}
  void Cancel() override { c_->Cancel(); }
  base::Status Connect() override { return c_->Connect(); }
  std::vector<connection::ConnectionState> ConnectionStates() override { return c_->ConnectionStates(); }
  std::vector<WebRTCStats> ConnectionStats() override { return c_->ConnectionStats(); }
  std::vector<connection::TrackType> GetTrackTypes() override { return c_->GetTrackTypes(); }
  base::Status HandleGatherCandidates() override { return c_->HandleGatherCandidates(); }
  types::ServerIceCandidateMessage HandleGetICECandidates() override { return c_->HandleGetICECandidates(); }
  base::Result<std::string> HandlePostICECandidates(const types::ClientIceCandidateMessage& m) override {
    return c_->HandlePostICECandidates(m);
  }
  base::Result<castwell::StartAudioSessionResponse> HandleStartSession(const castwell::MediaWorkflowRequest& r,
                                                                       chconn::OutgoingConn& out, bool proxy) override {
    return c_->HandleStartSession(r, out, proxy);
  }
  void HandleStopSession() override { c_->HandleStopSession(); }
  base::Result<std::pair<rtc::rtp::Packet, rtc::interceptor::Attributes>> ReadRTP(const std::string& mid) override {
    return c_->ReadRTP(mid);
  }
  void ResendWebRTCStatus() override { c_->ResendWebRTCStatus(); }
  void Wait() override { c_->Wait(); }
  base::Status WaitForTracks() override { return c_->WaitForTracks(); }

 private:
  chconn::ChConnectionPtr c_;
};

// Forwards each call unchanged to the multi-connection it holds.
class multiAdapter : public OutgoingConnection {
 public:
  explicit multiAdapter(synch::SyncMultiConnectionPtr m) : m_(std::move(m)) {}
  std::vector<std::string> AudioSessionIDs() override { return m_->AudioSessionIDs(); }
  base::json::Json MediaWorkflowInfo() override { return m_->MediaWorkflowInfo(); }
  std::vector<std::string> OffsetsWebsocketURLs() override { return m_->OffsetsWebsocketURLs(); }
  std::string RtcStatsWebsocketURL() override { return m_->RtcStatsWebsocketURL(); }
  std::pair<std::string, std::string> SoundcheckURLs() override { return m_->SoundcheckURLs(); }
  base::Status AttachOffsetsClient(const std::string& id, std::shared_ptr<websocket::WSConn> conn,
                                   const base::url::Values& query) override {
    return m_->AttachOffsetsClient(id, std::move(conn), query);
  }
  void Cancel() override { m_->Cancel(); }
  base::Status Connect(const base::ContextPtr& caller) override { return m_->Connect(caller); }
  std::vector<connection::ConnectionState> ConnectionStates() override { return m_->ConnectionStates(); }
  std::vector<WebRTCStats> ConnectionStats() override { return m_->ConnectionStats(); }
  void ResendWebRTCStatus() override { m_->ResendWebRTCStatus(); }
  void SetPacketDelay(const network::InterfaceID& id, base::Duration d) override { m_->SetPacketDelay(id, d); }
  void SetPacketDropRate(const network::InterfaceID& id, double r) override { m_->SetPacketDropRate(id, r); }
  void Wait() override { m_->Wait(); }
  base::Status WaitForConnection() override { return m_->WaitForConnection(); }
  base::Status WriteRTP(const std::string& mid, const rtc::rtp::Packet& p) override { return m_->WriteRTP(mid, p); }

 private:
  synch::SyncMultiConnectionPtr m_;
};

class defaultChConnectionFactory : public ChConnectionFactory {
 public:
  IncomingConnectionPtr NewConnection(const base::ContextPtr& ctx, const base::log::Logger& logger,
                                      std::shared_ptr<metrics::MetricsCollector> collector,
                                      rtc::pc::SessionDescription offer, const std::string& shpURL) override {
    return std::make_shared<chAdapter>(
        chconn::NewConnection(ctx, logger, std::move(collector), std::move(offer), shpURL));
  }
};

class defaultSyncMultiConnectionFactory : public SyncMultiConnectionFactory {
 public:
  OutgoingConnectionPtr NewSyncMultiConnection(
      const base::ContextPtr& sessionCtx, const base::ContextPtr& cleanupCtx,
      const castwell::StartAudioSessionRequest& request, const std::vector<connection::TrackType>& tracks,
      const base::log::Logger& logger, std::shared_ptr<fetcher::AuthenticatedFetcher> fetcher,
      std::shared_ptr<network::Monitor> monitor, std::shared_ptr<metrics::MetricsCollector> collector,
      synch::CastwellClientPtr castwellClient, synch::SynchroniserClientPtr syncClient) override {
    return std::make_shared<multiAdapter>(synch::NewMultiConnection(
        sessionCtx, cleanupCtx, request, tracks, logger, std::move(fetcher), std::move(monitor), std::move(collector),
        std::move(castwellClient), std::move(syncClient)));
  }
};

// Wraps an OggWriter in the generic recording writer interface and passes a failed open straight
// through.
class oggWriterFactory : public RecordingWriterFactory {
 public:
  base::Result<std::unique_ptr<RecordingWriter>> NewWriter(const std::string& name, uint32_t rate,
                                                           uint16_t channels) override {
    auto w = media::OggWriter::New(name, rate, channels);
    if (!w) return std::unexpected(w.error());
    return std::unique_ptr<RecordingWriter>(new common::RecordingWriterOf<media::OggWriter>(std::move(*w)));
  }
};

// The stack's readers end with one of these kinds, whatever their message says.
bool endOfStream(const base::Error& err) { return base::Is(err, base::EndOfStream()) || base::Is(err, base::Closed()); }

// Every task of the session, its legs' (the backend stop requests among them) and its
// collector's.
void waitForSession(Session& s) {
  s.wg->Wait();
  if (s.incomingConnection) s.incomingConnection->Wait();
  if (s.outgoingConnection) s.outgoingConnection->Wait();
  if (s.metrics) s.metrics->Wait();
}

}  // namespace

// Builds audio-<session>-<mid>-<counter>.ogg, passing both IDs through media::FileNamePart; a
// counter of 2 gives a name ending in -2.ogg.
std::string recordingFileName(const std::string& sessionID, const std::string& mid, int counter) {
  return "audio-" + media::FileNamePart(sessionID) + "-" + media::FileNamePart(mid) + "-" + std::to_string(counter) +
         ".ogg";
}

// The first packet stores its timestamp as the offset and becomes 0; later packets subtract the
// offset with unsigned wrap-around. Example: with an offset of 4000000000, a later timestamp of
// 100 becomes 294967396.
void rewriteRTPTimestamp(rtc::rtp::Packet& packet, std::optional<uint32_t>& offset) {
  if (!offset) {
    offset = packet.header.timestamp;
    packet.header.timestamp = 0;
    return;
  }
  packet.header.timestamp = packet.header.timestamp - *offset;  // wraps modulo 2^32
}

// A null cleanupCtx falls back to the background context. Options run after the defaults and can
// replace the four factories or any other field.
std::shared_ptr<SessionManager> NewSessionManager(const base::ContextPtr& ctx, const base::ContextPtr& cleanupCtx,
                                                  const base::log::Logger& logger,
                                                  std::shared_ptr<fetcher::AuthenticatedFetcher> fetcher,
                                                  synch::CastwellClientPtr castwellClient,
                                                  std::shared_ptr<network::Monitor> networkMonitor, std::string shpURL,
                                                  synch::SynchroniserClientPtr syncClient,
                                                  std::vector<Option> options) {
  auto m = std::shared_ptr<SessionManager>(new SessionManager());
  m->ctx = ctx;
  m->cleanupCtx = cleanupCtx ? cleanupCtx : base::Background();
  m->logger = logger.With({{"sessionType", "Audio"}});
  m->fetcher = std::move(fetcher);
  m->castwellClient = std::move(castwellClient);
  m->networkMonitor = std::move(networkMonitor);
  m->shpURL = std::move(shpURL);
  m->syncClient = std::move(syncClient);
  m->chConnectionFactory = std::make_shared<defaultChConnectionFactory>();
  m->syncMultiConnectionFactory = std::make_shared<defaultSyncMultiConnectionFactory>();
  m->recordingWriterFactory = std::make_shared<oggWriterFactory>();
  m->metricsCollectorFactory = std::make_shared<metrics::DefaultCollectorFactory>();
  for (auto& o : options) o(*m);
  return m;
}

// The steps run in order: validate, end any earlier session with this ID, connect the incoming
// leg, connect the outgoing leg, start forwarding, wait for the outgoing connection, then publish
// the session. Only a fully connected session enters the map, so the map's readers use both legs
// without null checks.
base::Status SessionManager::Create(const castwell::MediaWorkflowRequest& request, const std::string& userID,
                                    const base::ContextPtr& requestCtx) {
  const auto& body = request.Body;
  // Rejected before any existing session is touched, so a bad request leaves a running session
  // alone.
  if (!body.OrganisationId || body.OrganisationId->empty()) return base::Fail("organisationId is required");
  auto slog = logger.With({{"sessionId", body.AudioSessionId}});

  // A running session of the same id is ended first, its backend stop requests included, so
  // that no session is left running out of reach of the routes.
  SessionPtr earlier;
  {
    base::SharedLock g(mu);
    auto it = sessions.find(body.AudioSessionId);
    if (it != sessions.end()) earlier = it->second;
  }
  // Waits for the earlier session's tasks outside the lock, so routes and the cleanup task can
  // still take mu in the meantime.
  if (earlier) {
    slog.Info("Ending running session replaced by a new start");
    earlier->Cancel();
    waitForSession(*earlier);
  }
  slog.Debug("Creating session with connections");

  auto s = std::make_shared<Session>();
  // A child of the manager's context rather than the request's, so the session outlives the HTTP
  // request.
  std::tie(s->ctx, s->cancel) = base::WithCancel(ctx);
  metrics::SessionMetadata meta;
  meta.SessionId = body.AudioSessionId;
  meta.EventId = body.EventId;
  meta.TeamId = body.TeamId;
  meta.UserId = userID;
  meta.OrganisationId = *body.OrganisationId;
  meta.SessionType = 1;
  s->metrics = metricsCollectorFactory->NewCollector(s->ctx, slog.With({{"component", "Metrics"}}), meta);
  s->sessionID = body.AudioSessionId;
  s->logger = slog;
  // forwardPackets reads the recording switch, clock, intervals and writer factory through this
  // pointer.
  s->manager = this;

  auto in = chConnectionFactory->NewConnection(
      s->ctx, slog, s->metrics, rtc::pc::SessionDescription{rtc::pc::SDPType::kOffer, body.SdpOffer}, shpURL);
  // No tasks are in wg yet, so on failure only the leg and the metrics collector are waited for.
  if (auto st = in->Connect(); !st) {
    logger.Error("Failed to create incoming connection", {{"error", st.error()}});
    s->cancel();
    in->Wait();
    if (s->metrics) s->metrics->Wait();
    return base::FailWrap("failed to create incoming connection", st.error());
  }
  s->incomingConnection = in;
  // When the incoming leg ends, the whole session is cancelled.
  s->wg->Go([s] {
    s->incomingConnection->Wait();
    s->cancel();
  });

  // From here on a failure ends the session and waits for all its tasks.
  auto fail = [&](base::Error err) -> base::Status {
    s->cancel();
    s->wg->Wait();
    if (s->outgoingConnection) s->outgoingConnection->Wait();
    if (s->metrics) s->metrics->Wait();
    return std::unexpected(std::move(err));
  };

  auto tracks = in->GetTrackTypes();
  if (tracks.empty()) {
    logger.Error("No track types found from incoming connections");
    return fail(base::Error("no track types found from incoming connections"));
  }
  slog.Debug("Track types fetched successfully", {{"count", static_cast<int64_t>(tracks.size())}});

  // Receives cleanupCtx alongside the session context, plus the track list taken from the incoming
  // leg.
  auto out = syncMultiConnectionFactory->NewSyncMultiConnection(s->ctx, cleanupCtx, body, tracks, slog, fetcher,
                                                                networkMonitor, s->metrics, castwellClient, syncClient);
  if (auto st = out->Connect(requestCtx); !st) {
    // A client that gave up is no failure of the service: one line per abandoned start at Error
    // would only bury the real ones.
    if (requestCtx && requestCtx->IsDone()) {
      logger.Debug("Start abandoned by the client", {{"error", st.error()}});
    } else {
      logger.Error("Failed to create outgoing connection", {{"error", st.error()}});
    }
    return fail(base::Wrap("failed to create outgoing connection", st.error()));
  }
  s->outgoingConnection = out;
  s->wg->Go([s] {
    s->outgoingConnection->Wait();
    s->cancel();
  });
  // Forwarding starts only after the incoming tracks are ready, with one task per mid. All of them
  // are in the session's wg, so waitForSession covers them.
  s->wg->Go([s, tracks, log = logger] {
    if (auto st = s->incomingConnection->WaitForTracks(); !st) {
      log.Error("Failed to wait for incoming tracks", {{"error", st.error()}});
      s->cancel();
      return;
    }
    for (const auto& t : tracks) {
      std::string mid = t.Mid;
      s->wg->Go([s, mid] { s->forwardPackets(mid); });
    }
  });

  // Runs after forwarding has started; a failure here cancels those tasks and waits for them
  // through fail.
  if (auto st = out->WaitForConnection(); !st) {
    slog.Error("Outgoing connection failed", {{"error", st.error()}});
    return fail(base::Wrap("outgoing connection failed", st.error()));
  }
  slog.Debug("Both incoming and outgoing connections established successfully");
  SessionPtr displaced;
  {
    base::LockGuard g(mu);
    // operator[] finds or inserts the slot. Whatever another start stored there in the meantime is
    // taken out and cancelled below.
    auto& slot = sessions[s->sessionID];
    displaced = slot;
    slot = s;
  }
  // Another start of this id finished meanwhile: its session would be left out of reach.
  if (displaced) displaced->Cancel();
  auto self = shared_from_this();
  // Erases the entry only if it still points at this session, so a newer session with the same ID
  // keeps its slot. It then waits for every task of the session.
  wg->Go([self, s] {
    s->ctx->Wait();
    {
      base::LockGuard g(self->mu);
      auto it = self->sessions.find(s->sessionID);
      if (it != self->sessions.end() && it->second == s) self->sessions.erase(it);
    }
    waitForSession(*s);
  });
  slog.Debug("Created session");
  return {};
}

// Loops until the session's context is done or the incoming track reports end of stream or closed.
// Each pass first matches the recording writer to the manager's switch. It then reads one packet,
// rebases its timestamp, records it if a writer is open, and writes it to the outgoing leg. A
// failed write drops only that packet.
void Session::forwardPackets(const std::string& mid) {
  auto log = logger.With({{"mid", mid}});
  log.Debug("Starting forwarding");
  std::unique_ptr<RecordingWriter> writer;
  int counter = 0;
  std::optional<uint32_t> offset;
  // A file that cannot be created (a full disk, a name too long) is tried again at a slower
  // pace than the packets, and reported in one line per interval.
  base::Clock::time_point nextAttempt{};
  // Occurred returns a nonzero count when a line is due, and that count is logged with it.
  base::LogLimiter createErrors(manager->recordingErrorInterval, manager->clock);
  // A path that refuses every packet must not turn into a line per packet.
  base::LogLimiter readErrors(manager->packetErrorInterval, manager->clock),
      recordErrors(manager->packetErrorInterval, manager->clock),
      writeErrors(manager->packetErrorInterval, manager->clock);
  for (;;) {
    if (ctx->IsDone()) {
      log.Debug("Context cancelled, stopping audio forwarding");
      break;
    }
    bool recording = manager->RecordingEnabled();
    if (recording && !writer) {
      // The counter rises on each attempt, whether it succeeds or not, so a file name is never
      // reused within this task. A failed attempt puts off the next one until
      // recordingRetryInterval has passed.
      if (auto now = manager->clock->Now(); now >= nextAttempt) {
        auto name = recordingFileName(sessionID, mid, counter);
        auto path = manager->recordingDir.empty() ? name : manager->recordingDir + "/" + name;
        log.Debug("Creating OGG writer", {{"filename", path}});
        auto w = manager->recordingWriterFactory->NewWriter(path, 48000, 2);
        if (!w) {
          nextAttempt = now + manager->recordingRetryInterval;
          if (auto n = createErrors.Occurred()) {
            log.Error("Failed to create OGG writer",
                      {{"error", w.error()}, {"filename", path}, {"attempts", static_cast<int64_t>(n)}});
          }
        } else {
          writer = std::move(*w);
        }
        counter++;
      }
    } else if (!recording && writer) {
      log.Debug("Recording disabled, closing OGG writer");
      if (auto st = writer->Close(); !st) log.Error("Failed to close OGG writer", {{"error", st.error()}});
      writer.reset();
    }

    auto r = incomingConnection->ReadRTP(mid);
    if (!r) {
      // End of stream or a closed reader ends the task. Any other read error waits readPause on
      // the session context and then reads again.
      if (endOfStream(r.error())) {
        log.Debug("RTP reader connection closed", {{"error", r.error()}});
        break;
      }
      if (auto n = readErrors.Occurred())
        log.Error("Failed to read RTP packet from incoming connection",
                  {{"error", r.error()}, {"count", static_cast<int64_t>(n)}});
      ctx->WaitFor(manager->readPause);
      continue;
    }
    auto& packet = r->first;
    // The first packet fixes the offset, so each track's timestamps start at 0.
    if (!offset) {
      rewriteRTPTimestamp(packet, offset);
      log.Debug("Captured initial RTP timestamp offset", {{"mid", mid},
                                                          {"offset", static_cast<int64_t>(*offset)},
                                                          {"ssrc", static_cast<int64_t>(packet.header.ssrc)}});
    } else {
      rewriteRTPTimestamp(packet, offset);
    }
    if (writer) {
      if (auto st = writer->WriteRTP(packet); !st) {
        if (auto n = recordErrors.Occurred())
          log.Error("Failed to write RTP packet to OGG", {{"error", st.error()}, {"count", static_cast<int64_t>(n)}});
      }
    }
    if (auto st = outgoingConnection->WriteRTP(mid, packet); !st) {
      if (auto n = writeErrors.Occurred())
        log.Error("Failed to write RTP packet to outgoing connection",
                  {{"error", st.error()}, {"count", static_cast<int64_t>(n)}});
    }
    // The low nine bits are zero once every 512 sequence numbers. The Enabled check skips building
    // the fields when trace logging is off.
    if ((packet.header.sequenceNumber & 0x1ff) == 0 && log.Enabled(base::log::kTrace)) {
      log.Trace("Forwarding progress", {{"sequenceNumber", static_cast<int64_t>(packet.header.sequenceNumber)},
                                        {"timestamp", static_cast<int64_t>(packet.header.timestamp)},
                                        {"payloadType", static_cast<int64_t>(packet.header.payloadType)},
                                        {"payloadSize", static_cast<int64_t>(packet.payload.size())},
                                        {"ssrc", static_cast<int64_t>(packet.header.ssrc)}});
    }
  }
  // A writer still open when the loop ends is closed here.
  if (writer) {
    log.Debug("Closing OGG writer");
    if (auto st = writer->Close(); !st) log.Error("Failed to close OGG writer", {{"error", st.error()}});
  }
  log.Debug("Forwarding stopped");
}

void Session::SetPacketDropRate(const network::InterfaceID& id, double rate) {
  if (outgoingConnection) outgoingConnection->SetPacketDropRate(id, rate);
}
void Session::SetPacketDelay(const network::InterfaceID& id, base::Duration delay) {
  if (outgoingConnection) outgoingConnection->SetPacketDelay(id, delay);
}
void Session::ResendWebRTCStatus() {
  if (outgoingConnection) outgoingConnection->ResendWebRTCStatus();
  if (incomingConnection) incomingConnection->ResendWebRTCStatus();
}

// Returns nothing unless both legs are set.
std::optional<std::pair<IncomingConnectionPtr, OutgoingConnectionPtr>> SessionManager::Get(const std::string& id) {
  base::SharedLock g(mu);
  auto it = sessions.find(id);
  if (it == sessions.end() || !it->second->incomingConnection || !it->second->outgoingConnection) return std::nullopt;
  return std::make_pair(it->second->incomingConnection, it->second->outgoingConnection);
}

// A linear scan that matches a backend audio session ID against each session's outgoing leg; the
// first match wins.
OutgoingConnectionPtr SessionManager::outgoingForAudioSession(const std::string& audioSessionID) {
  base::SharedLock g(mu);
  for (const auto& [id, s] : sessions) {
    if (!s->outgoingConnection) continue;
    for (const auto& a : s->outgoingConnection->AudioSessionIDs()) {
      if (a == audioSessionID) return s->outgoingConnection;
    }
  }
  return nullptr;
}

base::Status SessionManager::AttachOffsetsClient(const std::string& audioSessionID,
                                                 std::shared_ptr<websocket::WSConn> conn,
                                                 const base::url::Values& query) {
  auto out = outgoingForAudioSession(audioSessionID);
  if (!out) return base::Fail("no session for audio session " + audioSessionID);
  return out->AttachOffsetsClient(audioSessionID, std::move(conn), query);
}

// Stored under the exclusive lock as well as atomically.
void SessionManager::SetRecordingEnabled(bool enabled) {
  base::LockGuard g(mu);
  recordingEnabled.store(enabled);
}

// Only the outgoing leg's states are gathered. Every session in the map has both legs set, so no
// null check is needed.
std::vector<connection::ConnectionState> SessionManager::ConnectionStates() {
  std::vector<connection::ConnectionState> out;
  base::SharedLock g(mu);
  for (const auto& [id, s] : sessions) {
    auto v = s->outgoingConnection->ConnectionStates();
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}

// For each session, in map order, the incoming stats come first and then the outgoing ones.
std::vector<WebRTCStats> SessionManager::ConnectionStats() {
  std::vector<WebRTCStats> out;
  base::SharedLock g(mu);
  for (const auto& [id, s] : sessions) {
    auto a = s->incomingConnection->ConnectionStats();
    out.insert(out.end(), a.begin(), a.end());
    auto b = s->outgoingConnection->ConnectionStats();
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

void SessionManager::ResendWebRTCStatus() {
  base::SharedLock g(mu);
  for (const auto& [id, s] : sessions) s->ResendWebRTCStatus();
}

void SessionManager::SetPacketDelay(const network::InterfaceID& iface, base::Duration delay) {
  base::SharedLock g(mu);
  for (const auto& [id, s] : sessions) s->SetPacketDelay(iface, delay);
}

void SessionManager::SetPacketDropRate(const network::InterfaceID& iface, double rate) {
  base::SharedLock g(mu);
  for (const auto& [id, s] : sessions) s->SetPacketDropRate(iface, rate);
}

}  // namespace streamhop::connection::audio::session
