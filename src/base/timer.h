// The process-wide timer service and periodic ticks, on the workers. Callbacks run on a
// worker (the calling one when scheduled from a worker) and must be short and must not wait:
// start a task for real work.
#pragma once

#include <cstdint>
#include <functional>

#include "base/clock.h"
#include "base/context.h"

namespace streamhop::base {

class Worker;

class TimerService {
 public:
  static TimerService& Get();
  uint64_t Schedule(Clock::time_point at, std::function<void()> fn);
  // True when the callback had not started yet and will not run.
  bool Cancel(uint64_t id);

 private:
  TimerService();
  struct Impl;
  Impl* impl_;
};

// Runs fn every interval, the first time one interval after construction. Ticks missed while
// the worker was busy are not made up.
class Ticker {
 public:
  Ticker(Duration interval, std::function<void()> fn);
  // On worker on instead of the calling one.
  Ticker(Duration interval, std::function<void()> fn, Worker& on);
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  ~Ticker();
  // After Stop no callback starts, and one that was running has returned (unless Stop is
  // called from inside it).
  void Stop();

 private:
  struct State;
  State* st_;
};

// Runs fn once at the time it is armed for, on one worker, and can be armed again (also from
// fn): for work due at varying times, without a tick in between. Callbacks as for Ticker.
class Alarm {
 public:
  // slack: how late fn may run (see the worker's timers); a worker awake anyway runs it once due.
  // A clock other than the real one (a test's) arms it instead, and fn runs where that clock
  // runs what fell due; at is then that clock's time.
  Alarm(std::function<void()> fn, Worker& on, Duration slack = Duration::zero(), ClockPtr clock = nullptr);
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;
  ~Alarm();
  // fn runs at `at`, or earlier when it was armed for earlier already; from any thread.
  void ArmBy(Clock::time_point at);
  // As Ticker::Stop.
  void Stop();

 private:
  struct State;
  State* st_;
};

}  // namespace streamhop::base
