#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <thread>

#include "base/fdwait.h"
#include "base/io.h"
#include "base/sync.h"
#include "base/task.h"

using namespace streamhop::base;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

struct Pipe {
  Pipe() { EXPECT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0); }
  ~Pipe() {
    close(fds[0]);
    close(fds[1]);
  }
  int r() const { return fds[0]; }
  int w() const { return fds[1]; }
  int fds[2];
};

// Runs fn in a task, on the given worker or the next one, and waits for it.
void InTask(std::function<void()> fn, Worker* on = nullptr) {
  Event done;
  auto body = [&] {
    fn();
    done.Set();
  };
  if (on) GoOn(*on, body);
  else GoTask(body);
  ASSERT_TRUE(done.Wait(Background(), 20s));
}

}  // namespace

TEST(FdWaiterTest, WakesOnReadinessCancelAndDeadlineFromTasksAndThreads) {
  for (bool task : {true, false}) {
    SCOPED_TRACE(task ? "task" : "thread");
    auto run = [&](std::function<void()> fn) {
      if (task) InTask(fn);
      else fn();
    };
    Pipe p;
    FdWaiter fw(p.r());
    EXPECT_EQ(fw.Fd(), p.r());
    // As a caller does: try the call, wait only on EAGAIN (a wake-up may be spurious).
    auto readOne = [&](const ContextPtr& ctx, std::optional<Clock::time_point> deadline) -> Status {
      for (;;) {
        char c;
        if (read(p.r(), &c, 1) == 1) return {};
        if (errno != EAGAIN) return Fail("read failed");
        if (auto st = fw.Wait(FdWaiter::kReadable, ctx, deadline); !st) return st;
      }
    };
    run([&] {
      // Readable once a writer writes, from another thread meanwhile.
      std::thread writer([&] {
        std::this_thread::sleep_for(5ms);
        EXPECT_EQ(write(p.w(), "x", 1), 1);
      });
      EXPECT_TRUE(readOne(Background(), Clock::now() + 10s));
      writer.join();

      // Data already there: the wait returns at once.
      EXPECT_EQ(write(p.w(), "y", 1), 1);
      EXPECT_TRUE(fw.Wait(FdWaiter::kReadable, Background(), Clock::now() + 10s));
      EXPECT_TRUE(readOne(Background(), Clock::now() + 10s));

      auto st = readOne(Background(), Clock::now() + 5ms);
      ASSERT_FALSE(st);
      EXPECT_TRUE(Is(st.error(), DeadlineExceeded()));

      auto [ctx, cancel] = WithCancel(Background());
      std::thread canceller([c = cancel] {
        std::this_thread::sleep_for(5ms);
        c();
      });
      st = readOne(ctx, std::nullopt);
      canceller.join();
      ASSERT_FALSE(st);
      EXPECT_TRUE(Is(st.error(), Canceled()));
    });
  }
  // A waiter gone takes the descriptor off the reactor: the same descriptor can be waited on
  // by a new one, and closing it afterwards leaves nothing behind.
  Pipe p;
  for (int i = 0; i < 3; i++) {
    FdWaiter fw(p.r());
    EXPECT_EQ(write(p.w(), "z", 1), 1);
    InTask([&] { EXPECT_TRUE(fw.Wait(FdWaiter::kReadable, Background(), Clock::now() + 10s)); });
    char c;
    EXPECT_EQ(read(p.r(), &c, 1), 1);
  }
}

TEST(FdWaiterTest, ManyTasksShareOneReactorWait) {
  Pipe p;
  FdWaiter fw(p.r());
  std::atomic<int> woken{0};
  TaskGroup g;
  for (int i = 0; i < 8; i++) {
    g.GoTask([&] {
      if (fw.Wait(FdWaiter::kReadable, Background(), Clock::now() + 10s)) woken++;
    });
  }
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(write(p.w(), "x", 1), 1);
  ASSERT_TRUE(g.WaitFor(20s));
  EXPECT_EQ(woken.load(), 8);
  // Writable at once.
  InTask([&] {
    FdWaiter ww(p.w());
    EXPECT_TRUE(ww.Wait(FdWaiter::kWritable, Background(), Clock::now() + 10s));
  });
}

// A reader that drains and waits again, against a writer on another thread: every byte
// arrives, whether the reader's task runs on the waiter's own worker or on another one, so no
// readiness that comes between a read that would block and the wait is lost.
TEST(FdWaiterTest, DrainingReaderMissesNoReadiness) {
  for (bool sameWorker : {true, false}) {
    SCOPED_TRACE(sameWorker ? "same worker" : "other worker");
    Pipe p;
    constexpr int kBytes = 20000;
    Worker& home = NextWorker();
    Worker* other = &NextWorker();
    if (other == &home) other = &NextWorker();
    Worker& reader = sameWorker ? home : *other;
    // Made on home, so home's reactor serves it.
    std::optional<FdWaiter> fw;
    InTask([&] { fw.emplace(p.r()); }, &home);
    std::thread writer([&] {
      for (int i = 0; i < kBytes; i++) {
        while (write(p.w(), "x", 1) != 1) std::this_thread::yield();
        if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(i % 200));
      }
    });
    Event done;
    int got = 0;
    Status st;
    GoOn(reader, [&] {
      char buf[256];
      while (got < kBytes) {
        const ssize_t n = read(p.r(), buf, sizeof buf);
        if (n > 0) {
          got += static_cast<int>(n);
          continue;
        }
        if (n < 0 && errno != EAGAIN) break;
        if (st = fw->Wait(FdWaiter::kReadable, Background(), Clock::now() + 10s); !st) break;
      }
      done.Set();
    });
    ASSERT_TRUE(done.Wait(Background(), 60s));
    writer.join();
    EXPECT_TRUE(st);
    EXPECT_EQ(got, kBytes);
    InTask([&] { fw.reset(); }, &home);
  }
}

TEST(AwaitTest, AsioOperationsAsBlockingCallsWithCancellation) {
  // From a task on the timer's own worker.
  Worker& w = NextWorker();
  Event done;
  GoOn(w, [&] {
    asio::steady_timer t(io::IoContext());
    t.expires_after(1ms);
    auto [ec] = t.async_wait(io::UseTask());
    EXPECT_FALSE(ec);

    auto [ctx, cancel] = WithCancel(Background());
    GoTask([c = cancel] {
      SleepFor(2ms);
      c();
    });
    t.expires_after(1h);
    const auto start = Clock::now();
    auto [ec2] = t.async_wait(io::UseTask(ctx));
    EXPECT_EQ(ec2, asio::error::operation_aborted);
    EXPECT_LT(Clock::now() - start, 10s);

    t.expires_after(1h);
    auto [ec3] = t.async_wait(io::UseTask(nullptr, Clock::now() + 2ms));
    EXPECT_EQ(ec3, asio::error::operation_aborted);

    t.expires_after(1ms);
    auto [ec4] = io::Await(Background(), [&](auto tok) { return t.async_wait(tok); });
    EXPECT_FALSE(ec4);
    done.Set();
  });
  ASSERT_TRUE(done.Wait(Background(), 20s));

  // From a plain thread, with the timer on a worker: started and cut on that worker.
  asio::steady_timer t(io::IoContext(NextWorker()));
  t.expires_after(1ms);
  auto [ec] = t.async_wait(io::UseTask());
  EXPECT_FALSE(ec);
  auto [ctx, cancel] = WithTimeout(Background(), 2ms);
  t.expires_after(1h);
  auto [ec2] = t.async_wait(io::UseTask(ctx));
  EXPECT_EQ(ec2, asio::error::operation_aborted);
  EXPECT_TRUE(ctx->IsDone());
}
