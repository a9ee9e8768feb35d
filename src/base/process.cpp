/*
 * Runs a program through posix_spawnp, with its stdout on a pipe and its stdin and stderr on
 * /dev/null. It reads the pipe until end of file while the caller waits on readability, then reaps
 * the child. If the context ends during the read or the reap, the child is killed and the result
 * becomes the context's error.
 */
#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fdwait.h"
#include "base/task.h"

extern char** environ;

namespace streamhop::base {

namespace {

// The child's exit status, waited for without polling: through a pidfd the calling task parks
// (a plain thread sleeps in poll); without one, waitpid runs on the blocking pool. When ctx
// ends first the child is killed and still reaped; the result says so.
struct Reaped {
  int status = 0;
  bool killed = false;
};

Reaped Reap(pid_t pid, const ContextPtr& ctx) {
  Reaped r;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    {
      FdWaiter w(pidfd);
      ContextPtr waitCtx = ctx;
      for (;;) {
        const pid_t got = ::waitpid(pid, &r.status, WNOHANG);
        // With WNOHANG, waitpid returns 0 while the child runs and the pid once it has exited; any
        // error other than EINTR also ends the loop.
        if (got == pid || (got < 0 && errno != EINTR)) break;
        if (got < 0) continue;
        // A failed wait means ctx ended. The child is killed, and waiting goes on under Background
        // so the exit is still reaped.
        if (!w.Wait(FdWaiter::kReadable, waitCtx)) {
          ::kill(pid, SIGKILL);
          r.killed = true;
          waitCtx = Background();
        }
      }
    }
    ::close(pidfd);
    return r;
  }
  // Without a pidfd, the blocking waitpid below cannot be interrupted. So only a context that is
  // already done kills the child here.
  if (ctx->IsDone()) {
    ::kill(pid, SIGKILL);
    r.killed = true;
  }
  RunBlocking([&] {
    while (::waitpid(pid, &r.status, 0) < 0 && errno == EINTR) {
    }
  });
  return r;
}

}  // namespace

Result<ProcessResult> RunProcess(const ContextPtr& ctxIn, const std::vector<std::string>& argv) {
  if (argv.empty()) return Fail("no program given");
  const ContextPtr ctx = ctxIn ? ctxIn : Background();
  int fds[2];
  // O_CLOEXEC keeps both ends out of the child except through the dup2 onto fd 1.
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(std::string("pipe: ") + std::strerror(errno));
  // Only our end: the child's stdout stays a plain blocking pipe.
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write end must be closed, or read would never see end of file once the child
  // exits.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return Fail("exec: \"" + argv[0] + "\": " + std::strerror(rc));
  }
  ProcessResult res;
  bool ended = false;
  {
    FdWaiter out(fds[0]);
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n > 0) {
        res.out.append(buf, static_cast<size_t>(n));
        continue;
      }
      // Zero means end of file: the child closed its stdout. Errors other than EAGAIN end the read
      // with what was gathered so far.
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) break;
      if (!out.Wait(FdWaiter::kReadable, ctx)) {
        ended = true;
        break;
      }
    }
  }
  close(fds[0]);
  const Reaped r = Reap(pid, ctx);
  // Either flag means ctx ended, so the output read so far is dropped and ctx's error is returned.
  if (ended || r.killed) return std::unexpected(*ctx->Err());
  if (WIFEXITED(r.status)) res.exit_status = WEXITSTATUS(r.status);
  else if (WIFSIGNALED(r.status)) res.exit_status = 128 + WTERMSIG(r.status);
  return res;
}

}  // namespace streamhop::base
