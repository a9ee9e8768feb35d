// Parking: how tasks and plain threads wait. A wait is a parker and the sequence number of
// that wait; a notifier takes the wait with one compare-and-swap on the parker's word, and
// only the winner wakes the owner, so a wake-up is never lost and never delivered twice.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace streamhop::base {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// Outcome of a conditional wait.
enum class WaitResult { kReady, kDone, kTimeout };

namespace detail {

class Parker {
 public:
  // The word is seq << 2 | state.
  static constexpr uint64_t kIdle = 0, kArmed = 1, kWoken = 2, kTimedOut = 3;

  Parker() = default;
  Parker(const Parker&) = delete;
  Parker& operator=(const Parker&) = delete;

  // Owner only: a wait begins armed with a fresh sequence number and ends with End.
  uint64_t Begin() {
    const uint64_t seq = (word_.load(std::memory_order_relaxed) >> 2) + 1;
    word_.store(seq << 2 | kArmed, std::memory_order_release);
    return seq;
  }
  // After a wake-up and before the conditions are checked again, so a change made after that
  // check finds the wait armed.
  void Rearm(uint64_t seq) { word_.store(seq << 2 | kArmed, std::memory_order_release); }
  // Sleeps while the wait is armed, or until `until` passes; may return early.
  void Park(uint64_t seq, std::optional<Clock::time_point> until) { Sleep(seq, until); }
  void End(uint64_t seq) {
    Finish(seq);
    word_.store(seq << 2 | kIdle, std::memory_order_release);
  }

  // For a caller that holds the lock of a list holding this wait's node: the owner cannot
  // end the wait meanwhile.
  bool WakeLocked(uint64_t seq, uint64_t as = kWoken) {
    uint64_t armed = seq << 2 | kArmed;
    if (!word_.compare_exchange_strong(armed, seq << 2 | as, std::memory_order_acq_rel)) return false;
    AddRef();
    Unpark(seq);
    return true;
  }
  // For a caller without such a lock: the owner may end its wait as soon as the word changes.
  bool Wake(uint64_t seq, uint64_t as = kWoken) {
    AddRef();
    uint64_t armed = seq << 2 | kArmed;
    if (!word_.compare_exchange_strong(armed, seq << 2 | as, std::memory_order_acq_rel)) {
      Release();
      return false;
    }
    Unpark(seq);
    return true;
  }

  void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) Free();
  }

  uint64_t Word() const { return word_.load(std::memory_order_acquire); }

 protected:
  virtual ~Parker() = default;
  // Wakes the owner after a won wake; consumes one reference.
  virtual void Unpark(uint64_t seq) = 0;
  virtual void Sleep(uint64_t seq, std::optional<Clock::time_point> until) = 0;
  virtual void Finish(uint64_t /*seq*/) {}
  virtual void Free() = 0;

  std::atomic<uint64_t> word_{0};
  std::atomic<int32_t> refs_{1};
};

// The running task's parker, or the calling thread's.
Parker& CurrentParker();

// A wait's entry in one primitive's list. It lives on the waiter's stack; it is linked,
// unlinked and read only under the lock that guards the list.
struct Waiter {
  Waiter(Parker* p, uint64_t s) : parker(p), seq(s) {}
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  Parker* parker;
  uint64_t seq;
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  bool linked = false;
};

class WaitList {
 public:
  bool Empty() const { return head_ == nullptr; }
  // The one linked waiter, or nullptr when there are none or several.
  const Waiter* Only() const { return head_ == tail_ ? head_ : nullptr; }
  void Link(Waiter* w) {
    w->prev = tail_;
    w->next = nullptr;
    if (tail_) tail_->next = w;
    else head_ = w;
    tail_ = w;
    w->linked = true;
  }
  void Unlink(Waiter* w) {
    if (!w->linked) return;
    if (w->prev) w->prev->next = w->next;
    else head_ = w->next;
    if (w->next) w->next->prev = w->prev;
    else tail_ = w->prev;
    w->prev = w->next = nullptr;
    w->linked = false;
  }
  // Wakes the first waiter whose wait it wins; waiters already woken from elsewhere (a
  // timeout, a cancelled context) are passed over, so the notification reaches one that
  // still waits. Every visited node leaves the list.
  bool NotifyOne() {
    while (Waiter* w = head_) {
      Unlink(w);
      if (w->parker->WakeLocked(w->seq)) return true;
    }
    return false;
  }
  void NotifyAll() {
    while (Waiter* w = head_) {
      Unlink(w);
      w->parker->WakeLocked(w->seq);
    }
  }

 private:
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

}  // namespace detail
}  // namespace streamhop::base
