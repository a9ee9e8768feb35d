#include "base/trim.h"

#include <utility>

#include "base/task.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace streamhop::base {

Trimmer& Trimmer::Process() {
  static auto* t = new Trimmer(RealClock(), [] {  // lives as long as the workers
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
  });
  return *t;
}

Trimmer::Trimmer(ClockPtr clock, std::function<void()> trim)
    : clock_(OrRealClock(std::move(clock))), trim_(std::move(trim)) {}

void Trimmer::Note(Duration quiet) {
  LockGuard g(mu_);
  due_ = clock_->Now() + quiet;
  if (armed_) return;
  armed_ = true;
  clock_->Schedule(due_, [this] { Fire(); });
}

uint64_t Trimmer::Trims() {
  LockGuard g(mu_);
  return trims_;
}

void Trimmer::Fire() {
  {
    LockGuard g(mu_);
    if (clock_->Now() < due_) {
      clock_->Schedule(due_, [this] { Fire(); });  // still busy: wait for the end of the burst
      return;
    }
    armed_ = false;
    trims_++;
  }
  // The task holds its own copy: a trimmer may go before the trim has finished.
  Go([trim = trim_] { RunBlocking([&trim] { trim(); }); });
}

}  // namespace streamhop::base
