// The retransmission timer the DTLS transport needs, so the owner can run it on its own loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/context.h"

namespace streamhop::rtc::dtls {

class TimerScheduler {
 public:
  virtual ~TimerScheduler() = default;
  // Runs fn once after delay, on any thread; fn must be short and must not wait. Returns a
  // non-zero id.
  virtual uint64_t Schedule(base::Duration delay, std::function<void()> fn) = 0;
  // Best effort: fn may already be running or about to run. Must not wait for a running fn
  // (the transport cancels while holding its lock, which fn takes).
  virtual void Cancel(uint64_t id) = 0;
  // The time the transport stamps its handshake progress with and spaces its answers to a
  // repeating peer by (the steady clock unless a test moves it); called under the transport's
  // lock, so it must not wait. OpenSSL's retransmission timer itself runs on real time.
  virtual base::Clock::time_point Now() { return base::Clock::now(); }
};

// Backed by the process-wide base::TimerService.
std::shared_ptr<TimerScheduler> SystemTimerScheduler();

}  // namespace streamhop::rtc::dtls
