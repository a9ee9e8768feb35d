#include "connection/video/janus/merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace streamhop::connection::video::janus {
namespace {

using namespace std::chrono_literals;

// One packet a path brings: its path, number, timestamp, arrival (ms) and source (each path
// has an SSRC of its own for it, as an SFU's subscriptions do).
struct Step {
  size_t path;
  uint16_t seq;
  uint32_t ts;
  int ms;
  uint32_t ssrc = 1;
};

// n packets of a run on one path, one every 20 ms from ms on, 1800 ticks apart.
std::vector<Step> run(size_t path, uint16_t from, int n, uint32_t ts, int ms, uint32_t ssrc = 1) {
  std::vector<Step> out;
  for (int i = 0; i < n; i++)
    out.push_back({path, static_cast<uint16_t>(from + i), ts + static_cast<uint32_t>(i) * 1800, ms + 20 * i, ssrc});
  return out;
}
// The same packets over both paths, the second's copies lag ms later.
std::vector<Step> both(uint16_t from, int n, uint32_t ts, int ms, int lag = 5, uint32_t ssrc = 1) {
  std::vector<Step> out;
  for (int i = 0; i < n; i++) {
    const auto seq = static_cast<uint16_t>(from + i);
    const uint32_t t = ts + static_cast<uint32_t>(i) * 1800;
    out.push_back({0, seq, t, ms + 20 * i, ssrc});
    out.push_back({1, seq, t, ms + 20 * i + lag, ssrc});
  }
  return out;
}
std::vector<Step> cat(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// What a forger adds after an honest packet: a number and timestamp, or nothing.
using forged = std::optional<std::pair<int, uint32_t>>;
// The honest stream from 200 on both paths (path 1's copies 5 ms later), and after the i-th
// honest packet on path 0 what forger(i, seq, ts) adds.
template <class F>
std::vector<Step> besideHonest(int n, F forger) {
  std::vector<Step> out;
  for (int i = 0; i < n; i++) {
    const auto seq = static_cast<uint16_t>(200 + i);
    const uint32_t ts = 90000 + static_cast<uint32_t>(i) * 1800;
    out.push_back({0, seq, ts, 20 * i});
    out.push_back({1, seq, ts, 20 * i + 5});
    if (forged f = forger(i, seq, ts)) out.push_back({0, static_cast<uint16_t>(f->first), f->second, 20 * i + 10});
  }
  return out;
}
std::vector<uint16_t> numbers(uint16_t from, int n) {
  std::vector<uint16_t> out;
  for (int i = 0; i < n; i++) out.push_back(static_cast<uint16_t>(from + i));
  return out;
}

// What the merge makes of each packet (F first copy, D duplicate, H held, X dropped, R a jump
// believed: what it released is delivered), and what reaches the client, in order.
struct Outcome {
  std::string verdicts;
  std::vector<uint16_t> delivered;
  int newRuns = 0;
};

// The steps are taken in order of arrival.
Outcome play(std::vector<Step> steps, StreamMerge::Options o = StreamMerge::Options{}) {
  std::stable_sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) { return a.ms < b.ms; });
  o.sequence.clock_rate = 90000;
  StreamMerge m(o);
  m.AddPath();
  m.AddPath();
  Outcome out;
  const auto t0 = StreamMerge::Clock::time_point{} + 1h;
  for (const auto& s : steps) {
    rtc::rtp::Packet p;
    p.header.ssrc = s.ssrc * 1000 + static_cast<uint32_t>(s.path);
    p.header.sequenceNumber = s.seq;
    p.header.timestamp = s.ts;
    p.payload = {1};
    switch (m.Offer(s.path, p, t0 + std::chrono::milliseconds(s.ms))) {
      case StreamMerge::Verdict::kForward:
        out.verdicts += 'F';
        out.delivered.push_back(s.seq);
        break;
      case StreamMerge::Verdict::kDuplicate:
        out.verdicts += 'D';
        break;
      case StreamMerge::Verdict::kHeld:
        out.verdicts += 'H';
        break;
      case StreamMerge::Verdict::kDropped:
        out.verdicts += 'X';
        break;
      case StreamMerge::Verdict::kReleased:
        out.verdicts += 'R';
        out.newRuns += m.NewRun();
        for (size_t i = 0; i < m.ReleasedCount(); i++)
          if (!m.Released(i).duplicate) out.delivered.push_back(m.Released(i).packet.header.sequenceNumber);
        break;
    }
  }
  return out;
}

TEST(StreamMerge, Decisions) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string verdicts;
    std::vector<uint16_t> delivered;
    int newRuns = 0;
  };
  // A forger on path 0 beside the honest stream both paths carry: numbers 1,500 ahead with
  // the honest timestamp, each between two honest packets.
  const auto farAhead = besideHonest(10, [](int, uint16_t seq, uint32_t ts) { return forged{{seq + 1500, ts}}; });
  std::string farAheadWant;
  for (int i = 0; i < 10; i++) farAheadWant += "FDH";
  // Just ahead of it, each timestamp 9.5 s on from the forger's last: the first fits and
  // takes the honest packet's place (205), the rest never fit.
  const auto walkingTs = besideHonest(10, [](int i, uint16_t seq, uint32_t) {
    return i % 3 ? forged{} : forged{{seq + 5, 90000 + static_cast<uint32_t>(i / 3 + 1) * 855000}};
  });
  const std::string walkingTsWant =
      "FDF"
      "FD"
      "FD"
      "FDH"
      "FD"
      "DD"
      "FDH"
      "FD"
      "FD"
      "FDH";
  const std::vector<uint16_t> walkingTsGot = {200, 205, 201, 202, 203, 204, 206, 207, 208, 209};
  // Numbers within the window on one path, each as far on from the last as it allows: only
  // the first lies within reach of where the stream stands.
  const auto walking = besideHonest(5, [](int i, uint16_t seq, uint32_t ts) {
    return forged{{seq + 900 * (i + 1), ts}};
  });
  const std::string walkingWant = "FDF" + std::string("FDHFDHFDHFDH");
  std::vector<uint16_t> walkingGot = numbers(200, 5);
  walkingGot.insert(walkingGot.begin() + 1, 1100);

  const Case cases[] = {
      {"two paths, one 5 ms behind: each number once, in order", both(100, 4, 0, 0), "FDFDFDFD", numbers(100, 4)},
      {"across the wrap", run(0, 65534, 4, 0, 0), "FFFF", {65534, 65535, 0, 1}},
      {"each path judged on its own: a path's late copies fill what the other lost",
       cat({run(0, 100, 1, 0, 0), run(0, 102, 2, 3600, 40), run(1, 100, 4, 0, 30)}),
       "FDFFFDD",
       {100, 102, 101, 103}},
      {"a switch with no pause on both paths (+20,000, a new timestamp): held until the other path shows it "
       "too, then released in order from its first packet",
       cat({both(100, 3, 0, 0),
            run(0, 20103, 2, 777000, 60),
            {{1, 103, 5400, 65}},
            run(1, 20103, 2, 777000, 70),
            run(0, 20105, 1, 777000 + 3600, 100)}),
       "FDFDFDHFRFDF",
       {100, 101, 102, 103, 20103, 20104, 20105},
       1},
      {"the same switch across the wrap (65,000 to 19,464)",
       cat({both(65000, 3, 0, 0), both(19464, 3, 777000, 60)}),
       "FDFDFDHRFDFD",
       {65000, 65001, 65002, 19464, 19465, 19466},
       1},
      {"the same jump on one path only while the other carries the stream: never followed",
       cat({both(100, 3, 0, 0), run(0, 20103, 5, 777000, 60), run(1, 103, 5, 5400, 65)}), "FDFDFDHFHFHFHFHF",
       numbers(100, 8)},
      {"a path that stopped at the switch without showing it: believed once that path no longer carries the "
       "stream, from its first packet",
       cat({both(100, 3, 0, 0), run(0, 20103, 52, 777000, 60)}), "FDFDFD" + std::string(50, 'H') + "RF",
       [] {
         auto v = numbers(100, 3);
         auto w = numbers(20103, 52);
         v.insert(v.end(), w.begin(), w.end());
         return v;
       }(),
       1},
      {"one path alone: held, and believed at its third packet once the old numbers were quiet 200 ms",
       cat({run(0, 100, 3, 0, 0), run(0, 9000, 3, 777000, 60), run(0, 9003, 1, 777000 + 5400, 270)}),
       "FFFHHHR",
       {100, 101, 102, 9000, 9001, 9002, 9003},
       1},
      {"one path alone: numbers that do not follow on never restart",
       cat({run(0, 100, 1, 0, 0),
            {{0, 9000, 777, 300},
             {0, 31000, 777, 320},
             {0, 20000, 777, 340},
             {0, 60000, 777, 360},
             {0, 9002, 777, 380}}}),
       "FHHHHH",
       {100}},
      {"a new SSRC after a 2 s pause, numbers ahead: a new run from its first packet",
       cat({both(100, 3, 0, 0), both(5000, 3, 4000000, 2040, 5, 2)}),
       "FDFDFDRDFDFD",
       {100, 101, 102, 5000, 5001, 5002},
       1},
      {"a new SSRC after a 2 s pause, numbers behind (some the old run had): none taken for a duplicate",
       cat({both(5000, 3, 0, 0), both(4999, 3, 4000000, 2040, 5, 2)}),
       "FDFDFDRDFDFD",
       {5000, 5001, 5002, 4999, 5000, 5001},
       1},
      {"a new SSRC without a pause: followed once the other path shows it too",
       cat({both(100, 3, 0, 0),
            run(0, 7000, 1, 4000000, 60, 2),
            {{1, 103, 5400, 62}},
            run(1, 7000, 2, 4000000, 65, 2)}),
       "FDFDFDHFRF",
       {100, 101, 102, 103, 7000, 7001},
       1},
      {"a path subscribed again (a new SSRC) going on with the stream the other carries: its packets are that "
       "path's, ahead of the other's or behind",
       cat({both(100, 3, 0, 0), run(1, 103, 2, 5400, 55, 2), run(0, 103, 4, 5400, 60), run(1, 105, 2, 9000, 105, 2)}),
       "FDFDFDFDFDFDFD", numbers(100, 7)},
      {"a pause of 15 s with the numbers going on and the timestamp advanced by it: at once",
       cat({both(100, 3, 0, 0), both(103, 2, 15 * 90000 + 5400, 15060)}), "FDFDFDFDFD", numbers(100, 5)},
      {"a forger on one path 1,500 ahead with the honest timestamp: none of it forwarded", farAhead, farAheadWant,
       numbers(200, 10)},
      {"a forger just ahead, each timestamp 9.5 s on from its last: one packet gets through, displacing one", walkingTs,
       walkingTsWant, walkingTsGot},
      {"a forger whose numbers walk on as far as the window allows: it cannot draw the stream after it", walking,
       walkingWant, walkingGot},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = play(c.steps);
    EXPECT_EQ(got.verdicts, c.verdicts);
    EXPECT_EQ(got.delivered, c.delivered);
    EXPECT_EQ(got.newRuns, c.newRuns);
  }
}

// A jump's packets are held up to a bound; what does not fit is dropped, and the jump, once
// believed, goes on from what was kept.
TEST(StreamMerge, HoldIsBounded) {
  StreamMerge::Options o;
  o.hold_packets = 2;
  auto got = play(cat({run(0, 100, 1, 0, 0), run(0, 9000, 3, 777000, 60), run(0, 9003, 2, 777000 + 5400, 300)}), o);
  EXPECT_EQ(got.verdicts, "FHHXRF");
  EXPECT_EQ(got.delivered, (std::vector<uint16_t>{100, 9000, 9001, 9004}));
}

// Two paths that never carry the same packet (each loses what the other brings) for longer
// than the window ahead: every number reaches the client once, in order.
TEST(StreamMerge, ComplementaryLossFlows) {
  std::vector<Step> steps;
  for (int i = 0; i < 5000; i++)
    steps.push_back({static_cast<size_t>(i % 2), static_cast<uint16_t>(60000 + i), static_cast<uint32_t>(i) * 300, i});
  auto got = play(steps);
  ASSERT_EQ(got.delivered.size(), 5000u);
  for (int i = 0; i < 5000; i++) ASSERT_EQ(got.delivered[i], static_cast<uint16_t>(60000 + i)) << i;
  EXPECT_EQ(got.newRuns, 0);
}

}  // namespace
}  // namespace streamhop::connection::video::janus
