// The test clock: time stands still until the test moves it, and moving it runs what fell due,
// so no verdict depends on how long the machine takes over the steps in between.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/lock.h"
#include "base/mutex.h"

namespace streamhop::base::testing {

class FakeClock final : public TimeSource {
 public:
  using TimePoint = Clock::time_point;
  // The wall time at the start: 2023-11-14T22:13:20Z.
  static constexpr int64_t kWallStartUnixNanos = 1'700'000'000'000'000'000;

  // advanceOnWait: a Wait moves the time to its end at once instead of waiting for Advance
  // (for a component that waits in a loop the test does not step).
  static std::shared_ptr<FakeClock> New(bool advanceOnWait = false) {
    return std::make_shared<FakeClock>(advanceOnWait);
  }
  explicit FakeClock(bool advanceOnWait = false) : advanceOnWait_(advanceOnWait) {}

  TimePoint Now() override {
    LockGuard g(mu_);
    return now_;
  }
  std::chrono::system_clock::time_point WallNow() override {
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::nanoseconds(kWallStartUnixNanos) + (Now() - TimePoint())));
  }
  uint64_t Schedule(TimePoint at, std::function<void()> fn) override {
    LockGuard g(mu_);
    const uint64_t id = ++lastID_;
    armed_.push_back(at);
    pending_.emplace(std::make_pair(at, id), std::move(fn));
    cv_.notify_all();
    return id;
  }
  bool Cancel(uint64_t id) override {
    LockGuard g(mu_);
    return std::erase_if(pending_, [&](const auto& e) { return e.first.second == id; }) > 0;
  }
  bool Wait(const ContextPtr& ctx, Duration d) override {
    {
      LockGuard g(mu_);
      waits_.push_back(d);
    }
    if (!advanceOnWait_) return TimeSource::Wait(ctx, d);
    Advance(d);
    // A short real pause lets a cancel through without the caller spinning.
    return ctx->WaitFor(std::chrono::milliseconds(1));
  }

  // Moves the time on and runs, in order and outside the lock, every callback that fell due,
  // those armed by the callbacks themselves included.
  void Advance(Duration d) {
    TimePoint until;
    {
      LockGuard g(mu_);
      until = now_ + d;
    }
    for (;;) {
      std::function<void()> fn;
      {
        LockGuard g(mu_);
        if (pending_.empty() || pending_.begin()->first.first > until) {
          now_ = std::max(now_, until);
          return;
        }
        auto due = pending_.begin();
        now_ = std::max(now_, due->first.first);
        fn = std::move(due->second);
        pending_.erase(due);
      }
      fn();
    }
  }
  void AdvanceTo(TimePoint t) { Advance(t - Now()); }

  // Waits until a callback due at `at` has been armed. The real-time bound only ends a hang.
  bool WaitArmed(TimePoint at, Duration limit = std::chrono::seconds(20)) {
    UniqueLock lk(mu_);
    return cv_.wait_for(lk, limit, [&]() REQUIRES(mu_) { return std::count(armed_.begin(), armed_.end(), at) > 0; });
  }
  // What every Wait was asked to wait, in order.
  std::vector<Duration> Waits() {
    LockGuard g(mu_);
    return waits_;
  }

 private:
  const bool advanceOnWait_;
  PlainMutex mu_;
  CondVar cv_;
  TimePoint now_ GUARDED_BY(mu_){};
  uint64_t lastID_ GUARDED_BY(mu_) = 0;
  // By due time, then by arming order.
  std::map<std::pair<TimePoint, uint64_t>, std::function<void()>> pending_ GUARDED_BY(mu_);
  std::vector<TimePoint> armed_ GUARDED_BY(mu_);
  std::vector<Duration> waits_ GUARDED_BY(mu_);
};

}  // namespace streamhop::base::testing
