#include "base/fdwait.h"

#include <poll.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>

#include "base/sync.h"
#include "base/task.h"
#include "base/worker.h"

namespace streamhop::base {

namespace asio = boost::asio;

struct FdWaiter::Impl : std::enable_shared_from_this<Impl> {
  Impl(Worker& owner, int f) : w(owner), fd(f), sd(owner.Io(), f) {}

  Worker& w;
  const int fd;
  asio::posix::stream_descriptor sd;  // used on w's thread only
  std::mutex mu;
  // Per direction (readable, writable): waiting tasks and whether a reactor wait is pending.
  detail::WaitList waiters[2];
  bool armed[2] = {false, false};

  // On w's thread. One reactor wait per direction serves every waiting task.
  void Arm(int dir) {
    sd.async_wait(dir == 0 ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
                  [self = shared_from_this(), dir](const boost::system::error_code&) {
                    std::lock_guard g(self->mu);
                    self->armed[dir] = false;
                    self->waiters[dir].NotifyAll();
                  });
  }

  Status TaskWait(int events, const Context* ctx, std::optional<Clock::time_point> deadline);
  Status PollWait(int events, const Context* ctx, std::optional<Clock::time_point> deadline);
};

namespace {
Worker& Home() {
  Worker* w = CurrentWorker();
  return w ? *w : NextWorker();
}
}  // namespace

FdWaiter::FdWaiter(int fd) : impl_(std::make_shared<Impl>(Home(), fd)) {}

FdWaiter::~FdWaiter() {
  // A destructor must not throw: a failure here is reported like an escaped task exception.
  try {
    auto impl = impl_;
    // Off the reactor before the owner may close fd: a later deregistration would hit whatever
    // descriptor reused the number.
    auto release = [impl] { impl->sd.release(); };
    if (impl->w.IsCurrent()) {
      release();
      return;
    }
    Event done;
    impl->w.Post([&] {
      release();
      done.Set();
    });
    (void)done.Wait(Background());
  } catch (const std::exception& e) {
    detail::Report({RuntimeReport::Kind::kTaskException, std::string("fd waiter: ") + e.what()});
  } catch (...) {
    detail::Report({RuntimeReport::Kind::kTaskException, "fd waiter: unknown exception"});
  }
}

int FdWaiter::Fd() const { return impl_->fd; }

Status FdWaiter::Wait(int events, const ContextPtr& ctx, std::optional<Clock::time_point> deadline) {
  if (!InTask()) return impl_->PollWait(events, ctx.get(), deadline);
  return impl_->TaskWait(events, ctx.get(), deadline);
}

Status FdWaiter::Impl::TaskWait(int events, const Context* ctx, std::optional<Clock::time_point> deadline) {
  detail::Parker& p = detail::CurrentParker();
  const uint64_t seq = p.Begin();
  detail::Waiter nodes[2] = {{&p, seq}, {&p, seq}};
  bool arm[2] = {false, false};
  {
    std::lock_guard g(mu);
    for (int d = 0; d < 2; d++) {
      if (!(events & (1 << d))) continue;
      waiters[d].Link(&nodes[d]);
      if (!armed[d]) arm[d] = armed[d] = true;
    }
  }
  for (int d = 0; d < 2; d++) {
    if (!arm[d]) continue;
    if (w.IsCurrent()) Arm(d);
    else w.Post([self = shared_from_this(), d] { self->Arm(d); });
  }
  detail::Waiter ctxNode(&p, seq);
  const bool ctxLinked = ctx && ctx->LinkWaiter(&ctxNode);
  Status res;
  for (;;) {
    {
      std::lock_guard g(mu);
      if (((events & kReadable) && !nodes[0].linked) || ((events & kWritable) && !nodes[1].linked)) break;
    }
    if (ctx && ctx->IsDone()) {
      res = std::unexpected(*ctx->Err());
      break;
    }
    if (deadline && Clock::now() >= *deadline) {
      res = std::unexpected(DeadlineExceeded());
      break;
    }
    p.Park(seq, deadline);
    p.Rearm(seq);
  }
  {
    std::lock_guard g(mu);
    waiters[0].Unlink(&nodes[0]);
    waiters[1].Unlink(&nodes[1]);
  }
  if (ctxLinked) ctx->UnlinkWaiter(&ctxNode);
  p.End(seq);
  return res;
}

Status FdWaiter::Impl::PollWait(int events, const Context* ctx, std::optional<Clock::time_point> deadline) {
  const short want = static_cast<short>(((events & kReadable) ? POLLIN : 0) | ((events & kWritable) ? POLLOUT : 0));
  detail::Parker& p = detail::CurrentParker();
  const uint64_t seq = p.Begin();
  detail::Waiter ctxNode(&p, seq);
  const bool ctxLinked = ctx && ctx->LinkWaiter(&ctxNode);
  Status res;
  for (;;) {
    if (ctx && ctx->IsDone()) {
      res = std::unexpected(*ctx->Err());
      break;
    }
    int timeoutMs = -1;
    if (deadline) {
      const auto left = *deadline - Clock::now();
      if (left <= Duration::zero()) {
        res = std::unexpected(DeadlineExceeded());
        break;
      }
      timeoutMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    const int wake = detail::ThreadPollBegin(seq);
    if (wake >= 0) {
      pollfd fds[2] = {{fd, want, 0}, {wake, POLLIN, 0}};
      const int r = poll(fds, 2, timeoutMs);
      detail::ThreadPollEnd();
      // Errors and hang-ups count as ready: the caller's own call reports them.
      if ((r > 0 && fds[0].revents) || (r < 0 && errno != EINTR)) break;
    }
    p.Rearm(seq);
  }
  if (ctxLinked) ctx->UnlinkWaiter(&ctxNode);
  p.End(seq);
  return res;
}

}  // namespace streamhop::base
