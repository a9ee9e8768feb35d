// The streamhop executable.
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "base/context.h"
#include "base/fdwait.h"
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

  // Interrupt and terminate are blocked before any other thread exists, so no thread is ever
  // interrupted by them; one waiting task takes them: the first cancels the root context,
  // later ones change nothing.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  auto [root, cancel] = base::WithCancel(base::Background());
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

  const int sigfd = ::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
  if (sigfd >= 0) {
    // A parked task reads them, so no thread is held for the wait; started once the flags are
    // good, so a usage error ends before the workers exist.
    base::GoTask([sigfd, cancel = cancel] {
      base::FdWaiter ready(sigfd);
      for (;;) {
        signalfd_siginfo info;
        const ssize_t n = ::read(sigfd, &info, sizeof info);
        if (n == static_cast<ssize_t>(sizeof info)) {
          cancel();
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
          (void)ready.Wait(base::FdWaiter::kReadable, base::Background());
        } else {
          std::fprintf(stderr, "signalfd: %s\n", n < 0 ? std::strerror(errno) : "short read");
          return;
        }
      }
    });
  } else {
    base::Go([signals, cancel = cancel] {
      for (;;) {
        int sig = 0;
        if (sigwait(&signals, &sig) == 0) cancel();
      }
    });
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
