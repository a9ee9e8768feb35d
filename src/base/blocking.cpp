// The blocking pool: the few threads that run calls with no non-blocking form, so that the
// task that makes one parks instead of holding its worker.
#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "base/lock.h"
#include "base/runtime_internal.h"

namespace streamhop::base {
namespace {

// Calls without a non-blocking form run here, at most kBlockingThreads at a time.
class BlockingPool {
 public:
  struct Job {
    void (*call)(void*);
    void* arg;
    detail::Parker* parker;
    uint64_t seq;
    std::atomic<bool> done{false};
  };

  void Submit(Job* j) {
    LockGuard g(mu_);
    q_.push_back(j);
    if (idle_ >= q_.size()) {
      cv_.notify_one();
    } else if (threads_ < kBlockingThreads) {
      threads_++;
      std::thread([this] { Loop(); }).detach();
    }
  }

 private:
  static constexpr int kBlockingThreads = 4;
  static constexpr auto kIdleExit = std::chrono::seconds(30);

  void Loop() {
    pthread_setname_np(pthread_self(), "blocking");
    UniqueLock lk(mu_);
    for (;;) {
      if (q_.empty()) {
        idle_++;
        bool got = cv_.wait_for(lk, kIdleExit, [&]() REQUIRES(mu_) { return !q_.empty(); });
        idle_--;
        if (!got) {
          threads_--;
          return;
        }
      }
      Job* j = q_.front();
      q_.pop_front();
      lk.unlock();
      j->call(j->arg);
      detail::Parker* p = j->parker;
      const uint64_t seq = j->seq;
      // The task may return, and end, as soon as done is seen.
      p->AddRef();
      j->done.store(true, std::memory_order_release);
      p->Wake(seq);
      p->Release();
      lk.lock();
    }
  }

  PlainMutex mu_;
  std::condition_variable_any cv_;
  std::deque<Job*> q_ GUARDED_BY(mu_);
  int threads_ GUARDED_BY(mu_) = 0;
  size_t idle_ GUARDED_BY(mu_) = 0;
};

BlockingPool& Pool() {
  static auto* pool = new BlockingPool();  // its threads may outlive every static
  return *pool;
}

}  // namespace

namespace detail {

void RunBlockingCall(void (*call)(void*), void* arg) {
  Parker* task = rt::CurrentTask();
  if (!task) {
    call(arg);
    return;
  }
  Parker& p = *task;
  const uint64_t seq = p.Begin();
  BlockingPool::Job job{call, arg, &p, seq};
  Pool().Submit(&job);
  while (!job.done.load(std::memory_order_acquire)) {
    p.Park(seq, std::nullopt);
    p.Rearm(seq);
  }
  p.End(seq);
}

}  // namespace detail

}  // namespace streamhop::base
