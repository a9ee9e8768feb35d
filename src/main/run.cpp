/*
 * Wires the service together and runs it until its context ends. run reads API_URL, builds the
 * authenticated fetcher and castwell client, and sets up the logger: stdout always, plus an
 * optional file and an optional upload sink. startService derives the local domain, opens a
 * loopback listener, prints the port and builds the router, with the network monitor, the audio
 * and video session managers and the admin routes. It then serves TLS until cancellation, and
 * finally waits a bounded time for the backend stop requests recorded in a StopLedger. The small
 * adapter classes only forward calls to the concrete clients and managers.
 */
#include "main/run.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "base/stacktrace.h"
#include "base/task.h"
#include "castwell/client.h"
#include "connection/video/janus/janus.h"
#include "connection/audio/session/session.h"
#include "connection/video/session/session.h"
#include "handlers/handlers.h"
#include "janus/client.h"
#include "logging/api_handler.h"
#include "logging/multi_handler.h"
#include "main/domain.h"
#include "network/cache.h"
#include "network/handler.h"
#include "network/monitor.h"
#include "synchroniser/client.h"

namespace streamhop::main {

using base::ContextPtr;
using base::Error;
using base::Result;
using base::Status;
using base::log::Logger;

namespace {

// The logging package's view of the castwell client.
class castwellUploads : public logging::CastwellClient {
 public:
  // Shares ownership of the castwell client, so the uploader keeps it alive.
  explicit castwellUploads(std::shared_ptr<castwell::Client> c) : c_(std::move(c)) {}
  Status UploadLogs(const ContextPtr& ctx, const std::vector<base::json::Json>& logs) override {
    return c_->UploadLogs(ctx, logs);
  }

 private:
  std::shared_ptr<castwell::Client> c_;
};

// A session manager as the administrative endpoints see it.
template <class M>
class adminSessions : public handlers::AdminSessionManager {
 public:
  // Every method forwards unchanged to the shared manager, for either the audio or the video
  // session type.
  explicit adminSessions(std::shared_ptr<M> m) : m_(std::move(m)) {}
  std::vector<connection::ConnectionState> ConnectionStates() override { return m_->ConnectionStates(); }
  std::vector<handlers::WebRTCStats> ConnectionStats() override { return m_->ConnectionStats(); }
  void ResendWebRTCStatus() override { m_->ResendWebRTCStatus(); }
  void SetPacketDelay(const network::InterfaceID& id, base::Duration d) override { m_->SetPacketDelay(id, d); }
  void SetPacketDropRate(const network::InterfaceID& id, double rate) override { m_->SetPacketDropRate(id, rate); }
  void SetRecordingEnabled(bool enabled) override { m_->SetRecordingEnabled(enabled); }

 private:
  std::shared_ptr<M> m_;
};

class routerServer : public TLSServer {
 public:
  // Lets serveTLS take the router through the TLSServer interface.
  explicit routerServer(std::shared_ptr<router::Router> r) : r_(std::move(r)) {}
  Status ServeTLS(router::Listener listener) override { return r_->ServeTLS(std::move(listener)); }

 private:
  std::shared_ptr<router::Router> r_;
};

// Returns the first failure from domain derivation, the listener or the server, each logged before
// it is returned; a server ended by cancellation counts as success.
Status startService(const ContextPtr& ctx, const Config& cfg, ListenerFactory& listeners, const Logger& logger,
                    const std::shared_ptr<fetcher::AuthenticatedFetcher>& fetcher,
                    const std::shared_ptr<castwell::Client>& castwellClient, const std::string& apiURL) {
  auto domain = deriveSHPDomain(apiURL);
  if (!domain) {
    logger.Error("failed to derive SHP domain", {{"error", domain.error()}});
    return std::unexpected(domain.error());
  }
  logger.Info("derived SHP domain", {{"domain", *domain}});

  // Listens on loopback only; a requested port of 0 lets the system pick one, and out-of-range
  // ports are rejected by the listener factory.
  auto listener = listeners.NewListener("tcp", "127.0.0.1:" + std::to_string(cfg.RequestedPort));
  if (!listener) {
    logger.Error("failed to create listener", {{"error", listener.error()}});
    return std::unexpected(listener.error());
  }
  // The port actually bound, which differs from the requested one when 0 was requested.
  int port = listener->Port();
  std::string serviceURL = "https://" + *domain + ":" + std::to_string(port) + "/";
  {
    // Written directly: the desktop client reads the port from this exact line.
    base::LockGuard g(base::log::StdoutMutex());
    std::fprintf(stdout, "Listening on port %d\n", port);
    std::fflush(stdout);
  }
  logger.Info("server started", {{"port", port}, {"url", serviceURL}});

  auto stops = std::make_shared<StopLedger>();
  // Holds the clock count at which ctx ended; 0 means it has not ended yet.
  auto signalled = std::make_shared<std::atomic<StopLedger::Clock::rep>>(0);
  // Runs when ctx ends and stamps that moment, so the stop grace below counts from the signal and
  // not from the server's return.
  base::AfterFunc(ctx, [signalled] { signalled->store(StopLedger::Clock::now().time_since_epoch().count()); });
  auto r = setupRouter(ctx, cfg, logger, fetcher, castwellClient, *domain, serviceURL, stops);
  routerServer server(r);
  if (auto st = serveTLS(server, std::move(*listener)); !st) {
    logger.Error("server failed", {{"error", st.error()}});
    return st;
  }
  // The sessions send their stop requests as the signal ends them; the process ending now
  // would cut those short, leaving the backend's sessions running.
  auto at = signalled->load();
  // If the server returned without ctx ending, the grace starts now.
  auto from = at ? StopLedger::Clock::time_point(StopLedger::Clock::duration(at)) : StopLedger::Clock::now();
  // Waits at most the grace period for the session stop requests recorded in the ledger, then
  // exits anyway with a warning giving how many are owed.
  if (!stops->WaitSettled(from + stopRequestGrace)) {
    logger.Warn("backend stop requests still under way at exit", {{"owed", stops->Owed()}});
  }
  return {};
}

}  // namespace

// Splits at the last colon so a bracketed IPv6 host such as "[::1]:80" works, then strips the
// brackets.
Result<router::Listener> listenerFactory::NewListener(const std::string& network, const std::string& address) {
  if (network != "tcp") return base::Fail("listen " + network + ": unknown network " + network);
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return base::Fail("listen tcp " + address + ": missing port in address");
  std::string host = address.substr(0, colon), portText = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  char* end = nullptr;
  errno = 0;
  long port = std::strtol(portText.c_str(), &end, 10);
  // Rejects an empty port, trailing characters, strtol overflow and anything outside 0 to 65535.
  if (portText.empty() || *end != '\0' || errno != 0 || port < 0 || port > 65535) {
    return base::Fail("listen tcp: address " + portText + ": invalid port");
  }
  return router::Listener::Listen(host, static_cast<uint16_t>(port));
}

Result<int> fileOpener::OpenFile(const std::string& name, int flags, mode_t perm) {
  // O_CLOEXEC is added to whatever flags the caller passes, so the descriptor is not inherited
  // across exec.
  int fd = ::open(name.c_str(), flags | O_CLOEXEC, perm);
  if (fd < 0) return base::Fail("open " + name + ": " + std::strerror(errno));
  return fd;
}

// The descriptor number stays valid but now refers to /dev/null, so a handler still holding it
// keeps writing harmlessly; if /dev/null cannot be opened, fd is left as it was.
void retireLogFile(int fd) {
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, fd);  // atomic: a write in flight finishes on the file, later ones go nowhere
    ::close(null);
  }
}

// Fails only if the log file cannot be opened; the returned logger fans each record out to every
// sink and tags it with the process id.
Result<Logger> setupLogger(const ContextPtr& ctx, const Config& cfg, const Logger& stdoutLogger,
                           std::shared_ptr<logging::CastwellClient> castwellClient, FileOpener& files) {
  std::vector<base::log::HandlerPtr> sinks{stdoutLogger.handler()};
  if (!cfg.LogFile.empty()) {
    // Owner-only: the log holds session details.
    auto fd = files.OpenFile(cfg.LogFile, O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (!fd) return base::FailWrap("failed to open log file", fd.error());
    int f = *fd;
    // When ctx ends, the file descriptor is retired rather than closed, so the JSON handler never
    // writes to a closed descriptor.
    base::AfterFunc(ctx, [f] { retireLogFile(f); });
    sinks.push_back(std::make_shared<base::log::JSONHandler>(f, base::log::kDebug));
  }
  if (!cfg.DisableLogUpload) {
    // The uploader gets the stdout logger, so its own messages go to stdout only, never back into
    // the upload or the file.
    auto uploader = logging::NewLogUploader(ctx, base::Background(), std::move(castwellClient), stdoutLogger);
    uploader->Start();
    sinks.push_back(logging::NewAPILogHandler(uploader, base::log::kDebug));
  }
  return Logger(logging::NewMultiHandler(std::move(sinks))).With({{"pid", static_cast<int>(::getpid())}});
}

std::shared_ptr<router::Router> setupRouter(const ContextPtr& ctx, const Config& cfg, const Logger& logger,
                                            std::shared_ptr<fetcher::AuthenticatedFetcher> fetcher,
                                            std::shared_ptr<castwell::Client> castwellClient, const std::string& domain,
                                            const std::string& serviceURL, std::shared_ptr<StopLedger> stops) {
  // The order is also the order of route registration. Everything built here is owned by
  // the routes that hold it and lives as long as the process; it ends with ctx.
  auto r = router::NewRouter(ctx, logger, fetcher, domain);

  // The monitor reads and writes interface state through this file, keyed by the configured cache
  // key.
  auto cachePersistence = network::NewFileCachePersistence(cfg.CacheFilePath);
  auto monitor = network::NewNetworkInterfaceMonitor(ctx, logger, cachePersistence, cfg.CacheKey);
  monitor->Start();
  network::NewHandler(monitor)->RegisterRoutes(*r);

  auto synchroniserClient = synchroniser::NewClient(fetcher, logger);
  auto janusClient = janus::NewClient(fetcher, logger);

  // Backend stop requests run on a context that is never cancelled, so a shutdown does not
  // cut them short.
  base::ContextPtr cleanupCtx = base::Background();

  // The session managers see castwell only through these narrower interfaces.
  auto audioCastwell = connection::audio::synch::CastwellClientOf(castwellClient);
  auto videoCastwell = connection::video::janus::CastwellClientOf(castwellClient);
  // With a ledger, each stop request is recorded so startService can wait for it; a null ledger
  // leaves the clients unwrapped.
  if (stops) {
    audioCastwell = stops->Audio(audioCastwell);
    videoCastwell = stops->Video(videoCastwell);
  }

  auto audioManager = connection::audio::session::NewSessionManager(
      ctx, cleanupCtx, logger, fetcher, audioCastwell, monitor, serviceURL,
      connection::audio::synch::SynchroniserClientOf(synchroniserClient));
  connection::audio::session::RegisterRoutes(*r, audioManager);
  std::shared_ptr<handlers::AdminSessionManager> audioAdmin =
      std::make_shared<adminSessions<connection::audio::session::SessionManager>>(audioManager);

  auto videoManager =
      connection::video::session::NewSessionManager(ctx, cleanupCtx, logger, fetcher, videoCastwell, monitor,
                                                    serviceURL, connection::video::janus::JanusClientOf(janusClient));
  connection::video::session::RegisterRoutes(*r, videoManager);

  // The snapshot callback holds its own reference to the video manager, keeping it alive as long
  // as the admin handlers.
  auto admin = handlers::NewAdminHandlers(
      audioAdmin, std::make_shared<adminSessions<connection::video::session::SessionManager>>(videoManager),
      {handlers::WithBondingSnapshots([videoManager] { return videoManager->BondingSnapshots(); })});
  admin->RegisterRoutes(*r);
  return r;
}

// A Canceled error from the server is the normal shutdown, so it is mapped to success; any other
// error is returned.
Status serveTLS(TLSServer& server, router::Listener listener) {
  auto st = server.ServeTLS(std::move(listener));
  if (!st && !base::Is(st.error(), base::Canceled())) return st;
  return {};
}

// API_URL must be set and non-empty; the stdout logger is built first, so the castwell client can
// log before the full logger exists.
Status run(const ContextPtr& ctx, const Config& cfg, ListenerFactory& listeners, FileOpener& files) {
  const char* env = std::getenv("API_URL");
  if (!env || !*env) return base::Fail("API_URL environment variable not set");
  std::string apiURL = env;

  auto fetcher = fetcher::NewAuthenticatedFetcher();
  Logger stdoutLogger(std::make_shared<base::log::TextHandler>(stdout, base::log::kDebug));
  auto castwellClient = castwell::NewClient(apiURL, fetcher, stdoutLogger);

  auto logger = setupLogger(ctx, cfg, stdoutLogger, std::make_shared<castwellUploads>(castwellClient), files);
  if (!logger) return std::unexpected(logger.error());
  // A failure escaping any task is logged like one escaping start-up.
  base::SetTaskExceptionReporter([l = *logger](const std::string& what) { l.Error("panic", {{"error", what}}); });

  // An exception thrown on this thread during start-up or serving is logged with a stack trace and
  // turned into a failed status instead of escaping main.
  try {
    return startService(ctx, cfg, listeners, *logger, fetcher, castwellClient, apiURL);
  } catch (const std::exception& e) {
    logger->Error("panic", {{"error", e.what()}, {"stack", base::StackTrace()}});
    return base::Fail(std::string("panic: ") + e.what());
  } catch (...) {
    logger->Error("panic", {{"error", "unknown exception"}, {"stack", base::StackTrace()}});
    return base::Fail("panic: unknown exception");
  }
}

}  // namespace streamhop::main
