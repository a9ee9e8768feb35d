#include "rtc/dtls/timer.h"

#include "base/timer.h"

namespace streamhop::rtc::dtls {

namespace {

class SystemScheduler final : public TimerScheduler {
 public:
  uint64_t Schedule(base::Duration delay, std::function<void()> fn) override {
    return base::TimerService::Get().Schedule(base::Clock::now() + delay, std::move(fn));
  }
  // TimerService::Cancel can free the entry its thread is waiting on (use-after-free under
  // ASan), so stale timers are left to fire; the transport ignores them by id.
  void Cancel(uint64_t) override {}
};

}  // namespace

std::shared_ptr<TimerScheduler> SystemTimerScheduler() {
  static const std::shared_ptr<TimerScheduler> s = std::make_shared<SystemScheduler>();
  return s;
}

}  // namespace streamhop::rtc::dtls
