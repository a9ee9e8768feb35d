// Start-up of the service: logger, local domain, listener, router, serving until the root
// context ends.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "fetcher/fetcher.h"
#include "logging/uploader.h"
#include "main/config.h"
#include "main/stops.h"
#include "router/listener.h"
#include "router/router.h"

namespace streamhop::castwell {
class Client;
}

namespace streamhop::main {

// Opens the TCP listener; network is "tcp", address "host:port".
class ListenerFactory {
 public:
  virtual ~ListenerFactory() = default;
  virtual base::Result<router::Listener> NewListener(const std::string& network, const std::string& address) = 0;
};

// Opens a file for writing; the descriptor belongs to the caller.
class FileOpener {
 public:
  virtual ~FileOpener() = default;
  virtual base::Result<int> OpenFile(const std::string& name, int flags, mode_t perm) = 0;
};

// Serves HTTPS on the listener until stopped; met by router::Router through routerServer.
class TLSServer {
 public:
  virtual ~TLSServer() = default;
  virtual base::Status ServeTLS(router::Listener listener) = 0;
};

// The operating system's TCP listener and files.
class listenerFactory : public ListenerFactory {
 public:
  base::Result<router::Listener> NewListener(const std::string& network, const std::string& address) override;
};
class fileOpener : public FileOpener {
 public:
  base::Result<int> OpenFile(const std::string& name, int flags, mode_t perm) override;
};

// Reads API_URL, builds the logger, derives the domain, binds the loopback listener, announces
// the port and serves until ctx ends. A clean shutdown returns success.
base::Status run(const base::ContextPtr& ctx, const Config& cfg, ListenerFactory& listeners, FileOpener& files);

// The service logger: standard output's text sink, the optional JSON log file and the log
// upload unless switched off, every record carrying "pid". The log file stops receiving
// records as soon as ctx ends.
base::Result<base::log::Logger> setupLogger(const base::ContextPtr& ctx, const Config& cfg,
                                            const base::log::Logger& stdoutLogger,
                                            std::shared_ptr<logging::CastwellClient> castwellClient, FileOpener& files);

// Builds the router and wires every subsystem onto it; all routes are registered on return.
// With stops, the session managers' backend calls are counted there (see StopLedger).
std::shared_ptr<router::Router> setupRouter(const base::ContextPtr& ctx, const Config& cfg,
                                            const base::log::Logger& logger,
                                            std::shared_ptr<fetcher::AuthenticatedFetcher> fetcher,
                                            std::shared_ptr<castwell::Client> castwellClient, const std::string& domain,
                                            const std::string& serviceURL, std::shared_ptr<StopLedger> stops = nullptr);

// How long after the signal a clean shutdown still waits for backend stop requests under way:
// the same 5 s as the graceful shutdown of the server, and as each stop request's own limit.
inline constexpr base::Duration stopRequestGrace = std::chrono::seconds(5);

// Serves through server; the cancellation error of a clean shutdown counts as success.
base::Status serveTLS(TLSServer& server, router::Listener listener);

// Makes a log file descriptor write nowhere from now on, without freeing its number for reuse
// while sinks may still hold it.
void retireLogFile(int fd);

}  // namespace streamhop::main
