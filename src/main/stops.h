// Keeps count of the backend stop requests that running sessions still owe, so that a
// shutdown lets the ones under way reach the backend instead of ending the process under them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/lock.h"
#include "base/mutex.h"
#include "connection/audio/synch/synch.h"
#include "connection/video/janus/janus.h"

namespace streamhop::main {

class StopLedger : public std::enable_shared_from_this<StopLedger> {
 public:
  using Clock = std::chrono::steady_clock;

  // The castwell client of a session manager, counted: a started audio session owes one stop
  // per backend audio session of its answer, a started video session one; a stop that has
  // returned (whatever its outcome) pays one off.
  connection::audio::synch::CastwellClientPtr Audio(connection::audio::synch::CastwellClientPtr inner);
  connection::video::janus::CastwellClientPtr Video(connection::video::janus::CastwellClientPtr inner);

  // Blocks until no stop is owed or the deadline passes; true when none is owed.
  bool WaitSettled(Clock::time_point deadline);
  int64_t Owed() const;

  void owe(int64_t n);
  void paid();

 private:
  mutable base::PlainMutex mu_;
  base::CondVar changed_;
  int64_t owed_ GUARDED_BY(mu_) = 0;
};

}  // namespace streamhop::main
