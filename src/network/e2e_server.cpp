// Test server for the black-box suite while the service's entry point does not yet serve the
// interface routes: the same start-up calls on one router, served over HTTPS on loopback.
//   network_e2e_server [--cache-key K] [--cache-file F]
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "base/task.h"
#include "fetcher/fetcher.h"
#include "network/cache.h"
#include "network/handler.h"
#include "network/monitor.h"
#include "router/listener.h"
#include "router/router.h"

using namespace streamhop;

int main(int argc, char** argv) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // The signals are blocked before any thread starts, so every later thread inherits the mask and
  // only the sigwait below takes SIGINT or SIGTERM. Ignoring SIGPIPE makes a write to a closed
  // connection fail instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  auto [root, cancel] = base::WithCancel(base::Background());
  base::Go([signals, cancel = cancel] {
    int sig = 0;
    // sigwait is retried until it returns a signal. Cancelling root then ends ServeTLS with
    // Canceled.
    while (sigwait(&signals, &sig) != 0) {
    }
    cancel();
  });

  std::string cacheKey, cacheFile = "network_cache.json";
  // Flags come in pairs, and a trailing argument without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--cache-key") cacheKey = argv[i + 1];
    else if (a == "--cache-file") cacheFile = argv[i + 1];
    else {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      return 2;
    }
  }

  base::log::Logger logger(std::make_shared<base::log::TextHandler>(stdout, base::log::kDebug));
  // Port 0 lets the system choose. The printed line is how a caller learns the port, written under
  // StdoutMutex so it does not interleave with other stdout writers that hold it.
  auto listener = router::Listener::Listen("127.0.0.1", 0);
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().Message().c_str());
    return 1;
  }
  {
    std::lock_guard g(base::log::StdoutMutex());
    std::fprintf(stdout, "Listening on port %d\n", listener->Port());
    std::fflush(stdout);
  }

  auto r = router::NewRouter(root, logger, fetcher::NewAuthenticatedFetcher(), "streamhop.test");
  auto persistence = network::NewFileCachePersistence(cacheFile);
  auto monitor = network::NewNetworkInterfaceMonitor(root, logger, persistence, cacheKey);
  monitor->Start();
  network::NewHandler(monitor)->RegisterRoutes(*r);

  auto st = r->ServeTLS(std::move(*listener));
  std::fflush(stdout);
  // Cancellation by a signal is the normal way out. _exit ends the process without running
  // destructors, after stdout has been flushed above.
  if (!st && !base::Is(st.error(), base::Canceled())) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    ::_exit(1);
  }
  ::_exit(0);
}
