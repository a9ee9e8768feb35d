#include "connection/common/path.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/arrivals.h"
#include "base/sync.h"
#include "base/testing/wait.h"
#include "connection/common/silence.h"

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

TEST(Arrivals, LastArrivalAndTheLongestRecentGap) {
  const auto t0 = base::Clock::time_point{} + 1000h;
  base::Arrivals a(10s, 15s);
  EXPECT_EQ(a.Read().last, base::Clock::time_point{});
  EXPECT_EQ(a.Read().gaps, 0u);
  for (auto at : {0s, 1s, 3s, 4s}) a.Arrived(t0 + at);
  EXPECT_EQ(a.Read().last, t0 + 4s);
  EXPECT_EQ(a.Read().longestGap, 2s);
  EXPECT_EQ(a.Read().gaps, 3u);
  // An outage is no cadence.
  a.Arrived(t0 + 40s);
  EXPECT_EQ(a.Read().gaps, 3u);
  EXPECT_EQ(a.Read().longestGap, 2s) << "the window before the outage still counts";
  // Two windows later the old gap is gone.
  for (auto at : {41s, 51s, 52s, 62s, 63s}) a.Arrived(t0 + at);
  EXPECT_EQ(a.Read().longestGap, 10s);
  for (std::chrono::milliseconds at : {74000ms, 74500ms, 75000ms, 86000ms, 86500ms}) a.Arrived(t0 + at);
  EXPECT_EQ(a.Read().longestGap, 11s);
  a.Reset();
  EXPECT_EQ(a.Read().last, base::Clock::time_point{});
  EXPECT_EQ(a.Read().gaps, 0u);
}

// Which paths the watch judges silent, one stream per path unless said.
TEST(SilenceWatch, JudgesAPathQuietWhileAnotherHearsTheStream) {
  const auto t0 = base::Clock::time_point{} + 1000h;
  // A stream heard every `every` until `until` (relative to t0), with gaps learnt.
  auto heard = [&](std::chrono::milliseconds every, std::chrono::milliseconds until) {
    base::Arrivals a(1h, 1h);
    for (auto t = 0ms; t <= until; t += every) a.Arrived(t0 + t);
    return a.Read();
  };
  struct Path {
    std::string key;
    bool connected;
    base::Arrivals::View heard;
    std::string stream = "m";
  };
  struct Case {
    const char* name;
    std::vector<Path> paths;
    std::chrono::milliseconds at;
    std::vector<std::string> want;
  } cases[] = {
      {"one path quiet among live ones",
       {{"eth0", true, heard(20ms, 20000ms)}, {"wlan0", true, heard(20ms, 10000ms)}},
       20000ms,
       {"wlan0"}},
      {"quiet shorter than the limit",
       {{"eth0", true, heard(20ms, 20000ms)}, {"wlan0", true, heard(20ms, 17500ms)}},
       20000ms,
       {}},
      {"the source paused: every path quiet",
       {{"eth0", true, heard(20ms, 10000ms)}, {"wlan0", true, heard(20ms, 10000ms)}},
       20000ms,
       {}},
      {"the only path", {{"wlan0", true, heard(20ms, 10000ms)}}, 20000ms, {}},
      {"a quiet path that is not connected is the stack's to judge",
       {{"eth0", true, heard(20ms, 20000ms)}, {"wlan0", false, heard(20ms, 10000ms)}},
       20000ms,
       {}},
      {"a witness that is not connected is none",
       {{"eth0", false, heard(20ms, 20000ms)}, {"wlan0", true, heard(20ms, 10000ms)}},
       20000ms,
       {}},
      {"a sparse stream is judged by its cadence: 5 s gaps tolerate 15 s",
       {{"eth0", true, heard(5000ms, 40000ms)}, {"wlan0", true, heard(5000ms, 26000ms)}},
       40000ms,
       {}},
      {"and not 16 s",
       {{"eth0", true, heard(5000ms, 40000ms)}, {"wlan0", true, heard(5000ms, 25000ms)}},
       41000ms,
       {"wlan0"}},
      {"a failing path's own trickle does not stretch the limit",
       {{"eth0", true, heard(20ms, 40000ms)}, {"wlan0", true, heard(7000ms, 35000ms)}},
       40000ms,
       {"wlan0"}},
      {"no cadence known yet",
       {{"eth0", true, heard(2000ms, 6000ms)}, {"wlan0", true, base::Arrivals::View{}}},
       6500ms,
       {}},
      {"another stream's arrivals are no witness",
       {{"eth0", true, heard(20ms, 20000ms), "audio"}, {"wlan0", true, heard(20ms, 10000ms), "video"}},
       20000ms,
       {}},
      {"one quiet stream of a path that still hears another",
       {{"eth0", true, heard(20ms, 20000ms), "video"},
        {"wlan0", true, heard(20ms, 10000ms), "video"},
        {"wlan0", true, heard(20ms, 20000ms), "audio"},
        {"eth0", true, heard(20ms, 20000ms), "audio"}},
       20000ms,
       {"wlan0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SilenceWatch<std::string> w;
    std::vector<std::pair<std::string, Hearing>> hs;
    for (const auto& p : c.paths) hs.push_back({p.key, Hearing{p.stream, p.connected, p.heard}});
    // Seen since the start, so the quiet is the arrivals'.
    std::vector<std::pair<std::string, Hearing>> first = hs;
    for (auto& [k, h] : first) h.up = true;
    (void)w.Judge(t0, first);
    EXPECT_EQ(w.Judge(t0 + c.at, hs), c.want);
  }
}

// After a pause of the source the paths resume one after the other: the first one back makes
// no silent path of the others; one that stays quiet is judged a limit after the pause was seen.
TEST(SilenceWatch, APauseEndsOnOnePathFirst) {
  const auto t0 = base::Clock::time_point{} + 1000h;
  base::Arrivals eth(1h, 8s), wlan(1h, 8s);  // the pause is no gap of their cadence
  for (auto t = 0ms; t <= 10000ms; t += 20ms) {
    eth.Arrived(t0 + t);
    wlan.Arrived(t0 + t);
  }
  SilenceWatch<std::string> w;
  auto judge = [&](std::chrono::milliseconds at) {
    return w.Judge(t0 + at, {{"eth0", {"m", true, eth.Read()}}, {"wlan0", {"m", true, wlan.Read()}}});
  };
  for (auto t = 10000ms; t <= 20000ms; t += 500ms) EXPECT_TRUE(judge(t).empty()) << "paused";
  for (auto t = 20020ms; t <= 23500ms; t += 20ms) {
    eth.Arrived(t0 + t);
    auto silent = judge(t);
    if (t <= 23000ms) {
      EXPECT_TRUE(silent.empty()) << t.count();
    } else if (t == 23020ms) {
      EXPECT_EQ(silent, std::vector<std::string>{"wlan0"});
    }
  }
}

// A path's quiet counts from when it was first seen, last seen unconnected, or judged: its
// re-setup has the limit to bring media before it is judged again.
TEST(SilenceWatch, QuietCountsFromTheLatestRestart) {
  const auto t0 = base::Clock::time_point{} + 1000h;
  base::Arrivals live(1h, 1h);
  for (auto t = 0ms; t <= 60000ms; t += 20ms) live.Arrived(t0 + t);
  const auto L = live.Read();
  const base::Arrivals::View none{};
  SilenceWatch<std::string> w;
  auto judge = [&](std::chrono::milliseconds at, bool connected) {
    return w.Judge(t0 + at, {{"eth0", {"m", true, L}}, {"wlan0", {"m", connected, none}}});
  };
  EXPECT_TRUE(judge(10000ms, true).empty()) << "first seen now";
  EXPECT_TRUE(judge(13000ms, true).empty());
  EXPECT_EQ(judge(13500ms, true), std::vector<std::string>{"wlan0"});
  EXPECT_TRUE(judge(14000ms, true).empty()) << "judged: its re-setup gets the limit";
  EXPECT_TRUE(judge(15000ms, false).empty()) << "re-setting up";
  EXPECT_TRUE(judge(18000ms, true).empty()) << "connected again 3 s after it was last seen unconnected";
  EXPECT_EQ(judge(18500ms, true), std::vector<std::string>{"wlan0"}) << "and still quiet";
  // Forgotten when not registered; first seen anew when it is again.
  EXPECT_TRUE(w.Judge(t0 + 19000ms, {{"eth0", {"m", true, L}}}).empty());
  EXPECT_TRUE(judge(21000ms, true).empty());
}

}  // namespace
}  // namespace streamhop::connection::common
