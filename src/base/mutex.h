// Task-aware locks and condition variable: a task that has to wait parks instead of holding
// its worker's thread; a plain thread blocks as with the std types. A std::mutex is fine for
// short sections that never wait inside; a lock held across a wait must be a base::Mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <type_traits>

#include "base/context.h"
#include "base/park.h"

namespace streamhop::base {

class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() {
    uint32_t c = kFree;
    if (!state_.compare_exchange_strong(c, kLocked, std::memory_order_acquire, std::memory_order_relaxed)) LockSlow(c);
  }
  bool try_lock() {
    uint32_t c = kFree;
    return state_.compare_exchange_strong(c, kLocked, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kContended) WakeOne();
  }

 private:
  static constexpr uint32_t kFree = 0, kLocked = 1, kContended = 2;
  void LockSlow(uint32_t c);
  void WakeOne();

  std::atomic<uint32_t> state_{kFree};
  std::mutex mu_;  // guards waiters_
  detail::WaitList waiters_;
};

// Readers share, a writer is alone. Readers are admitted while no writer holds it (as
// std::shared_mutex does here), so a reader that locks again never waits on a writer.
class SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  std::mutex mu_;
  detail::WaitList readers_, writers_;
  int shared_ = 0;
  bool writer_ = false;
};

// A drop-in for std::condition_variable(_any) with any lock (std::unique_lock<std::mutex>,
// std::unique_lock<base::Mutex>). Notify may be called with or without the lock held.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void notify_one() {
    std::lock_guard g(mu_);
    waiters_.NotifyOne();
  }
  void notify_all() {
    std::lock_guard g(mu_);
    waiters_.NotifyAll();
  }

  template <class Lock>
  void wait(Lock& lk) {
    WaitOnce(lk, nullptr, std::nullopt);
  }
  template <class Lock, class Pred>
  void wait(Lock& lk, Pred pred) {
    while (!pred()) wait(lk);
  }
  template <class Lock, class C, class D>
  std::cv_status wait_until(Lock& lk, const std::chrono::time_point<C, D>& t) {
    const auto until = ToSteady(t);
    WaitOnce(lk, nullptr, until);
    return Clock::now() >= until ? std::cv_status::timeout : std::cv_status::no_timeout;
  }
  template <class Lock, class C, class D, class Pred>
  bool wait_until(Lock& lk, const std::chrono::time_point<C, D>& t, Pred pred) {
    const auto until = ToSteady(t);
    while (!pred()) {
      if (wait_until(lk, until) == std::cv_status::timeout) return pred();
    }
    return true;
  }
  template <class Lock, class R, class P>
  std::cv_status wait_for(Lock& lk, const std::chrono::duration<R, P>& d) {
    return wait_until(lk, Clock::now() + std::chrono::ceil<Duration>(d));
  }
  template <class Lock, class R, class P, class Pred>
  bool wait_for(Lock& lk, const std::chrono::duration<R, P>& d, Pred pred) {
    return wait_until(lk, Clock::now() + std::chrono::ceil<Duration>(d), std::move(pred));
  }

  // One wait that also ends when ctx (when given) is done or until passes; may wake
  // spuriously. lk is held again on return.
  template <class Lock>
  void WaitOnce(Lock& lk, const Context* ctx, std::optional<Clock::time_point> until) {
    detail::Parker& p = detail::CurrentParker();
    const uint64_t seq = p.Begin();
    detail::Waiter node(&p, seq), ctxNode(&p, seq);
    {
      std::lock_guard g(mu_);
      waiters_.Link(&node);
    }
    const bool ctxLinked = ctx && ctx->LinkWaiter(&ctxNode);
    if (!ctx || ctxLinked) {
      lk.unlock();
      p.Park(seq, until);
    } else {
      lk.unlock();
    }
    {
      std::lock_guard g(mu_);
      waiters_.Unlink(&node);
    }
    if (ctxLinked) ctx->UnlinkWaiter(&ctxNode);
    // Ended before taking lk again: locking a base::Mutex may park on its own.
    p.End(seq);
    lk.lock();
  }

 private:
  template <class C, class D>
  static Clock::time_point ToSteady(const std::chrono::time_point<C, D>& t) {
    if constexpr (std::is_same_v<C, Clock>) {
      return std::chrono::time_point_cast<Clock::duration>(t);
    } else {
      return Clock::now() + std::chrono::ceil<Clock::duration>(t - C::now());
    }
  }

  std::mutex mu_;  // guards waiters_
  detail::WaitList waiters_;
};

// Waits on cv (lk holds the lock the condition is guarded by) until pred() holds, ctx is
// done, or until passes. pred is checked first, so a ready condition wins over a done context.
template <class Lock, class Pred>
WaitResult WaitCond(Lock& lk, CondVar& cv, const ContextPtr& ctx, std::optional<Clock::time_point> until, Pred pred) {
  for (;;) {
    if (pred()) return WaitResult::kReady;
    if (ctx && ctx->IsDone()) return WaitResult::kDone;
    if (until && Clock::now() >= *until) return WaitResult::kTimeout;
    cv.WaitOnce(lk, ctx.get(), until);
  }
}

}  // namespace streamhop::base
