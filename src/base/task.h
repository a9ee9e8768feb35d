// Tasks are threads. Every task body catches everything: an escaped exception is logged.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace streamhop::base {

// Starts fn on a detached thread of its own.
void Go(std::function<void()> fn);

// Reports exceptions that escaped a task body; the logging package installs a real sink.
void SetTaskExceptionReporter(std::function<void(const std::string&)> reporter);

// A set of tracked tasks. Wait blocks until every task has returned.
class TaskGroup {
 public:
  // With an owner context, Go refuses new tasks once the owner is done and Wait has begun.
  explicit TaskGroup(ContextPtr owner = nullptr) : owner_(std::move(owner)) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // False when the task was refused.
  bool Go(std::function<void()> fn);
  void Wait();
  // Waits at most timeout; true when every task had returned.
  bool WaitFor(Duration timeout);
  int Running() const;

 private:
  struct Shared {
    mutable std::mutex mu;
    std::condition_variable cv;
    int running = 0;
    bool waiting = false;
  };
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
  std::mutex mu_;
  std::optional<Error> first_;
};

}  // namespace streamhop::base
