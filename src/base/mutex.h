// Task-aware locks and condition variable: a task that has to wait parks instead of holding
// its worker's thread; a plain thread blocks as with the std types. A base::PlainMutex
// (base/lock.h) is fine for short sections that never wait inside; a lock held across a wait
// must be a base::Mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <type_traits>

#include "base/context.h"
#include "base/lock.h"
#include "base/park.h"
#include "base/thread_annotations.h"

namespace streamhop::base {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() {
    uint32_t c = kFree;
    if (!state_.compare_exchange_strong(c, kLocked, std::memory_order_acquire, std::memory_order_relaxed)) LockSlow(c);
  }
  bool try_lock() TRY_ACQUIRE(true) {
    uint32_t c = kFree;
    return state_.compare_exchange_strong(c, kLocked, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void unlock() RELEASE() {
    if (state_.exchange(kFree, std::memory_order_release) == kContended) WakeOne();
  }
  // Tells the analysis the caller holds it (a lambda run under the caller's lock); checks nothing.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  static constexpr uint32_t kFree = 0, kLocked = 1, kContended = 2;
  void LockSlow(uint32_t c);
  void WakeOne();

  std::atomic<uint32_t> state_{kFree};
  PlainMutex mu_;
  detail::WaitList waiters_ GUARDED_BY(mu_);
};

// Readers share, a writer is alone. Readers are admitted while no writer holds it (as
// std::shared_mutex does here), so a reader that locks again never waits on a writer.
class CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE();
  bool try_lock() TRY_ACQUIRE(true);
  void unlock() RELEASE();
  void lock_shared() ACQUIRE_SHARED();
  bool try_lock_shared() TRY_ACQUIRE_SHARED(true);
  void unlock_shared() RELEASE_SHARED();
  // Tell the analysis the caller holds it (a lambda run under the caller's lock); check nothing.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}
  void AssertReaderHeld() const ASSERT_SHARED_CAPABILITY(this) {}

 private:
  PlainMutex mu_;
  detail::WaitList readers_ GUARDED_BY(mu_), writers_ GUARDED_BY(mu_);
  int shared_ GUARDED_BY(mu_) = 0;
  bool writer_ GUARDED_BY(mu_) = false;
};

// A drop-in for std::condition_variable(_any) with any lock (base::UniqueLock over a
// PlainMutex or a Mutex, or the std ones). Notify may be called with or without the lock held.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void notify_one() {
    LockGuard g(mu_);
    waiters_.NotifyOne();
  }
  void notify_all() {
    LockGuard g(mu_);
    waiters_.NotifyAll();
  }

  template <class Lock>
  void wait(Lock& lk) {
    WaitOnce(lk, nullptr, std::nullopt);
  }
  // The predicate forms run pred with lk held, which the analysis cannot tell from inside.
  template <class Lock, class Pred>
  void wait(Lock& lk, Pred pred) NO_THREAD_SAFETY_ANALYSIS {
    while (!pred()) wait(lk);
  }
  template <class Lock, class C, class D>
  std::cv_status wait_until(Lock& lk, const std::chrono::time_point<C, D>& t) {
    const auto until = ToSteady(t);
    WaitOnce(lk, nullptr, until);
    return Clock::now() >= until ? std::cv_status::timeout : std::cv_status::no_timeout;
  }
  template <class Lock, class C, class D, class Pred>
  bool wait_until(Lock& lk, const std::chrono::time_point<C, D>& t, Pred pred) NO_THREAD_SAFETY_ANALYSIS {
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
  bool wait_for(Lock& lk, const std::chrono::duration<R, P>& d, Pred pred) NO_THREAD_SAFETY_ANALYSIS {
    return wait_until(lk, Clock::now() + std::chrono::ceil<Duration>(d), std::move(pred));
  }

  // One wait that also ends when ctx (when given) is done or until passes; may wake
  // spuriously. lk is held again on return.
  // Unlocks and locks lk inside, which the analysis cannot follow through the caller's reference.
  template <class Lock>
  void WaitOnce(Lock& lk, const Context* ctx, std::optional<Clock::time_point> until) NO_THREAD_SAFETY_ANALYSIS {
    detail::Parker& p = detail::CurrentParker();
    const uint64_t seq = p.Begin();
    detail::Waiter node(&p, seq), ctxNode(&p, seq);
    {
      LockGuard g(mu_);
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
      LockGuard g(mu_);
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

  PlainMutex mu_;
  detail::WaitList waiters_ GUARDED_BY(mu_);
};

// Waits on cv (lk holds the lock the condition is guarded by) until pred() holds, ctx is
// done, or until passes. pred is checked first, so a ready condition wins over a done context.
// pred runs with lk held, which the analysis cannot tell from inside: a predicate that reads
// guarded fields says REQUIRES on itself.
template <class Lock, class Pred>
WaitResult WaitCond(Lock& lk, CondVar& cv, const ContextPtr& ctx, std::optional<Clock::time_point> until,
                    Pred pred) NO_THREAD_SAFETY_ANALYSIS {
  for (;;) {
    if (pred()) return WaitResult::kReady;
    if (ctx && ctx->IsDone()) return WaitResult::kDone;
    if (until && Clock::now() >= *until) return WaitResult::kTimeout;
    cv.WaitOnce(lk, ctx.get(), until);
  }
}

}  // namespace streamhop::base
