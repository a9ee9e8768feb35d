#include "base/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace streamhop::base {

struct TimerService::Impl {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t next_id = 1;
  // Ordered by time, then id, so equal deadlines fire in scheduling order.
  std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> queue;
  std::map<uint64_t, Clock::time_point> when;

  void Run() {
    std::unique_lock lk(mu);
    for (;;) {
      if (queue.empty()) {
        cv.wait(lk);
        continue;
      }
      auto it = queue.begin();
      // Copy the deadline: Cancel may erase the entry while we wait.
      const auto deadline = it->first.first;
      if (Clock::now() < deadline) {
        cv.wait_until(lk, deadline);
        continue;
      }
      auto fn = std::move(it->second);
      when.erase(it->first.second);
      queue.erase(it);
      lk.unlock();
      try {
        fn();
      } catch (...) {
      }
      lk.lock();
    }
  }
};

TimerService::TimerService() : impl_(new Impl) {
  std::thread([impl = impl_] { impl->Run(); }).detach();
}

TimerService& TimerService::Get() {
  // Never destroyed: the thread runs until the process ends.
  static TimerService* s = new TimerService();
  return *s;
}

uint64_t TimerService::Schedule(Clock::time_point at, std::function<void()> fn) {
  std::lock_guard g(impl_->mu);
  uint64_t id = impl_->next_id++;
  impl_->queue.emplace(std::make_pair(at, id), std::move(fn));
  impl_->when.emplace(id, at);
  impl_->cv.notify_all();
  return id;
}

bool TimerService::Cancel(uint64_t id) {
  std::lock_guard g(impl_->mu);
  auto it = impl_->when.find(id);
  if (it == impl_->when.end()) return false;
  impl_->queue.erase(std::make_pair(it->second, id));
  impl_->when.erase(it);
  return true;
}

}  // namespace streamhop::base
