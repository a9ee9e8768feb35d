/*
 * Tests LogUploader against a fake castwell client that records each batch, can return a failure
 * and can block an upload until released or until the upload's context ends. Each test builds a
 * Fixture, which wires the uploader to a cancellable root context, a background second context and
 * a logger that captures records. The tests cover the flush threshold, ticks on a fake clock, the
 * last upload after cancellation, failed and timed-out uploads, a full buffer, and ordering under
 * concurrent writers. Batches are checked through the fake's copies, and logged errors through the
 * captured records.
 */
#include "logging/uploader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/mutex.h"
#include "base/testing/clock.h"
#include "base/testing/log.h"

namespace streamhop::logging {
namespace {

using base::json::Json;
using namespace std::chrono_literals;
using base::testing::CaptureHandler;
using base::testing::FindAttr;

// Records every batch; can fail, or hold each upload until its context ends or it is released.
class FakeCastwell : public CastwellClient {
 public:
  // Records the batch and whether ctx was already done, then wakes WaitBatches callers. A held
  // call parks until Release clears hold or ctx ends; an ended ctx yields ctx's own error, which
  // is how the timeout test sees "context deadline exceeded". The fail flag is checked only after
  // the hold, so a held call can still fail once released.
  base::Status UploadLogs(const base::ContextPtr& ctx, const std::vector<Json>& logs) override {
    base::UniqueLock lk(mu);
    batches.push_back(logs);
    ctxDoneAtCall.push_back(ctx->IsDone());
    cv.notify_all();
    if (hold) {
      // The predicate runs under mu, so a Release that happened before this wait is seen at once
      // and the call does not park.
      auto r = base::WaitCond(lk, cv, ctx, std::nullopt, [&]() REQUIRES(mu) { return !hold; });
      if (r == base::WaitResult::kDone) return std::unexpected(*ctx->Err());
    }
    if (fail) return base::Fail("received non-200 response: 500 Internal Server Error");
    return {};
  }

  // Waits until n batches have arrived.
  bool WaitBatches(size_t n, base::Duration timeout = 5s) {
    base::UniqueLock lk(mu);
    // The predicate is checked under mu before any wait, so batches that arrived before this call
    // count; returns false if the timeout passes first.
    return cv.wait_for(lk, timeout, [&]() REQUIRES(mu) { return batches.size() >= n; });
  }
  size_t Count() {
    base::LockGuard g(mu);
    return batches.size();
  }
  std::vector<std::vector<Json>> Batches() {
    base::LockGuard g(mu);
    return batches;
  }
  // Throws via at() if batch i never arrived, rather than reading past the end.
  bool CtxDoneAtCall(size_t i) {
    base::LockGuard g(mu);
    return ctxDoneAtCall.at(i);
  }
  void SetFail(bool f) {
    base::LockGuard g(mu);
    fail = f;
  }
  void SetHold(bool h) {
    base::LockGuard g(mu);
    hold = h;
  }
  // Clearing hold alone would not wake a parked UploadLogs; the notify makes it re-check its
  // predicate.
  void Release() {
    SetHold(false);
    cv.notify_all();
  }

 private:
  base::PlainMutex mu;
  base::CondVar cv;  // the upload task parks on it
  std::vector<std::vector<Json>> batches GUARDED_BY(mu);
  // One entry per call to UploadLogs, at the same index as its batch in batches.
  std::vector<bool> ctxDoneAtCall GUARDED_BY(mu);
  bool fail GUARDED_BY(mu) = false;
  bool hold GUARDED_BY(mu) = false;
};

// Level and timestamp are fixed, so the message "m<i>" alone tells entries apart and shows their
// order in a batch.
LogEntry Entry(int i) {
  LogEntry e;
  e.Message = "m" + std::to_string(i);
  e.Level = "INFO";
  e.Timestamp = "2024-01-01T00:00:00Z";
  return e;
}

// Members are built in declaration order, so cw, out and root exist before the constructor creates
// the uploader from them.
struct Fixture {
  std::shared_ptr<FakeCastwell> cw = std::make_shared<FakeCastwell>();
  std::shared_ptr<CaptureHandler> out = std::make_shared<CaptureHandler>(base::log::kDebug);
  // first is the context the uploader runs on, second cancels it.
  std::pair<base::ContextPtr, base::CancelFunc> root = base::WithCancel(base::Background());
  std::shared_ptr<LogUploader> up;

  explicit Fixture(std::vector<LogUploaderOption> opts) {
    // The root context drives the uploader's lifetime; the background context is the one the tests
    // see its last upload run on after cancellation.
    up = NewLogUploader(root.first, base::Background(), cw, base::log::Logger(out), std::move(opts));
  }
  // Order matters: cancelling ends the uploader's loop, releasing lets a held upload return, and
  // only then can Wait return instead of blocking on a parked UploadLogs.
  ~Fixture() {
    root.second();
    cw->Release();
    up->Wait();
  }
  // Keeps only captured records at error level, in the order they were logged.
  std::vector<base::log::Record> Errors() {
    std::vector<base::log::Record> errs;
    for (auto& r : out->Records())
      if (r.level == base::log::kError) errs.push_back(r);
    return errs;
  }
};

TEST(LogUploaderTest, FlushesAtFiftyEntriesWithOneSignal) {
  Fixture f({WithUploadInterval(1h)});
  // 60 entries before the task runs: one pending signal, so exactly one upload with all 60.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(f.up->AddLog(Entry(i)).has_value());
  f.up->Start();
  ASSERT_TRUE(f.cw->WaitBatches(1));
  // Gives the uploader time to make a second upload if it wrongly would, before the count is
  // checked.
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(f.cw->Count(), 1u);
  ASSERT_EQ(f.cw->Batches()[0].size(), 60u);
  EXPECT_EQ(f.cw->Batches()[0][0]["Message"], "m0");
  EXPECT_EQ(f.cw->Batches()[0][59]["Message"], "m59");

  // 49 more entries stay buffered until a tick.
  for (int i = 0; i < 49; ++i) ASSERT_TRUE(f.up->AddLog(Entry(i)).has_value());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(f.cw->Count(), 1u);
  EXPECT_EQ(f.up->Buffered(), 49u);
  // The fiftieth buffered entry reaches the threshold; with a one-hour interval no tick can be the
  // cause of the second upload.
  ASSERT_TRUE(f.up->AddLog(Entry(49)).has_value());
  ASSERT_TRUE(f.cw->WaitBatches(2));
  EXPECT_EQ(f.cw->Batches()[1].size(), 50u);
}

// On the test's clock: each tick is one the test moves.
TEST(LogUploaderTest, TicksUploadWhatAccumulatedAndSkipEmptyBuffers) {
  auto clock = base::testing::FakeClock::New();
  Fixture f({WithUploadInterval(30ms), WithUploadClock(clock)});
  f.up->Start();
  // WaitArmed returns once the uploader has armed its timer for that deadline, so the first
  // Advance lands on a waiting uploader.
  ASSERT_TRUE(clock->WaitArmed(clock->Now() + 30ms));
  // One tick on, taken once the uploader waits for the next.
  auto tick = [&] {
    clock->Advance(30ms);
    ASSERT_TRUE(clock->WaitArmed(clock->Now() + 30ms));
  };
  for (int i = 0; i < 5; i++) tick();
  EXPECT_EQ(f.cw->Count(), 0u) << "empty ticks upload nothing";
  EXPECT_TRUE(f.out->Records().empty());

  // Entries added while an upload is held accumulate, and the next tick takes them together.
  f.cw->SetHold(true);
  ASSERT_TRUE(f.up->AddLog(Entry(0)).has_value());
  // This tick starts an upload of entry 0, which parks in the fake because hold is set.
  clock->Advance(30ms);
  ASSERT_TRUE(f.cw->WaitBatches(1));
  // Entries 1 and 2 arrive while the upload is parked, so neither can join batch 0.
  ASSERT_TRUE(f.up->AddLog(Entry(1)).has_value());
  ASSERT_TRUE(f.up->AddLog(Entry(2)).has_value());
  f.cw->Release();
  // Once released, the uploader finishes the held upload and arms the next tick; nothing else
  // should go out before that tick.
  ASSERT_TRUE(clock->WaitArmed(clock->Now() + 30ms));
  EXPECT_EQ(f.cw->Count(), 1u) << "nothing is uploaded between ticks";
  clock->Advance(30ms);
  ASSERT_TRUE(f.cw->WaitBatches(2));
  auto batches = f.cw->Batches();
  ASSERT_EQ(batches[0].size(), 1u);
  ASSERT_EQ(batches[1].size(), 2u);
  // Each uploaded entry carries the LogEntry fields plus PID and Source, as the uploader builds
  // them.
  EXPECT_EQ(batches[1][0], (Json{{"Message", "m1"},
                                 {"Level", "INFO"},
                                 {"Timestamp", "2024-01-01T00:00:00Z"},
                                 {"PID", 0},
                                 {"Source", "streamhop"}}));
  EXPECT_EQ(batches[1][1]["Message"], "m2");
  auto recs = f.out->Records();
  // The five empty ticks logged nothing, so the only records are one debug line per upload, and
  // the second line's count is its two entries.
  ASSERT_EQ(recs.size(), 2u);
  for (const auto& r : recs) {
    EXPECT_EQ(r.level, base::log::kDebug);
    EXPECT_EQ(r.message, "Uploading logs to cast-well API");
  }
  ASSERT_NE(FindAttr(recs[1], "count"), nullptr);
  EXPECT_EQ(FindAttr(recs[1], "count")->value.Text(), "2");
  EXPECT_TRUE(f.Errors().empty());
}

TEST(LogUploaderTest, CancellationPostsTheBufferOnceMoreThenRefusesEntries) {
  Fixture f({WithUploadInterval(1h)});
  f.up->Start();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.up->AddLog(Entry(i)).has_value());
  // Cancelling the root with three entries buffered and a one-hour interval leaves the final
  // upload as the only way they go out.
  f.root.second();
  f.up->Wait();
  ASSERT_EQ(f.cw->Count(), 1u);
  EXPECT_EQ(f.cw->Batches()[0].size(), 3u);
  EXPECT_FALSE(f.cw->CtxDoneAtCall(0)) << "the last upload runs on the cleanup context";

  // After Wait, the uploader refuses new entries with Canceled and keeps nothing buffered.
  auto s = f.up->AddLog(Entry(9));
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(base::Is(s.error(), base::Canceled()));
  EXPECT_EQ(f.up->Buffered(), 0u);
}

// With a threshold of 2, each pair of entries triggers an upload; the failed first pair is logged
// once and not retried, so the second batch starts at m3.
TEST(LogUploaderTest, FailedBatchIsLoggedAndDropped) {
  Fixture f({WithUploadInterval(1h), WithFlushThreshold(2)});
  f.cw->SetFail(true);
  f.up->Start();
  f.up->AddLog(Entry(1));
  f.up->AddLog(Entry(2));
  ASSERT_TRUE(f.cw->WaitBatches(1));
  f.cw->SetFail(false);
  f.up->AddLog(Entry(3));
  f.up->AddLog(Entry(4));
  ASSERT_TRUE(f.cw->WaitBatches(2));
  EXPECT_EQ(f.cw->Batches()[1].size(), 2u);
  EXPECT_EQ(f.cw->Batches()[1][0]["Message"], "m3");

  auto errs = f.Errors();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].message, "Failed to upload logs to cast-well API");
  ASSERT_NE(FindAttr(errs[0], "error"), nullptr);
  // The uploader prefixes the client's error with "upload logs: ".
  EXPECT_EQ(FindAttr(errs[0], "error")->value.Text(),
            "upload logs: received non-200 response: 500 Internal Server Error");
}

// Hold stays set, so every upload parks until its 50 ms limit; the second may time out too, hence
// at least one error rather than exactly one.
TEST(LogUploaderTest, HungUploadIsAbandonedAfterItsTimeLimit) {
  Fixture f({WithUploadInterval(1h), WithFlushThreshold(1), WithUploadTimeout(50ms)});
  f.cw->SetHold(true);
  f.up->Start();
  f.up->AddLog(Entry(1));
  ASSERT_TRUE(f.cw->WaitBatches(1));
  f.up->AddLog(Entry(2));  // waits behind the hung upload, then goes out
  ASSERT_TRUE(f.cw->WaitBatches(2));
  auto errs = f.Errors();
  ASSERT_GE(errs.size(), 1u);
  EXPECT_EQ(errs[0].message, "Failed to upload logs to cast-well API");
  EXPECT_EQ(FindAttr(errs[0], "error")->value.Text(), "upload logs: context deadline exceeded");
  EXPECT_EQ(f.cw->Batches()[1][0]["Message"], "m2");
}

// A threshold of 100 means nothing flushes, and with room for 5 the 12 entries drop the oldest 7
// (m0 to m6) but log only one error.
TEST(LogUploaderTest, FullBufferDropsOldestWithOneErrorLine) {
  Fixture f({WithUploadInterval(1h), WithMaxBufferedEntries(5), WithFlushThreshold(100)});
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(f.up->AddLog(Entry(i)).has_value());
  EXPECT_EQ(f.up->Buffered(), 5u);
  auto errs = f.Errors();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].message, "Failed to upload logs to cast-well API");

  f.up->Start();
  // Cancellation triggers the one final upload, which must hold exactly the five surviving
  // entries, m7 to m11.
  f.root.second();
  f.up->Wait();
  ASSERT_EQ(f.cw->Count(), 1u);
  ASSERT_EQ(f.cw->Batches()[0].size(), 5u);
  EXPECT_EQ(f.cw->Batches()[0][0]["Message"], "m7");
  EXPECT_EQ(f.cw->Batches()[0][4]["Message"], "m11");
}

TEST(LogUploaderTest, ConcurrentEntriesAllArriveInOrderPerWriter) {
  // A 5 ms interval and a threshold of 50 mix tick-driven and threshold-driven uploads while the
  // writers run.
  Fixture f({WithUploadInterval(5ms), WithFlushThreshold(50)});
  f.up->Start();
  constexpr int kWriters = 4, kEach = 500;
  std::vector<std::thread> ts;
  for (int w = 0; w < kWriters; ++w) {
    ts.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        LogEntry e = Entry(i);
        e.Fields["w"] = w;
        e.Fields["i"] = i;
        ASSERT_TRUE(f.up->AddLog(std::move(e)).has_value());
      }
    });
  }
  for (auto& t : ts) t.join();
  // Cancelling after all writers joined makes the final upload take whatever is still buffered, so
  // all 2000 entries must appear.
  f.root.second();
  f.up->Wait();
  std::vector<int> next(kWriters, 0);
  size_t total = 0;
  for (const auto& b : f.cw->Batches()) {
    for (const auto& row : b) {
      int w = row["w"], i = row["i"];
      // Across batches in arrival order, each writer's indexes must run 0, 1, 2 and so on with no
      // gap, repeat or reordering.
      EXPECT_EQ(i, next[w]);
      next[w] = i + 1;
      ++total;
    }
  }
  EXPECT_EQ(total, size_t(kWriters * kEach));
}

}  // namespace
}  // namespace streamhop::logging
