// Lock guards the thread-safety analysis can follow (base/thread_annotations.h), for every
// lock type in the tree: libstdc++'s std::lock_guard and std::unique_lock carry no
// annotations, so code touching guarded fields takes these instead. All of it is inline and
// as cheap as the std types.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "base/thread_annotations.h"

namespace streamhop::base {

// std::mutex with annotations, for short sections that never wait inside (a lock held across
// a wait must be a base::Mutex).
class CAPABILITY("mutex") PlainMutex {
 public:
  PlainMutex() = default;
  PlainMutex(const PlainMutex&) = delete;
  PlainMutex& operator=(const PlainMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  // Tells the analysis the caller holds it (a lambda run under the caller's lock); checks nothing.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  std::mutex mu_;
};

// std::shared_mutex with annotations, under the same rule.
class CAPABILITY("shared mutex") PlainSharedMutex {
 public:
  PlainSharedMutex() = default;
  PlainSharedMutex(const PlainSharedMutex&) = delete;
  PlainSharedMutex& operator=(const PlainSharedMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  bool try_lock_shared() TRY_ACQUIRE_SHARED(true) { return mu_.try_lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }
  void AssertHeld() const ASSERT_CAPABILITY(this) {}
  void AssertReaderHeld() const ASSERT_SHARED_CAPABILITY(this) {}

 private:
  std::shared_mutex mu_;
};

// std::lock_guard.
template <class M>
class SCOPED_CAPABILITY LockGuard {
 public:
  explicit LockGuard(M& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~LockGuard() RELEASE() { mu_.unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  M& mu_;
};

// std::unique_lock without deferred or adopted locking: locked from construction, and
// unlock/lock in between (what the condition-variable waits call).
template <class M>
class SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(M& mu) ACQUIRE(mu) : mu_(&mu) { mu_->lock(); }
  ~UniqueLock() RELEASE() {
    if (owns_) mu_->unlock();
  }
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() ACQUIRE() {
    mu_->lock();
    owns_ = true;
  }
  void unlock() RELEASE() {
    owns_ = false;
    mu_->unlock();
  }
  bool owns_lock() const { return owns_; }

 private:
  M* mu_;
  bool owns_ = true;
};

// std::shared_lock: held shared for its lifetime.
template <class M>
class SCOPED_CAPABILITY SharedLock {
 public:
  explicit SharedLock(M& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~SharedLock() RELEASE() { mu_.unlock_shared(); }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

 private:
  M& mu_;
};

}  // namespace streamhop::base
