#include "base/context.h"

#include <atomic>
#include <thread>
#include <vector>

#include "base/lock.h"
#include "base/task.h"
#include "base/timer.h"

namespace streamhop::base {

struct Context::State {
  PlainMutex mu;
  // Set once, after err, so readers need no lock.
  std::atomic<bool> done{false};
  std::optional<Error> err;  // written under mu before done, read without it after
  // Fixed before the context is shared.
  std::optional<Clock::time_point> deadline;
  detail::WaitList waiters GUARDED_BY(mu);
  std::map<uint64_t, std::function<void()>> notifiers GUARDED_BY(mu);
  uint64_t next_id GUARDED_BY(mu) = 1;
  // Link to the parent's notifier so that a cancelled child stops listening.
  std::shared_ptr<State> parent GUARDED_BY(mu);
  uint64_t parent_notifier GUARDED_BY(mu) = 0;
  uint64_t timer_id GUARDED_BY(mu) = 0;

  void Cancel(const Error& e) {
    std::map<uint64_t, std::function<void()>> fns;
    std::shared_ptr<State> p;
    uint64_t pid = 0, tid = 0;
    {
      LockGuard g(mu);
      if (done.load(std::memory_order_relaxed)) return;
      err = e;
      done.store(true, std::memory_order_release);
      // Waking is a compare-and-swap and a post per waiter; no user code runs here.
      waiters.NotifyAll();
      fns.swap(notifiers);
      p = std::move(parent);
      pid = parent_notifier;
      tid = timer_id;
    }
    if (tid) TimerService::Get().Cancel(tid);
    if (p && pid) p->Remove(pid);
    for (auto& [id, fn] : fns) fn();
  }

  uint64_t Add(std::function<void()> fn) {
    {
      LockGuard g(mu);
      if (!done.load(std::memory_order_relaxed)) {
        uint64_t id = next_id++;
        notifiers.emplace(id, std::move(fn));
        return id;
      }
    }
    fn();
    return 0;
  }

  bool IsDone() const { return done.load(std::memory_order_acquire); }

  void Remove(uint64_t id) {
    if (id == 0) return;
    LockGuard g(mu);
    notifiers.erase(id);
  }
};

Context::Context(std::shared_ptr<State> state, ContextPtr parent, std::string key, std::any value)
    : state_(std::move(state)), parent_(std::move(parent)), key_(std::move(key)), value_(std::move(value)) {}

std::optional<Error> Context::Err() const {
  if (!state_ || !state_->IsDone()) return std::nullopt;
  return state_->err;
}

bool Context::IsDone() const { return state_ && state_->IsDone(); }

std::optional<Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

bool Context::WaitFor(Duration timeout) const {
  if (!state_) {
    SleepFor(timeout);
    return false;
  }
  if (state_->IsDone()) return true;
  const auto until = Clock::now() + timeout;
  UniqueLock lk(state_->mu);
  return detail::WaitOn(lk, state_->waiters, nullptr, until, [&] { return state_->IsDone(); }) == WaitResult::kReady;
}

void Context::Wait() const {
  if (!state_) {
    // Background never ends.
    for (;;) SleepFor(std::chrono::hours(24));
  }
  if (state_->IsDone()) return;
  UniqueLock lk(state_->mu);
  detail::WaitOn(lk, state_->waiters, nullptr, std::nullopt, [&] { return state_->IsDone(); });
}

bool Context::LinkWaiter(detail::Waiter* w) const {
  if (!state_) return true;  // never ends, so never wakes: nothing to link
  LockGuard g(state_->mu);
  if (state_->IsDone()) return false;
  state_->waiters.Link(w);
  return true;
}

void Context::UnlinkWaiter(detail::Waiter* w) const {
  if (!state_) return;
  LockGuard g(state_->mu);
  state_->waiters.Unlink(w);
}

const std::any* Context::Value(const std::string& key) const {
  for (const Context* c = this; c; c = c->parent_.get()) {
    if (c->value_.has_value() && c->key_ == key) return &c->value_;
  }
  return nullptr;
}

uint64_t Context::AddNotifier(std::function<void()> fn) const {
  if (!state_) return 0;  // never fires
  return state_->Add(std::move(fn));
}

void Context::RemoveNotifier(uint64_t id) const {
  if (state_) state_->Remove(id);
}

ContextPtr Background() {
  // Never destroyed: tasks still ending on the workers during exit reach for it.
  static const ContextPtr* bg =
      new ContextPtr(std::make_shared<const Context>(nullptr, nullptr, std::string(), std::any()));
  return *bg;
}

struct ContextAccess {
  static const std::shared_ptr<Context::State>& StateOf(const Context& c) { return c.state_; }
};

namespace {

std::pair<ContextPtr, CancelFunc> NewChild(const ContextPtr& parent, std::optional<Clock::time_point> deadline) {
  auto st = std::make_shared<Context::State>();
  ContextPtr p = parent ? parent : Background();
  auto pd = p->Deadline();
  // An inherited deadline needs no timer of its own: the parent ends first and its end reaches
  // the child, so a done child always has a done parent.
  const bool inherited = pd && (!deadline || *pd <= *deadline);
  if (inherited) deadline = pd;
  st->deadline = deadline;
  auto ctx = std::make_shared<const Context>(st, p, std::string(), std::any());
  std::weak_ptr<Context::State> weak = st;
  const auto& pst = ContextAccess::StateOf(*p);
  if (pst) {
    std::weak_ptr<Context::State> pweak = pst;
    // The parent holds only weak references, so an abandoned child can be freed.
    uint64_t pid = pst->Add([weak, pweak] {
      auto s = weak.lock();
      auto ps = pweak.lock();
      if (!s) return;
      std::optional<Error> e;
      if (ps && ps->IsDone()) e = ps->err;
      s->Cancel(e ? *e : Canceled());
    });
    LockGuard g(st->mu);
    if (!st->IsDone() && pid) {
      st->parent = pst;
      st->parent_notifier = pid;
    }
  }
  if (deadline && !st->IsDone()) {
    if (*deadline <= Clock::now()) {
      // The parent's timer is due: end it now, which ends the child too.
      if (inherited && pst) pst->Cancel(DeadlineExceeded());
      st->Cancel(DeadlineExceeded());
    } else if (!inherited) {
      uint64_t tid = TimerService::Get().Schedule(*deadline, [weak] {
        if (auto s = weak.lock()) s->Cancel(DeadlineExceeded());
      });
      LockGuard g(st->mu);
      if (st->IsDone()) TimerService::Get().Cancel(tid);
      else st->timer_id = tid;
    }
  }
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->Cancel(Canceled());
  };
  return {ctx, cancel};
}

}  // namespace

std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent) { return NewChild(parent, std::nullopt); }

std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  return NewChild(parent, deadline);
}

std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Duration timeout) {
  return NewChild(parent, Clock::now() + timeout);
}

ContextPtr WithValue(const ContextPtr& parent, std::string key, std::any value) {
  ContextPtr p = parent ? parent : Background();
  return std::make_shared<const Context>(ContextAccess::StateOf(*p), p, std::move(key), std::move(value));
}

ContextPtr WithoutCancel(const ContextPtr& parent) {
  ContextPtr p = parent ? parent : Background();
  return std::make_shared<const Context>(nullptr, p, std::string(), std::any());
}

std::function<bool()> AfterFunc(const ContextPtr& ctx, std::function<void()> fn) {
  auto started = std::make_shared<std::atomic<int>>(0);  // 0 idle, 1 started, 2 stopped
  auto body = std::make_shared<std::function<void()>>(std::move(fn));
  uint64_t id = ctx->AddNotifier([started, body] {
    int expected = 0;
    if (started->compare_exchange_strong(expected, 1)) Go([body] { (*body)(); });
  });
  return [ctx, id, started] {
    int expected = 0;
    bool stopped = started->compare_exchange_strong(expected, 2);
    ctx->RemoveNotifier(id);
    return stopped;
  };
}

Status Sleep(const ContextPtr& ctx, Duration d) {
  if (ctx->WaitFor(d)) return std::unexpected(*ctx->Err());
  return {};
}

}  // namespace streamhop::base
