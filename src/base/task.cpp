/*
 * Routes runtime reports and task exceptions to reporter functions installed at runtime, with
 * stderr as the fallback, and builds TaskGroup and ErrGroup on GoTask. A TaskGroup keeps a count
 * of running tasks in shared state: Admit raises it, Tracked wraps each function so it runs
 * guarded and then lowers the count, and Wait blocks until the count reaches zero. ErrGroup runs
 * its functions in a TaskGroup under a cancellable child context, keeping the first error and
 * cancelling the others.
 */
#include "base/lock.h"
#include "base/task.h"

#include <cstdio>
#include <exception>

namespace streamhop::base {

namespace {
// Leaked: workers may report while the process exits.
PlainMutex& ReporterMu() {
  // Allocated on the heap and never deleted, so no destructor runs while the process exits.
  static auto* mu = new PlainMutex;
  return *mu;
}
std::function<void(const RuntimeReport&)>& Reporter() {
  static auto* r = new std::function<void(const RuntimeReport&)>;
  return *r;
}
std::function<void(const std::string&)>& ExceptionReporter() {
  static auto* r = new std::function<void(const std::string&)>;
  return *r;
}
}  // namespace

namespace detail {

void Report(const RuntimeReport& r) {
  std::function<void(const RuntimeReport&)> all;
  std::function<void(const std::string&)> exc;
  {
    // Both reporters are copied under the lock and called outside it, so a reporter runs without
    // the lock held.
    LockGuard g(ReporterMu());
    all = Reporter();
    exc = ExceptionReporter();
  }
  // For task exceptions, the exception reporter takes precedence over the general one.
  if (r.kind == RuntimeReport::Kind::kTaskException && exc) {
    exc(r.what);
  } else if (all) {
    all(r);
  } else if (r.kind == RuntimeReport::Kind::kTaskException) {
    std::fprintf(stderr, "task failed: %s\n", r.what.c_str());
  } else {
    std::fprintf(stderr, "WARN %s\n", r.what.c_str());
  }
}

void RunGuarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    // Catching here keeps a task's exception from escaping the function that runs it.
    Report({RuntimeReport::Kind::kTaskException, e.what()});
  } catch (...) {
    Report({RuntimeReport::Kind::kTaskException, "unknown exception"});
  }
}

}  // namespace detail

void SetRuntimeReporter(std::function<void(const RuntimeReport&)> reporter) {
  LockGuard g(ReporterMu());
  Reporter() = std::move(reporter);
}

void SetTaskExceptionReporter(std::function<void(const std::string&)> reporter) {
  LockGuard g(ReporterMu());
  ExceptionReporter() = std::move(reporter);
}

void Go(std::function<void()> fn) { GoTask(std::move(fn)); }

TaskGroup::~TaskGroup() = default;

bool TaskGroup::Admit() {
  LockGuard g(s_->mu);
  // Once Wait has started and the owner context is done, new tasks are refused. The count rises
  // under the same lock that Wait's predicate reads.
  if (s_->waiting && owner_ && owner_->IsDone()) return false;
  s_->running++;
  return true;
}

std::function<void()> TaskGroup::Tracked(std::shared_ptr<Shared> s, std::function<void()> fn) {
  // The wrapper holds the shared state by shared_ptr, so a task can still decrement it after the
  // group itself is gone.
  return [s = std::move(s), fn = std::move(fn)] {
    detail::RunGuarded(fn);
    LockGuard g(s->mu);
    // Only the task that brings the count to zero wakes the waiters.
    if (--s->running == 0) s->idle.NotifyAll();
  };
}

bool TaskGroup::Go(std::function<void()> fn) {
  if (!Admit()) return false;
  base::GoTask(Tracked(s_, std::move(fn)));
  return true;
}

bool TaskGroup::GoTask(std::function<void()> fn) {
  if (!Admit()) return false;
  base::GoTask(Tracked(s_, std::move(fn)));
  return true;
}

void TaskGroup::Wait() {
  UniqueLock lk(s_->mu);
  s_->waiting = true;
  // With no context and no deadline, this returns only when the running count reaches zero.
  detail::WaitOn(lk, s_->idle, nullptr, std::nullopt, [&]() REQUIRES(s_->mu) { return s_->running == 0; });
}

bool TaskGroup::WaitFor(Duration timeout) {
  const auto until = Clock::now() + timeout;
  UniqueLock lk(s_->mu);
  s_->waiting = true;
  // Returns false on a timeout; the tasks keep running.
  return detail::WaitOn(lk, s_->idle, nullptr, until, [&]() REQUIRES(s_->mu) { return s_->running == 0; }) ==
         WaitResult::kReady;
}

int TaskGroup::Running() const {
  LockGuard g(s_->mu);
  return s_->running;
}

ErrGroup::ErrGroup(const ContextPtr& parent) {
  auto [c, cancel] = WithCancel(parent);
  ctx_ = c;
  cancel_ = cancel;
}

void ErrGroup::Go(std::function<Status(const ContextPtr&)> fn) {
  tasks_.Go([this, fn = std::move(fn)] {
    Status st = fn(ctx_);
    if (!st) {
      {
        LockGuard g(mu_);
        // Only the first error is kept, but every failure cancels the shared context.
        if (!first_) first_ = st.error();
      }
      cancel_();
    }
  });
}

Status ErrGroup::Wait() {
  tasks_.Wait();
  // Cancels even on success, which ends the child context once all tasks are finished.
  cancel_();
  LockGuard g(mu_);
  if (first_) return std::unexpected(*first_);
  return {};
}

}  // namespace streamhop::base
