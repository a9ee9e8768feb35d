// Cancellation contexts: a tree of cancellable nodes with optional deadlines and values.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/park.h"
#include "base/thread_annotations.h"

namespace streamhop::base {

class Context;
using ContextPtr = std::shared_ptr<const Context>;
using CancelFunc = std::function<void()>;

class Context {
 public:
  struct State;

  // Canceled() or DeadlineExceeded() once done; nullopt before.
  std::optional<Error> Err() const;
  bool IsDone() const;
  std::optional<Clock::time_point> Deadline() const;
  // Blocks until the context is done (true) or the timeout passes (false).
  bool WaitFor(Duration timeout) const;
  void Wait() const;

  // The value stored under key by WithValue on this context or an ancestor, or nullptr.
  const std::any* Value(const std::string& key) const;

  // Internal wake-ups for blocking primitives: fn runs once, inline on the cancelling thread,
  // and must neither block nor take locks that a waiter may hold while cancelling. If already
  // done, fn runs before AddNotifier returns and 0 is returned.
  uint64_t AddNotifier(std::function<void()> fn) const;
  void RemoveNotifier(uint64_t id) const;

  // Internal, for the waiting primitives: links a waiter that is woken when the context ends;
  // false (nothing linked) when it has already ended. The waiter unlinks before its wait ends.
  bool LinkWaiter(detail::Waiter* w) const;
  void UnlinkWaiter(detail::Waiter* w) const;

  Context(std::shared_ptr<State> state, ContextPtr parent, std::string key, std::any value);

 private:
  friend struct ContextAccess;
  std::shared_ptr<State> state_;
  ContextPtr parent_;  // for values only
  std::string key_;
  std::any value_;
};

// The never-cancelled root.
ContextPtr Background();
std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, Clock::time_point deadline);
std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Duration timeout);
ContextPtr WithValue(const ContextPtr& parent, std::string key, std::any value);
// A context carrying parent's values but never cancelled by it.
ContextPtr WithoutCancel(const ContextPtr& parent);

// Runs fn on a task of its own once ctx is done. The returned stop function prevents the run
// and returns true if it stopped it before it started.
std::function<bool()> AfterFunc(const ContextPtr& ctx, std::function<void()> fn);

// Waits on cv (lk holds its mutex) until pred() holds, ctx is done, or until passes.
// pred is checked first, so a ready condition wins over a done context.
template <class Pred>
WaitResult WaitCond(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, const ContextPtr& ctx,
                    std::optional<Clock::time_point> until, Pred pred);

// A cancellable sleep; returns the context's error when it ends first.
Status Sleep(const ContextPtr& ctx, Duration d);

namespace detail {

// Waits, holding lk over the lock that guards list, until pred() holds, ctx (when given) is
// done or until passes. pred is checked first, so a ready condition wins.
// Unlocks and locks lk inside, which the analysis cannot follow through the caller's reference;
// to the caller lk stays held throughout, and pred runs with it held.
template <class Lock, class Pred>
WaitResult WaitOn(Lock& lk, WaitList& list, const Context* ctx, std::optional<Clock::time_point> until,
                  Pred&& pred) NO_THREAD_SAFETY_ANALYSIS {
  if (pred()) return WaitResult::kReady;
  if (ctx && ctx->IsDone()) return WaitResult::kDone;
  if (until && Clock::now() >= *until) return WaitResult::kTimeout;
  Parker& p = CurrentParker();
  const uint64_t seq = p.Begin();
  Waiter node(&p, seq), ctxNode(&p, seq);
  list.Link(&node);
  const bool ctxLinked = ctx && ctx->LinkWaiter(&ctxNode);
  WaitResult res = WaitResult::kDone;
  if (!ctx || ctxLinked) {
    for (;;) {
      lk.unlock();
      p.Park(seq, until);
      lk.lock();
      p.Rearm(seq);
      if (pred()) {
        res = WaitResult::kReady;
        break;
      }
      if (ctx && ctx->IsDone()) {
        res = WaitResult::kDone;
        break;
      }
      if (until && Clock::now() >= *until) {
        res = WaitResult::kTimeout;
        break;
      }
      if (!node.linked) list.Link(&node);
    }
  }
  list.Unlink(&node);
  if (ctxLinked) ctx->UnlinkWaiter(&ctxNode);
  p.End(seq);
  return res;
}

struct WakeToken {
  std::mutex mu;
  // Off while registering: a context that ends meanwhile runs the notifier inline on the
  // waiter's own thread, which already holds the waiter's mutex.
  std::atomic<bool> alive{false};
  std::mutex* m;
  std::condition_variable* cv;
};
}  // namespace detail

template <class Pred>
WaitResult WaitCond(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, const ContextPtr& ctx,
                    std::optional<Clock::time_point> until, Pred pred) {
  if (pred()) return WaitResult::kReady;
  if (ctx && ctx->IsDone()) return WaitResult::kDone;
  std::shared_ptr<detail::WakeToken> tok;
  uint64_t id = 0;
  if (ctx) {
    tok = std::make_shared<detail::WakeToken>();
    tok->m = lk.mutex();
    tok->cv = &cv;
    // The token's own mutex lets the waiter retire the notifier without holding lk, so the
    // notifier may take lk safely.
    id = ctx->AddNotifier([tok] {
      std::lock_guard g(tok->mu);
      if (tok->alive) {
        std::lock_guard g2(*tok->m);
        tok->cv->notify_all();
      }
    });
    // The loop below checks the context again, so a notifier that found alive off loses nothing.
    tok->alive = true;
  }
  WaitResult res = WaitResult::kTimeout;
  for (;;) {
    if (pred()) {
      res = WaitResult::kReady;
      break;
    }
    if (ctx && ctx->IsDone()) {
      res = WaitResult::kDone;
      break;
    }
    if (until) {
      if (cv.wait_until(lk, *until) == std::cv_status::timeout) {
        if (pred()) res = WaitResult::kReady;
        else if (ctx && ctx->IsDone()) res = WaitResult::kDone;
        else res = WaitResult::kTimeout;
        break;
      }
    } else {
      cv.wait(lk);
    }
  }
  if (tok) {
    lk.unlock();
    {
      std::lock_guard g(tok->mu);
      tok->alive = false;
    }
    ctx->RemoveNotifier(id);
    lk.lock();
  }
  return res;
}

}  // namespace streamhop::base
