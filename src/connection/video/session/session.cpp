/*
 * Builds and tracks video sessions that relay RTP from a janus multi-connection (incoming) to a
 * chconn connection (outgoing), and may also record each track to an H.264 file. Adapters put both
 * behind the IncomingConnection and OutgoingConnection interfaces, and replaceable factories make
 * them; Option functions set those factories after NewSessionManager installs the defaults. Create
 * connects incoming, then outgoing, and starts one forwarding task per track plus watchers that
 * cancel the session when either connection ends. endSessionWhenDone then drops the session from
 * the map and waits for its parts. The sessions map is guarded by mu: lookups and fan-out calls
 * take it shared, and changes take it exclusively.
 */
#include "connection/video/session/session.h"

#include "connection/video/chconn/chconn.h"
#include "base/limiter.h"
#include "media/file.h"
#include "media/h264writer.h"

namespace streamhop::connection::video::session {

namespace {

// Passes each IncomingConnection call unchanged to the wrapped multi-connection.
class multiAdapter : public IncomingConnection {
 public:
  explicit multiAdapter(std::shared_ptr<janus::JanusMultiConnection> m) : m_(std::move(m)) {}
  bonding::Snapshot BondingSnapshot() override { return m_->BondingSnapshot(); }
  void Cancel() override { m_->Cancel(); }
  base::Status Connect() override { return m_->Connect(); }
  std::vector<connection::ConnectionState> ConnectionStates() override { return m_->ConnectionStates(); }
  std::vector<WebRTCStats> ConnectionStats() override { return m_->ConnectionStats(); }
  std::vector<connection::TrackType> GetTrackTypes() override { return m_->GetTrackTypes(); }
  void SetPacketSink(const std::string& mid, janus::PacketSink sink) override {
    m_->SetPacketSink(mid, std::move(sink));
  }
  void ResendWebRTCStatus() override { m_->ResendWebRTCStatus(); }
  void SetPacketDelay(const network::InterfaceID& id, base::Duration d) override { m_->SetPacketDelay(id, d); }
  void SetPacketDropRate(const network::InterfaceID& id, double r) override { m_->SetPacketDropRate(id, r); }
  void Wait() override { m_->Wait(); }

 private:
  std::shared_ptr<janus::JanusMultiConnection> m_;
};

// Passes each OutgoingConnection call unchanged to the wrapped chconn connection.
class chAdapter : public OutgoingConnection {
 public:
  explicit chAdapter(std::shared_ptr<chconn::ChConnection> c) : c_(std::move(c)) {}
  void Cancel() override { c_->Cancel(); }
  base::Status Connect() override { return c_->Connect(); }
  std::vector<connection::ConnectionState> ConnectionStates() override { return c_->ConnectionStates(); }
  std::vector<WebRTCStats> ConnectionStats() override { return c_->ConnectionStats(); }
  base::Status HandleDeleteSession() override { return c_->HandleDeleteSession(); }
  base::Result<std::string> HandleGatherCandidates() override { return c_->HandleGatherCandidates(); }
  base::Result<types::ServerIceCandidateMessage> HandleGetICECandidates() override {
    return c_->HandleGetICECandidates();
  }
  base::Result<std::string> HandleHealthCheck() override { return c_->HandleHealthCheck(); }
  base::Result<std::string> HandlePostICECandidates(const types::ClientIceCandidateMessage& m) override {
    return c_->HandlePostICECandidates(m);
  }
  base::Result<castwell::StartVideoSessionResponse> HandleStartSession(
      const castwell::StartVideoSessionRequest& b) override {
    return c_->HandleStartSession(b);
  }
  base::Result<castwell::SendVideoAnswerResponse> HandleStartSessionAnswer(
      const castwell::SendVideoAnswerRequest& b) override {
    return c_->HandleStartSessionAnswer(b);
  }
  void ResendWebRTCStatus() override { c_->ResendWebRTCStatus(); }
  void Wait() override { c_->Wait(); }
  base::Status WaitForConnection() override { return c_->WaitForConnection(); }
  base::Status WriteRTP(const std::string& mid, const rtc::rtp::Packet& p) override { return c_->WriteRTP(mid, p); }

 private:
  std::shared_ptr<chconn::ChConnection> c_;
};

class defaultJanusMultiConnectionFactory : public JanusMultiConnectionFactory {
 public:
  explicit defaultJanusMultiConnectionFactory(std::vector<janus::MultiConnectionOption> o) : options_(std::move(o)) {}
  IncomingConnectionPtr NewJanusMultiConnection(const base::ContextPtr& ctx, const janus::JanusConnectionParams& params,
                                                std::shared_ptr<network::Monitor> monitor) override {
    return std::make_shared<multiAdapter>(janus::NewMultiConnection(ctx, params, std::move(monitor), options_));
  }

 private:
  std::vector<janus::MultiConnectionOption> options_;
};

class defaultChConnectionFactory : public ChConnectionFactory {
 public:
  OutgoingConnectionPtr NewConnection(const base::ContextPtr& ctx, const std::vector<connection::TrackType>& tracks,
                                      const base::log::Logger& logger, MetricsPtr metrics,
                                      const std::string& shpURL) override {
    return std::make_shared<chAdapter>(chconn::NewConnection(ctx, tracks, logger, std::move(metrics), shpURL));
  }
};

class h264WriterFactory : public RecordingWriterFactory {
 public:
  // Opens an H264Writer at the given path and wraps it as a RecordingWriter. An open failure is
  // returned as the error.
  base::Result<std::unique_ptr<RecordingWriter>> NewWriter(const std::string& fileName) override {
    auto w = media::H264Writer::New(fileName);
    if (!w) return base::Fail(w.error());
    return std::unique_ptr<RecordingWriter>(
        std::make_unique<common::RecordingWriterOf<media::H264Writer>>(std::move(*w)));
  }
};

}  // namespace

std::shared_ptr<JanusMultiConnectionFactory> DefaultJanusMultiConnectionFactory(
    std::vector<janus::MultiConnectionOption> options) {
  return std::make_shared<defaultJanusMultiConnectionFactory>(std::move(options));
}
std::shared_ptr<ChConnectionFactory> DefaultChConnectionFactory() {
  return std::make_shared<defaultChConnectionFactory>();
}
std::shared_ptr<RecordingWriterFactory> DefaultRecordingWriterFactory() {
  return std::make_shared<h264WriterFactory>();
}

// The name is video-<session>-<mid>-<counter>.h264, with both ids passed through
// media::FileNamePart, and it is joined to dir with exactly one slash. For example, dir "rec" and
// dir "rec/" both give "rec/video-s-0-3.h264" for counter 3, when FileNamePart leaves "s" and "0"
// as they are. An empty dir leaves the name relative.
std::string recordingPath(const std::string& dir, const std::string& sessionId, const std::string& mid, int counter) {
  std::string name = "video-" + media::FileNamePart(sessionId) + "-" + media::FileNamePart(mid) + "-" +
                     std::to_string(counter) + ".h264";
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Options run in order after the defaults are set, so for each field the last option given wins.
Option WithJanusMultiConnectionFactory(std::shared_ptr<JanusMultiConnectionFactory> f) {
  return [f](SessionManager& m) { m.janusMultiConnectionFactory = f; };
}
Option WithChConnectionFactory(std::shared_ptr<ChConnectionFactory> f) {
  return [f](SessionManager& m) { m.chConnectionFactory = f; };
}
Option WithRecordingWriterFactory(std::shared_ptr<RecordingWriterFactory> f) {
  return [f](SessionManager& m) { m.recordingWriterFactory = f; };
}
Option WithCollectorFactory(std::shared_ptr<metrics::CollectorFactory> f) {
  return [f](SessionManager& m) { m.metricsCollectorFactory = f; };
}
Option WithRecordingDir(std::string dir) {
  return [dir](SessionManager& m) { m.recordingDir = dir; };
}
// retryInterval spaces out attempts to create a recording file after one fails. errorInterval
// paces the log lines for those failures.
Option WithRecordingRetry(base::Duration retryInterval, base::Duration errorInterval) {
  return [=](SessionManager& m) {
    m.recordingRetryInterval_ = retryInterval;
    m.recordingErrorInterval_ = errorInterval;
  };
}

// Paces the log lines for failed per-packet writes, both to the outgoing track and to the
// recording.
Option WithPacketErrorInterval(base::Duration interval) {
  return [=](SessionManager& m) { m.packetErrorInterval_ = interval; };
}

Option WithSessionClock(base::ClockPtr clock) {
  // The clock is passed through base::OrRealClock once, when the option is built, and the result
  // is shared by every forwarder.
  return [clock = base::OrRealClock(std::move(clock))](SessionManager& m) { m.clock_ = clock; };
}

std::shared_ptr<SessionManager> NewSessionManager(const base::ContextPtr& ctx, const base::ContextPtr& cleanupCtx,
                                                  const base::log::Logger& logger, FetcherPtr fetcher,
                                                  CastwellClientPtr castwellClient,
                                                  std::shared_ptr<network::Monitor> networkMonitor, std::string shpURL,
                                                  JanusClientPtr janusClient, std::vector<Option> options) {
  // The manager must be owned by a shared_ptr, because Create calls shared_from_this.
  auto m = std::shared_ptr<SessionManager>(new SessionManager());
  m->ctx = ctx;
  // A null cleanup context falls back to base::Background().
  m->cleanupCtx = cleanupCtx ? cleanupCtx : base::Background();
  m->logger = logger.With({{"sessionType", "Video"}});
  m->fetcher = std::move(fetcher);
  m->castwellClient = std::move(castwellClient);
  m->networkMonitor = std::move(networkMonitor);
  m->janusMultiConnectionFactory = DefaultJanusMultiConnectionFactory();
  m->chConnectionFactory = DefaultChConnectionFactory();
  m->recordingWriterFactory = DefaultRecordingWriterFactory();
  m->metricsCollectorFactory = std::make_shared<metrics::DefaultCollectorFactory>();
  m->janusClient = std::move(janusClient);
  m->shpURL = std::move(shpURL);
  m->wg = std::make_unique<base::TaskGroup>();
  // Runs last, so each option overrides the matching default set above.
  for (auto& o : options) o(*m);
  return m;
}

base::Status SessionManager::Create(const castwell::StartVideoSessionRequest& request, const std::string& userID,
                                    bool audioNack) {
  // Both ids must be present and non-empty. The check runs before any session is touched, so a bad
  // request leaves a running session of the same id alone.
  if (!request.TeamId || request.TeamId->empty()) return base::Fail("TeamId is required");
  if (!request.OrganisationId || request.OrganisationId->empty()) return base::Fail("OrganisationId is required");

  // A running session of the same id is ended first, so that its stop requests reach the
  // backend before the new subscription and no session is left unreachable.
  SessionPtr earlier;
  {
    // Only a shared lock is needed to find the earlier session. It is released before Cancel and
    // Wait, so the wait never blocks while holding mu.
    base::SharedLock g(mu);
    auto it = sessions.find(request.Id);
    if (it != sessions.end()) earlier = it->second;
  }
  if (earlier) {
    logger.Info("Ending running session replaced by a new subscription", {{"sessionId", request.Id}});
    earlier->Cancel();
    earlier->Wait();
  }

  auto s = std::shared_ptr<Session>(new Session());
  s->logger = logger.With({{"sessionId", request.Id}});
  std::tie(s->ctx, s->cancel) = base::WithCancel(ctx);
  s->wg = std::make_unique<base::TaskGroup>();
  metrics::SessionMetadata meta{request.Id, request.EventId, *request.TeamId, userID, *request.OrganisationId, 2};
  s->metrics = metricsCollectorFactory->NewCollector(s->ctx, s->logger.With({{"component", "Metrics"}}), meta);
  s->sessionID = request.Id;
  // A raw pointer: forwarders read the recording settings, the clock and the intervals through it.
  s->manager = this;
  s->networkMonitor = networkMonitor;
  s->fetcher = fetcher;
  s->teamId = *request.TeamId;
  s->streamType = request.Type;
  s->height = request.Height;
  s->eventId = request.EventId;
  s->logger.Debug("Starting incoming connections");

  janus::JanusConnectionParams params;
  params.cleanupCtx = cleanupCtx;
  params.logger = s->logger;
  params.fetcher = fetcher;
  params.castwellClient = castwellClient;
  params.janusClient = janusClient;
  params.videoSessionId = request.Id;
  params.teamId = s->teamId;
  params.streamType = s->streamType;
  params.height = s->height;
  params.eventId = s->eventId;
  params.metrics = s->metrics;
  params.audioNack = audioNack;
  s->incomingConnection = janusMultiConnectionFactory->NewJanusMultiConnection(s->ctx, params, networkMonitor);
  // When incoming fails to connect, the session is cancelled, and its incoming connection and
  // metrics are waited on before the error returns. It was never put in the map.
  if (auto st = s->incomingConnection->Connect(); !st) {
    s->cancel();
    s->incomingConnection->Wait();
    if (s->metrics) s->metrics->Wait();
    return base::FailWrap("failed to connect incoming connection", st.error());
  }
  // When the incoming connection ends for any reason, the whole session is cancelled, which stops
  // the forwarders and the outgoing connection too.
  s->wg->Go([s] {
    s->incomingConnection->Wait();
    s->cancel();
  });

  // The task group includes the watcher waiting on the incoming connection, so wg->Wait also waits
  // for incoming. The outgoing connection is waited on only if it was made.
  auto fail = [&](base::Error err) -> base::Status {
    s->cancel();
    s->wg->Wait();
    if (s->outgoingConnection) s->outgoingConnection->Wait();
    if (s->metrics) s->metrics->Wait();
    return base::Fail(std::move(err));
  };

  auto tracks = s->incomingConnection->GetTrackTypes();
  if (tracks.empty()) return fail(base::Error("no track types found from incoming connections"));
  s->logger.Debug("Track types fetched successfully", {{"count", tracks.size()}});

  s->outgoingConnection = chConnectionFactory->NewConnection(s->ctx, tracks, s->logger, s->metrics, shpURL);
  if (auto st = s->outgoingConnection->Connect(); !st) {
    return fail(base::Wrap("failed to create outgoing connection", st.error()));
  }
  s->wg->Go([s] {
    s->outgoingConnection->Wait();
    s->cancel();
  });
  // One forwarding task per track MID, each running until the session context ends.
  for (const auto& t : tracks) {
    s->wg->GoTask([s, mid = t.Mid] { s->forwardPackets(mid); });
  }

  SessionPtr displaced;
  {
    // The slot is written under the exclusive lock. Any session stored there since the earlier
    // check belongs to a concurrent Create of the same id and is cancelled outside the lock.
    base::LockGuard g(mu);
    auto& slot = sessions[request.Id];
    displaced = slot;
    slot = s;
  }
  // Another subscribe of this id finished meanwhile: its session would be left unreachable.
  if (displaced) displaced->Cancel();
  auto self = shared_from_this();
  // The task holds self, so the manager outlives every session still shutting down.
  wg->Go([self, s] { self->endSessionWhenDone(s); });
  return {};
}

void SessionManager::endSessionWhenDone(const SessionPtr& s) {
  // Blocks until the session context ends: through Cancel, through either connection ending, or
  // through the manager's context.
  s->ctx->Wait();
  {
    base::LockGuard g(mu);
    auto it = sessions.find(s->sessionID);
    // Erases only when the entry is still this session, so a replacement stored under the same id
    // stays in place.
    if (it != sessions.end() && it->second == s) {
      sessions.erase(it);
      logger.Debug("Deleted session", {{"sessionId", s->sessionID}});
    }
  }
  // Waiting starts only after the entry is gone, so lookups stop finding the session while it
  // shuts down.
  s->wg->Wait();
  s->incomingConnection->Wait();
  if (s->outgoingConnection) s->outgoingConnection->Wait();
  if (s->metrics) s->metrics->Wait();
}

// Either out-pointer may be null to skip it. For an unknown id the result is false and the outputs
// are not touched.
bool SessionManager::Get(const std::string& id, IncomingConnectionPtr* in, OutgoingConnectionPtr* out) {
  base::SharedLock g(mu);
  auto it = sessions.find(id);
  if (it == sessions.end()) return false;
  if (in) *in = it->second->incomingConnection;
  if (out) *out = it->second->outgoingConnection;
  return true;
}

void SessionManager::SetRecordingEnabled(bool enabled) {
  base::LockGuard g(mu);
  // recordingEnabled is atomic and forwarders read it without mu. Holding mu only orders this
  // store against other writers of the map.
  recordingEnabled.store(enabled);
}

std::vector<bonding::SessionSnapshot> SessionManager::BondingSnapshots() {
  base::SharedLock g(mu);
  std::vector<bonding::SessionSnapshot> out;
  out.reserve(sessions.size());
  for (auto& [id, s] : sessions) {
    // Every snapshot is taken while holding the shared lock, so a slow BondingSnapshot holds up
    // Create and endSessionWhenDone.
    out.push_back(bonding::SessionSnapshot{id, s->eventId, s->incomingConnection->BondingSnapshot()});
  }
  return out;
}

std::vector<connection::ConnectionState> SessionManager::ConnectionStates() {
  base::SharedLock g(mu);
  std::vector<connection::ConnectionState> out;
  for (auto& [id, s] : sessions) {
    auto v = s->incomingConnection->ConnectionStates();
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}

std::vector<WebRTCStats> SessionManager::ConnectionStats() {
  base::SharedLock g(mu);
  std::vector<WebRTCStats> out;
  for (auto& [id, s] : sessions) {
    auto a = s->incomingConnection->ConnectionStats();
    out.insert(out.end(), a.begin(), a.end());
    // Map entries are stored only after the outgoing connection connected, so outgoingConnection
    // is set for every session listed here.
    auto b = s->outgoingConnection->ConnectionStats();
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

void SessionManager::ResendWebRTCStatus() {
  base::SharedLock g(mu);
  for (auto& [id, s] : sessions) s->ResendWebRTCStatus();
}

void SessionManager::SetPacketDelay(const network::InterfaceID& interfaceId, base::Duration delay) {
  base::SharedLock g(mu);
  for (auto& [id, s] : sessions) s->SetPacketDelay(interfaceId, delay);
}

void SessionManager::SetPacketDropRate(const network::InterfaceID& interfaceId, double rate) {
  base::SharedLock g(mu);
  for (auto& [id, s] : sessions) s->SetPacketDropRate(interfaceId, rate);
}

void Session::ResendWebRTCStatus() {
  outgoingConnection->ResendWebRTCStatus();
  incomingConnection->ResendWebRTCStatus();
}

// One MID's forwarding: called by the receiver on the thread of the path that read the packet,
// one packet at a time.
class Session::trackForwarder {
 public:
  // createErrors_ is paced by the recording error interval; writeErrors_ and recordErrors_ are
  // paced by the packet error interval. All three use the manager's clock.
  trackForwarder(Session& s, std::string mid)
      : s_(s),
        mid_(std::move(mid)),
        createErrors_(s.manager->recordingErrorInterval_, s.manager->clock_),
        writeErrors_(s.manager->packetErrorInterval_, s.manager->clock_),
        recordErrors_(s.manager->packetErrorInterval_, s.manager->clock_) {}

  // For each packet, the recording file is opened or closed as the setting requires, then the
  // packet goes to the outgoing track, then to the recording. A failed outgoing write does not
  // stop the same packet being recorded.
  void Forward(const rtc::rtp::Packet& pkt) {
    bool recording = s_.manager->RecordingEnabled();
    if (recording && !writer_) {
      // nextAttempt_ starts at the clock's epoch, so the first packet seen while recording tries
      // at once. For example, with a 5 s retry interval and a failure at t=10 s, the next attempt
      // comes with the first packet at or after t=15 s.
      if (auto now = s_.manager->clock_->Now(); now >= nextAttempt_) {
        // The counter advances on every attempt, failed or not, and again after recording is
        // turned off and on. Each new file therefore gets a fresh name: a failure on -0 means the
        // next attempt writes -1.
        std::string path = recordingPath(s_.manager->recordingDir, s_.sessionID, mid_, counter_++);
        auto w = s_.manager->recordingWriterFactory->NewWriter(path);
        if (!w) {
          // A file that cannot be created (a full disk, a name too long) is tried again at a
          // slower pace than the packets, and reported in one line per interval.
          nextAttempt_ = now + s_.manager->recordingRetryInterval_;
          // n is nonzero only when a log line is due, and then it holds the failures counted since
          // the last line.
          if (auto n = createErrors_.Occurred()) {
            s_.logger.Error("Failed to create H264 writer",
                            {{"error", w.error()}, {"filename", path}, {"attempts", static_cast<int64_t>(n)}});
          }
        } else {
          writer_ = std::move(*w);
        }
      }
    }
    // Turning recording off closes this track's file when its next packet arrives, not at the
    // moment of the change.
    if (!recording && writer_) {
      s_.logger.Debug("Recording disabled, closing writer");
      Close();
    }
    // Logs one packet in 512: those whose low nine sequence bits are zero, such as 0, 512 and
    // 1024.
    if ((pkt.header.sequenceNumber & 0x1ff) == 0 && s_.logger.Enabled(base::log::kTrace)) {
      s_.logger.Trace("Sending RTP packet", {{"ssrc", pkt.header.ssrc},
                                             {"seq", pkt.header.sequenceNumber},
                                             {"ts", pkt.header.timestamp},
                                             {"size", pkt.payload.size()},
                                             {"mid", mid_}});
    }
    if (auto st = s_.outgoingConnection->WriteRTP(mid_, pkt); !st) {
      if (auto n = writeErrors_.Occurred())
        s_.logger.Error("Failed to write RTP packet to output track",
                        {{"error", st.error()}, {"count", static_cast<int64_t>(n)}});
    }
    // A writer created earlier in this call already gets this packet, so recording starts with the
    // packet that opened the file.
    if (writer_) {
      if (auto st = writer_->WriteRTP(pkt); !st) {
        if (auto n = recordErrors_.Occurred())
          s_.logger.Error("Failed to write RTP packet to H264",
                          {{"error", st.error()}, {"count", static_cast<int64_t>(n)}});
      }
    }
  }

  void Close() {
    if (!writer_) return;
    // The writer is dropped even when Close fails, so the next enable starts a new file with the
    // next counter.
    if (auto st = writer_->Close(); !st) s_.logger.Error("Failed to close H264 writer", {{"error", st.error()}});
    writer_.reset();
  }

 private:
  Session& s_;
  const std::string mid_;
  std::unique_ptr<RecordingWriter> writer_;
  int counter_ = 0;
  base::Clock::time_point nextAttempt_{};
  base::LogLimiter createErrors_;
  // Per packet: one line per interval with the failures since the last one.
  base::LogLimiter writeErrors_, recordErrors_;
};

void Session::forwardPackets(const std::string& mid) {
  // The forwarder is shared with the sink, so it stays alive while a packet in flight is still
  // being forwarded.
  auto fwd = std::make_shared<trackForwarder>(*this, mid);
  incomingConnection->SetPacketSink(mid, [fwd](const rtc::rtp::Packet& p) { fwd->Forward(p); });
  ctx->Wait();
  logger.Debug("Context cancelled, stopping forwarding");
  // Returns once a packet in flight has been forwarded; nothing is forwarded after it.
  incomingConnection->SetPacketSink(mid, nullptr);
  // The file is closed only after the sink is removed, so no packet is written to a closed writer.
  fwd->Close();
}

}  // namespace streamhop::connection::video::session
