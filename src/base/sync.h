// Event (set once) and Queue (bounded, with drop-oldest and rendezvous at capacity 0).
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/lock.h"

namespace streamhop::base {

class Event {
 public:
  // True the first time only.
  bool Set() {
    LockGuard g(mu_);
    if (set_.load(std::memory_order_relaxed)) return false;
    set_.store(true, std::memory_order_release);
    waiters_.NotifyAll();
    return true;
  }
  bool IsSet() const {
    if (!set_.load(std::memory_order_acquire)) return false;
    // Wait for a Set still in progress, so the caller may destroy the event at once.
    LockGuard g(mu_);
    return true;
  }
  // Ok once set; the context's error, or DeadlineExceeded() after timeout (when given).
  Status Wait(const ContextPtr& ctx, std::optional<Duration> timeout = std::nullopt) const {
    if (IsSet()) return {};
    std::optional<Clock::time_point> until;
    if (timeout) until = Clock::now() + *timeout;
    UniqueLock lk(mu_);
    switch (detail::WaitOn(lk, waiters_, ctx.get(), until,
                           [&]() REQUIRES(mu_) { return set_.load(std::memory_order_relaxed); })) {
      case WaitResult::kReady:
        return {};
      case WaitResult::kDone:
        return std::unexpected(*ctx->Err());
      case WaitResult::kTimeout:
        return std::unexpected(DeadlineExceeded());
    }
    return {};
  }

 private:
  mutable PlainMutex mu_;
  mutable detail::WaitList waiters_ GUARDED_BY(mu_);
  std::atomic<bool> set_{false};
};

// Errors from Queue: Closed() once closed and drained; the context's error; DeadlineExceeded()
// on a timeout.
template <class T>
class Queue {
 public:
  explicit Queue(size_t capacity) : cap_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  size_t Capacity() const { return cap_; }
  size_t Size() const {
    LockGuard g(mu_);
    return items_.size();
  }

  // Blocks until there is room (capacity 0: until a reader takes the item).
  Status Push(const ContextPtr& ctx, T item, std::optional<Duration> timeout = std::nullopt) {
    std::optional<Clock::time_point> until;
    if (timeout) until = Clock::now() + *timeout;
    UniqueLock lk(mu_);
    if (cap_ == 0) {
      // Rendezvous: wait for a free slot, hand over, wait for the taker.
      auto r = detail::WaitOn(lk, writers_, ctx.get(), until, [&]() REQUIRES(mu_) { return closed_ || !slot_busy_; });
      if (closed_) return std::unexpected(Closed());
      if (r != WaitResult::kReady) return Fail(r, ctx);
      slot_busy_ = true;
      items_.push_back(std::move(item));
      uint64_t my = ++handed_;
      readers_.NotifyOne();
      r = detail::WaitOn(lk, handover_, ctx.get(), until, [&]() REQUIRES(mu_) { return taken_ >= my || closed_; });
      if (taken_ >= my) return {};
      // Not taken: withdraw it.
      if (!items_.empty() && handed_ == my && taken_ < my) {
        items_.pop_back();
        --handed_;
      }
      slot_busy_ = false;
      writers_.NotifyOne();
      if (closed_) return std::unexpected(Closed());
      return Fail(r, ctx);
    }
    auto r =
        detail::WaitOn(lk, writers_, ctx.get(), until, [&]() REQUIRES(mu_) { return closed_ || items_.size() < cap_; });
    if (closed_) return std::unexpected(Closed());
    if (r != WaitResult::kReady) return Fail(r, ctx);
    items_.push_back(std::move(item));
    readers_.NotifyOne();
    return {};
  }

  // Without waiting; false when full or closed (capacity 0: when no reader is waiting).
  bool TryPush(T item) {
    LockGuard g(mu_);
    if (closed_) return false;
    if (cap_ == 0) {
      if (waiting_readers_ == 0 || slot_busy_) return false;
      slot_busy_ = true;
      items_.push_back(std::move(item));
      ++handed_;
      readers_.NotifyOne();
      return true;
    }
    if (items_.size() >= cap_) return false;
    items_.push_back(std::move(item));
    readers_.NotifyOne();
    return true;
  }

  // Put without waiting; on a full queue drop the oldest entry and put once more. Returns the
  // number of entries dropped (0 or 1); an item that still does not fit (closed) is dropped.
  int PushDropOldest(T item) {
    LockGuard g(mu_);
    if (closed_) return 0;
    if (cap_ == 0) {
      if (waiting_readers_ > 0 && !slot_busy_) {
        slot_busy_ = true;
        items_.push_back(std::move(item));
        ++handed_;
        readers_.NotifyOne();
      }
      return 0;
    }
    int dropped = 0;
    if (items_.size() >= cap_) {
      items_.pop_front();
      dropped = 1;
    }
    items_.push_back(std::move(item));
    readers_.NotifyOne();
    return dropped;
  }

  Result<T> Pop(const ContextPtr& ctx, std::optional<Duration> timeout = std::nullopt) {
    return PopImpl(ctx, timeout, false);
  }

  // Like Pop, but once ctx has ended nothing is taken, even when items wait: they stay for the
  // next reader. For a reader that must not take what it can no longer deliver.
  Result<T> PopUnlessDone(const ContextPtr& ctx) { return PopImpl(ctx, std::nullopt, true); }

  std::optional<T> TryPop() {
    LockGuard g(mu_);
    if (items_.empty()) return std::nullopt;
    return TakeLocked();
  }

  // Wakes every waiter; pushes fail from now on, pops drain what is left and then fail.
  void Close() {
    LockGuard g(mu_);
    closed_ = true;
    readers_.NotifyAll();
    writers_.NotifyAll();
    handover_.NotifyAll();
  }
  bool IsClosed() const {
    LockGuard g(mu_);
    return closed_;
  }

 private:
  static std::unexpected<Error> Fail(WaitResult r, const ContextPtr& ctx) {
    if (r == WaitResult::kDone && ctx && ctx->Err()) return std::unexpected(*ctx->Err());
    return std::unexpected(DeadlineExceeded());
  }
  Result<T> PopImpl(const ContextPtr& ctx, std::optional<Duration> timeout, bool doneWins) {
    std::optional<Clock::time_point> until;
    if (timeout) until = Clock::now() + *timeout;
    UniqueLock lk(mu_);
    ++waiting_readers_;
    auto r = detail::WaitOn(lk, readers_, ctx.get(), until, [&]() REQUIRES(mu_) { return !items_.empty() || closed_; });
    --waiting_readers_;
    // The context may have ended while this reader waited to be scheduled with an item ready.
    if (doneWins && ctx && ctx->IsDone()) {
      // The item may have been announced to this reader alone: pass that on.
      if (!items_.empty()) readers_.NotifyOne();
      return Fail(WaitResult::kDone, ctx);
    }
    if (!items_.empty()) return TakeLocked();
    if (closed_) return std::unexpected(Closed());
    return Fail(r, ctx);
  }
  T TakeLocked() REQUIRES(mu_) {
    T v = std::move(items_.front());
    items_.pop_front();
    if (cap_ == 0) {
      ++taken_;
      slot_busy_ = false;
      handover_.NotifyAll();
    }
    writers_.NotifyOne();
    return v;
  }

  const size_t cap_;
  mutable PlainMutex mu_;
  std::deque<T> items_ GUARDED_BY(mu_);
  // Waiting pops; pushes waiting for room (capacity 0: for the slot); the rendezvous pusher
  // waiting for its taker.
  detail::WaitList readers_ GUARDED_BY(mu_), writers_ GUARDED_BY(mu_), handover_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  // Rendezvous bookkeeping.
  bool slot_busy_ GUARDED_BY(mu_) = false;
  uint64_t handed_ GUARDED_BY(mu_) = 0, taken_ GUARDED_BY(mu_) = 0;
  int waiting_readers_ GUARDED_BY(mu_) = 0;
};

}  // namespace streamhop::base
