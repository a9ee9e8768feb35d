/*
 * Exercises the bonding tracker through its public calls: streams are opened per MID and path,
 * packets are fed in with Observe at chosen times, and the results are read back through Snapshot,
 * which reads the current state, and Samples, which closes the counting window and emits metric
 * records. Times are built from the fixed instant T0, so every expected millisecond value can be
 * traced by hand. The cases cover the JSON shape, how repeat Stream calls share state, the 2 s
 * activity limit, head offsets across wraps and restarts, window rollover, and hiding paths by
 * name.
 */
#include "bonding/bonding.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace streamhop::bonding {
namespace {

using namespace std::chrono_literals;

const base::Time T0 = base::Time::FromUnixNanos(1'700'000'000'000'000'000);
// Offsets from T0 keep each test's times small and exact, so ages such as 11.5 ms come out without
// rounding.
base::Time At(std::chrono::nanoseconds d) { return T0.Add(d); }

// A marshal failure is reported through EXPECT_TRUE and becomes an empty string, so the caller's
// comparison fails with a readable diff instead of crashing.
std::string Json(const bonding::Snapshot& s) {
  auto r = base::json::Marshal(s);
  EXPECT_TRUE(r.has_value());
  return r.value_or("");
}

// Looks a path up by MID and name. A miss records a failure and returns a shared default-built
// snapshot, so the caller can keep reading fields.
const PathSnapshot& PathOf(const bonding::Snapshot& s, const std::string& mid, const std::string& path) {
  for (const auto& m : s.Mids)
    if (m.Mid == mid)
      for (const auto& p : m.Paths)
        if (p.Path == path) return p;
  static PathSnapshot none;
  ADD_FAILURE() << "no path " << path << " in MID " << mid;
  return none;
}

TEST(Tracker, EmptySnapshot) {
  auto t = New();
  EXPECT_EQ(Json(t->Snapshot(T0)), R"({"mids":[]})");
  EXPECT_TRUE(t->Samples(T0).empty());
  EXPECT_EQ(t->String(), "bonding.Tracker");
}

TEST(Tracker, SnapshotJsonShape) {
  auto t = New();
  // MID 1 is opened before MID 0, yet the snapshot lists MID 0 first, because MIDs come out in
  // name order.
  auto a = t->Stream("1", KindVideo, "eth0");
  auto b = t->Stream("1", KindVideo, "wlan0");
  auto c = t->Stream("0", KindAudio, "eth0");
  // The third argument decides whether the packet counts as accepted or as duplicate on that path.
  // Only accepted packets are first copies for the window.
  a.Observe(10, 9000, false, At(0ms));
  b.Observe(10, 9000, true, At(5ms));
  a.Observe(11, 18000, false, At(10ms));
  c.Observe(7, 480, false, At(12ms));
  // Closing the window here fixes the MID 1 gap at 10 ms (first copies at 0 and 10 ms) and the
  // shares at 100 and 0. The later wlan0 duplicate does not change them.
  t->Samples(At(20ms));
  b.Observe(11, 18000, true, At(21ms));
  // At 21.5 ms the ages are 21.5-12=9.5, 21.5-10=11.5 and 21.5-21=0.5 ms. MID 0 saw only one first
  // copy, so it has no gap and reads 0.
  EXPECT_EQ(
      Json(t->Snapshot(At(21500us))),
      R"({"mids":[)"
      R"({"mid":"0","kind":"audio","activePaths":1,"acceptGapMaxMs":0,"paths":[)"
      R"({"path":"eth0","active":true,"accepted":1,"duplicate":0,"firstArrivalPercent":100,"headOffsetMs":0,"lastPacketAgoMs":9.5}]},)"
      R"({"mid":"1","kind":"video","activePaths":2,"acceptGapMaxMs":10,"paths":[)"
      R"({"path":"eth0","active":true,"accepted":2,"duplicate":0,"firstArrivalPercent":100,"headOffsetMs":0,"lastPacketAgoMs":11.5},)"
      R"({"path":"wlan0","active":true,"accepted":0,"duplicate":2,"firstArrivalPercent":0,"headOffsetMs":0,"lastPacketAgoMs":0.5}]}]})");

  // An empty Snapshot member still marshals as an object with an empty mids array.
  SessionSnapshot ss{"abc", "ev1", {}};
  EXPECT_EQ(base::json::Marshal(ss).value_or(""), R"({"sessionId":"abc","eventId":"ev1","bonding":{"mids":[]}})");
}

TEST(Tracker, StreamKeepsKindOfExistingMid) {
  auto t = New();
  t->Stream("0", KindAudio, "eth0");
  // A second kind for an existing MID is ignored, so the MID keeps audio.
  auto s = t->Stream("0", KindVideo, "wlan0");
  auto again = t->Stream("0", KindVideo, "eth0");  // same state as the first handle
  s.Observe(1, 0, false, T0);
  again.Observe(1, 0, true, T0);
  auto snap = t->Snapshot(T0);
  ASSERT_EQ(snap.Mids.size(), 1u);
  EXPECT_EQ(snap.Mids[0].Kind, "audio");
  EXPECT_EQ(PathOf(snap, "0", "eth0").Duplicate, 1u);
  EXPECT_EQ(PathOf(snap, "0", "wlan0").Accepted, 1u);
}

TEST(Tracker, ActivityWindowEdges) {
  auto t = New();
  auto a = t->Stream("1", KindVideo, "a");
  t->Stream("1", KindVideo, "never");
  a.Observe(1, 0, false, T0);

  // Exactly 2 s after the last packet the path is still active; one nanosecond later it is not.
  auto s = t->Snapshot(At(2s));
  EXPECT_TRUE(PathOf(s, "1", "a").Active);
  EXPECT_EQ(PathOf(s, "1", "a").LastPacketAgoMs, 2000);
  EXPECT_EQ(s.Mids[0].ActivePaths, 1);
  // A path that was opened but never fed reports zero age and zero offset rather than a value
  // measured from nothing.
  const auto& never = PathOf(s, "1", "never");
  EXPECT_FALSE(never.Active);
  EXPECT_EQ(never.LastPacketAgoMs, 0);
  EXPECT_EQ(never.HeadOffsetMs, 0);

  s = t->Snapshot(At(2s + 1ns));
  EXPECT_FALSE(PathOf(s, "1", "a").Active);
  // Once a path is inactive, its head offset is reported as 0.
  EXPECT_EQ(PathOf(s, "1", "a").HeadOffsetMs, 0);
  EXPECT_EQ(s.Mids[0].ActivePaths, 0);
}

// One two-path case: b is fed first, then a, both at T0. The wanted offsets are in milliseconds.
struct OffsetCase {
  const char* name;
  Kind kind;
  // path "a" then path "b": sequence number and RTP timestamp
  uint16_t seqA;
  uint32_t tsA;
  uint16_t seqB;
  uint32_t tsB;
  double wantA, wantB;
};

TEST(Tracker, HeadOffsets) {
  // The clock rates follow from the numbers: 960 audio ticks are 20 ms (48 per ms) and 9000 video
  // ticks are 100 ms (90 per ms). The leader is the path with the newer sequence number, and ties
  // go to the name that sorts first. A negative offset means the lagging path's timestamp is
  // ahead. In the 32-bit case, a's 480 is 960 ticks past b's 2^32-480, so b is 20 ms behind. In
  // the 16-bit case, 0 counts as newer than 65535.
  const OffsetCase cases[] = {
      {"audio 960 behind", KindAudio, 50, 96000, 49, 95040, 0, 20},
      {"video 9000 behind", KindVideo, 50, 900000, 49, 891000, 0, 100},
      {"equal numbers: first name leads", KindVideo, 50, 0, 50, 9000, 0, -100},
      {"ahead in time, behind in number", KindVideo, 50, 900000, 49, 909000, 0, -100},
      {"timestamps across the 32-bit wrap", KindAudio, 50, 480, 49, 0xFFFFFFFFu - 479, 0, 20},
      {"numbers across the 16-bit wrap", KindVideo, 0, 9000, 65535, 0, 0, 100},
  };
  for (const auto& c : cases) {
    auto t = New();
    auto a = t->Stream("m", c.kind, "a");
    auto b = t->Stream("m", c.kind, "b");
    b.Observe(c.seqB, c.tsB, false, T0);
    // a's copy is marked duplicate only when it repeats b's number, so the equal-number case does
    // not count two first copies.
    a.Observe(c.seqA, c.tsA, c.seqA == c.seqB, T0);
    auto s = t->Snapshot(At(1ms));
    EXPECT_DOUBLE_EQ(PathOf(s, "m", "a").HeadOffsetMs, c.wantA) << c.name;
    EXPECT_DOUBLE_EQ(PathOf(s, "m", "b").HeadOffsetMs, c.wantB) << c.name;
  }
}

TEST(Tracker, OlderPacketsAndRestarts) {
  auto t = New();
  auto a = t->Stream("v", KindVideo, "a");
  auto b = t->Stream("v", KindVideo, "b");
  a.Observe(2000, 90000, false, T0);
  b.Observe(2000, 90000, true, T0);

  a.Observe(1500, 0, true, T0);  // 500 older: seq and ts stay, a still leads by name
  auto s = t->Snapshot(T0);
  EXPECT_EQ(PathOf(s, "v", "a").HeadOffsetMs, 0);
  EXPECT_EQ(PathOf(s, "v", "b").HeadOffsetMs, 0);

  a.Observe(1000, 0, true, T0);  // exactly 1000 older: still alone
  s = t->Snapshot(T0);
  EXPECT_EQ(PathOf(s, "v", "b").HeadOffsetMs, 0);

  a.Observe(999, 0, true, T0);  // 1001 older: a restarts from it, b leads
  s = t->Snapshot(T0);
  // b leads at 2000/90000 against a's timestamp of 0: 90000 ticks at 90 per ms is 1000 ms.
  EXPECT_EQ(PathOf(s, "v", "a").HeadOffsetMs, 1000);
  EXPECT_EQ(PathOf(s, "v", "b").HeadOffsetMs, 0);
}

TEST(Tracker, SamplesAndWindows) {
  auto t = New();
  auto a = t->Stream("1", KindVideo, "a");
  auto b = t->Stream("1", KindVideo, "b");
  // Window 1: a first three times, b first once; gaps 10, 30, 5 ms.
  a.Observe(1, 0, false, At(0ms));
  b.Observe(1, 0, true, At(1ms));
  a.Observe(2, 3000, false, At(10ms));
  b.Observe(3, 6000, false, At(40ms));
  a.Observe(3, 6000, true, At(41ms));
  a.Observe(4, 9000, false, At(45ms));

  auto now = At(100ms);
  auto recs = t->Samples(now);
  struct Want {
    const char* name;
    double value;
    const char* path;
  };
  // Records come MID-level first (active paths, then largest gap), then four per path in name
  // order. b's head offset is 3000 ticks behind a's 9000, so it is 3000/90 = 33.3 ms.
  const Want want[] = {
      {"ShpActivePaths", 2, nullptr},        {"ShpAcceptGapMaxMs", 30, nullptr},
      {"ShpPathPacketsAccepted", 3, "a"},    {"ShpPathPacketsDuplicate", 1, "a"},
      {"ShpPathFirstArrivalShare", 75, "a"}, {"ShpPathHeadOffsetMs", 0, "a"},
      {"ShpPathPacketsAccepted", 1, "b"},    {"ShpPathPacketsDuplicate", 1, "b"},
      {"ShpPathFirstArrivalShare", 25, "b"}, {"ShpPathHeadOffsetMs", 1000.0 * 3000 / 90000, "b"},
  };
  ASSERT_EQ(recs.size(), std::size(want));
  for (size_t i = 0; i < recs.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(recs[i].Name, want[i].name);
    EXPECT_DOUBLE_EQ(recs[i].Value, want[i].value);
    EXPECT_EQ(recs[i].At, now);
    // MID-level records carry the Kind and Mid dimensions; per-path records add Path.
    std::map<std::string, std::string> dims{{"Kind", "video"}, {"Mid", "1"}};
    if (want[i].path) dims["Path"] = want[i].path;
    EXPECT_EQ(recs[i].Dims, dims);
  }

  // Between samples the snapshot shows the closed window.
  auto s = t->Snapshot(At(150ms));
  EXPECT_EQ(s.Mids[0].AcceptGapMaxMs, 30);
  EXPECT_EQ(PathOf(s, "1", "a").FirstArrivalPercent, 75);
  EXPECT_EQ(PathOf(s, "1", "b").FirstArrivalPercent, 25);

  // Window 2 without first copies: no share records, gap 0; then shares read 0.
  b.Observe(4, 9000, true, At(200ms));
  recs = t->Samples(At(5s));
  for (const auto& r : recs) EXPECT_NE(r.Name, "ShpPathFirstArrivalShare");
  ASSERT_GE(recs.size(), 2u);
  // Index 1 is the MID's gap record, in the same order as window 1.
  EXPECT_EQ(recs[1].Name, "ShpAcceptGapMaxMs");
  EXPECT_EQ(recs[1].Value, 0);
  EXPECT_EQ(recs[0].Value, 0);  // both silent for more than 2 s
  s = t->Snapshot(At(5s));
  EXPECT_EQ(PathOf(s, "1", "a").FirstArrivalPercent, 0);
  EXPECT_EQ(PathOf(s, "1", "b").FirstArrivalPercent, 0);
  EXPECT_EQ(s.Mids[0].AcceptGapMaxMs, 0);

  // The next first copy measures the whole silence since the last one.
  a.Observe(5, 12000, false, At(6s));
  recs = t->Samples(At(7s));
  EXPECT_EQ(recs[1].Name, "ShpAcceptGapMaxMs");
  // The gap runs from a's last first copy at 45 ms in window 1 to 6 s, which is 5955 ms.
  EXPECT_DOUBLE_EQ(recs[1].Value, 6000 - 45);
}

TEST(Tracker, RemovedAndReaddedPaths) {
  auto t = New();
  auto a = t->Stream("1", KindVideo, "a");
  auto b = t->Stream("1", KindVideo, "b");
  auto other = t->Stream("2", KindAudio, "a");
  a.Observe(1, 0, false, T0);
  b.Observe(1, 0, true, T0);
  b.Observe(2, 10, false, T0);
  other.Observe(9, 0, false, T0);
  t->Samples(At(1ms));  // shares a 50, b 50

  // Removal goes by path name alone, so it hides path a of MID 2 as well.
  t->PathRemoved("a");
  t->PathRemoved("b");
  auto s = t->Snapshot(At(2ms));
  ASSERT_EQ(s.Mids.size(), 2u);
  // A MID whose paths are all hidden is still listed, with zero active paths and a gap of 0.
  EXPECT_NE(Json(s).find(R"("mid":"1","kind":"video","activePaths":0,"acceptGapMaxMs":0,"paths":[]})"),
            std::string::npos)
      << Json(s);
  EXPECT_TRUE(s.Mids[1].Paths.empty());

  // A removed path's window counts are not reported, and its arrivals are still counted.
  a.Observe(3, 20, false, At(3ms));
  auto recs = t->Samples(At(4ms));
  EXPECT_EQ(recs.size(), 4u);  // two per MID, no path records

  t->PathAdded("a");
  s = t->Snapshot(At(5ms));
  const auto& pa = PathOf(s, "1", "a");
  EXPECT_EQ(pa.Accepted, 2u);               // counters kept
  EXPECT_EQ(pa.FirstArrivalPercent, 50);    // old share until the next sample
  EXPECT_FALSE(pa.Active);                  // not seen since it came back
  EXPECT_EQ(pa.LastPacketAgoMs, 0);
  EXPECT_EQ(s.Mids[0].ActivePaths, 0);
  EXPECT_EQ(s.Mids[0].Paths.size(), 1u);    // b stays hidden
  EXPECT_EQ(PathOf(s, "2", "a").Accepted, 1u);

  // Back from removal, an older number is taken as the path's new highest.
  a.Observe(2, 10, true, At(6ms));
  s = t->Snapshot(At(6ms));
  EXPECT_TRUE(PathOf(s, "1", "a").Active);
}

TEST(Tracker, StreamOpenedAfterItsPathWasRemovedStaysHidden) {
  // A path's reader may open its stream only after the path was switched off.
  auto t = New();
  t->PathAdded("a");
  t->PathRemoved("a");
  // Opening a stream on a removed path name does not unhide it; only PathAdded does.
  auto late = t->Stream("1", KindVideo, "a");
  late.Observe(1, 0, false, T0);
  auto s = t->Snapshot(At(1ms));
  ASSERT_EQ(s.Mids.size(), 1u);
  EXPECT_TRUE(s.Mids[0].Paths.empty());

  t->PathAdded("a");
  EXPECT_EQ(t->Snapshot(At(2ms)).Mids[0].Paths.size(), 1u);
}

}  // namespace
}  // namespace streamhop::bonding
