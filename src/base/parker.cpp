// How a plain thread waits: on a mutex and condition variable of its own, or on an eventfd
// when it polls.
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "base/runtime_internal.h"

namespace streamhop::base {
namespace {

// A plain thread (main, a test body, a foreign library's thread, a worker outside a task)
// waits on a mutex and condition variable of its own. The eventfd wakes a poll() instead.
class ThreadParker final : public detail::Parker {
 public:
  int PollBegin(uint64_t seq) {
    std::lock_guard g(m_);
    if (efd_ < 0) efd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    polling_ = true;
    // Set before this check, so a notifier that won after it writes the eventfd.
    if (Word() != (seq << 2 | kArmed)) {
      polling_ = false;
      return -1;
    }
    return efd_;
  }
  void PollEnd() {
    std::lock_guard g(m_);
    polling_ = false;
    eventfd_t v;
    if (efd_ >= 0) (void)eventfd_read(efd_, &v);
  }

 protected:
  void Unpark(uint64_t) override {
    {
      std::lock_guard g(m_);
      if (polling_) (void)eventfd_write(efd_, 1);
    }
    cv_.notify_one();
    Release();
  }
  void Sleep(uint64_t seq, std::optional<Clock::time_point> until) override {
    std::unique_lock g(m_);
    const uint64_t armed = seq << 2 | kArmed;
    while (Word() == armed) {
      if (!until) {
        cv_.wait(g);
      } else if (cv_.wait_until(g, *until) == std::cv_status::timeout) {
        uint64_t e = armed;
        word_.compare_exchange_strong(e, seq << 2 | kTimedOut, std::memory_order_acq_rel);
        break;
      }
    }
  }
  void Free() override {
    if (efd_ >= 0) close(efd_);
    delete this;
  }

 private:
  // std::condition_variable waits only with std::unique_lock<std::mutex>, which the analysis
  // cannot see, so this bottom layer of every plain thread's wait stays on the std types.
  std::mutex m_;
  std::condition_variable cv_;
  int efd_ = -1;
  bool polling_ = false;
};

struct ThreadParkerHolder {
  ThreadParker* p = nullptr;
  ~ThreadParkerHolder() {
    if (p) p->Release();
    p = nullptr;
  }
};
thread_local ThreadParkerHolder tlParker;

ThreadParker& ThisThreadParkerImpl() {
  if (!tlParker.p) tlParker.p = new ThreadParker();
  return *tlParker.p;
}

}  // namespace

namespace rt {
detail::Parker& ThisThreadParker() { return ThisThreadParkerImpl(); }
}  // namespace rt

namespace detail {
int ThreadPollBegin(uint64_t seq) { return ThisThreadParkerImpl().PollBegin(seq); }
void ThreadPollEnd() { ThisThreadParkerImpl().PollEnd(); }
}  // namespace detail

}  // namespace streamhop::base
