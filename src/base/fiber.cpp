// Stackful tasks: each on a stack of its own, pinned to its worker, switched in and out by
// the worker's loop.
#include <sys/mman.h>

#include <boost/context/detail/fcontext.hpp>
#include <cstdint>
#include <new>

#include "base/runtime_internal.h"
#include "base/task.h"

namespace streamhop::base {

namespace fctx = boost::context::detail;
using namespace rt;

namespace {

class Task;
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

}  // namespace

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

namespace rt {
detail::Parker* CurrentTask() { return tlTask; }
}  // namespace rt

namespace detail {

void StartTask(Worker& w, std::function<void()> fn) { Task::Start(w, std::move(fn)); }

Parker& CurrentParker() {
  if (tlTask) return *tlTask;
  return ThisThreadParker();
}

}  // namespace detail

bool InTask() { return tlTask != nullptr; }

void GoTask(std::function<void()> fn) {
  Worker* w = detail::ThisWorker();
  Task::Start(w ? *w : NextWorker(), std::move(fn));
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

}  // namespace streamhop::base
