/*
 * Unit tests for the base error, context, queue, task-group and event primitives. Many of them
 * order threads with real time: short sleeps and millisecond timeouts decide what a waiter sees,
 * so a very slow machine can stretch them. Contexts, queues and groups are checked both for their
 * result values and for which error (Canceled, DeadlineExceeded, Closed) ends each wait.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/context.h"
#include "base/sync.h"
#include "base/task.h"

using namespace streamhop::base;
using namespace std::chrono_literals;

// Wrap joins messages with ": ", innermost last; As finds the payload through both layers, and Is
// matches the wrapped error but not an unrelated one.
TEST(ErrorTest, WrapIsAs) {
  struct Status418 {
    int code;
  };
  Error inner = Error::WithPayload("teapot", Status418{418});
  Error outer = Wrap("failed to brew", Wrap("kettle", inner));
  EXPECT_EQ(outer.Message(), "failed to brew: kettle: teapot");
  ASSERT_NE(As<Status418>(outer), nullptr);
  EXPECT_EQ(As<Status418>(outer)->code, 418);
  EXPECT_TRUE(Is(outer, inner));
  EXPECT_FALSE(Is(outer, Canceled()));
  EXPECT_TRUE(Is(Wrap("x", Canceled()), Canceled()));
}

// Cancellation only flows down: cancelChild ends child and the value context built on it, but not
// parent. A child created before cancelParent still receives the end, with the Canceled error.
// Value lookups keep working after the end, and an unknown key gives null.
TEST(ContextTest, CancelPropagatesDownNotUp) {
  auto [parent, cancelParent] = WithCancel(Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto valued = WithValue(child, "k", std::any(5));
  cancelChild();
  EXPECT_TRUE(child->IsDone());
  EXPECT_TRUE(valued->IsDone());
  EXPECT_FALSE(parent->IsDone());
  auto [child2, c2] = WithCancel(parent);
  cancelParent();
  EXPECT_TRUE(child2->IsDone());
  EXPECT_TRUE(Is(*child2->Err(), Canceled()));
  ASSERT_NE(valued->Value("k"), nullptr);
  EXPECT_EQ(std::any_cast<int>(*valued->Value("k")), 5);
  EXPECT_EQ(valued->Value("nope"), nullptr);
}

TEST(ContextTest, DeadlineExceededReachesChildren) {
  auto [ctx, cancel] = WithTimeout(Background(), 30ms);
  auto [child, cc] = WithCancel(ctx);
  child->Wait();
  EXPECT_TRUE(Is(*child->Err(), DeadlineExceeded()));
  EXPECT_EQ(ctx->Err()->Message(), "context deadline exceeded");
  // A 1h timeout under an already-ended parent is done at once, because the child keeps the
  // parent's earlier deadline. WithoutCancel drops the end entirely.
  auto [late, lc] = WithTimeout(ctx, 1h);
  EXPECT_TRUE(late->IsDone());
  EXPECT_FALSE(WithoutCancel(ctx)->IsDone());
}

TEST(ContextTest, AfterFuncRunsOnceOrStops) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> runs{0};
  Event ran;
  AfterFunc(ctx, [&] {
    runs++;
    ran.Set();
  });
  // This one is stopped before cancel, so only the first function may run. The double cancel and
  // the 20ms pause check that it runs exactly once.
  auto stop = AfterFunc(ctx, [&] { runs += 100; });
  EXPECT_TRUE(stop());
  cancel();
  cancel();
  ASSERT_TRUE(ran.Wait(Background(), 2s));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs.load(), 1);
}

TEST(QueueTest, BoundedBlockingAndDropOldest) {
  Queue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));
  // On a full queue of capacity 2, PushDropOldest returns the evicted 1, which leaves 2 and 3.
  EXPECT_EQ(q.PushDropOldest(3), 1);
  EXPECT_EQ(*q.TryPop(), 2);
  EXPECT_EQ(*q.Pop(Background()), 3);
  auto r = q.Pop(Background(), 10ms);
  EXPECT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), DeadlineExceeded()));

  auto [ctx, cancel] = WithCancel(Background());
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto r2 = q.Pop(ctx);
  t.join();
  ASSERT_FALSE(r2);
  EXPECT_TRUE(Is(r2.error(), Canceled()));

  // After Close, items already queued still drain; only then does Pop report Closed, and Push is
  // refused.
  q.TryPush(7);
  q.Close();
  EXPECT_EQ(*q.Pop(Background()), 7);
  EXPECT_TRUE(Is(q.Pop(Background()).error(), Closed()));
  EXPECT_FALSE(q.Push(Background(), 1));
}

TEST(QueueTest, PopUnlessDoneLeavesItemsOnceTheContextEnded) {
  Queue<int> q(4);
  q.TryPush(1);
  q.TryPush(2);
  auto [ctx, cancel] = WithCancel(Background());
  EXPECT_EQ(*q.PopUnlessDone(ctx), 1);
  cancel();
  // Once ctx has ended, PopUnlessDone refuses even though an item waits; plain Pop(ctx) still
  // returns it.
  auto r = q.PopUnlessDone(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), Canceled()));
  EXPECT_EQ(q.Size(), 1u) << "the waiting item stays for the next reader";
  EXPECT_EQ(*q.Pop(ctx), 2) << "plain Pop still drains";
  q.TryPush(3);
  q.Close();
  EXPECT_EQ(*q.PopUnlessDone(Background()), 3);
  EXPECT_TRUE(Is(q.PopUnlessDone(Background()).error(), Closed()));
}

TEST(QueueTest, RendezvousHandsOverOnlyToAReader) {
  // Capacity 0 is a rendezvous: TryPush and a timed Push fail with no reader, and the writer stays
  // blocked until Pop takes 42.
  Queue<int> q(0);
  EXPECT_FALSE(q.TryPush(1));
  EXPECT_FALSE(q.Push(Background(), 1, 10ms));
  std::atomic<bool> pushed{false};
  std::thread writer([&] {
    ASSERT_TRUE(q.Push(Background(), 42));
    pushed = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(pushed.load());
  EXPECT_EQ(*q.Pop(Background()), 42);
  writer.join();
  EXPECT_TRUE(pushed.load());
  EXPECT_FALSE(q.TryPop());
}

TEST(TaskGroupTest, WaitsAndSurvivesExceptions) {
  TaskGroup g;
  std::atomic<int> n{0};
  for (int i = 0; i < 8; i++) g.Go([&] { n++; });
  // The throwing task ends neither Wait nor the other eight tasks.
  g.Go([] { throw std::runtime_error("boom"); });
  g.Wait();
  EXPECT_EQ(n.load(), 8);

  auto [ctx, cancel] = WithCancel(Background());
  TaskGroup owned(ctx);
  cancel();
  owned.Wait();
  // A group bound to a cancelled context refuses new tasks.
  EXPECT_FALSE(owned.Go([] {}));
}

TEST(ErrGroupTest, FirstFailureCancelsTheRest) {
  ErrGroup g(Background());
  // This task only ends when the group's context does. The second task's failure cancels it, and
  // Wait reports "first", not the Canceled that follows.
  g.Go([](const ContextPtr& ctx) -> Status {
    ctx->Wait();
    return std::unexpected(*ctx->Err());
  });
  g.Go([](const ContextPtr&) -> Status { return Fail("first"); });
  auto st = g.Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "first");
}

TEST(EventTest, SetOnceAndTimeout) {
  Event e;
  EXPECT_TRUE(Is(e.Wait(Background(), 5ms).error(), DeadlineExceeded()));
  EXPECT_TRUE(e.Set());
  // Set reports true only for the first call.
  EXPECT_FALSE(e.Set());
  EXPECT_TRUE(e.Wait(Background(), 5ms));
}

TEST(QueueTest, CancelRacingAWaiterNeverDeadlocks) {
  // A context that ends while a waiter registers must not wake it on its own thread.
  Queue<int> q(1);
  // Racing cancel against Pop's registration 2000 times: the queue stays empty, so each Pop can
  // only return through the cancel, and a lost wakeup would hang the test.
  for (int i = 0; i < 2000; i++) {
    auto [ctx, cancel] = WithCancel(Background());
    std::thread t([c = cancel] { c(); });
    auto r = q.Pop(ctx);
    t.join();
    EXPECT_FALSE(r);
  }
}
