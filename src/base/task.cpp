#include "base/task.h"

#include <cstdio>
#include <exception>
#include <thread>

namespace streamhop::base {

namespace {
std::mutex g_reporter_mu;
std::function<void(const std::string&)> g_reporter;

void Report(const std::string& what) {
  std::function<void(const std::string&)> r;
  {
    std::lock_guard g(g_reporter_mu);
    r = g_reporter;
  }
  if (r) r(what);
  else std::fprintf(stderr, "task failed: %s\n", what.c_str());
}

void RunGuarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    Report(e.what());
  } catch (...) {
    Report("unknown exception");
  }
}
}  // namespace

void SetTaskExceptionReporter(std::function<void(const std::string&)> reporter) {
  std::lock_guard g(g_reporter_mu);
  g_reporter = std::move(reporter);
}

void Go(std::function<void()> fn) {
  std::thread([fn = std::move(fn)] { RunGuarded(fn); }).detach();
}

TaskGroup::~TaskGroup() = default;

bool TaskGroup::Go(std::function<void()> fn) {
  {
    std::lock_guard g(s_->mu);
    if (s_->waiting && owner_ && owner_->IsDone()) return false;
    s_->running++;
  }
  auto s = s_;
  std::thread([s, fn = std::move(fn)] {
    RunGuarded(fn);
    std::lock_guard g(s->mu);
    if (--s->running == 0) s->cv.notify_all();
  }).detach();
  return true;
}

void TaskGroup::Wait() {
  std::unique_lock lk(s_->mu);
  s_->waiting = true;
  s_->cv.wait(lk, [&] { return s_->running == 0; });
}

bool TaskGroup::WaitFor(Duration timeout) {
  std::unique_lock lk(s_->mu);
  s_->waiting = true;
  return s_->cv.wait_for(lk, timeout, [&] { return s_->running == 0; });
}

int TaskGroup::Running() const {
  std::lock_guard g(s_->mu);
  return s_->running;
}

ErrGroup::ErrGroup(const ContextPtr& parent) {
  auto [c, cancel] = WithCancel(parent);
  ctx_ = c;
  cancel_ = cancel;
}

void ErrGroup::Go(std::function<Status(const ContextPtr&)> fn) {
  tasks_.Go([this, fn = std::move(fn)] {
    Status st = fn(ctx_);
    if (!st) {
      {
        std::lock_guard g(mu_);
        if (!first_) first_ = st.error();
      }
      cancel_();
    }
  });
}

Status ErrGroup::Wait() {
  tasks_.Wait();
  cancel_();
  std::lock_guard g(mu_);
  if (first_) return std::unexpected(*first_);
  return {};
}

}  // namespace streamhop::base
