// The worker threads: one Asio io_context each, the tasks pinned to it and its timers.
// Private to base; it includes Asio, so the light headers stay free of it.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/set.hpp>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/lock.h"
#include "base/park.h"
#include "base/task.h"

namespace streamhop::base {

namespace detail {

// An entry of a worker's timer set, ordered by time and then by insertion. Fire runs on the
// worker without the set's lock and takes over the set's hold on the node.
struct TimerNode : boost::intrusive::set_base_hook<boost::intrusive::link_mode<boost::intrusive::safe_link>> {
  virtual void Fire() = 0;
  Clock::time_point at{};
  // How late it may run: a worker awake anyway runs it once due, an idle one wakes for it
  // only this much later, so periodic work rides on the wake-ups that packets cause.
  Duration slack{};
  uint64_t order = 0;
  bool operator<(const TimerNode& o) const { return at != o.at ? at < o.at : order < o.order; }

 protected:
  ~TimerNode() = default;
};

}  // namespace detail

class Worker {
 public:
  explicit Worker(int index);
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  int Index() const { return index_; }
  boost::asio::io_context& Io() { return io_; }
  template <class F>
  void Post(F&& f) {
    boost::asio::post(io_, std::forward<F>(f));
  }
  // True on this worker's own thread.
  bool IsCurrent() const;
  // Runs fn(p, seq) on this worker after what is already ready; from any thread. Ready work
  // runs in batches between handlers, so a hand-over between tasks of one worker costs no
  // pass through the reactor.
  void Ready(void (*fn)(void*, uint64_t), void* p, uint64_t seq);
  // On this worker's thread, at the end of a handler: runs what is ready now, inside the
  // handler, where Asio keeps what the tasks post on this thread without waking its reactor.
  void RunReady();

  // From any thread; the node must not be in a set.
  void AddTimer(detail::TimerNode* n, Clock::time_point at);
  // From any thread; true when it took the node out before it fired.
  bool RemoveTimer(detail::TimerNode* n);

  // Task stacks, kept in a bounded pool once freed.
  void* TakeStack();
  void GiveStack(void* base);

  // Bumped each time the loop regains control (watchdog).
  std::atomic<uint64_t> loops{0};
  std::atomic<bool> probing{false};
  // The thread's own fiber for ThreadSanitizer.
  void* tsanFiber = nullptr;

 private:
  struct Runnable {
    void (*fn)(void*, uint64_t);
    void* p;
    uint64_t seq;
  };
  void Run();
  void TakeInbox();
  void OnAlarm();
  // Runs the timers that are due and sets the alarm for the rest (this worker's thread).
  void FireDue();
  // Under tmu_: when the alarm must go off for what the set holds (max when empty).
  Clock::time_point DeadlineLocked() const REQUIRES(tmu_);
  void NoteFirstLocked() REQUIRES(tmu_);
  void ArmLocked(Clock::time_point at) REQUIRES(tmu_);
  void RearmFromAnyThread();

  const int index_;
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
  std::thread::id id_;

  PlainMutex tmu_;
  boost::intrusive::multiset<detail::TimerNode> timers_ GUARDED_BY(tmu_);
  uint64_t timerOrder_ GUARDED_BY(tmu_) = 0;
  Clock::time_point alarmAt_ GUARDED_BY(tmu_) = Clock::time_point::max();
  bool rearmPosted_ GUARDED_BY(tmu_) = false;
  boost::asio::steady_timer alarm_ GUARDED_BY(tmu_){io_};
  // The earliest timer's time (nanoseconds of Clock), so the loop sees without the lock
  // whether one is due.
  std::atomic<int64_t> firstDue_{INT64_MAX};

  PlainMutex smu_;
  std::vector<void*> stacks_ GUARDED_BY(smu_);

  std::vector<Runnable> runq_;  // this worker's thread only
  bool running_ = false;        // RunReady is on the stack
  PlainMutex inboxMu_;
  std::vector<Runnable> inbox_ GUARDED_BY(inboxMu_);  // from other threads
  std::atomic<bool> inboxPosted_{false};  // a TakeInbox is on its way
};

namespace detail {
// The worker whose thread calls, or nullptr.
Worker* ThisWorker();
int WorkerCount();
Worker& WorkerAt(int i);
// Starts fn as a task pinned to w.
void StartTask(Worker& w, std::function<void()> fn);
// A plain thread's poll(): the descriptor that a wake of wait seq makes readable, or -1 when
// that wait has already been woken. PollEnd follows every successful PollBegin.
int ThreadPollBegin(uint64_t seq);
void ThreadPollEnd();
}  // namespace detail

}  // namespace streamhop::base
