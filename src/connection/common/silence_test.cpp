#include "connection/common/silence.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>

namespace streamhop::connection::common {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;
const auto t0 = base::Clock::time_point{} + 1000h;

// One stream of one path as the far side sends it and the path delivers it: a packet every
// `every` (jittered by up to `jitter` either way) from `from` on, lost with `loss`, nothing sent
// in the pauses, nothing delivered after `dies` (the far side gave up, the path still up).
struct Played {
  std::string key;
  std::string stream = "m";
  ms every = 1000ms, jitter = 0ms;
  double loss = 0;
  ms lossFrom = 0ms;  // the loss begins then
  ms from = 0ms;
  std::optional<ms> dies{};
  std::optional<ms> stalls{};  // from then on the path's queue lets one packet out every 2.5 s
  std::vector<std::pair<ms, ms>> pauses{};   // [start, end)
  ms pauseLag = 0ms;                       // this path's packets go quiet this much later
  std::function<bool(ms)> up = [](ms) { return true; };
};

struct Sent {
  ms at;
  bool delivered;
};

std::vector<Sent> schedule(const Played& p, ms until, std::mt19937& rng) {
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<Sent> out;
  ms trickled{-1000000};
  for (ms t = p.from; t <= until;) {
    bool paused = false;
    for (auto [a, b] : p.pauses)
      if (t >= a + p.pauseLag && t < b) paused = true;
    if (!paused) {
      const bool lost = (u(rng) < p.loss && t >= p.lossFrom) || (p.dies && t >= *p.dies);
      if (!p.stalls || t < *p.stalls) {
        out.push_back({t, !lost});
      } else if (t - trickled >= 2500ms) {
        // The rest wait in the queue: late, not lost.
        out.push_back({t, true});
        trickled = t;
      }
    }
    const double j = p.jitter.count() * (2 * u(rng) - 1);
    t += ms(std::max<int64_t>(1, static_cast<int64_t>(p.every.count() + j)));
  }
  return out;
}

// Our checks on the path as the stack makes them: one every 2 s, each resent after 250, 500,
// 1000 ms and then every 1.6 s until answered or sent 7 times; a send makes the round trip with
// the path's loss both ways, never once it stalls (a far side that gave up still
// answers).
struct Check {
  ms at;
  bool answered;
};

std::vector<Check> checks(const Played& p, ms until, std::mt19937& rng) {
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<Check> out;
  for (ms first = p.from; first <= until; first += 2000ms) {
    ms at = first, rto = 250ms;
    for (int send = 0; send < 7 && at <= until; send++) {
      bool through = !(p.stalls && at >= *p.stalls);
      if (at >= p.lossFrom && u(rng) > (1 - p.loss) * (1 - p.loss)) through = false;
      out.push_back({at, through});
      if (through) break;
      at += rto;
      rto = std::min<ms>(rto * 2, 1600ms);
    }
  }
  std::sort(out.begin(), out.end(), [](const Check& a, const Check& b) { return a.at < b.at; });
  return out;
}

// When a path was first judged silent (relative to the start; none when never), and the last
// packet it delivered before.
struct Verdict {
  std::optional<ms> at;
  ms lastHeard{-1};
  explicit operator bool() const { return at.has_value(); }
  ms operator*() const { return *at; }
};

// Plays the paths for `until` with a look every tick.
std::map<std::string, Verdict> play(const std::vector<Played>& paths, ms until, uint32_t seed = 1,
                                    SilenceOptions o = {}) {
  std::mt19937 rng(seed);
  std::vector<std::vector<Sent>> sent;
  std::vector<std::vector<Check>> checked;
  for (const auto& p : paths) {
    sent.push_back(schedule(p, until, rng));
    checked.push_back(checks(p, until, rng));
  }
  std::vector<size_t> next(paths.size(), 0), nextCheck(paths.size(), 0);
  std::vector<Hearing> h(paths.size());
  std::vector<uint64_t> index(paths.size(), 0), newest(paths.size(), 0);
  std::map<std::string, Verdict> judged;
  for (const auto& p : paths) judged[p.key];
  SilenceWatch<std::string> w(o);
  for (ms now = 0ms; now <= until; now += std::chrono::duration_cast<ms>(o.tick)) {
    std::vector<std::pair<std::string, Hearing>> look;
    for (size_t i = 0; i < paths.size(); i++) {
      while (next[i] < sent[i].size() && sent[i][next[i]].at <= now) {
        const auto& s = sent[i][next[i]++];
        index[i]++;
        if (!s.delivered) continue;
        h[i].heard.last = t0 + s.at;
        if (!judged[paths[i].key]) judged[paths[i].key].lastHeard = s.at;
        h[i].heard.count++;
        h[i].received++;
        newest[i] = index[i];
      }
      h[i].expected = newest[i];
      for (; nextCheck[i] < checked[i].size() && checked[i][nextCheck[i]].at <= now; nextCheck[i]++) {
        h[i].checksSent++;
        h[i].checksAnswered += checked[i][nextCheck[i]].answered;
      }
      h[i].stream = paths[i].stream;
      h[i].up = paths[i].up(now);
      look.push_back({paths[i].key, h[i]});
    }
    for (const auto& k : w.Judge(t0 + now, look))
      if (!judged[k]) judged[k].at = now;
  }
  return judged;
}

TEST(SilenceWatch, LossIsNoSilence) {
  // RTCP every 0.5 to 1.5 s, as werift sends it, lost 30 %: gaps of several seconds come now and
  // then, the witness itself lossy or clean. A loss that has just begun on a path clean until
  // then is no silence either: our checks on the path lose their way too.
  struct Case {
    const char* name;
    double witnessLoss, loss;
    ms every, jitter;
    ms lossFrom = 0ms;
  } cases[] = {
      {"both paths lossy", 0.3, 0.3, 1000ms, 500ms},
      {"only the judged path lossy", 0, 0.3, 1000ms, 500ms},
      {"half lost", 0, 0.5, 1000ms, 500ms},
      {"sparse RTCP, lossy", 0, 0.3, 5000ms, 2500ms},
      {"video, lossy", 0, 0.3, 3ms, 1ms},
      {"loss just begun", 0, 0.3, 1000ms, 500ms, 60s},
      {"heavy loss just begun", 0, 0.6, 1000ms, 500ms, 60s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int verdicts = 0;
    for (uint32_t seed = 1; seed <= 60; seed++) {
      auto got = play({{.key = "eth0", .every = c.every, .jitter = c.jitter, .loss = c.witnessLoss},
                       {.key = "wlan0", .every = c.every, .jitter = c.jitter, .loss = c.loss, .lossFrom = c.lossFrom}},
                      120s, seed);
      verdicts += static_cast<bool>(got["wlan0"]) + static_cast<bool>(got["eth0"]);
    }
    EXPECT_EQ(verdicts, 0);
  }
}

TEST(SilenceWatch, APathThatStopsDeliveringIsJudgedInTime) {
  // After a minute of record the far side of wlan0 gives up while eth0 still hears the stream:
  // the verdict comes once the evidence spans the floor, the sooner the denser the stream and
  // the cleaner the path was.
  struct Case {
    const char* name;
    ms every, jitter;
    double loss;
    ms within;  // of wlan0's last delivered packet
  } cases[] = {
      {"RTCP every second", 1000ms, 300ms, 0, 7s},
      {"video", 3ms, 1ms, 0, 5s},
      {"a lossy path takes longer", 1000ms, 300ms, 0.3, 20s},
      {"sparse RTCP", 5000ms, 2500ms, 0, 40s},
  };
  const SilenceOptions o;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (uint32_t seed = 1; seed <= 20; seed++) {
      auto got = play({{.key = "eth0", .every = c.every, .jitter = c.jitter},
                       {.key = "wlan0", .every = c.every, .jitter = c.jitter, .loss = c.loss, .dies = 60000ms}},
                      120s, seed);
      const auto& v = got["wlan0"];
      ASSERT_TRUE(v) << "seed " << seed;
      EXPECT_GT(*v, v.lastHeard + o.floor + o.spread) << "seed " << seed << ": before the evidence spans the floor";
      EXPECT_LE(*v, v.lastHeard + c.within) << "seed " << seed;
      EXPECT_FALSE(got["eth0"]);
    }
  }
}

TEST(SilenceWatch, APauseIsNobodysFailure) {
  // The source pauses on every path, wlan0's last packet before eth0's by up to 1 s, for 2 s to
  // a minute; after it the paths resume one after the other.
  for (ms lag : {0ms, 250ms, 600ms, 1000ms}) {
    for (ms pause : {2000ms, 5000ms, 20000ms, 60000ms}) {
      for (ms every : {3ms, 1000ms}) {
        SCOPED_TRACE(testing::Message() << "lag " << lag.count() << " pause " << pause.count() << " every "
                                        << every.count());
        const std::vector<std::pair<ms, ms>> pauses{{30000ms, 30000ms + pause}};
        auto got = play({{.key = "eth0", .every = every, .pauses = pauses, .pauseLag = lag},
                         {.key = "wlan0", .every = every, .pauses = pauses, .pauseLag = 0ms}},
                        30s + pause + 20s);
        EXPECT_FALSE(got["wlan0"]);
        EXPECT_FALSE(got["eth0"]);
      }
    }
  }
}

TEST(SilenceWatch, APauseDoesNotBluntTheNextVerdict) {
  const std::vector<std::pair<ms, ms>> pauses{{10000ms, 30000ms}};
  auto got = play({{.key = "eth0", .every = 3ms, .pauses = pauses},
                   {.key = "wlan0", .every = 3ms, .dies = 40000ms, .pauses = pauses}},
                  60s);
  ASSERT_TRUE(got["wlan0"]);
  EXPECT_LE(*got["wlan0"], 45s);
}

TEST(SilenceWatch, WhoIsJudgedAndWhen) {
  auto downFrom = [](ms at) { return [at](ms now) { return now < at; }; };
  struct Case {
    const char* name;
    std::vector<Played> paths;
    std::map<std::string, bool> silent;
  } cases[] = {
      {"the only path", {{.key = "wlan0", .dies = 10000ms}}, {{"wlan0", false}}},
      {"a quiet path that is not up is the stack's to judge",
       {{.key = "eth0"}, {.key = "wlan0", .dies = 10000ms, .up = downFrom(12000ms)}},
       {{"wlan0", false}}},
      {"a witness that is not up is none",
       {{.key = "eth0", .up = downFrom(10000ms)}, {.key = "wlan0", .dies = 10000ms}},
       {{"wlan0", false}}},
      {"another stream's arrivals are no witness",
       {{.key = "eth0", .stream = "audio"}, {.key = "wlan0", .stream = "video", .dies = 10000ms}},
       {{"wlan0", false}}},
      {"one quiet stream of a path that hears another",
       {{.key = "eth0", .stream = "video", .every = 3ms},
        {.key = "wlan0", .stream = "video", .every = 3ms, .dies = 10000ms},
        {.key = "eth0", .stream = "audio", .every = 20ms},
        {.key = "wlan0", .stream = "audio", .every = 20ms}},
       {{"wlan0", true}, {"eth0", false}}},
      {"a stalled path's trickle of old packets is no sign of life",
       {{.key = "eth0", .every = 3ms}, {.key = "wlan0", .every = 3ms, .stalls = 10000ms}},
       {{"wlan0", true}}},
      {"a path that loses most of the stream still delivers",
       {{.key = "eth0", .every = 3ms}, {.key = "wlan0", .every = 3ms, .loss = 0.8}},
       {{"wlan0", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = play(c.paths, 40s);
    for (const auto& [k, want] : c.silent) EXPECT_EQ(static_cast<bool>(got[k]), want) << k;
  }
}

// A path judged, and one first seen or last seen down, gets the floor and the spread before it
// can be judged: its re-setup has the time to bring media. One not looked at is forgotten.
TEST(SilenceWatch, QuietCountsFromTheLatestRestart) {
  SilenceWatch<std::string> w;
  base::Arrivals live;
  auto judge = [&](ms at, bool up, bool withWlan = true) {
    for (ms t = at - 500ms + 3ms; t <= at; t += 3ms) live.Arrived(t0 + t);
    Hearing eth{"m", true, live.Read(), live.Read().count, live.Read().count};
    std::vector<std::pair<std::string, Hearing>> look{{"eth0", eth}};
    if (withWlan) look.push_back({"wlan0", Hearing{"m", up, {}, 0, 0}});
    return w.Judge(t0 + at, look);
  };
  const std::vector<std::string> wlan{"wlan0"};
  auto quietUntil = [&](ms from, ms to, bool up, const char* why) {
    for (ms t = from; t <= to; t += 500ms) EXPECT_TRUE(judge(t, up).empty()) << why << " " << t.count();
  };
  quietUntil(500ms, 4500ms, true, "first seen at 0.5 s");
  EXPECT_EQ(judge(5000ms, true), wlan);
  quietUntil(5500ms, 9000ms, true, "judged at 5 s");
  EXPECT_EQ(judge(9500ms, true), wlan);
  quietUntil(10000ms, 12000ms, false, "being set up");
  quietUntil(12500ms, 16000ms, true, "up again at 12.5 s");
  EXPECT_EQ(judge(16500ms, true), wlan) << "and still quiet";
  EXPECT_TRUE(judge(17000ms, true, false).empty());
  quietUntil(17500ms, 21500ms, true, "forgotten, first seen anew");
  EXPECT_EQ(judge(22000ms, true), wlan);
}

TEST(SilenceWatch, ArrivalsToRuleOutLoss) {
  struct Case {
    double p;
    uint64_t want;
  } cases[] = {{0.01, 3}, {0.1, 5}, {0.3, 10}, {0.5, 17}, {0.99, 225}};
  for (const auto& c : cases) EXPECT_EQ(detail::ArrivalsToRuleOutLoss(c.p, 1e-5), c.want) << c.p;
}

}  // namespace
}  // namespace streamhop::connection::common
