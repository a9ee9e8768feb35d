// Handing freed heap back to the system after a burst. Freed blocks stay with the allocator's
// per-thread arenas, which give back only what lies at their top; once the frees have been
// quiet for a while, one trim returns the rest. The trim runs on the blocking pool, so that no
// worker waits on the arenas.
#pragma once

#include <cstdint>
#include <functional>

#include "base/clock.h"
#include "base/lock.h"

namespace streamhop::base {

class Trimmer {
 public:
  // The process's, trimming the C library's heap on the real clock.
  static Trimmer& Process();
  // trim runs once the notes have been quiet long enough; clock times the quiet.
  Trimmer(ClockPtr clock, std::function<void()> trim);
  Trimmer(const Trimmer&) = delete;
  Trimmer& operator=(const Trimmer&) = delete;

  // Something large was freed: trim once quiet has passed without another note.
  void Note(Duration quiet);
  // How many trims have started: a caller that counts its own frees starts again after one.
  uint64_t Trims();

 private:
  void Fire();

  const ClockPtr clock_;
  const std::function<void()> trim_;
  PlainMutex mu_;
  bool armed_ GUARDED_BY(mu_) = false;
  Clock::time_point due_ GUARDED_BY(mu_){};
  uint64_t trims_ GUARDED_BY(mu_) = 0;
};

}  // namespace streamhop::base
