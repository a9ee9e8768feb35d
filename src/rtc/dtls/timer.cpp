#include "rtc/dtls/timer.h"

#include "base/timer.h"

namespace streamhop::rtc::dtls {

namespace {

class SystemScheduler final : public TimerScheduler {
 public:
  uint64_t Schedule(base::Duration delay, std::function<void()> fn) override {
    return base::TimerService::Get().Schedule(base::Clock::now() + delay, std::move(fn));
  }
  // Never waits for a callback that has started; one that fires anyway is ignored by id.
  void Cancel(uint64_t id) override { (void)base::TimerService::Get().Cancel(id); }
};

}  // namespace

std::shared_ptr<TimerScheduler> SystemTimerScheduler() {
  static const std::shared_ptr<TimerScheduler> s = std::make_shared<SystemScheduler>();
  return s;
}

}  // namespace streamhop::rtc::dtls
