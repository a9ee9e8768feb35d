// What a hand-over costs in the task runtime, against the same between plain threads (what
// every task was before): spawn and join, a park/notify round trip, queue hand-overs, an
// event wait, a context wait with a timeout and an uncontended lock. Wall time, as the work
// is spread over threads.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "base/task.h"

#include "report.h"

namespace {

using namespace streamhop::base;

// Runs body in a task on w and waits for it; the benchmark loop runs inside.
void OnTask(Worker& w, const std::function<void()>& body) {
  Event done;
  GoOn(w, [&] {
    body();
    done.Set();
  });
  (void)done.Wait(Background());
}

// Where each side of a two-party benchmark runs.
enum class Sides { kOneWorker, kTwoWorkers, kThreads };

// Runs driver (with the benchmark loop) and partner at once, as sides says.
void RunPair(Sides sides, const std::function<void()>& driver, const std::function<void()>& partner) {
  if (sides == Sides::kThreads) {
    std::thread t(partner);
    driver();
    t.join();
    return;
  }
  Worker& a = NextWorker();
  Worker& b = sides == Sides::kOneWorker ? a : NextWorker();
  Event partnerDone;
  GoOn(b, [&] {
    partner();
    partnerDone.Set();
  });
  OnTask(a, driver);
  (void)partnerDone.Wait(Background());
}

void BM_SpawnJoinTask(benchmark::State& state) {
  OnTask(NextWorker(), [&] {
    for (auto _ : state) {
      Event done;
      GoTask([&] { done.Set(); });
      (void)done.Wait(Background());
    }
  });
}
BENCHMARK(BM_SpawnJoinTask)->UseRealTime();

void BM_SpawnJoinThread(benchmark::State& state) {
  for (auto _ : state) {
    std::thread t([] {});
    t.join();
  }
}
BENCHMARK(BM_SpawnJoinThread)->UseRealTime();

// The smallest wait there is: a turn under a lock with one wait list, the path every
// primitive takes. One iteration is a round trip: two notifies, two parks.
struct Baton {
  std::mutex mu;
  detail::WaitList waiters;
  int turn = 0;
  void Await(int who) {
    std::unique_lock lk(mu);
    detail::WaitOn(lk, waiters, nullptr, std::nullopt, [&] { return turn == who; });
  }
  void Pass(int to) {
    std::lock_guard g(mu);
    turn = to;
    waiters.NotifyAll();
  }
  // Waits for the turn and keeps it, without passing it on.
  void Take(int who) {
    std::unique_lock lk(mu);
    detail::WaitOn(lk, waiters, nullptr, std::nullopt, [&] { return turn == who; });
    turn = -1;
  }
};

// The same between threads with the std types.
struct ThreadBaton {
  std::mutex mu;
  std::condition_variable cv;
  int turn = 0;
  void Await(int who) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return turn == who; });
  }
  void Pass(int to) {
    std::lock_guard g(mu);
    turn = to;
    cv.notify_all();
  }
  void Take(int who) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return turn == who; });
    turn = -1;
  }
};

template <class B>
void PingPong(benchmark::State& state, Sides sides) {
  B baton;
  std::atomic<bool> stop{false};
  RunPair(
      sides,
      [&] {
        for (auto _ : state) {
          baton.Pass(1);
          baton.Await(0);
        }
        stop = true;
        baton.Pass(1);
      },
      [&] {
        for (;;) {
          baton.Await(1);
          if (stop) return;
          baton.Pass(0);
        }
      });
}

void BM_ParkNotify(benchmark::State& state, Sides sides) {
  if (sides == Sides::kThreads) PingPong<ThreadBaton>(state, sides);
  else PingPong<Baton>(state, sides);
}
BENCHMARK_CAPTURE(BM_ParkNotify, TasksOneWorker, Sides::kOneWorker)->UseRealTime();
BENCHMARK_CAPTURE(BM_ParkNotify, TasksTwoWorkers, Sides::kTwoWorkers)->UseRealTime();
BENCHMARK_CAPTURE(BM_ParkNotify, Threads, Sides::kThreads)->UseRealTime();

// Items pushed by the driver and popped by the partner.
void BM_Queue(benchmark::State& state, Sides sides, size_t capacity) {
  Queue<int> q(capacity);
  RunPair(
      sides,
      [&] {
        for (auto _ : state) (void)q.Push(Background(), 1);
        q.Close();
      },
      [&] {
        while (q.Pop(Background())) {
        }
      });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_Queue, TasksOneWorker64, Sides::kOneWorker, 64)->UseRealTime();
BENCHMARK_CAPTURE(BM_Queue, TasksTwoWorkers64, Sides::kTwoWorkers, 64)->UseRealTime();
BENCHMARK_CAPTURE(BM_Queue, Threads64, Sides::kThreads, 64)->UseRealTime();
BENCHMARK_CAPTURE(BM_Queue, TasksOneWorker0, Sides::kOneWorker, 0)->UseRealTime();
BENCHMARK_CAPTURE(BM_Queue, Threads0, Sides::kThreads, 0)->UseRealTime();

void BM_EventWaitSet(benchmark::State& state) {
  Event e;
  e.Set();
  OnTask(NextWorker(), [&] {
    for (auto _ : state) benchmark::DoNotOptimize(e.Wait(Background()));
  });
}
BENCHMARK(BM_EventWaitSet)->UseRealTime();

// The driver parks in a wait with a timeout (timer armed and disarmed) on a fresh context
// that the partner cancels; the partner is woken through the baton.
template <class B>
void ContextWait(benchmark::State& state, Sides sides) {
  B baton;
  CancelFunc cancel;
  std::atomic<bool> stop{false};
  RunPair(
      sides,
      [&] {
        for (auto _ : state) {
          auto [ctx, c] = WithCancel(Background());
          cancel = c;
          baton.Pass(1);
          benchmark::DoNotOptimize(ctx->WaitFor(std::chrono::seconds(10)));
        }
        stop = true;
        baton.Pass(1);
      },
      [&] {
        for (;;) {
          baton.Take(1);
          if (stop) return;
          cancel();
        }
      });
}
void BM_ContextWaitWithTimeout(benchmark::State& state, Sides sides) {
  if (sides == Sides::kThreads) ContextWait<ThreadBaton>(state, sides);
  else ContextWait<Baton>(state, sides);
}
BENCHMARK_CAPTURE(BM_ContextWaitWithTimeout, TasksOneWorker, Sides::kOneWorker)->UseRealTime();
BENCHMARK_CAPTURE(BM_ContextWaitWithTimeout, Threads, Sides::kThreads)->UseRealTime();

void BM_MutexUncontended(benchmark::State& state) {
  Mutex mu;
  for (auto _ : state) {
    mu.lock();
    mu.unlock();
  }
}
BENCHMARK(BM_MutexUncontended);

void BM_StdMutexUncontended(benchmark::State& state) {
  std::mutex mu;
  for (auto _ : state) {
    mu.lock();
    mu.unlock();
  }
}
BENCHMARK(BM_StdMutexUncontended);

}  // namespace

int main(int argc, char** argv) {
  streamhop::bench::RatioReporter reporter(
      {
          {"spawn+join, task vs thread", "BM_SpawnJoinTask/real_time", "BM_SpawnJoinThread/real_time"},
          {"park/notify round trip, tasks on one worker vs threads", "BM_ParkNotify/TasksOneWorker/real_time",
           "BM_ParkNotify/Threads/real_time"},
          {"park/notify round trip, tasks on two workers vs threads", "BM_ParkNotify/TasksTwoWorkers/real_time",
           "BM_ParkNotify/Threads/real_time"},
          {"queue(64) item, tasks on one worker vs threads", "BM_Queue/TasksOneWorker64/real_time",
           "BM_Queue/Threads64/real_time"},
          {"queue(64) item, tasks on two workers vs threads", "BM_Queue/TasksTwoWorkers64/real_time",
           "BM_Queue/Threads64/real_time"},
          {"rendezvous item, tasks on one worker vs threads", "BM_Queue/TasksOneWorker0/real_time",
           "BM_Queue/Threads0/real_time"},
          {"context wait with timeout, tasks vs threads", "BM_ContextWaitWithTimeout/TasksOneWorker/real_time",
           "BM_ContextWaitWithTimeout/Threads/real_time"},
          {"uncontended lock, base::Mutex vs std::mutex", "BM_MutexUncontended", "BM_StdMutexUncontended"},
      },
      {.realTime = true, .perItem = false, .showNs = true});
  return streamhop::bench::RunWith(argc, argv, reporter);
}
