/*
 * Slow paths of the task-aware Mutex, and all of SharedMutex. Mutex keeps a three-state word
 * (free, locked, contended). A lock that loses the fast compare-and-swap marks the word contended
 * and parks on a wait list guarded by an inner plain mutex, and an unlock that finds the word
 * contended wakes one waiter. SharedMutex keeps a writer flag and a reader count under its inner
 * mutex, with separate wait lists for readers and writers.
 */
#include "base/mutex.h"

namespace streamhop::base {

void Mutex::LockSlow(uint32_t c) {
  // Marked contended before parking, so the holder's unlock wakes someone.
  if (c != kContended) c = state_.exchange(kContended, std::memory_order_acquire);
  while (c != kFree) {
    detail::Parker& p = detail::CurrentParker();
    const uint64_t seq = p.Begin();
    detail::Waiter node(&p, seq);
    bool linked = false;
    {
      LockGuard g(mu_);
      // Checked under mu_, which WakeOne also takes, so an unlock either shows here as no longer
      // contended or finds the node already linked; its wake-up is not lost.
      if (state_.load(std::memory_order_relaxed) == kContended) {
        waiters_.Link(&node);
        linked = true;
      }
    }
    if (linked) {
      p.Park(seq, std::nullopt);
      LockGuard g(mu_);
      waiters_.Unlink(&node);
    }
    p.End(seq);
    // Retaken as contended, not locked, because other waiters may still be listed; the cost is at
    // most one wake-up for nothing.
    c = state_.exchange(kContended, std::memory_order_acquire);
  }
}

void Mutex::WakeOne() {
  LockGuard g(mu_);
  waiters_.NotifyOne();
}

void SharedMutex::lock() {
  UniqueLock lk(mu_);
  detail::WaitOn(lk, writers_, nullptr, std::nullopt, [&]() REQUIRES(mu_) { return !writer_ && shared_ == 0; });
  writer_ = true;
}

bool SharedMutex::try_lock() {
  LockGuard g(mu_);
  if (writer_ || shared_ > 0) return false;
  writer_ = true;
  return true;
}

void SharedMutex::unlock() {
  LockGuard g(mu_);
  writer_ = false;
  // All readers and one writer are woken together; each rechecks its condition under mu_.
  readers_.NotifyAll();
  writers_.NotifyOne();
}

void SharedMutex::lock_shared() {
  UniqueLock lk(mu_);
  detail::WaitOn(lk, readers_, nullptr, std::nullopt, [&]() REQUIRES(mu_) { return !writer_; });
  ++shared_;
}

bool SharedMutex::try_lock_shared() {
  LockGuard g(mu_);
  if (writer_) return false;
  ++shared_;
  return true;
}

void SharedMutex::unlock_shared() {
  LockGuard g(mu_);
  // Only the last reader to leave can let a writer in.
  if (--shared_ == 0) writers_.NotifyOne();
}

}  // namespace streamhop::base
