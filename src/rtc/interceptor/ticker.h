// A periodic task for report-writing interceptors; Stop waits for a running round.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace streamhop::rtc::interceptor {

class Ticker {
 public:
  Ticker() = default;
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  ~Ticker() { Stop(); }

  // Starts fn every interval (first run one interval from now); a second Start is ignored,
  // and so is a Start after Stop.
  void Start(std::chrono::nanoseconds interval, std::function<void()> fn) {
    std::lock_guard g(mu_);
    if (started_ || stopped_) return;
    started_ = true;
    thread_ = std::thread([this, interval, fn = std::move(fn)] {
      std::unique_lock lk(mu_);
      auto next = std::chrono::steady_clock::now() + interval;
      for (;;) {
        if (cv_.wait_until(lk, next, [&] { return stopped_; })) return;
        lk.unlock();
        try {
          fn();
        } catch (...) {
        }
        lk.lock();
        next += interval;
        auto now = std::chrono::steady_clock::now();
        if (next < now) next = now + interval;  // fell behind: no burst of catch-up rounds
      }
    });
  }

  void Stop() {
    std::thread t;
    {
      std::lock_guard g(mu_);
      stopped_ = true;
      cv_.notify_all();
      t = std::move(thread_);
    }
    if (t.joinable()) {
      if (t.get_id() == std::this_thread::get_id()) t.detach();
      else t.join();
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false, stopped_ = false;
  std::thread thread_;
};

// NTP time (RFC 3550: seconds since 1900 in the upper 32 bits, fraction in the lower).
inline uint64_t ToNTP(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  constexpr uint64_t kEpochOffset = 2208988800ULL;
  uint64_t secs = static_cast<uint64_t>(ns / 1000000000) + kEpochOffset;
  uint64_t frac = (static_cast<uint64_t>(ns % 1000000000) << 32) / 1000000000ULL;
  return (secs << 32) | frac;
}

}  // namespace streamhop::rtc::interceptor
