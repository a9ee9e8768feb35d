// The streamhop executable.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "base/context.h"
#include "base/task.h"
#include "main/config.h"
#include "main/run.h"

namespace {

// Whatever is still running ends with the process; only the buffered output is flushed.
[[noreturn]] void End(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
#if defined(__SANITIZE_ADDRESS__)
  // _exit skips the sanitizers' leak check: a clean end runs it here, so a leak fails the
  // suites that stop the service (LeakSanitizer's report on stderr, its exit status).
  if (status == 0) __lsan_do_leak_check();
#endif
  ::_exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace streamhop;

  // Interrupt and terminate are taken by one waiting task before any other thread exists, so
  // no thread is ever interrupted by them; the first cancels the root context, later ones
  // change nothing.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  auto [root, cancel] = base::WithCancel(base::Background());
  base::Go([signals, cancel = cancel] {
    for (;;) {
      int sig = 0;
      if (sigwait(&signals, &sig) == 0) cancel();
    }
  });

  std::string program = argc > 0 ? argv[0] : "streamhop";
  auto flags = main::parseFlags(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (flags.outcome == main::FlagResult::kHelp) {
    std::fputs(main::Usage(program).c_str(), stderr);
    End(0);
  }
  if (flags.outcome == main::FlagResult::kError) {
    std::fprintf(stderr, "%s\n%s", flags.error.c_str(), main::Usage(program).c_str());
    End(2);
  }

  main::listenerFactory listeners;
  main::fileOpener files;
  auto st = main::run(root, flags.config, listeners, files);
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    End(1);
  }
  End(0);
}
