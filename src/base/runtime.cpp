// The workers: one thread each, running its io_context, the tasks it has ready and its timers.
#include <pthread.h>
#include <sched.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "base/lock.h"
#include "base/runtime_internal.h"

namespace streamhop::base {

using namespace rt;

namespace {

thread_local Worker* tlWorker = nullptr;

struct Runtime {
  std::vector<Worker*> workers;
  std::atomic<unsigned> next{0};
};

// The CPUs this process may run on (a container or taskset limit), not all the machine has.
int UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return static_cast<int>(std::thread::hardware_concurrency());
}

// Workers run until the process ends and use OpenSSL up to then, so it must not be torn down
// by an exit handler under them. Set before main, ahead of any other use of OpenSSL.
[[maybe_unused]] const bool kOpenSslOutlivesExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

Runtime& Rt() {
  // Never destroyed: workers run until the process ends.
  static Runtime* rt = [] {
    auto* r = new Runtime;
    const int n = std::max(2, UsableCpus());
    r->workers.reserve(n);
    for (int i = 0; i < n; i++) r->workers.push_back(new Worker(i));
    rt::StartWatchdog(r->workers);
    return r;
  }();
  return *rt;
}

}  // namespace

Worker::Worker(int index) : index_(index), work_(io_.get_executor()) {
  stacks_.reserve(kStackPool);
  thread_ = std::thread([this] { Run(); });
  thread_.detach();
}

bool Worker::IsCurrent() const { return tlWorker == this; }

void Worker::Run() {
  tlWorker = this;
  tsanFiber = TsanCurrent();
  std::string name = "worker-" + std::to_string(index_);
  pthread_setname_np(pthread_self(), name.c_str());
#if STREAMHOP_ASAN
  // While a task runs, the leak check scans only the task's stack: what the loop holds on the
  // thread's own stack below it (operations about to run) would look lost.
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0) __lsan_register_root_region(addr, size);
    pthread_attr_destroy(&attr);
  }
#endif
  for (;;) {
    try {
      // Ready work waiting means the reactor may only be polled, not slept in.
      if (runq_.empty()) io_.run_one();
      else io_.poll_one();
      // Whatever woke the worker, timers that are due meanwhile run now instead of on a
      // wake-up of their own.
      if (Clock::now().time_since_epoch().count() >= firstDue_.load(std::memory_order_relaxed)) FireDue();
      RunReady();
    } catch (const std::exception& e) {
      detail::Report({RuntimeReport::Kind::kTaskException, e.what()});
    } catch (...) {
      detail::Report({RuntimeReport::Kind::kTaskException, "unknown exception"});
    }
    loops.fetch_add(1, std::memory_order_relaxed);
  }
}

void Worker::Ready(void (*fn)(void*, uint64_t), void* p, uint64_t seq) {
  // On its own thread the loop runs it once the current handler or task returns, with no
  // pass through the reactor; other threads post, which wakes the reactor.
  if (IsCurrent()) {
    runq_.push_back({fn, p, seq});
    return;
  }
  {
    LockGuard g(inboxMu_);
    inbox_.push_back({fn, p, seq});
  }
  if (!inboxPosted_.exchange(true, std::memory_order_acq_rel)) Post([this] { TakeInbox(); });
}

void Worker::TakeInbox() {
  // Handed back first: a push that sees it set is taken below, any later one posts again.
  inboxPosted_.store(false, std::memory_order_seq_cst);
  {
    LockGuard g(inboxMu_);
    runq_.insert(runq_.end(), inbox_.begin(), inbox_.end());
    inbox_.clear();
  }
  RunReady();
}

void Worker::RunReady() {
  if (running_) return;
  running_ = true;
  // A bounded batch, so the reactor and the timers get their turn; what runs may add more.
  constexpr size_t kBudget = 256;
  size_t i = 0;
  struct Trim {
    Worker& w;
    size_t& n;
    ~Trim() {
      w.runq_.erase(w.runq_.begin(), w.runq_.begin() + static_cast<std::ptrdiff_t>(n));
      w.running_ = false;
    }
  } trim{*this, i};
  while (i < runq_.size() && i < kBudget) {
    const Runnable r = runq_[i++];
    r.fn(r.p, r.seq);
  }
}

void Worker::AddTimer(detail::TimerNode* n, Clock::time_point at) {
  LockGuard g(tmu_);
  n->at = at;
  n->order = ++timerOrder_;
  timers_.insert(*n);
  NoteFirstLocked();
  if (at + n->slack >= alarmAt_) return;
  if (IsCurrent()) {
    ArmLocked(at + n->slack);
  } else if (!rearmPosted_) {
    rearmPosted_ = true;
    Post([this] { RearmFromAnyThread(); });
  }
}

bool Worker::RemoveTimer(detail::TimerNode* n) {
  LockGuard g(tmu_);
  if (!n->is_linked()) return false;
  timers_.erase(timers_.iterator_to(*n));
  NoteFirstLocked();
  return true;
}

void Worker::RearmFromAnyThread() {
  LockGuard g(tmu_);
  rearmPosted_ = false;
  const auto at = DeadlineLocked();
  if (at < alarmAt_) ArmLocked(at);
}

Clock::time_point Worker::DeadlineLocked() const {
  if (timers_.empty()) return Clock::time_point::max();
  auto it = timers_.begin();
  auto best = it->at + it->slack;
  // Slack is short, so only the first few can go off before the first one's deadline.
  for (++it; it != timers_.end() && it->at < best; ++it) best = std::min(best, it->at + it->slack);
  return best;
}

void Worker::NoteFirstLocked() {
  firstDue_.store(timers_.empty() ? INT64_MAX : timers_.begin()->at.time_since_epoch().count(),
                  std::memory_order_relaxed);
}

void Worker::ArmLocked(Clock::time_point at) {
  alarmAt_ = at;
  // Replacing the expiry aborts the previous wait; only a completed wait runs the timers.
  alarm_.expires_at(at);
  alarm_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) OnAlarm();
  });
}

void Worker::OnAlarm() {
  {
    LockGuard g(tmu_);
    alarmAt_ = Clock::time_point::max();
  }
  FireDue();
  RunReady();
}

void Worker::FireDue() {
  UniqueLock g(tmu_);
  // Only what was due on arrival, so a callback that re-arms itself cannot hold the loop.
  const auto now = Clock::now();
  while (!timers_.empty() && timers_.begin()->at <= now) {
    detail::TimerNode& n = *timers_.begin();
    timers_.erase(timers_.begin());
    NoteFirstLocked();
    g.unlock();
    n.Fire();
    g.lock();
  }
  // An alarm still set for what already ran would be a wake-up for nothing.
  const auto at = DeadlineLocked();
  if (at == alarmAt_) return;
  if (at == Clock::time_point::max()) {
    alarmAt_ = at;
    alarm_.cancel();
    return;
  }
  ArmLocked(at);
}

namespace detail {

Worker* ThisWorker() { return tlWorker; }
int WorkerCount() { return static_cast<int>(Rt().workers.size()); }
Worker& WorkerAt(int i) { return *Rt().workers.at(static_cast<size_t>(i)); }

}  // namespace detail

Worker* CurrentWorker() { return tlWorker; }

Worker& NextWorker() {
  Runtime& rt = Rt();
  return *rt.workers[rt.next.fetch_add(1, std::memory_order_relaxed) % rt.workers.size()];
}

int WorkerCount() { return detail::WorkerCount(); }
int WorkerIndex(const Worker& w) { return w.Index(); }

}  // namespace streamhop::base
