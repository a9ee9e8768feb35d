// The watchdog: one line for a worker held by one handler or task for too long, the usual
// sign of a raw blocking call in a task.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "base/runtime_internal.h"
#include "base/time.h"

namespace streamhop::base {
namespace {

std::atomic<int64_t> stallNs{std::chrono::nanoseconds(std::chrono::seconds(2)).count()};

// A worker whose loop counter has not moved while a probe posted to it stayed queued has been
// running one handler or task at least since the probe was posted (or since it was first seen
// queued): an idle worker would have run the probe.
void Watchdog(std::vector<Worker*> workers) {
  pthread_setname_np(pthread_self(), "watchdog");
  struct Seen {
    uint64_t loops = 0;
    std::optional<Clock::time_point> busySince;
    bool reported = false;
  };
  std::vector<Seen> seen(workers.size());
  for (;;) {
    const Duration stall(stallNs.load(std::memory_order_relaxed));
    std::this_thread::sleep_for(std::clamp<Duration>(stall / 4, std::chrono::milliseconds(1), std::chrono::seconds(1)));
    const auto now = Clock::now();
    for (size_t i = 0; i < workers.size(); i++) {
      Worker& w = *workers[i];
      Seen& s = seen[i];
      const uint64_t loops = w.loops.load(std::memory_order_relaxed);
      const bool pending = w.probing.load(std::memory_order_acquire);
      if (loops != s.loops) {
        s.loops = loops;
        s.reported = false;
        s.busySince.reset();
        if (pending) s.busySince = now;
        continue;
      }
      if (!pending) {
        w.probing.store(true, std::memory_order_relaxed);
        w.Post([&w] { w.probing.store(false, std::memory_order_release); });
        s.busySince = now;
        continue;
      }
      if (!s.reported && s.busySince && now - *s.busySince >= stall) {
        s.reported = true;
        RuntimeReport r;
        r.kind = RuntimeReport::Kind::kStall;
        r.worker = w.Index();
        r.ran = now - *s.busySince;
        r.what = "worker " + std::to_string(r.worker) + " has run one handler or task for " + FormatDuration(r.ran) +
                 " (a blocking call inside a task?)";
        detail::Report(r);
      }
    }
  }
}

}  // namespace

namespace rt {
void StartWatchdog(const std::vector<Worker*>& workers) {
  std::thread([workers] { Watchdog(workers); }).detach();
}
}  // namespace rt

void SetStallThreshold(Duration d) { stallNs.store(d.count(), std::memory_order_relaxed); }

}  // namespace streamhop::base
