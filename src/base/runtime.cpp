// Workers, stackful tasks, thread parking, the blocking pool and the watchdog.
#include <pthread.h>
#include <sched.h>
#include <openssl/crypto.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <boost/context/detail/fcontext.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <new>
#include <string>

#include "base/lock.h"
#include "base/time.h"
#include "base/worker.h"

#if defined(__SANITIZE_ADDRESS__)
#define STREAMHOP_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define STREAMHOP_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define STREAMHOP_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define STREAMHOP_TSAN 1
#endif
#endif

#if STREAMHOP_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#endif
#if STREAMHOP_TSAN
extern "C" {
void* __tsan_get_current_fiber(void);
void* __tsan_create_fiber(unsigned flags);
void __tsan_destroy_fiber(void* fiber);
void __tsan_switch_to_fiber(void* fiber, unsigned flags);
}
#endif

namespace streamhop::base {

namespace fctx = boost::context::detail;

namespace {

// Reserved address space per task; pages are committed as the stack grows. Sanitizers widen
// frames, so their builds reserve more.
#if STREAMHOP_ASAN || STREAMHOP_TSAN
constexpr size_t kStackReserve = 4 << 20;
#else
constexpr size_t kStackReserve = 1 << 20;
#endif
constexpr size_t kGuard = 4096;
constexpr size_t kStackPool = 16;  // freed stacks kept per worker

// Stack switch annotations; no-ops without sanitizers.
inline void AsanStart(void** fake, const void* lo, size_t size) {
#if STREAMHOP_ASAN
  __sanitizer_start_switch_fiber(fake, lo, size);
#else
  (void)fake, (void)lo, (void)size;
#endif
}
inline void AsanFinish(void* fake, const void** lo, size_t* size) {
#if STREAMHOP_ASAN
  __sanitizer_finish_switch_fiber(fake, lo, size);
#else
  (void)fake, (void)lo, (void)size;
#endif
}
inline void* TsanCurrent() {
#if STREAMHOP_TSAN
  return __tsan_get_current_fiber();
#else
  return nullptr;
#endif
}
inline void* TsanCreate() {
#if STREAMHOP_TSAN
  return __tsan_create_fiber(0);
#else
  return nullptr;
#endif
}
inline void TsanSwitch(void* f) {
#if STREAMHOP_TSAN
  __tsan_switch_to_fiber(f, 0);
#else
  (void)f;
#endif
}
inline void TsanDestroy(void* f) {
#if STREAMHOP_TSAN
  __tsan_destroy_fiber(f);
#else
  (void)f;
#endif
}

class Task;
thread_local Worker* tlWorker = nullptr;
thread_local Task* tlTask = nullptr;

// A stackful task. It lives at the top of its own stack mapping, runs only on its home worker
// and is freed with the stack once the last reference (body, queued resumes, timer) is gone.
class Task final : public detail::Parker, public detail::TimerNode {
 public:
  Task(Worker* home, void* base, std::function<void()> fn) : home_(home), base_(base), fn_(std::move(fn)) {}

  static void Start(Worker& w, std::function<void()> fn) {
    void* base = w.TakeStack();
    char* top = static_cast<char*>(base) + kStackReserve;
    auto slot = reinterpret_cast<uintptr_t>(top - sizeof(Task)) & ~uintptr_t{63};
    Task* t = new (reinterpret_cast<void*>(slot)) Task(&w, base, std::move(fn));
    t->lo_ = static_cast<char*>(base) + kGuard;
    t->size_ = slot - reinterpret_cast<uintptr_t>(t->lo_);
    t->self_ = fctx::make_fcontext(reinterpret_cast<void*>(slot), t->size_, &Task::Entry);
    t->tsan_ = TsanCreate();
    // The body's reference keeps the task until it has run to its end.
    w.Ready([](void* p, uint64_t) { static_cast<Task*>(p)->Enter(); }, t, 0);
  }

  // From a queued resume on the home worker: runs the task if it still sleeps in wait seq and
  // that wait was won; anything else is stale.
  void Resume(uint64_t seq) {
    const uint64_t w = Word();
    if (!suspended_ || (w >> 2) != seq || (w & 3) < kWoken) return;
    Enter();
  }

 protected:
  void Unpark(uint64_t seq) override {
    home_->Ready(
        [](void* p, uint64_t s) {
          auto* t = static_cast<Task*>(p);
          t->Resume(s);
          t->Release();
        },
        this, seq);
  }

  void Sleep(uint64_t seq, std::optional<Clock::time_point> until) override {
    if (Word() != (seq << 2 | kArmed)) return;
    timerSeq_ = seq;
    if (until && !timerArmed_) {
      timerArmed_ = true;
      AddRef();
      home_->AddTimer(this, *until);
    }
    suspended_ = true;
    SwitchOut();
    suspended_ = false;
  }

  void Finish(uint64_t) override {
    if (!timerArmed_) return;
    timerArmed_ = false;
    if (home_->RemoveTimer(this)) Release();
  }

  void Free() override {
    Worker* w = home_;
    void* base = base_;
    this->~Task();
    w->GiveStack(base);
  }

  // The deadline of the current wait, on the home worker; the task is suspended meanwhile.
  void Fire() override {
    timerArmed_ = false;
    WakeLocked(timerSeq_, kTimedOut);
    Release();
  }

 private:
  void Enter() {
    tlTask = this;
    void* fake = nullptr;
    AsanStart(&fake, lo_, size_);
    TsanSwitch(tsan_);
    fctx::transfer_t r = fctx::jump_fcontext(self_, this);
    AsanFinish(fake, nullptr, nullptr);
    tlTask = nullptr;
    self_ = r.fctx;
    if (finished_) {
      TsanDestroy(tsan_);
      Release();
    }
  }

  void SwitchOut() {
    AsanStart(&fake_, backLo_, backSize_);
    TsanSwitch(home_->tsanFiber);
    fctx::transfer_t r = fctx::jump_fcontext(back_, nullptr);
    back_ = r.fctx;
    AsanFinish(fake_, &backLo_, &backSize_);
  }

  static void Entry(fctx::transfer_t in) {
    auto* t = static_cast<Task*>(in.data);
    t->back_ = in.fctx;
    AsanFinish(nullptr, &t->backLo_, &t->backSize_);
    RunBody(t);
    t->finished_ = true;
    // Leaving for good: ASan drops this stack's fake frames.
    AsanStart(nullptr, t->backLo_, t->backSize_);
    TsanSwitch(t->home_->tsanFiber);
    fctx::jump_fcontext(t->back_, nullptr);
    __builtin_unreachable();
  }

  // Out of line, so every frame with locals has returned before the last switch.
  [[gnu::noinline]] static void RunBody(Task* t) {
    std::function<void()> fn = std::move(t->fn_);
    detail::RunGuarded(fn);
  }

  Worker* const home_;
  void* const base_;
  std::function<void()> fn_;
  fctx::fcontext_t self_ = nullptr;  // the task while it is not running
  fctx::fcontext_t back_ = nullptr;  // the worker while the task runs
  char* lo_ = nullptr;
  size_t size_ = 0;
  bool suspended_ = false;
  bool finished_ = false;
  bool timerArmed_ = false;
  uint64_t timerSeq_ = 0;
  void* fake_ = nullptr;
  const void* backLo_ = nullptr;
  size_t backSize_ = 0;
  void* tsan_ = nullptr;
};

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

ThreadParker& ThisThreadParker() {
  if (!tlParker.p) tlParker.p = new ThreadParker();
  return *tlParker.p;
}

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

struct Runtime {
  std::vector<Worker*> workers;
  std::atomic<unsigned> next{0};
  std::atomic<int64_t> stallNs{std::chrono::nanoseconds(std::chrono::seconds(2)).count()};
  BlockingPool blocking;
};

void Watchdog(Runtime* rt);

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
    std::thread([r] { Watchdog(r); }).detach();
    return r;
  }();
  return *rt;
}

// A worker whose loop counter has not moved while a probe posted to it stayed queued has been
// running one handler or task at least since the probe was posted (or since it was first seen
// queued): an idle worker would have run the probe.
void Watchdog(Runtime* rt) {
  pthread_setname_np(pthread_self(), "watchdog");
  struct Seen {
    uint64_t loops = 0;
    std::optional<Clock::time_point> busySince;
    bool reported = false;
  };
  std::vector<Seen> seen(rt->workers.size());
  for (;;) {
    const Duration stall(rt->stallNs.load(std::memory_order_relaxed));
    std::this_thread::sleep_for(std::clamp<Duration>(stall / 4, std::chrono::milliseconds(1), std::chrono::seconds(1)));
    const auto now = Clock::now();
    for (size_t i = 0; i < rt->workers.size(); i++) {
      Worker& w = *rt->workers[i];
      Seen& s = seen[i];
      const uint64_t loops = w.loops.load(std::memory_order_relaxed);
      const bool pending = w.probing.load(std::memory_order_acquire);
      if (loops != s.loops) {
        s.loops = loops;
        s.reported = false;
        s.busySince.reset();
        if (pending) s.busySince = now;
        continue;
      }
      if (!pending) {
        w.probing.store(true, std::memory_order_relaxed);
        w.Post([&w] { w.probing.store(false, std::memory_order_release); });
        s.busySince = now;
        continue;
      }
      if (!s.reported && s.busySince && now - *s.busySince >= stall) {
        s.reported = true;
        RuntimeReport r;
        r.kind = RuntimeReport::Kind::kStall;
        r.worker = w.Index();
        r.ran = now - *s.busySince;
        r.what = "worker " + std::to_string(r.worker) + " has run one handler or task for " + FormatDuration(r.ran) +
                 " (a blocking call inside a task?)";
        detail::Report(r);
      }
    }
  }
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

void* Worker::TakeStack() {
  {
    LockGuard g(smu_);
    if (!stacks_.empty()) {
      void* b = stacks_.back();
      stacks_.pop_back();
      return b;
    }
  }
  void* b = mmap(nullptr, kStackReserve, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (b == MAP_FAILED) throw std::bad_alloc();
  // The guard page below the stack turns an overflow into a fault instead of corruption.
  if (mprotect(b, kGuard, PROT_NONE) != 0) {
    munmap(b, kStackReserve);
    throw std::bad_alloc();
  }
#if STREAMHOP_ASAN
  // The leak check scans thread stacks, not mappings: what a parked task holds would look lost.
  __lsan_register_root_region(static_cast<char*>(b) + kGuard, kStackReserve - kGuard);
#endif
  return b;
}

void Worker::GiveStack(void* base) {
#if STREAMHOP_ASAN
  // The entry frame never returns, so its redzones would stay poisoned for the next task.
  constexpr size_t kTop = 64 << 10;
  ASAN_UNPOISON_MEMORY_REGION(static_cast<char*>(base) + kStackReserve - kTop, kTop);
#endif
  {
    LockGuard g(smu_);
    if (stacks_.size() < kStackPool) {
      stacks_.push_back(base);
      return;
    }
  }
#if STREAMHOP_ASAN
  __lsan_unregister_root_region(static_cast<char*>(base) + kGuard, kStackReserve - kGuard);
#endif
  munmap(base, kStackReserve);
}

namespace detail {

Worker* ThisWorker() { return tlWorker; }
int WorkerCount() { return static_cast<int>(Rt().workers.size()); }
Worker& WorkerAt(int i) { return *Rt().workers.at(static_cast<size_t>(i)); }
void StartTask(Worker& w, std::function<void()> fn) { Task::Start(w, std::move(fn)); }

Parker& CurrentParker() {
  if (tlTask) return *tlTask;
  return ThisThreadParker();
}

int ThreadPollBegin(uint64_t seq) { return ThisThreadParker().PollBegin(seq); }
void ThreadPollEnd() { ThisThreadParker().PollEnd(); }

void RunBlockingCall(void (*call)(void*), void* arg) {
  if (!tlTask) {
    call(arg);
    return;
  }
  Parker& p = *tlTask;
  const uint64_t seq = p.Begin();
  BlockingPool::Job job{call, arg, &p, seq};
  Rt().blocking.Submit(&job);
  while (!job.done.load(std::memory_order_acquire)) {
    p.Park(seq, std::nullopt);
    p.Rearm(seq);
  }
  p.End(seq);
}

}  // namespace detail

Worker* CurrentWorker() { return tlWorker; }

Worker& NextWorker() {
  Runtime& rt = Rt();
  return *rt.workers[rt.next.fetch_add(1, std::memory_order_relaxed) % rt.workers.size()];
}

int WorkerCount() { return detail::WorkerCount(); }
int WorkerIndex(const Worker& w) { return w.Index(); }

bool InTask() { return tlTask != nullptr; }

void GoTask(std::function<void()> fn) {
  Worker* w = tlWorker ? tlWorker : &NextWorker();
  Task::Start(*w, std::move(fn));
}

void GoOn(Worker& w, std::function<void()> fn) { Task::Start(w, std::move(fn)); }

void SleepFor(Duration d) {
  if (!tlTask) {
    std::this_thread::sleep_for(d);
    return;
  }
  const auto until = Clock::now() + d;
  detail::Parker& p = *tlTask;
  const uint64_t seq = p.Begin();
  while (Clock::now() < until) {
    p.Park(seq, until);
    p.Rearm(seq);
  }
  p.End(seq);
}

void SetStallThreshold(Duration d) { Rt().stallNs.store(d.count(), std::memory_order_relaxed); }

}  // namespace streamhop::base
