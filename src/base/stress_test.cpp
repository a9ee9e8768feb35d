// Tasks and plain threads hammering the waiting primitives with random timeouts and
// cancellations: no lost wake-up, no item lost or doubled, no wait that outlives its node
// (ASan and TSan builds check the last).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <shared_mutex>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "base/task.h"

using namespace streamhop::base;
using namespace std::chrono_literals;

namespace {

// Starts n actors, alternately a task and a thread, and waits for all of them.
void RunActors(int n, const std::function<void(int)>& body) {
  TaskGroup g;
  for (int i = 0; i < n; i++) {
    // Each actor gets its own index; body is captured by reference, so it must outlive the group's
    // run.
    auto fn = [&body, i] { body(i); };
    // Even indices go through GoTask and odd ones through Go.
    if (i % 2 == 0) g.GoTask(fn);
    else g.Go(fn);
  }
  // One 60-second bound covers the whole run; a false result is reported as a hung actor.
  ASSERT_TRUE(g.WaitFor(60s)) << "an actor hangs";
}

// A context that a canceller replaces with a fresh one after cancelling it, so that waits
// race with cancellations.
class CancelPool {
 public:
  CancelPool() { Renew(); }
  ContextPtr Get() {
    std::lock_guard g(mu_);
    return ctx_;
  }
  // Between the cancel and the Renew, Get still hands out the cancelled context, so some waits
  // begin on a context that is already done.
  void CancelAndRenew() {
    CancelFunc c;
    {
      // The cancel function is copied under the lock and called outside it, so Get is never
      // blocked while cancellation runs.
      std::lock_guard g(mu_);
      c = cancel_;
    }
    c();
    Renew();
  }

 private:
  void Renew() {
    auto [ctx, cancel] = WithCancel(Background());
    std::lock_guard g(mu_);
    ctx_ = ctx;
    cancel_ = cancel;
  }
  std::mutex mu_;
  ContextPtr ctx_;
  CancelFunc cancel_;
};

// Cancels the pool's context every few microseconds until stopped.
class Canceller {
 public:
  explicit Canceller(CancelPool& pool)
      : t_([this, &pool] {
          // A fixed seed makes the sleep pattern repeatable; each pause is 0 to 199 microseconds.
          std::mt19937 rng(7);
          while (!stop_.load()) {
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200));
            pool.CancelAndRenew();
          }
        }) {}
  // stop_ is declared before t_, so it is initialised before the thread starts reading it.
  ~Canceller() {
    stop_ = true;
    t_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread t_;
};

// How one wait is bounded.
struct Bound {
  ContextPtr ctx;
  std::optional<Duration> timeout;
};

// Four equally likely bounds: unbounded, a 0–299 µs timeout, the pool's cancellable context, or
// both.
Bound RandomBound(std::mt19937& rng, CancelPool& pool) {
  switch (rng() % 4) {
    case 0:
      // With no timeout and no cancellation, the wait can end only by success or, for a queue, by
      // Closed.
      return {Background(), std::nullopt};
    case 1:
      return {Background(), std::chrono::microseconds(rng() % 300)};
    case 2:
      return {pool.Get(), std::nullopt};
    default:
      return {pool.Get(), std::chrono::microseconds(rng() % 300)};
  }
}

}  // namespace

TEST(StressTest, QueueNeverLosesOrDoublesAnItem) {
  // Capacity 0 exercises the rendezvous handover; 1 and 3 exercise the bounded path.
  for (size_t cap : {size_t{0}, size_t{1}, size_t{3}}) {
    SCOPED_TRACE("capacity " + std::to_string(cap));
    constexpr int kProducers = 6, kConsumers = 6, kItems = 300;
    Queue<int> q(cap);
    // Each item has a unique id, who * kItems + i; producer 2's sixth item is 2 * 300 + 5 = 605.
    constexpr size_t kIds = size_t{kProducers} * kItems;
    std::vector<std::atomic<int>> pushed(kIds), popped(kIds);
    CancelPool pool;
    std::atomic<int> producing{kProducers};
    {
      Canceller canceller(pool);
      RunActors(kProducers + kConsumers, [&](int who) {
        std::mt19937 rng(who);
        if (who < kProducers) {
          for (int i = 0; i < kItems; i++) {
            const int id = who * kItems + i;
            Bound b = RandomBound(rng, pool);
            // One attempt in eight tries TryPush first and falls back to Push if it fails; pushed
            // counts only an accepted item.
            if ((rng() % 8 == 0 && q.TryPush(id)) || q.Push(b.ctx, id, b.timeout)) pushed[id]++;
          }
          // The atomic decrement lets exactly one producer, the last to finish, close the queue.
          if (--producing == 0) q.Close();
          return;
        }
        // Consumers keep retrying after timeouts and cancellations and stop only on Closed.
        for (;;) {
          Bound b = RandomBound(rng, pool);
          auto r = q.Pop(b.ctx, b.timeout);
          if (r) {
            popped[*r]++;
          } else if (Is(r.error(), Closed())) {
            return;
          }
        }
      });
    }
    while (auto v = q.TryPop()) popped[*v]++;
    // ok counts accepted pushes, so the final check fails a run in which every push was refused.
    int ok = 0;
    for (int id = 0; id < kProducers * kItems; id++) {
      ASSERT_LE(pushed[id].load(), 1);
      // A push that failed withdrew its item; one that succeeded was taken exactly once.
      ASSERT_EQ(popped[id].load(), pushed[id].load()) << "item " << id;
      ok += pushed[id].load();
    }
    EXPECT_GT(ok, 0);
  }
}

TEST(StressTest, EventWaitersWakeOnceSetAndNeverEarly) {
  CancelPool pool;
  Canceller canceller(pool);
  // Sixty rounds, each with a fresh event, share one canceller.
  for (int round = 0; round < 60; round++) {
    Event ev;
    std::atomic<int> bad{0};
    std::atomic<int> woken{0};
    RunActors(9, [&](int who) {
      std::mt19937 rng(round * 31 + who);
      // Actor 0 sets the event after 0–299 µs; the other eight wait under random bounds.
      if (who == 0) {
        SleepFor(std::chrono::microseconds(rng() % 300));
        ev.Set();
        return;
      }
      Bound b = RandomBound(rng, pool);
      const auto start = Clock::now();
      auto st = ev.Wait(b.ctx, b.timeout);
      if (st) {
        woken++;
        // A successful wait must find the event already set.
        if (!ev.IsSet()) bad++;
      } else if (Is(st.error(), DeadlineExceeded())) {
        // A deadline error is wrong when no timeout was given, or when it arrives before the
        // timeout has elapsed.
        if (!b.timeout || Clock::now() - start < *b.timeout) bad++;
      } else if (!b.ctx->IsDone()) {
        bad++;
      }
    });
    EXPECT_EQ(bad.load(), 0);
    EXPECT_TRUE(ev.IsSet());
  }
}

TEST(StressTest, MutexAndCondVarFromTasksAndThreads) {
  // Mutual exclusion: unguarded increments under the lock add up.
  {
    Mutex mu;
    // counter is a plain long, so only the lock keeps 10 × 2000 increments from being lost.
    long counter = 0;
    RunActors(10, [&](int who) {
      for (int i = 0; i < 2000; i++) {
        std::lock_guard g(mu);
        counter++;
        // Some iterations sleep while holding the lock to lengthen contention; actor 3 sleeps at i
        // = 3, 67, 131 and so on.
        if (i % 64 == who) SleepFor(1us);
      }
    });
    EXPECT_EQ(counter, 20000);
  }
  // A bounded buffer on CondVar with both lock kinds, random timeouts and notify_one.
  auto buffer = [](auto& mu) {
    CondVar notEmpty, notFull;
    std::deque<int> items;
    constexpr int kPer = 500;
    std::atomic<long> sum{0};
    std::atomic<int> producing{4};
    bool closed = false;
    RunActors(8, [&](int who) {
      std::mt19937 rng(who);
      if (who < 4) {
        for (int i = 1; i <= kPer; i++) {
          std::unique_lock lk(mu);
          // The buffer holds at most two items; the loop rechecks after a notify or a timed
          // wakeup.
          while (items.size() >= 2) {
            if (rng() % 2) notFull.wait(lk);
            else notFull.wait_for(lk, std::chrono::microseconds(rng() % 100));
          }
          items.push_back(i);
          notEmpty.notify_one();
        }
        // The last producer sets closed under the lock, so a consumer's predicate cannot miss it.
        if (--producing == 0) {
          std::lock_guard g(mu);
          closed = true;
          notEmpty.notify_all();
        }
        return;
      }
      for (;;) {
        std::unique_lock lk(mu);
        // wait_for with a predicate returns false only on a timeout with the predicate still
        // false; the consumer then simply retries.
        bool got =
            notEmpty.wait_for(lk, std::chrono::microseconds(rng() % 200), [&] { return !items.empty() || closed; });
        if (!got) continue;
        // Woken with nothing queued means the producers have closed.
        if (items.empty()) return;
        sum += items.front();
        items.pop_front();
        notFull.notify_one();
      }
    });
    // Each producer pushes 1 to 500, which sums to 125250; four producers give 501000.
    EXPECT_EQ(sum.load(), 4L * kPer * (kPer + 1) / 2);
  };
  {
    Mutex mu;
    buffer(mu);
  }
  {
    std::mutex mu;
    buffer(mu);
  }
  // Readers never see a writer's half-done update.
  {
    SharedMutex mu;
    long a = 0, b = 0;
    std::atomic<int> torn{0};
    RunActors(8, [&](int who) {
      for (int i = 0; i < 1000; i++) {
        // Two writers and six readers. The writers update a and b separately, sometimes sleeping
        // in between, so a reader let in during a write would see a != b.
        if (who < 2) {
          std::lock_guard g(mu);
          a++;
          if (i % 50 == 0) SleepFor(1us);
          b++;
        } else {
          std::shared_lock g(mu);
          if (a != b) torn++;
        }
      }
    });
    EXPECT_EQ(torn.load(), 0);
    // Two writers × 1000 increments each.
    EXPECT_EQ(a, 2000);
  }
}

TEST(StressTest, ContextTreesWakeEveryWaiter) {
  for (int round = 0; round < 20; round++) {
    // Each round builds a fresh tree of 13 contexts.
    auto [root, cancelRoot] = WithCancel(Background());
    std::vector<ContextPtr> nodes{root};
    std::vector<CancelFunc> cancels{cancelRoot};
    for (int i = 0; i < 12; i++) {
      auto [c, cancel] =
          i % 3 == 0 ? WithTimeout(nodes[i / 2], std::chrono::microseconds(200 + i * 50)) : WithCancel(nodes[i / 2]);
      nodes.push_back(c);
      cancels.push_back(cancel);
    }
    std::atomic<int> bad{0};
    RunActors(10, [&](int who) {
      std::mt19937 rng(round * 17 + who);
      // Actor 0 cancels four random nodes and then the root, so every node is done by the end.
      if (who == 0) {
        for (int i = 0; i < 4; i++) {
          SleepFor(std::chrono::microseconds(rng() % 300));
          cancels[rng() % cancels.size()]();
        }
        cancelRoot();
        return;
      }
      for (int i = 0; i < 40; i++) {
        const ContextPtr& c = nodes[rng() % nodes.size()];
        if (rng() % 3 == 0) {
          // An unbounded Wait returns here only because the root is eventually cancelled.
          c->Wait();
          if (!c->IsDone()) bad++;
        } else {
          const auto timeout = std::chrono::microseconds(rng() % 200);
          const auto start = Clock::now();
          const bool done = c->WaitFor(timeout);
          if (done && !c->IsDone()) bad++;
          // A not-done result that returns before its timeout has elapsed is counted as bad.
          if (!done && Clock::now() - start < timeout) bad++;
        }
      }
    });
    EXPECT_EQ(bad.load(), 0);
    // A done child always has a done ancestor chain up to what ended it; the root ended all.
    for (const auto& n : nodes) EXPECT_TRUE(n->IsDone());
  }
}

TEST(StressTest, AfterFuncRunsOrStopsExactlyOnce) {
  std::atomic<int> ran{0}, stopped{0};
  constexpr int kRounds = 200;
  RunActors(4, [&](int who) {
    std::mt19937 rng(who);
    for (int i = 0; i < kRounds / 4; i++) {
      auto [ctx, cancel] = WithCancel(Background());
      // The test expects each round to end in exactly one of two ways: the callback runs, or
      // stop() returns true.
      auto stop = AfterFunc(ctx, [&] { ran++; });
      std::thread t;
      // Half the time the cancel comes from another thread, racing with the stop() call below.
      if (rng() % 2) t = std::thread([c = cancel] { c(); });
      else cancel();
      if (stop()) stopped++;
      // The join comes after stop(), so the cancel and the stop really overlap.
      if (t.joinable()) t.join();
    }
  });
  // The callback may run later, so the test polls for up to 1000 × 5 ms before checking the total.
  for (int i = 0; i < 1000 && ran.load() + stopped.load() < kRounds; i++) SleepFor(5ms);
  EXPECT_EQ(ran.load() + stopped.load(), kRounds);
}
