#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/timer.h"

using namespace streamhop::base;
using namespace std::chrono_literals;

namespace {

// Runs fn as a task and waits for it from the test's thread.
void InTaskOn(Worker& w, std::function<void()> fn) {
  Event done;
  GoOn(w, [&] {
    fn();
    done.Set();
  });
  ASSERT_TRUE(done.Wait(Background(), 20s));
}
void InTask(std::function<void()> fn) { InTaskOn(NextWorker(), std::move(fn)); }

// Collects what the runtime reports while it lives (a report already under way may still
// arrive after, so the list outlives it).
class Reports {
 public:
  Reports() {
    SetRuntimeReporter([got = got_](const RuntimeReport& r) {
      std::lock_guard g(got->mu);
      got->list.push_back(r);
    });
  }
  ~Reports() { SetRuntimeReporter(nullptr); }
  std::vector<RuntimeReport> Get() {
    std::lock_guard g(got_->mu);
    return got_->list;
  }

 private:
  struct Got {
    std::mutex mu;
    std::vector<RuntimeReport> list;
  };
  std::shared_ptr<Got> got_ = std::make_shared<Got>();
};

int Recurse(int depth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  if (depth == 0) throw std::runtime_error("bottom");
  return Recurse(depth - 1) + pad[0];
}

}  // namespace

TEST(TaskTest, TasksStayOnTheirWorkerAndGroupsWaitForThem) {
  EXPECT_FALSE(InTask());
  EXPECT_EQ(CurrentWorker(), nullptr);
  EXPECT_GE(WorkerCount(), 2);

  Worker& w = NextWorker();
  std::atomic<int> wrong{0}, ran{0};
  TaskGroup g;
  for (int i = 0; i < 200; i++) {
    g.GoTask([&] {
      if (!InTask() || !CurrentWorker()) wrong++;
      ran++;
    });
  }
  InTaskOn(w, [&] {
    // A task started from a task runs on the same worker, and a park does not move it.
    TaskGroup inner;
    for (int i = 0; i < 20; i++) {
      inner.GoTask([&] {
        if (CurrentWorker() != &w) wrong++;
        SleepFor(1ms);
        if (CurrentWorker() != &w) wrong++;
      });
    }
    inner.Wait();
    if (CurrentWorker() != &w) wrong++;
  });
  g.Wait();
  EXPECT_EQ(ran.load(), 200);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(g.Running(), 0);

  auto [ctx, cancel] = WithCancel(Background());
  TaskGroup owned(ctx);
  cancel();
  owned.Wait();
  EXPECT_FALSE(owned.GoTask([] {}));
}

TEST(TaskTest, ExceptionsInsideTasksAreCaughtOrReported) {
  Reports reports;
  TaskGroup g;
  std::atomic<int> caught{0};
  for (int i = 0; i < 50; i++) {
    // Thrown through many frames and caught inside the task, then a task that lets one escape;
    // the stacks go back to the pool and are reused by the next ones.
    g.GoTask([&] {
      try {
        Recurse(100);
      } catch (const std::runtime_error& e) {
        if (std::string(e.what()) == "bottom") caught++;
      }
    });
    g.GoTask([] {
      SleepFor(100us);
      throw std::logic_error("escaped");
    });
  }
  g.GoTask([] { throw 42; });
  g.Wait();
  EXPECT_EQ(caught.load(), 50);
  auto got = reports.Get();
  ASSERT_EQ(got.size(), 51u);
  int escaped = 0, unknown = 0;
  for (const auto& r : got) {
    EXPECT_EQ(r.kind, RuntimeReport::Kind::kTaskException);
    escaped += r.what == "escaped";
    unknown += r.what == "unknown exception";
  }
  EXPECT_EQ(escaped, 50);
  EXPECT_EQ(unknown, 1);
}

TEST(TaskTest, WhatAParkedTaskHoldsIsNoLeak) {
  // Still parked when the process ends: the leak check at exit must see this through the
  // task's stack.
  static Event never;
  Event parked;
  GoTask([&] {
    auto held = std::make_unique<std::vector<int>>(1000, 7);
    parked.Set();
    (void)never.Wait(Background());
    EXPECT_EQ(held->size(), 1000u);
  });
  ASSERT_TRUE(parked.Wait(Background(), 10s));
}

TEST(TaskTest, DeepStacksFitAndParkingFreesTheWorker) {
  // 512 KiB of frames on a task's stack.
  InTask([] {
    std::function<int(int)> deep = [&](int n) -> int {
      volatile char buf[1024];
      buf[0] = 1;
      return n == 0 ? 0 : deep(n - 1) + buf[0];
    };
    EXPECT_EQ(deep(400), 400);
  });

  // Tasks on one worker: while one parks on a queue, an event, a mutex or a sleep, the others
  // run on the same thread.
  Worker& w = NextWorker();
  Queue<int> q(0);
  Event ev;
  Mutex mu;
  std::vector<int> order;
  InTaskOn(w, [&] {
    TaskGroup g;
    std::unique_lock<Mutex> held(mu);
    g.GoTask([&] {
      order.push_back(1);
      auto v = q.Pop(Background());
      order.push_back(v ? *v : -1);
      ev.Set();
    });
    g.GoTask([&] {
      order.push_back(2);
      std::lock_guard lg(mu);
      order.push_back(5);
    });
    SleepFor(1ms);
    order.push_back(3);
    EXPECT_TRUE(q.Push(Background(), 4));
    EXPECT_TRUE(ev.Wait(Background()));
    held.unlock();
    g.Wait();
  });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(TaskTest, RunBlockingPassesResultsAndKeepsTheWorkerFree) {
  Worker& w = NextWorker();
  InTaskOn(w, [&] {
    EXPECT_EQ(RunBlocking([] { return 7; }), 7);
    EXPECT_THROW(RunBlocking([]() -> int { throw std::runtime_error("x"); }), std::runtime_error);
    std::string s = RunBlocking([] { return std::string(100, 'a'); });
    EXPECT_EQ(s.size(), 100u);

    // A blocking call holds a pool thread, not the worker: a task on the same worker runs
    // meanwhile and releases it.
    Event release;
    std::atomic<bool> sawOtherTask{false};
    GoTask([&] {
      sawOtherTask = true;
      release.Set();
    });
    RunBlocking([&] { EXPECT_TRUE(release.Wait(Background(), 10s)); });
    EXPECT_TRUE(sawOtherTask.load());

    // More calls than pool threads: they queue, none is lost.
    std::atomic<int> done{0};
    TaskGroup g;
    for (int i = 0; i < 12; i++)
      g.GoTask([&] {
        RunBlocking([&] {
          std::this_thread::sleep_for(2ms);
          done++;
        });
      });
    g.Wait();
    EXPECT_EQ(done.load(), 12);
  });
  // A plain thread just calls it.
  EXPECT_EQ(RunBlocking([] { return InTask(); }), false);
}

TEST(CondVarTest, NotifyOnePassesOverAWaiterAlreadyWoken) {
  // The first waiter's wake-up by its context sits behind a task that holds its worker, so
  // its entry is still listed when notify_one comes: the notification must reach the second.
  Worker& x = NextWorker();
  std::mutex mu;
  CondVar cv;
  auto [ctx, cancel] = WithCancel(Background());
  bool firstWaits = false, secondWaits = false;
  std::atomic<bool> spinning{false}, release{false};
  Event firstDone, secondWoken;
  WaitResult first = WaitResult::kReady;
  GoOn(x, [&] {
    {
      std::unique_lock lk(mu);
      firstWaits = true;
      first = WaitCond(lk, cv, ctx, std::nullopt, [] { return false; });
    }
    firstDone.Set();
  });
  // Holding mu with the flag set means the waiter has listed itself and let go of mu.
  auto waitFlag = [&](const bool& flag) {
    for (;;) {
      {
        std::lock_guard g(mu);
        if (flag) return;
      }
      std::this_thread::sleep_for(1ms);
    }
  };
  waitFlag(firstWaits);
  std::thread second([&] {
    {
      std::unique_lock lk(mu);
      secondWaits = true;
      cv.wait(lk);
    }
    secondWoken.Set();
  });
  waitFlag(secondWaits);
  GoOn(x, [&] {
    spinning = true;
    while (!release) std::this_thread::yield();
  });
  while (!spinning) std::this_thread::yield();
  cancel();
  cv.notify_one();
  EXPECT_TRUE(secondWoken.Wait(Background(), 10s));
  release = true;
  cv.notify_all();
  second.join();
  ASSERT_TRUE(firstDone.Wait(Background(), 10s));
  EXPECT_EQ(first, WaitResult::kDone);
}

TEST(QueueTest, AReaderThatLeavesAnItemPassesItsWakeOn) {
  // The first reader is woken for the item, but its context ends before it runs (its worker
  // is held meanwhile): it leaves the item, and the second reader must get it.
  Worker& x = NextWorker();
  Worker& y = NextWorker();
  Queue<int> q(1);
  auto [ctx, cancel] = WithCancel(Background());
  Result<int> first = Fail("unset"), second = Fail("unset");
  Event firstDone, secondDone;
  auto queued = [](Worker& w) {
    Event e;
    GoOn(w, [&] { e.Set(); });
    EXPECT_TRUE(e.Wait(Background(), 10s));
  };
  GoOn(x, [&] {
    first = q.PopUnlessDone(ctx);
    firstDone.Set();
  });
  queued(x);  // runs once the reader above has parked
  GoOn(y, [&] {
    second = q.Pop(Background());
    secondDone.Set();
  });
  queued(y);
  std::atomic<bool> spinning{false}, release{false};
  GoOn(x, [&] {
    spinning = true;
    while (!release) std::this_thread::yield();
  });
  while (!spinning) std::this_thread::yield();
  EXPECT_TRUE(q.TryPush(7));
  cancel();
  release = true;
  ASSERT_TRUE(firstDone.Wait(Background(), 10s));
  const bool secondGotIt = secondDone.Wait(Background(), 10s).has_value();
  if (!secondGotIt) q.Close();  // let it go before the frame does
  ASSERT_TRUE(secondDone.Wait(Background(), 10s));
  EXPECT_TRUE(secondGotIt);
  ASSERT_FALSE(first);
  EXPECT_TRUE(Is(first.error(), Canceled()));
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(*second, 7);
}

TEST(TimerTest, ScheduleCancelAndTicker) {
  TimerService& ts = TimerService::Get();
  Event ran;
  std::atomic<bool> onWorker{false};
  ts.Schedule(Clock::now() + 1ms, [&] {
    onWorker = CurrentWorker() != nullptr;
    ran.Set();
  });
  ASSERT_TRUE(ran.Wait(Background(), 10s));
  EXPECT_TRUE(onWorker.load());

  std::atomic<int> never{0};
  uint64_t far = ts.Schedule(Clock::now() + 1h, [&] { never++; });
  EXPECT_TRUE(ts.Cancel(far));
  EXPECT_FALSE(ts.Cancel(far));
  EXPECT_FALSE(ts.Cancel(0));

  // Equal deadlines scheduled from one worker run in scheduling order; a fired one cannot be
  // cancelled any more.
  std::vector<int> order;
  Event last;
  uint64_t fired = 0;
  InTask([&] {
    const auto at = Clock::now() + 2ms;
    for (int i = 0; i < 5; i++) {
      uint64_t id = ts.Schedule(at, [&, i] {
        order.push_back(i);
        if (i == 4) last.Set();
      });
      if (i == 0) fired = id;
    }
  });
  ASSERT_TRUE(last.Wait(Background(), 10s));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(ts.Cancel(fired));

  // A callback that throws is reported, and the service goes on.
  {
    Reports reports;
    Event after;
    InTask([&] {
      ts.Schedule(Clock::now(), [] { throw std::runtime_error("timer boom"); });
      ts.Schedule(Clock::now() + 1ms, [&] { after.Set(); });
    });
    ASSERT_TRUE(after.Wait(Background(), 10s));
    auto got = reports.Get();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].what, "timer boom");
  }

  // Ticks until stopped; Stop waits for a running callback and may be called from inside one.
  std::atomic<int> ticks{0};
  std::atomic<bool> inside{false}, overlapped{false};
  Ticker t(1ms, [&] {
    if (inside.exchange(true)) overlapped = true;
    std::this_thread::sleep_for(200us);
    ticks++;
    inside = false;
  });
  while (ticks.load() < 5) std::this_thread::sleep_for(1ms);
  t.Stop();
  EXPECT_FALSE(inside.load());
  const int stopped = ticks.load();
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ticks.load(), stopped);
  EXPECT_FALSE(overlapped.load());

  Event selfStopped;
  std::atomic<int> selfTicks{0};
  std::mutex selfMu;
  std::unique_ptr<Ticker> self;
  {
    std::lock_guard g(selfMu);
    self = std::make_unique<Ticker>(1ms, [&] {
      std::lock_guard g2(selfMu);
      if (++selfTicks == 3) {
        self->Stop();
        selfStopped.Set();
      }
    });
  }
  ASSERT_TRUE(selfStopped.Wait(Background(), 10s));
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(selfTicks.load(), 3);
}

// An alarm runs once per arming, at the earliest time it was armed for; it can be armed again
// from its own callback, and after Stop it runs no more.
TEST(TimerTest, AlarmRunsAtTheEarliestArming) {
  Worker& w = NextWorker();
  std::atomic<int> runs{0};
  std::atomic<bool> onWorker{false};
  Event ran;
  Alarm a(
      [&] {
        onWorker = CurrentWorker() == &w;
        runs++;
        ran.Set();
      },
      w);
  const auto t0 = Clock::now();
  a.ArmBy(t0 + 1h);
  a.ArmBy(t0 + 5ms);
  a.ArmBy(t0 + 30min);  // later than the arming in place: no change
  ASSERT_TRUE(ran.Wait(Background(), 10s));
  EXPECT_GE(Clock::now() - t0, 5ms);
  EXPECT_TRUE(onWorker.load());
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs.load(), 1);

  // Armed again from inside, three times, then stopped from inside.
  std::atomic<int> again{0};
  Event done;
  std::unique_ptr<Alarm> self;
  std::mutex mu;
  {
    std::lock_guard g(mu);
    self = std::make_unique<Alarm>(
        [&] {
          std::lock_guard g2(mu);
          if (++again < 3) return self->ArmBy(Clock::now() + 1ms);
          self->Stop();
          self->ArmBy(Clock::now());  // stopped: ignored
          done.Set();
        },
        w);
    self->ArmBy(Clock::now() + 1ms);
  }
  ASSERT_TRUE(done.Wait(Background(), 10s));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(again.load(), 3);

  std::atomic<int> never{0};
  Alarm stopped([&] { never++; }, w);
  stopped.ArmBy(Clock::now() + 2ms);
  stopped.Stop();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(never.load(), 0);
}

// A timer with slack runs once due whenever its worker wakes up for something else: here a
// task that sleeps a millisecond at a time keeps the worker waking, so an alarm whose slack is
// an hour still runs a moment after its time.
TEST(TimerTest, SlackRidesOnOtherWakeUps) {
  Worker& w = NextWorker();
  Event ran;
  Alarm a([&] { ran.Set(); }, w, 1h);
  std::atomic<bool> stop{false};
  Event busyDone;
  GoOn(w, [&] {
    while (!stop) SleepFor(1ms);
    busyDone.Set();
  });
  const auto t0 = Clock::now();
  a.ArmBy(t0 + 5ms);
  EXPECT_TRUE(ran.Wait(Background(), 10s));
  EXPECT_LT(Clock::now() - t0, 5s);
  stop = true;
  ASSERT_TRUE(busyDone.Wait(Background(), 10s));
}

TEST(WatchdogTest, ReportsAWorkerHeldByABlockingCall) {
  Reports reports;
  SetStallThreshold(200ms);
  Worker& w = NextWorker();
  // The blocking call the watchdog exists for.
  InTaskOn(w, [] { std::this_thread::sleep_for(1500ms); });
  SetStallThreshold(2s);
  int stalls = 0;
  for (const auto& r : reports.Get()) {
    if (r.kind != RuntimeReport::Kind::kStall || r.worker != WorkerIndex(w)) continue;
    stalls++;
    EXPECT_GE(r.ran, 200ms);
    EXPECT_NE(r.what.find("worker " + std::to_string(WorkerIndex(w))), std::string::npos) << r.what;
  }
  // One line per stall, not one per check.
  EXPECT_EQ(stalls, 1);
}
