#include "base/fdwait.h"

#include <poll.h>

#include <boost/asio/io_context.hpp>
// After io_context: the reactor header needs the scheduler declared.
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/version.hpp>
#include <cerrno>
#include <system_error>

#include "base/lock.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/worker.h"

// The reactor's operation interface is Asio's internal one; it changed in 1.82.
static_assert(BOOST_VERSION >= 106600 && BOOST_VERSION < 108200,
              "FdWaiter drives Asio's reactor directly: check start_op");

namespace streamhop::base {

namespace asio = boost::asio;
namespace ad = boost::asio::detail;

struct FdWaiter::Impl : std::enable_shared_from_this<Impl> {
  // A reactor operation that completes as soon as its direction is reported ready, one per
  // direction and reused. Started without a fresh look, the reactor completes it at once when
  // it saw the descriptor ready while nothing waited (so no report is lost), and otherwise
  // queues it as it is: no epoll_ctl per wait, as a plain descriptor wait makes.
  struct ReadyOp : ad::reactor_op {
    ReadyOp() : ad::reactor_op(boost::system::error_code(), &Perform, &Complete) {}
    static status Perform(ad::reactor_op*) { return done_and_exhausted; }
    static void Complete(void*, ad::operation* base, const boost::system::error_code&, std::size_t) {
      auto* op = static_cast<ReadyOp*>(base);
      const std::shared_ptr<Impl> self = std::move(op->hold);
      {
        LockGuard g(self->mu);
        self->armed[op->dir] = false;
        const detail::Waiter* only = self->waiters[op->dir].Only();
        self->sole[op->dir] = only ? only->parker : nullptr;
        self->waiters[op->dir].NotifyAll();
      }
      // The woken tasks run now, inside this handler, instead of after a pass through the reactor.
      if (self->w.IsCurrent()) self->w.RunReady();
    }
    int dir = 0;
    std::shared_ptr<Impl> hold;  // while queued
  };

  Impl(Worker& owner, int f) : w(owner), fd(f), reactor(asio::use_service<ad::reactor>(owner.Io())) {
    reactor.init_task();
    if (const int err = reactor.register_descriptor(fd, data))
      throw std::system_error(err, std::system_category(), "fd waiter");
    ops[1].dir = 1;
  }

  Worker& w;
  const int fd;
  ad::reactor& reactor;
  ad::reactor::per_descriptor_data data{};  // released on w's thread
  ReadyOp ops[2];
  PlainMutex mu;
  // Per direction (readable, writable): waiting tasks and whether a reactor wait is pending.
  detail::WaitList waiters[2] GUARDED_BY(mu);
  bool armed[2] GUARDED_BY(mu) = {false, false};
  // The one task that waited when the direction was last reported ready. Its next wait comes
  // after a call of its own that would block, so it needs no fresh look at the descriptor;
  // any other waiter may have tried before that report, and its wait looks again.
  const detail::Parker* sole[2] GUARDED_BY(mu) = {nullptr, nullptr};

  // On w's thread. One reactor wait per direction serves every waiting task. A fresh look
  // re-registers the descriptor, so the reactor reports it at once if it is ready already.
  void Arm(int dir, bool look) {
    ReadyOp& op = ops[dir];
    op.ec_ = {};
    op.hold = shared_from_this();
    reactor.start_op(dir == 0 ? ad::reactor::read_op : ad::reactor::write_op, fd, data, &op, false, !look);
  }

  void Release() {
    reactor.deregister_descriptor(fd, data, false);
    reactor.cleanup_descriptor_data(data);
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
    auto release = [impl] { impl->Release(); };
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
  bool arm[2] = {false, false}, look[2] = {false, false};
  {
    LockGuard g(mu);
    for (int d = 0; d < 2; d++) {
      if (!(events & (1 << d))) continue;
      waiters[d].Link(&nodes[d]);
      if (armed[d]) continue;
      arm[d] = armed[d] = true;
      look[d] = sole[d] != &p;
    }
  }
  for (int d = 0; d < 2; d++) {
    if (!arm[d]) continue;
    if (w.IsCurrent()) Arm(d, look[d]);
    else w.Post([self = shared_from_this(), d, l = look[d]] { self->Arm(d, l); });
  }
  detail::Waiter ctxNode(&p, seq);
  const bool ctxLinked = ctx && ctx->LinkWaiter(&ctxNode);
  Status res;
  for (;;) {
    {
      LockGuard g(mu);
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
    LockGuard g(mu);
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
