#include "connection/common/path.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/sync.h"
#include "base/testing/wait.h"

namespace streamhop::connection::common {
namespace {

using namespace std::chrono_literals;
using base::testing::WaitUntil;

struct FakePC {
  FakePC() { std::tie(ctx, cancel) = base::WithCancel(base::Background()); }
  void Cancel() { cancel(); }
  base::ContextPtr Context() const { return ctx; }
  void Wait() {
    ctx->Wait();
    waited++;
  }
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  std::atomic<int> waited{0};
};

// A replaced peer connection is ended and waited for at once; only the current one's end ends
// the path, and the replaced one's watcher stays quiet.
TEST(PeerConnectionSlot, ReplaceEndsTheOldOneAndOnlyTheCurrentEndsThePath) {
  base::TaskGroup wg;
  PeerConnectionSlot<FakePC> slot;
  std::atomic<int> pathEnds{0};
  auto a = std::make_shared<FakePC>();
  EXPECT_EQ(slot.NextGeneration(), 1u);
  EXPECT_EQ(slot.Replace(a, wg), nullptr);
  slot.Watch(a, wg, [&] { pathEnds++; });
  EXPECT_FALSE(slot.Replaced());

  auto b = std::make_shared<FakePC>();
  EXPECT_EQ(slot.NextGeneration(), 2u);
  EXPECT_EQ(slot.Replace(b, wg), a);
  slot.Watch(b, wg, [&] { pathEnds++; });
  EXPECT_TRUE(slot.Replaced());
  EXPECT_EQ(slot.Current(), b);
  EXPECT_TRUE(a->ctx->IsDone()) << "the replaced one is ended";
  ASSERT_TRUE(WaitUntil([&] { return a->waited.load() == 1; })) << "and waited for by a task";
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pathEnds.load(), 0) << "its end is not the path's";

  b->Cancel();
  ASSERT_TRUE(WaitUntil([&] { return pathEnds.load() == 1; }));
  wg.Wait();
  slot.WaitAll();
  EXPECT_EQ(b->waited.load(), 1);
}

// A task group that takes no more tasks leaves the replaced one to WaitAll.
TEST(PeerConnectionSlot, ReplacedWithNoTaskLeftIsWaitedByWaitAll) {
  auto [owner, end] = base::WithCancel(base::Background());
  base::TaskGroup wg(owner);
  PeerConnectionSlot<FakePC> slot;
  auto a = std::make_shared<FakePC>(), b = std::make_shared<FakePC>();
  slot.Replace(a, wg);
  end();
  std::thread waiter([&] { wg.Wait(); });
  ASSERT_TRUE(WaitUntil([&] { return !wg.Go([] {}); }));
  slot.Replace(b, wg);
  waiter.join();
  EXPECT_EQ(a->waited.load(), 0);
  b->Cancel();
  slot.WaitAll();
  EXPECT_EQ(a->waited.load(), 1);
  EXPECT_EQ(b->waited.load(), 1);
}

// Re-setups never pile up: a failure of a replaced peer connection starts nothing, failures
// while a setup runs are folded into one more after it, and only one setup runs at a time.
TEST(PeerConnectionSlot, ResetupsRunOneAtATimeAndFoldTheRest) {
  base::TaskGroup wg;
  PeerConnectionSlot<FakePC> slot;
  slot.Replace(std::make_shared<FakePC>(), wg);  // generation 1
  std::atomic<int> setups{0}, inFlight{0}, most{0};
  base::Event release;
  auto setup = [&]() -> base::Status {
    int now = ++inFlight;
    most = std::max(most.load(), now);
    setups++;
    (void)release.Wait(base::Background(), 10s);
    slot.Replace(std::make_shared<FakePC>(), wg);
    inFlight--;
    return {};
  };
  std::thread first([&] { EXPECT_TRUE(slot.Resetup(1, setup)); });
  ASSERT_TRUE(WaitUntil([&] { return setups.load() == 1; }));
  // While it runs: the current one fails again, twice, and a stale generation asks too.
  EXPECT_TRUE(slot.Resetup(1, setup));
  EXPECT_TRUE(slot.Resetup(1, setup));
  EXPECT_TRUE(slot.Resetup(0, setup));
  release.Set();
  first.join();
  // The pending request came from generation 1, which the running setup replaced: its
  // successor is in charge, so nothing more ran.
  EXPECT_EQ(setups.load(), 1);
  EXPECT_EQ(most.load(), 1);

  // A request from the new current one while a setup runs (its own setup still finishing)
  // is run once after it.
  base::Event hold;
  std::atomic<int> later{0};
  auto slow = [&]() -> base::Status {
    later++;
    if (later.load() == 1) {
      slot.Replace(std::make_shared<FakePC>(), wg);  // generation 3
      (void)hold.Wait(base::Background(), 10s);
    }
    return {};
  };
  std::thread second([&] { EXPECT_TRUE(slot.Resetup(2, slow)); });
  ASSERT_TRUE(WaitUntil([&] { return slot.NextGeneration() == 4u; }));
  EXPECT_TRUE(slot.Resetup(3, slow));
  EXPECT_TRUE(slot.Resetup(3, slow));
  hold.Set();
  second.join();
  EXPECT_EQ(later.load(), 2);

  // A failed setup is returned to its caller and runs nothing pending.
  auto st = slot.Resetup(3, [] { return base::Status(base::Fail("backend answered 500")); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "backend answered 500");
  slot.Current()->Cancel();
  wg.Wait();
  slot.WaitAll();
}

}  // namespace
}  // namespace streamhop::connection::common
