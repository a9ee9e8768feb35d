#include "base/lock.h"
#include "base/timer.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/worker.h"

namespace streamhop::base {

namespace {

struct Shard;

struct Entry final : detail::TimerNode {
  Shard* shard = nullptr;
  uint64_t id = 0;
  std::function<void()> fn;
  void Fire() override;
};

// Ids of one worker's pending callbacks, for Cancel.
struct Shard {
  PlainMutex mu;
  std::unordered_map<uint64_t, Entry*> entries GUARDED_BY(mu);
};

void Entry::Fire() {
  {
    LockGuard g(shard->mu);
    shard->entries.erase(id);
  }
  detail::RunGuarded(fn);
  delete this;
}

Worker& TargetWorker() {
  Worker* w = detail::ThisWorker();
  return w ? *w : NextWorker();
}

thread_local const void* tlFiringTicker = nullptr;

// A ticker's or an alarm's callback, marked running beforehand: Stop waits for it, except from
// inside it. Returns holding mu with Stop woken, so the caller can re-arm before a Stop gets in.
// The analysis cannot follow a lock handed back to the caller: the caller asserts it.
template <class State>
std::unique_lock<PlainMutex> RunMarked(State& s) NO_THREAD_SAFETY_ANALYSIS {
  tlFiringTicker = &s;
  detail::RunGuarded(s.fn);
  tlFiringTicker = nullptr;
  std::unique_lock lk(s.mu);
  s.running = false;
  s.idle.NotifyAll();
  return lk;
}

}  // namespace

struct TimerService::Impl {
  explicit Impl(size_t n) : count(n), shards(new Shard[n]) {}
  const size_t count;
  std::unique_ptr<Shard[]> shards;
  std::atomic<uint64_t> next{1};
};

TimerService::TimerService() : impl_(new Impl(static_cast<size_t>(detail::WorkerCount()))) {}

TimerService& TimerService::Get() {
  // Never destroyed: workers may still run callbacks while the process exits.
  static TimerService* s = new TimerService();
  return *s;
}

uint64_t TimerService::Schedule(Clock::time_point at, std::function<void()> fn) {
  Worker& w = TargetWorker();
  const uint64_t n = impl_->count;
  const uint64_t id = impl_->next.fetch_add(1, std::memory_order_relaxed) * n + static_cast<uint64_t>(w.Index());
  auto* e = new Entry;
  e->shard = &impl_->shards[static_cast<size_t>(w.Index())];
  e->id = id;
  e->fn = std::move(fn);
  {
    LockGuard g(e->shard->mu);
    e->shard->entries.emplace(id, e);
  }
  w.AddTimer(e, at);
  return id;
}

bool TimerService::Cancel(uint64_t id) {
  if (id == 0) return false;
  const size_t idx = static_cast<size_t>(id % impl_->count);
  Shard& sh = impl_->shards[idx];
  Entry* e = nullptr;
  {
    LockGuard g(sh.mu);
    auto it = sh.entries.find(id);
    if (it == sh.entries.end()) return false;
    // Taken out of the set already: it is about to fire and will find itself here.
    if (!detail::WorkerAt(static_cast<int>(idx)).RemoveTimer(it->second)) return false;
    e = it->second;
    sh.entries.erase(it);
  }
  delete e;
  return true;
}

struct Ticker::State final : detail::TimerNode {
  std::atomic<int> refs{1};
  Worker* w = nullptr;
  Duration interval{};
  std::function<void()> fn;
  PlainMutex mu;
  detail::WaitList idle GUARDED_BY(mu);
  bool stopped GUARDED_BY(mu) = false;
  bool running GUARDED_BY(mu) = false;

  void Release() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  void Fire() override {
    bool run;
    {
      LockGuard g(mu);
      run = running = !stopped;
    }
    if (run) {
      auto lk = RunMarked(*this);
      mu.AssertHeld();
      if (!stopped) {
        auto next = at + interval;
        const auto now = Clock::now();
        if (next <= now) next = now + interval;
        refs.fetch_add(1, std::memory_order_relaxed);
        w->AddTimer(this, next);
      }
    }
    Release();
  }
};

Ticker::Ticker(Duration interval, std::function<void()> fn) : Ticker(interval, std::move(fn), TargetWorker()) {}

Ticker::Ticker(Duration interval, std::function<void()> fn, Worker& on) : st_(new State) {
  st_->w = &on;
  st_->interval = interval;
  st_->fn = std::move(fn);
  // Periodic work may run a little late; it then shares a wake-up with whatever comes first.
  st_->slack = std::min<Duration>(interval / 10, std::chrono::milliseconds(2));
  st_->refs.fetch_add(1, std::memory_order_relaxed);  // the timer set's
  st_->w->AddTimer(st_, Clock::now() + interval);
}

Ticker::~Ticker() {
  Stop();
  st_->Release();
}

void Ticker::Stop() {
  UniqueLock lk(st_->mu);
  st_->stopped = true;
  if (st_->w->RemoveTimer(st_)) st_->refs.fetch_sub(1, std::memory_order_relaxed);
  if (tlFiringTicker != st_)
    detail::WaitOn(lk, st_->idle, nullptr, std::nullopt, [&]() REQUIRES(st_->mu) { return !st_->running; });
}

struct Alarm::State final : detail::TimerNode {
  std::atomic<int> refs{1};
  Worker* w = nullptr;
  std::function<void()> fn;
  PlainMutex mu;
  detail::WaitList idle GUARDED_BY(mu);
  bool stopped GUARDED_BY(mu) = false;
  bool running GUARDED_BY(mu) = false;
  bool armed GUARDED_BY(mu) = false;  // in the timer set, or taken out to fire and not started yet
  Clock::time_point armedAt GUARDED_BY(mu){};
  ClockPtr clock;  // set when the alarm runs on a clock of its own
  uint64_t clockID GUARDED_BY(mu) = 0;

  void Release() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // False when it is firing already.
  bool DisarmLocked() REQUIRES(mu) {
    if (clock ? !clock->Cancel(clockID) : !w->RemoveTimer(this)) return false;
    armed = false;
    refs.fetch_sub(1, std::memory_order_relaxed);
    return true;
  }

  void Fire() override {
    bool run;
    {
      LockGuard g(mu);
      armed = false;
      run = running = !stopped;
    }
    if (run) RunMarked(*this);
    Release();
  }
};

Alarm::Alarm(std::function<void()> fn, Worker& on, Duration slack, ClockPtr clock) : st_(new State) {
  st_->w = &on;
  st_->fn = std::move(fn);
  st_->slack = slack;
  if (clock && clock != RealClock()) st_->clock = std::move(clock);
}

Alarm::~Alarm() {
  Stop();
  st_->Release();
}

void Alarm::ArmBy(Clock::time_point at) {
  LockGuard g(st_->mu);
  if (st_->stopped) return;
  if (st_->armed) {
    if (st_->armedAt <= at) return;
    // Taken out to fire already: it runs now, which is earlier still.
    if (!st_->DisarmLocked()) return;
  }
  st_->armed = true;
  st_->armedAt = at;
  st_->refs.fetch_add(1, std::memory_order_relaxed);  // the timer set's, or the clock's
  if (st_->clock) st_->clockID = st_->clock->Schedule(at, [st = st_] { st->Fire(); });
  else st_->w->AddTimer(st_, at);
}

void Alarm::Stop() {
  UniqueLock lk(st_->mu);
  st_->stopped = true;
  if (st_->armed) (void)st_->DisarmLocked();
  if (tlFiringTicker != st_)
    detail::WaitOn(lk, st_->idle, nullptr, std::nullopt, [&]() REQUIRES(st_->mu) { return !st_->running; });
}

}  // namespace streamhop::base
