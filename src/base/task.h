// Tasks and task groups. A task is stackful and pinned to a worker. Every task body catches
// everything: an escaped exception is reported.
#pragma once

#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/lock.h"
#include "base/park.h"

namespace streamhop::base {

// A thread of the shared pool that runs tasks and Asio handlers (base/io.h reaches its
// io_context).
class Worker;

// The same as GoTask.
void Go(std::function<void()> fn);
// Starts fn as a task on the calling task's worker, or on the next worker when called from
// a plain thread.
void GoTask(std::function<void()> fn);
// Starts fn as a task on w.
void GoOn(Worker& w, std::function<void()> fn);
// The worker whose thread calls (task or handler), or nullptr on a plain thread.
Worker* CurrentWorker();
// The workers in turn, for spreading work.
Worker& NextWorker();
int WorkerCount();
// 0 .. WorkerCount()-1, as the watchdog names it.
int WorkerIndex(const Worker& w);
// True inside a task.
bool InTask();

// Sleeps without a context: a task parks, a plain thread sleeps.
void SleepFor(Duration d);

// Runs fn on the blocking pool (for calls without a non-blocking form) and parks the calling
// task until it returns; its result or exception is passed on. A plain thread calls fn itself.
template <class F>
auto RunBlocking(F&& fn) -> std::invoke_result_t<F&>;

// What the runtime reports: an exception that escaped a task body, or a worker that has run
// one handler or task for longer than the stall threshold (usually a raw blocking call in a
// task).
struct RuntimeReport {
  enum class Kind { kTaskException, kStall };
  Kind kind = Kind::kTaskException;
  std::string what;
  int worker = -1;     // kStall
  Duration ran{};      // kStall: how long the worker has been busy so far
};
// The hook that logging installs; until then reports go to standard error.
void SetRuntimeReporter(std::function<void(const RuntimeReport&)> reporter);
// Exceptions only; stalls keep going to the runtime reporter or standard error.
void SetTaskExceptionReporter(std::function<void(const std::string&)> reporter);
// How long a worker may run one handler or task before the watchdog reports it (2 s).
void SetStallThreshold(Duration d);

// A set of tracked tasks. Wait blocks until every task has returned.
class TaskGroup {
 public:
  // With an owner context, Go refuses new tasks once the owner is done and Wait has begun.
  explicit TaskGroup(ContextPtr owner = nullptr) : owner_(std::move(owner)) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // False when the task was refused. Go and GoTask both start a task.
  bool Go(std::function<void()> fn);
  bool GoTask(std::function<void()> fn);
  void Wait();
  // Waits at most timeout; true when every task had returned.
  bool WaitFor(Duration timeout);
  int Running() const;

 private:
  struct Shared {
    mutable PlainMutex mu;
    detail::WaitList idle GUARDED_BY(mu);
    int running GUARDED_BY(mu) = 0;
    bool waiting GUARDED_BY(mu) = false;
  };
  bool Admit();
  static std::function<void()> Tracked(std::shared_ptr<Shared> s, std::function<void()> fn);
  ContextPtr owner_;
  std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
};

// Tasks sharing one context that is cancelled by the first failure; Wait reports it.
class ErrGroup {
 public:
  explicit ErrGroup(const ContextPtr& parent);
  const ContextPtr& Ctx() const { return ctx_; }
  void Go(std::function<Status(const ContextPtr&)> fn);
  Status Wait();

 private:
  ContextPtr ctx_;
  CancelFunc cancel_;
  TaskGroup tasks_;
  PlainMutex mu_;
  std::optional<Error> first_ GUARDED_BY(mu_);
};

namespace detail {
// Runs fn, reporting whatever escapes it.
void RunGuarded(const std::function<void()>& fn);
void Report(const RuntimeReport& r);
// Runs call(arg) on the blocking pool and parks the calling task until it has returned.
void RunBlockingCall(void (*call)(void*), void* arg);
}  // namespace detail

template <class F>
auto RunBlocking(F&& fn) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  if (!InTask()) return fn();
  struct Call {
    F* fn;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
    std::exception_ptr error;
  } call{&fn, {}, nullptr};
  detail::RunBlockingCall(
      [](void* p) {
        auto* c = static_cast<Call*>(p);
        try {
          if constexpr (std::is_void_v<R>) {
            (*c->fn)();
          } else {
            c->result.emplace((*c->fn)());
          }
        } catch (...) {
          c->error = std::current_exception();
        }
      },
      &call);
  if (call.error) std::rethrow_exception(call.error);
  if constexpr (!std::is_void_v<R>) return std::move(*call.result);
}

}  // namespace streamhop::base
