/*
 * Tests the base kit's smaller parts: the JSON record codec and writer, time and duration text,
 * log levels and handlers, the log limiter, the fake clock with the alarms, timeouts and trimmer
 * built on it, URL escaping, ASCII case folding and child processes. The records Inner and Rec
 * declare their fields through VisitFields and go through Marshal and Unmarshal, so every field
 * codec, the null and absent rules and the key lookup are checked together. Time-driven tests move
 * a FakeClock by hand, so callbacks run only when a test advances it. Process tests start real
 * programs and wait on them from tasks.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <optional>
#include <thread>

#include "base/json.h"
#include "base/limiter.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/sync.h"
#include "base/testing/clock.h"
#include "base/testing/wait.h"
#include "base/trim.h"
#include "base/task.h"
#include "base/time.h"
#include "base/timer.h"
#include "base/url.h"

using namespace streamhop::base;
using namespace std::chrono_literals;
namespace js = streamhop::base::json;

namespace {
// A nested record: reading it inside Rec shows that folded key lookup applies at every level, so
// "in" and "n" both match.
struct Inner {
  int N = 0;
  template <class V>
  void VisitFields(V& v) {
    v("N", N);
  }
};
// Its fields cover each codec: unset optionals written as null, a plain vector, a double through
// Number, and an omit-empty string and unsigned.
struct Rec {
  std::string Name;
  std::optional<std::string> Note;
  std::optional<std::vector<int>> Ids;
  std::vector<std::string> Tags;
  double Ratio = 0;
  std::string Skip;
  Inner In;
  uint32_t Small = 0;
  template <class V>
  void VisitFields(V& v) {
    v("Name", Name);
    v("Note", Note);
    v("Ids", Ids);
    v("Tags", Tags);
    // The key is lower case while the member is not: writing uses the key as given, and reading
    // finds "RATIO" only through case folding.
    v("ratio", Ratio);
    v("Skip", Skip, js::kOmitEmpty);
    v("In", In);
    // Zero counts as empty for arithmetic types, so Small is never written while 0; on reading it
    // is range-checked as uint32_t.
    v("Small", Small, js::kOmitEmpty);
  }
};
}  // namespace

TEST(JsonTest, WritesInOrderWithNullAbsentAndOmitEmpty) {
  Rec r;
  r.Name = "a";
  r.Ratio = 1.0;
  auto s = js::Marshal(r);
  ASSERT_TRUE(s);
  // Unset Note and Ids give null, empty Tags gives [] because it has no omit flag, 1.0 becomes 1
  // through Number, and Skip and Small are left out.
  EXPECT_EQ(*s, R"({"Name":"a","Note":null,"Ids":null,"Tags":[],"ratio":1,"In":{"N":0}})");
  // An engaged but empty optional list is written as [] where an unset one gave null.
  r.Ids = std::vector<int>{};
  r.Ratio = 0.25;
  r.Skip = "x";
  EXPECT_EQ(*js::Marshal(r), R"({"Name":"a","Note":null,"Ids":[],"Tags":[],"ratio":0.25,"Skip":"x","In":{"N":0}})");
  // Number refuses NaN, the write visitor keeps the error under the field name, and Marshal fails.
  r.Ratio = std::nan("");
  EXPECT_FALSE(js::Marshal(r));
}

// A held JSON value is absent only when null: {} and [] are values and are written.
TEST(JsonTest, OmitEmptyDropsOnlyNullJson) {
  EXPECT_TRUE(js::IsEmpty(js::Json()));
  EXPECT_FALSE(js::IsEmpty(js::Json::object()));
  EXPECT_FALSE(js::IsEmpty(js::Json::array()));
  EXPECT_FALSE(js::IsEmpty(js::Json(0)));
  EXPECT_TRUE(js::IsEmpty(std::string()));
  EXPECT_FALSE(js::IsEmpty(std::string("x")));
}

TEST(JsonTest, ReadsKeysExactThenFoldedAndIsStrict) {
  // Find tries the exact key first, so "Name":"z" wins although the folded "name" and "NAME" come
  // earlier; the integer 2 reads into the double, "unknown" is skipped, and null resets Note.
  auto r = js::Unmarshal<Rec>(R"({"name":"x","NAME":"y","Name":"z","RATIO":2,"unknown":1,"in":{"n":3},"Note":null})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Name, "z");
  EXPECT_EQ(r->Ratio, 2);
  EXPECT_EQ(r->In.N, 3);
  EXPECT_FALSE(r->Note);

  // Strict reading: 1.5 and "1" are no integers, -1 is negative for an unsigned field, and
  // 4294967296 is one past the uint32_t maximum that the next case accepts. {} is no list,
  // top-level [] is no record, and "{" does not parse. Null for In leaves it as it was.
  struct Case {
    const char* body;
    bool ok;
  } cases[] = {
      {R"({"In":{"N":1.5}})", false},     {R"({"In":{"N":"1"}})", false},
      {R"({"Name":5})", false},           {R"({"Small":-1})", false},
      {R"({"Small":4294967296})", false}, {R"({"Small":4294967295})", true},
      {R"({"Ids":[1,2]})", true},         {R"({"Ids":{}})", false},
      {R"({"In":null})", true},           {R"([])", false},
      {R"({"Tags":["\u00e9"]})", true},   {"{", false},
  };
  for (const auto& c : cases) EXPECT_EQ(js::Unmarshal<Rec>(c.body).has_value(), c.ok) << c.body;
}

TEST(JsonTest, InvalidUtf8IsReplacedAndFirstValueParsing) {
  // The byte 0xff is not valid UTF-8; the library serialiser writes the replacement character in
  // its place.
  js::Json j = std::string(
      "a\xff"
      "b");
  EXPECT_EQ(js::Dump(j),
            "\"a\xEF\xBF\xBD"
            "b\"");
  // ParseFirst reads from a stream and stops after the first value, while Parse treats any text
  // after it as an error.
  auto first = js::ParseFirst(R"({"a":1} trailing garbage)");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["a"], 1);
  EXPECT_FALSE(js::Parse(R"({"a":1} x)"));
  // Deep nesting is refused instead of exhausting the stack.
  std::string deep(200000, '[');
  // With 200000 openers CheckDepth fails at level 257, before the recursive parser runs.
  EXPECT_FALSE(js::Parse(deep));
  EXPECT_FALSE(js::ParseFirst(deep));
  EXPECT_TRUE(js::Parse(std::string(100, '[') + std::string(100, ']')));
  // Brackets inside strings do not count; in "\"{{{" the backslash skips the escaped quote, so the
  // string does not end early.
  EXPECT_TRUE(js::Parse(R"(["[[[[", "\"{{{"])"));
  // One limit for every reader: exactly at it passes, one level more fails, strings do not count.
  EXPECT_TRUE(js::CheckDepth(std::string(js::kMaxDepth, '{')));
  EXPECT_EQ(js::CheckDepth(std::string(js::kMaxDepth + 1, '[')).error().Message(), "json: nesting deeper than 256");
  // Balanced nesting of 257 is still refused, since the depth check runs before parsing.
  EXPECT_FALSE(js::Parse(std::string(js::kMaxDepth + 1, '[') + std::string(js::kMaxDepth + 1, ']')));
  // With maxDepth 1 only the outer array counts; the brackets and braces inside strings are
  // skipped.
  EXPECT_TRUE(js::CheckDepth(R"(["\"[[[", "{{"])", 1));
}

TEST(JsonTest, NumberForms) {
  struct Case {
    double v;
    const char* want;
  };
  // Thresholds: 1e-6 stays fixed and 1e-7 switches to exponent form, with "e-07" trimmed to "e-7".
  // 1e20 is written in full and 1e21 as "1e+21"; positive exponents keep their sign. Three-digit
  // exponents stay as they are, and -0.0 hits the zero shortcut.
  for (auto c : {Case{1, "1"}, Case{-3, "-3"}, Case{1.5, "1.5"}, Case{0.1, "0.1"}, Case{1e-6, "0.000001"},
                 Case{1e-7, "1e-7"}, Case{-2.5e-7, "-2.5e-7"}, Case{1.25e-10, "1.25e-10"}, Case{1.5e-300, "1.5e-300"},
                 Case{1e20, "100000000000000000000"}, Case{1e21, "1e+21"}, Case{1.5e300, "1.5e+300"},
                 Case{123456.789, "123456.789"}, Case{0, "0"}, Case{-0.0, "0"}, Case{1712345678901.0, "1712345678901"},
                 Case{0.30000000000000004, "0.30000000000000004"}}) {
    EXPECT_EQ(js::FormatNumber(c.v).value_or("?"), c.want) << c.want;
  }
  // NaN and both infinities are refused.
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) EXPECT_FALSE(js::FormatNumber(bad));
}

// Every number of a document, however deep and whatever its stored type, in the one form.
TEST(JsonTest, EncodeWritesEveryNumberInShortestForm) {
  // Values stored as floats (1.0, 0.0) go through FormatNumber. Integers, including the uint64_t
  // maximum, go through the library serialiser, at every depth.
  js::Json j = js::Json::object();
  j["whole"] = 1.0;
  j["zero"] = 0.0;
  j["tiny"] = 1e-7;
  j["huge"] = 1e21;
  j["int"] = -5;
  j["big"] = uint64_t(18446744073709551615u);
  j["list"] = js::Json::array({2.0, 0.5, js::Json::array({3.0e-8}), js::Json::object({{"x", 4.0}})});
  // The key's quote and newline are escaped by the library, and the value's invalid byte is
  // replaced.
  j["k\"ey\n"] = "v\xff";
  j["flags"] = js::Json::array({true, false, nullptr});
  const char* want =
      "{\"whole\":1,\"zero\":0,\"tiny\":1e-7,\"huge\":1e+21,\"int\":-5,\"big\":18446744073709551615,"
      "\"list\":[2,0.5,[3e-8],{\"x\":4}],\"k\\\"ey\\n\":\"v\xEF\xBF\xBD\",\"flags\":[true,false,null]}";
  auto e = js::Encode(j);
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(*e, want);
  // With every number finite, the strict and lenient writers give the same text.
  EXPECT_EQ(js::Dump(j), want);
  EXPECT_EQ(*js::Encode(js::Json::object()), "{}");
  EXPECT_EQ(*js::Encode(js::Json::array()), "[]");
  EXPECT_EQ(*js::Encode(js::Json(2.5)), "2.5");
  // What the writer gives reads back as the same values (but for the replaced byte).
  auto back = js::Parse(*e);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["k\"ey\n"], "v\xEF\xBF\xBD");
  // The key is erased from both sides because its value no longer equals the stored byte.
  // Everything else compares equal after the round trip, although 1.0 now reads back from "1".
  back->erase("k\"ey\n");
  j.erase("k\"ey\n");
  EXPECT_EQ(*back, j);

  // Non-finite numbers: Encode refuses them wherever they are; Dump (log lines) writes null.
  j["list"][2][0] = std::nan("");
  j["k\"ey\n"] = "v\xff";
  auto bad = js::Encode(j);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "json: unsupported value: NaN");
  EXPECT_NE(js::Dump(j).find(",[null],"), std::string::npos) << js::Dump(j);
}

namespace {
// A record whose only field is a Time, used to check that a bad time keeps its input out of the
// error.
struct Stamped {
  Time At;
  template <class V>
  void VisitFields(V& v) {
    v("At", At);
  }
};
}  // namespace

// Each body holds the secret in a different failing position. ParseError cuts the message at ";
// last read:", so neither the secret nor its attribute name reach the error.
TEST(JsonTest, ParseErrorsQuoteNoInput) {
  // An SDP that fails to parse must not reach a log through the error's text.
  const std::string secret = "Zq9secretPWD";
  const std::string bodies[] = {
      "{\"sdp\":\"a=ice-pwd:" + secret,            // unterminated string
      "{\"sdp\":\"a=ice-pwd:" + secret + "\n\"}",  // control character in a string
      "a=ice-pwd:" + secret,                        // not JSON at all
      "{\"sdp\" " + secret + "}",                    // a token where a colon belongs
  };
  for (const auto& b : bodies) {
    for (auto r : {js::Parse(b), js::ParseFirst(b)}) {
      ASSERT_FALSE(r) << b;
      EXPECT_TRUE(r.error().Message().starts_with("invalid JSON: ")) << r.error().Message();
      EXPECT_EQ(r.error().Message().find(secret), std::string::npos) << r.error().Message();
      EXPECT_EQ(r.error().Message().find("ice-pwd"), std::string::npos) << r.error().Message();
    }
  }
  // The Time codec returns a fixed message instead of the time parser's, which would quote the
  // text.
  auto t = js::Unmarshal<Stamped>("{\"At\":\"" + secret + "\"}");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message().find(secret), std::string::npos) << t.error().Message();
}

TEST(TimeTest, Rfc3339FormsAndZero) {
  EXPECT_EQ(Time().RFC3339Nano(), "0001-01-01T00:00:00Z");
  auto z = Time::ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(z);
  EXPECT_TRUE(z->IsZero());
  // The +01:00 offset is moved to UTC (23:59:58 becomes 22:59:58), and the fraction's trailing
  // zero is dropped (.123450 becomes .12345).
  auto t = Time::ParseRFC3339("2024-02-29T23:59:58.123450+01:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->RFC3339Nano(), "2024-02-29T22:59:58.12345Z");
  EXPECT_EQ(Time::FromUnixNanos(0).RFC3339Nano(), "1970-01-01T00:00:00Z");
  EXPECT_FALSE(Time::ParseRFC3339("2024-13-01T00:00:00Z"));
  EXPECT_FALSE(Time::ParseRFC3339("yesterday"));
}

TEST(TimeTest, DurationText) {
  struct {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {{0ns, "0s"},       {1500ms, "1.5s"},         {250ms, "250ms"}, {90s, "1m30s"},
               {3600s, "1h0m0s"}, {1500ns, "1.5\xC2\xB5s"}, {-2s, "-2s"},     {12ns, "12ns"}};
  // Durations take the largest fitting units, as in 90s written "1m30s"; 1500ns is written in
  // microseconds, and a negative value keeps its sign.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(LogTest, LevelNamesAndJsonLines) {
  // Levels between the named ones are written as an offset from the named level below, as INFO+2
  // and ERROR+4 show.
  EXPECT_EQ(log::LevelName(log::kTrace), "DEBUG-1");
  EXPECT_EQ(log::LevelName(log::kWarn), "WARN");
  EXPECT_EQ(log::LevelName(2), "INFO+2");
  EXPECT_EQ(log::LevelName(12), "ERROR+4");

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The handler writes to the pipe and drops anything below kDebug, so the Trace line never
  // appears. Parse refuses trailing text, so the read must hold exactly one JSON line.
  log::Logger l(std::make_shared<log::JSONHandler>(fds[1], log::kDebug));
  // With gives a logger whose lines all carry pid.
  auto child = l.With({{"pid", 7}});
  child.Trace("hidden");
  child.Info("hello", {{"error", Error("boom")}, {"d", 1500ms}, {"ok", true}});
  close(fds[1]);
  char buf[4096];
  ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  ASSERT_GT(n, 0);
  auto j = js::Parse(std::string_view(buf, static_cast<size_t>(n)));
  ASSERT_TRUE(j) << std::string(buf, static_cast<size_t>(n));
  EXPECT_EQ((*j)["msg"], "hello");
  EXPECT_EQ((*j)["level"], "INFO");
  EXPECT_EQ((*j)["pid"], 7);
  // An Error is written as its message, and a duration as whole nanoseconds: 1500ms gives
  // 1500000000.
  EXPECT_EQ((*j)["error"], "boom");
  EXPECT_EQ((*j)["d"], 1500000000);
  // The record is an ordered object, so this checks that time is the first key written.
  EXPECT_EQ(j->begin().key(), "time");
}

TEST(LogTest, TextLinesQuoteWhenNeeded) {
  char* data = nullptr;
  size_t size = 0;
  // open_memstream gathers the handler's output in memory; fclose flushes it and sets data and
  // size.
  FILE* f = open_memstream(&data, &size);
  PlainMutex mu;
  log::Logger l(std::make_shared<log::TextHandler>(f, log::kInfo, &mu));
  l.Info("two words", {{"k", "v"}, {"e", ""}, {"q", "a=b"}});
  fclose(f);
  std::string line(data, size);
  free(data);
  // Values holding a space or an '=', or empty ones, are quoted; the bare "v" is not.
  EXPECT_NE(line.find(" level=INFO msg=\"two words\" k=v e=\"\" q=\"a=b\"\n"), std::string::npos) << line;
  EXPECT_EQ(line.rfind("time=", 0), 0u);
}

TEST(LogTest, RedactsIcePasswords) {
  std::string sdp = "v=0\r\na=ice-ufrag:abcd\r\na=ice-pwd:secretsecret\r\na=x\r\n";
  // Only the ice-pwd value is replaced; the ufrag and every other line stay as they were.
  EXPECT_EQ(log::RedactSDP(sdp), "v=0\r\na=ice-ufrag:abcd\r\na=ice-pwd:[redacted]\r\na=x\r\n");
}

// A flood gives one line per interval, and the counts of the lines add up to every occurrence
// up to the last line.
TEST(LogLimiterTest, OneLinePerIntervalCountsAddUp) {
  auto clock = streamhop::base::testing::FakeClock::New();
  LogLimiter l(std::chrono::seconds(1), clock);
  std::vector<uint64_t> lines;
  uint64_t total = 0;
  // 50 a second for 10.01 s.
  for (int i = 0; i <= 500; i++) {
    clock->AdvanceTo(Clock::time_point{} + std::chrono::milliseconds(20 * i));
    total++;
    if (auto n = l.Occurred()) lines.push_back(n);
  }
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines.front(), 1u) << "the first occurrence is logged at once";
  for (size_t i = 1; i < lines.size(); i++) EXPECT_EQ(lines[i], 50u) << i;
  uint64_t sum = 0;
  for (auto n : lines) sum += n;
  EXPECT_EQ(sum, total);
  // After a quiet spell the next occurrence is logged at once, counting only itself.
  clock->Advance(std::chrono::seconds(5));
  // After five quiet seconds the next occurrence is logged at once. A second one at the same
  // instant returns 0, held for a later line.
  EXPECT_EQ(l.Occurred(), 1u);
  EXPECT_EQ(l.Occurred(), 0u);
}

// The test clock every package's tests move: what falls due runs in due order, callbacks armed
// by callbacks included, and a wait ends when time is moved past it or its context ends.
TEST(FakeClockTest, AdvanceRunsWhatFellDueAndWaitsFollowIt) {
  using streamhop::base::testing::FakeClock;
  auto clock = FakeClock::New();
  const auto t0 = clock->Now();
  std::vector<std::string> ran;
  // Callbacks are scheduled out of order, and the one due at 10ms schedules another 5ms later.
  // Cancel returns true only for an entry still pending.
  clock->Schedule(t0 + 30ms, [&] { ran.push_back("30"); });
  const uint64_t dropped = clock->Schedule(t0 + 20ms, [&] { ran.push_back("dropped"); });
  clock->Schedule(t0 + 10ms, [&] {
    ran.push_back("10");
    clock->Schedule(clock->Now() + 5ms, [&] { ran.push_back("15 at " + std::to_string((clock->Now() - t0) / 1ms)); });
  });
  EXPECT_TRUE(clock->Cancel(dropped));
  EXPECT_FALSE(clock->Cancel(dropped));
  // Advancing 29ms runs the 10ms callback, then the 15ms one it armed, with Now at 15ms when that
  // one runs; the 30ms callback waits for the next millisecond.
  clock->Advance(29ms);
  EXPECT_EQ(ran, (std::vector<std::string>{"10", "15 at 15"}));
  EXPECT_EQ(clock->Now(), t0 + 29ms);
  clock->Advance(1ms);
  EXPECT_EQ(ran.back(), "30");
  // Wall time moves with Now from the fixed start: 30ms adds 30,000,000 ns.
  EXPECT_EQ(clock->Wall().UnixNanos(), FakeClock::kWallStartUnixNanos + 30'000'000);

  Event waited;
  bool ended = true;
  std::thread w([&] {
    ended = clock->Wait(Background(), 1s);
    waited.Set();
  });
  // WaitArmed blocks until the thread's wait is registered at that due time, so the Advance calls
  // cannot come before it.
  ASSERT_TRUE(clock->WaitArmed(t0 + 30ms + 1s));
  clock->Advance(999ms);
  // Twenty real milliseconds pass while the wait is still 1ms short of its end, so it must not
  // have returned.
  EXPECT_FALSE(waited.Wait(Background(), 20ms)) << "a wait outlasts time short of its end";
  clock->Advance(1ms);
  EXPECT_TRUE(waited.Wait(Background(), 10s));
  w.join();
  // Wait gives false when its whole duration passed, and true when the context ended first.
  EXPECT_FALSE(ended);

  auto [ctx, cancel] = WithCancel(Background());
  std::thread c([&, ctx = ctx] { ended = clock->Wait(ctx, 1h); });
  ASSERT_TRUE(clock->WaitArmed(clock->Now() + 1h));
  cancel();
  c.join();
  EXPECT_TRUE(ended);
  // Waits records each requested duration in call order.
  EXPECT_EQ(clock->Waits(), (std::vector<Duration>{1s, 1h}));
}

// An alarm and a timeout on the test's clock run when the test moves it there, and only then.
TEST(FakeClockTest, AlarmsAndTimeoutsRunOnIt) {
  auto clock = streamhop::base::testing::FakeClock::New();
  const auto t0 = clock->Now();
  std::vector<int64_t> ran;  // ms since t0
  Alarm a([&] { ran.push_back((clock->Now() - t0) / 1ms); }, NextWorker(), Duration::zero(), clock);
  // ArmBy keeps the earliest due time: 50ms replaces 1h, and 30min is later, so it changes
  // nothing.
  a.ArmBy(t0 + 1h);
  a.ArmBy(t0 + 50ms);
  a.ArmBy(t0 + 30min);  // later than the arming in place: no change
  clock->Advance(49ms);
  EXPECT_TRUE(ran.empty());
  clock->Advance(1ms);
  EXPECT_EQ(ran, (std::vector<int64_t>{50}));
  clock->Advance(2h);
  // Once it has fired, the alarm is disarmed; the replaced 1h arming does not come back.
  EXPECT_EQ(ran.size(), 1u) << "one run per arming";
  a.ArmBy(clock->Now() + 10ms);
  // Stop drops the pending 10ms arming.
  a.Stop();
  clock->Advance(1s);
  EXPECT_EQ(ran.size(), 1u) << "stopped";

  auto [ctx, stop] = clock->WithTimeout(Background(), 100ms);
  clock->Advance(99ms);
  EXPECT_FALSE(ctx->IsDone());
  clock->Advance(1ms);
  EXPECT_TRUE(ctx->IsDone());
  stop();
  // Calling the returned function ends the context at once.
  auto [soon, disarm] = clock->WithTimeout(Background(), 100ms);
  disarm();
  EXPECT_TRUE(soon->IsDone());
  // A zero timeout yields a context that is already done.
  auto [now, unused] = clock->WithTimeout(Background(), Duration::zero());
  EXPECT_TRUE(now->IsDone()) << "nothing left to wait";
  unused();
  // The real clock's is the deadline context.
  auto [real, cancel] = RealClock()->WithTimeout(Background(), 1h);
  ASSERT_TRUE(real->Deadline());
  cancel();
}

// A burst of notes trims once, a quiet spell after the last one, never while they go on.
TEST(TrimmerTest, OneTrimAQuietSpellAfterTheBurst) {
  auto clock = streamhop::base::testing::FakeClock::New();
  std::atomic<int> trims{0};
  // Each note moves the trim to 100ms after it. The last note is at 540ms, so with the clock at
  // 600ms it falls due at 640ms, after 39ms and then 1ms more. Trims counts at once, but the
  // callback may run elsewhere, so the test polls for it.
  Trimmer t(clock, [&] { trims++; });
  for (int i = 0; i < 10; i++) {
    t.Note(100ms);
    clock->Advance(60ms);
  }
  EXPECT_EQ(t.Trims(), 0u) << "still busy";
  clock->Advance(39ms);
  EXPECT_EQ(t.Trims(), 0u);
  clock->Advance(1ms);
  EXPECT_EQ(t.Trims(), 1u);
  ASSERT_TRUE(streamhop::base::testing::WaitUntil([&] { return trims.load() == 1; }));
  clock->Advance(1h);
  // After an hour of quiet a single note trims exactly 100ms later.
  t.Note(100ms);
  clock->Advance(100ms);
  ASSERT_TRUE(streamhop::base::testing::WaitUntil([&] { return trims.load() == 2; }));
  EXPECT_EQ(t.Trims(), 2u);
}

TEST(UrlTest, EscapingRules) {
  // Path escaping encodes space, '/', '?' and '%' and keeps ':' and '@'. Query escaping writes
  // space as '+' and encodes 'é' as its two UTF-8 bytes.
  EXPECT_EQ(url::PathEscape("a b/c?d%"), "a%20b%2Fc%3Fd%25");
  EXPECT_EQ(url::PathEscape("id:1@x"), "id:1@x");
  EXPECT_EQ(url::QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(*url::QueryUnescape("a+b%26"), "a b&");
  // A non-hex escape and an escape cut short both fail.
  EXPECT_FALSE(url::PathUnescape("%zz"));
  EXPECT_FALSE(url::PathUnescape("abc%4"));
  // Repeated keys collect their values in order, '+' reads as a space, and a key with no '=' gets
  // an empty value.
  auto q = url::ParseQuery("a=1&b=x+y&a=2&c");
  EXPECT_EQ(q["a"], (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(q["b"][0], "x y");
  EXPECT_EQ(q["c"][0], "");
  EXPECT_EQ(url::EncodeQuery({{"Source", {"CLIENT"}}, {"a", {"x y"}}}), "Source=CLIENT&a=x+y");
  // Every trailing slash is removed, not only the last.
  EXPECT_EQ(url::TrimTrailingSlashes("http://h/x///"), "http://h/x");
}

TEST(StringsTest, EqualFoldIgnoresOnlyAsciiCase) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Content-Type", "content-type", true},
      {"", "", true},
      {"Expect", "Expec", false},
      {"a-b", "a_b", false},
      // Bytes outside ASCII are compared as they are, whatever the locale would fold.
      {"\xC4", "\xE4", false},
      {"[", "{", false},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(ProcessTest, RunsWithoutShellAndCancels) {
  // The arguments reach echo as they are, with no shell, so "$(id)" and ";" are printed literally.
  auto r = RunProcess(Background(), {"echo", "$(id)", ";", "x"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "$(id) ; x\n");
  EXPECT_EQ(r->exit_status, 0);
  auto f = RunProcess(Background(), {"false"});
  ASSERT_TRUE(f);
  // A non-zero exit is a result with its status, while a program that cannot be started is an
  // error.
  EXPECT_EQ(f->exit_status, 1);
  EXPECT_FALSE(RunProcess(Background(), {"/nonexistent/tool"}));
  // The 100ms timeout must kill sleep 10 long before it ends on its own.
  auto [ctx, cancel] = WithTimeout(Background(), 100ms);
  auto start = Clock::now();
  auto s = RunProcess(ctx, {"sleep", "10"});
  EXPECT_FALSE(s);
  EXPECT_LT(Clock::now() - start, 5s);
}

// Children waited for from tasks of one worker: a running child parks its task, so the worker
// runs the others meanwhile; output larger than the pipe arrives whole; a child that closed its
// output but keeps running is still killed when the context ends.
TEST(ProcessTest, WaitsParkTheirTasks) {
  auto [slowCtx, stopSlow] = WithCancel(Background());
  Event slowDone, restDone;
  std::optional<Result<ProcessResult>> slow, quick, big, silent;
  Worker& w = NextWorker();
  // The slow child runs on the same worker as the next task. That task finishing while sleep 30
  // still runs shows that a waiting child parks its task instead of blocking the worker.
  GoOn(w, [&, c = slowCtx] {
    slow.emplace(RunProcess(c, {"sleep", "30"}));
    slowDone.Set();
  });
  GoOn(w, [&] {
    quick.emplace(RunProcess(Background(), {"echo", "hi"}));
    // 300000 bytes are more than a pipe buffer holds, so the output must be drained while the
    // child runs.
    big.emplace(RunProcess(Background(), {"head", "-c", "300000", "/dev/zero"}));
    auto [ctx, cancel] = WithTimeout(Background(), 100ms);
    // The shell closes its output and keeps sleeping: end-of-file arrives early, yet the timeout
    // must still kill the child and report DeadlineExceeded.
    silent.emplace(RunProcess(ctx, {"sh", "-c", "exec >&-; sleep 30"}));
    cancel();
    restDone.Set();
  });
  ASSERT_TRUE(restDone.Wait(Background(), 20s));
  EXPECT_FALSE(slowDone.IsSet());
  ASSERT_TRUE(*quick);
  EXPECT_EQ((*quick)->out, "hi\n");
  ASSERT_TRUE(*big);
  EXPECT_EQ((*big)->out.size(), 300000u);
  ASSERT_FALSE(*silent);
  EXPECT_TRUE(silent->error().SameAs(DeadlineExceeded())) << silent->error().Message();
  // Cancelling the slow child's context ends its wait with Canceled.
  stopSlow();
  ASSERT_TRUE(slowDone.Wait(Background(), 10s));
  ASSERT_FALSE(*slow);
  EXPECT_TRUE(slow->error().SameAs(Canceled()));
}
