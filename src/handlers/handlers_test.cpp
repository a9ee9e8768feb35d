/*
 * Tests the admin routes end to end. A fixture registers the real routes on a router backed by two
 * fake session managers, serves built requests, and checks status codes, exact bodies and the
 * calls the fakes recorded. The fakes share one call log to show order across the two sides, and
 * they keep setter arguments under a lock that is read back through copies. The cases cover event
 * filtering, audio-before-video order, state names, number text, bodies that are not JSON, and
 * fault settings that are refused without reaching a manager.
 */
#include "handlers/handlers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "base/json.h"
#include "base/lock.h"
#include "fetcher/fetcher.h"
#include "base/testing/log.h"

namespace streamhop::handlers {
namespace {

using namespace std::chrono_literals;

// Stands in for a session manager. The reads return whatever the test put in the public vectors,
// and each setter appends its arguments so assertions can compare them afterwards.
class FakeManager : public AdminSessionManager {
 public:
  // Set these before serving a request; ConnectionStates also decides which interfaces the fault
  // routes accept.
  std::vector<connection::ConnectionState> states;
  std::vector<WebRTCStats> stats;

  // The routes call the managers on the caller's thread, so the log of call order that both
  // fakes share needs no lock of either.
  std::vector<std::string>* calls = nullptr;
  // Prefixes each entry in the shared call log, so the log shows which manager was called.
  std::string name;

  std::vector<connection::ConnectionState> ConnectionStates() override { return states; }
  std::vector<WebRTCStats> ConnectionStats() override { return stats; }
  // Logs only when a shared log is attached; the entry is the fake's name followed by " resend".
  void ResendWebRTCStatus() override {
    if (calls) calls->push_back(name + " resend");
  }
  void SetPacketDelay(const network::InterfaceID& id, base::Duration d) override {
    base::LockGuard g(mu);
    delays.emplace_back(id, d);
  }
  void SetPacketDropRate(const network::InterfaceID& id, double r) override {
    base::LockGuard g(mu);
    rates.emplace_back(id, r);
  }
  void SetRecordingEnabled(bool e) override {
    base::LockGuard g(mu);
    recording.push_back(e);
  }

  // Returns a copy taken under the lock, so a test never reads the vector while a setter appends
  // to it.
  std::vector<std::pair<std::string, base::Duration>> Delays() {
    base::LockGuard g(mu);
    return delays;
  }
  std::vector<std::pair<std::string, double>> Rates() {
    base::LockGuard g(mu);
    return rates;
  }
  std::vector<bool> Recording() {
    base::LockGuard g(mu);
    return recording;
  }

 private:
  // Guards the three setter logs below, and GUARDED_BY marks every access to them as needing this
  // lock.
  base::PlainMutex mu;
  std::vector<std::pair<std::string, base::Duration>> delays GUARDED_BY(mu);
  std::vector<std::pair<std::string, double>> rates GUARDED_BY(mu);
  std::vector<bool> recording GUARDED_BY(mu);
};

// Builds a state with only the fields the handlers read; for example, state 3 names "connected".
connection::ConnectionState State(std::string id, std::string iface, std::string dir, std::string event, int state) {
  connection::ConnectionState s;
  s.ConnectionID = std::move(id);
  s.NetworkInterface.ID = std::move(iface);
  s.Direction = std::move(dir);
  s.EventID = std::move(event);
  s.ConnectionState = state;
  return s;
}

// Each test builds its own fixture, so call logs and recorded settings start empty.
struct Fixture {
  std::shared_ptr<base::testing::CaptureHandler> logs =
      std::make_shared<base::testing::CaptureHandler>(base::log::kDebug);
  std::shared_ptr<FakeManager> audio = std::make_shared<FakeManager>();
  std::shared_ptr<FakeManager> video = std::make_shared<FakeManager>();
  // Requests pass through the router's own decoding and error answers, so the tests see the bodies
  // and codes the routes actually produce.
  std::shared_ptr<router::Router> r =
      router::NewRouter(base::Background(), base::log::Logger(logs), fetcher::NewAuthenticatedFetcher(), "shp.test");
  std::vector<std::string> calls;

  explicit Fixture(std::vector<AdminOption> opts = {}) {
    audio->name = "audio";
    video->name = "video";
    // Both fakes append to one vector, so the log keeps the order of calls across audio and video.
    audio->calls = video->calls = &calls;
    // Audio uses eth0 and wlan0 while video uses eth0 and usb0, so usb0 is unknown to audio and
    // wlan0 is unknown to video, as the refusal cases need.
    audio->states = {State("a-1", "eth0", "send", "ev1", 3), State("a-2", "wlan0", "send", "ev2", 2)};
    // Event ev1 covers a-1, v-1 and v-2, and ev2 covers only a-2.
    video->states = {State("v-1", "eth0", "receive", "ev1", 1), State("v-2", "usb0", "receive", "ev1", 5)};
    // The returned pointer is dropped here, and the routes' own captured copies keep the handlers
    // alive.
    NewAdminHandlers(audio, video, std::move(opts))->RegisterRoutes(*r);
  }

  // Splits a target at its first '?': "/admin/connection-states?eventId=ev1" gives the path
  // "/admin/connection-states" and the raw query "eventId=ev1".
  router::Response Serve(const std::string& method, const std::string& target,
                         std::optional<std::string> body = std::nullopt) {
    router::Request req;
    req.method = method;
    // With no '?', substr(0, npos) keeps the whole target as the path.
    auto q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.rawQuery = target.substr(q + 1);
    // Without a body, neither body nor length is set, and the PUT routes then read the zero
    // record.
    if (body) {
      req.body = *body;
      req.contentLength = static_cast<int64_t>(body->size());
    }
    router::Response w;
    r->ServeHTTP(w, req);
    return w;
  }
};

int Code(const router::Response& w) { return w.StatusCode(); }

// Each GET answers 200 with JSON and a trailing newline, even when both managers report nothing.
TEST(AdminRoutesTest, EmptyListsWithoutSessions) {
  Fixture f;
  f.audio->states.clear();
  f.video->states.clear();
  struct Case {
    const char* target;
    const char* body;
  } cases[] = {
      {"/admin/connection-states", "{\"connections\":[]}\n"},
      {"/admin/webrtc-stats", "[]\n"},
      {"/admin/bonding", "{\"sessions\":[]}\n"},
      {"/admin/send-webrtc-status", "\"OK\"\n"},
  };
  // The same fixture serves every case, so the call log gathers the one resend that the last case
  // triggers.
  for (const auto& c : cases) {
    auto w = f.Serve("GET", c.target);
    EXPECT_EQ(Code(w), 200) << c.target;
    EXPECT_EQ(w.header.Get("Content-Type"), "application/json") << c.target;
    EXPECT_EQ(w.body, c.body) << c.target;
  }
  // The resend reaches the audio manager first, then the video manager.
  EXPECT_EQ(f.calls, (std::vector<std::string>{"audio resend", "video resend"}));
}

// Filtering happens per manager, and the merged list still puts audio first.
TEST(AdminRoutesTest, ConnectionStatesFilterByEventAudioFirst) {
  Fixture f;
  struct Case {
    const char* query;
    std::vector<std::string> ids;
  } cases[] = {
      {"", {"a-1", "a-2", "v-1", "v-2"}},
      {"?eventId=", {"a-1", "a-2", "v-1", "v-2"}},
      {"?eventId=ev1", {"a-1", "v-1", "v-2"}},
      {"?eventId=ev2", {"a-2"}},
      {"?eventId=EV1", {}},           // exact match only
      {"?eventId=nothing-here", {}},  // an unknown event is an empty list, not an error
  };
  // A missing query and an empty eventId must give the same full list.
  for (const auto& c : cases) {
    auto w = f.Serve("GET", std::string("/admin/connection-states") + c.query);
    ASSERT_EQ(Code(w), 200) << c.query;
    auto j = base::json::Parse(w.body);
    ASSERT_TRUE(j) << w.body;
    std::vector<std::string> ids;
    // Collects IDs in response order, which checks both the filter and the audio-then-video order.
    for (const auto& e : (*j)["connections"]) ids.push_back(e["connection"]["connectionID"].get<std::string>());
    EXPECT_EQ(ids, c.ids) << c.query;
  }
}

// Checks field names, nesting, the omission of an empty eventId, and names for out-of-range
// states.
TEST(AdminRoutesTest, ConnectionStateRecordShape) {
  Fixture f;
  f.audio->states = {State("a-1", "eth0", "send", "", 3)};
  // States 0 and 7 lie outside 1 to 6, so both must read "unknown".
  f.video->states = {State("v-1", "wlan0", "receive", "ev9", 0), State("v-2", "usb0", "receive", "ev9", 7)};
  auto w = f.Serve("GET", "/admin/connection-states");
  auto j = base::json::Parse(w.body);
  ASSERT_TRUE(j) << w.body;
  const auto& list = (*j)["connections"];
  ASSERT_EQ(list.size(), 3u);
  const auto& first = list[0];
  EXPECT_EQ(first["connectionState"], "connected");
  EXPECT_EQ(first["connection"]["direction"], "send");
  EXPECT_EQ(first["connection"]["networkInterface"]["ID"], "eth0");
  EXPECT_FALSE(first["connection"].contains("eventId"));  // left out when empty
  std::vector<std::string> keys;
  // The expected keys follow VisitFields order rather than alphabetical order, so the serializer
  // must keep field order.
  for (auto it = first["connection"].begin(); it != first["connection"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"connectionID", "networkInterface", "direction"}));
  EXPECT_EQ(list[1]["connection"]["eventId"], "ev9");
  EXPECT_EQ(list[1]["connectionState"], "unknown");
  EXPECT_EQ(list[2]["connectionState"], "unknown");
}

TEST(AdminRoutesTest, StateNames) {
  const char* names[] = {"unknown", "new", "connecting", "connected", "disconnected", "failed", "closed", "unknown"};
  // Covering 0 through 7 checks both sides beyond the named states; the extra call checks a
  // negative value.
  for (int i = 0; i < 8; i++) EXPECT_EQ(connectionStateName(i), names[i]) << i;
  EXPECT_EQ(connectionStateName(-1), "unknown");
}

// Audio stats come before video stats, and the key of a field left empty is omitted.
TEST(AdminRoutesTest, WebRTCStatsAudioThenVideo) {
  Fixture f;
  WebRTCStats a;
  a.Lid = 1;
  a.InterfaceID = "eth0";
  WebRTCStats v;
  v.Lid = 2;
  v.ConnectionID = "vs-1";
  f.audio->stats = {a};
  f.video->stats = {v};
  auto w = f.Serve("GET", "/admin/webrtc-stats");
  auto j = base::json::Parse(w.body);
  ASSERT_TRUE(j) << w.body;
  ASSERT_EQ(j->size(), 2u);
  EXPECT_EQ((*j)[0]["lid"], 1);
  // The audio entry set no connectionID, and the key is absent rather than present with an empty
  // value.
  EXPECT_FALSE((*j)[0].contains("connectionID"));
  EXPECT_EQ((*j)[1]["lid"], 2);
  EXPECT_EQ((*j)[1]["connectionID"], "vs-1");
}

// The answer's text as served: the stack's report values in their shortest form, whatever
// type they were stored as.
TEST(AdminRoutesTest, WebRTCStatsNumbersAsWritten) {
  Fixture f;
  WebRTCStats a;
  a.Lid = 1;
  a.Reports.entries = {base::json::Json::object({{"id", "OT1"},
                                                 {"timestamp", 1712345678901.0},
                                                 {"totalRoundTripTime", 0.0},
                                                 {"jitter", 1e-7},
                                                 {"audioLevel", 0.25},
                                                 {"packetsSent", 42}})};
  f.audio->stats = {a};
  auto w = f.Serve("GET", "/admin/webrtc-stats");
  // The expected text prints 1712345678901.0 without a fraction, 0.0 as 0 and 1e-7 in exponent
  // form, and the unset fields appear with zero values.
  EXPECT_EQ(w.body,
            R"([{"lid":1,"rid":0,"interfaceID":"","direction":"","reports":[{"id":"OT1","timestamp":1712345678901,)"
            R"("totalRoundTripTime":0,"jitter":1e-7,"audioLevel":0.25,"packetsSent":42}]}])"
            "\n");
}

// The bonding route answers with exactly what the injected function returns, calling it once per
// request.
TEST(AdminRoutesTest, BondingFromTheSnapshotFunction) {
  bonding::SessionSnapshot s;
  s.SessionId = "video-1";
  s.EventId = "ev1";
  bonding::MidSnapshot mid;
  mid.Mid = "0";
  mid.Kind = bonding::KindVideo;
  mid.Paths = {{"eth0", true, 10, 3, 70, 0, 1}};
  s.Bonding.Mids = {mid};
  int called = 0;
  // The option replaces the default empty source, and the counter confirms that one request made
  // one call.
  Fixture f({WithBondingSnapshots([&] {
    called++;
    return std::vector<bonding::SessionSnapshot>{s};
  })});
  auto w = f.Serve("GET", "/admin/bonding");
  ASSERT_EQ(Code(w), 200);
  auto j = base::json::Parse(w.body);
  ASSERT_TRUE(j) << w.body;
  EXPECT_EQ(called, 1);
  EXPECT_EQ((*j)["sessions"][0]["sessionId"], "video-1");
  // Reaches the path record through its nesting to confirm that it is serialized down to the
  // deepest level.
  EXPECT_EQ((*j)["sessions"][0]["bonding"]["mids"][0]["paths"][0]["duplicate"], 3);
}

// The recording switches reach only their own side's manager and echo the state that was applied.
TEST(AdminRoutesTest, RecordingSwitches) {
  Fixture f;
  struct Case {
    const char* target;
    std::optional<std::string> body;
    const char* answer;
    std::vector<bool> audio, video;
  } cases[] = {
      {"/admin/recording/audio", R"({"enabled":true})", "{\"enabled\":true}\n", {true}, {}},
      {"/admin/recording/video", R"({"Enabled":true})", "{\"enabled\":true}\n", {true}, {true}},
      // No body at all is the zero record: recording off.
      {"/admin/recording/audio", std::nullopt, "{\"enabled\":false}\n", {true, false}, {true}},
  };
  // One fixture serves all the cases, so the recorded lists accumulate. The second case shows that
  // the key "Enabled" also sets the field, and the third appends false after the first case's
  // true.
  for (const auto& c : cases) {
    auto w = f.Serve("PUT", c.target, c.body);
    EXPECT_EQ(Code(w), 200) << c.target;
    EXPECT_EQ(w.body, c.answer) << c.target;
    // Reads go through the fake's locked copies, which compare with the expected lists as they
    // stand after this case.
    EXPECT_EQ(f.audio->Recording(), c.audio) << c.target;
    EXPECT_EQ(f.video->Recording(), c.video) << c.target;
  }
}

// Bodies that fail JSON decoding get a 400 answer from the router, and no manager records any
// change.
TEST(AdminRoutesTest, BodiesThatAreNotJSONChangeNothing) {
  Fixture f;
  const char* targets[] = {"/admin/recording/audio",        "/admin/recording/video",
                           "/admin/audio-packet-drop-rate", "/admin/audio-packet-delay",
                           "/admin/video-packet-drop-rate", "/admin/video-packet-delay"};
  // The cases are broken syntax, a truncated literal, wrong value types, and numbers too large for
  // a double.
  const char* bodies[] = {"{not json", "nul", R"({"dropRate":"high","delay":"1s","enabled":"yes"})",
                          R"({"dropRate":1e400,"delay":1e400})"};
  for (const char* t : targets) {
    for (const char* b : bodies) {
      auto w = f.Serve("PUT", t, std::string(b));
      EXPECT_EQ(Code(w), 400) << t << " " << b;
      EXPECT_EQ(w.body, "Invalid JSON\n") << t << " " << b;
    }
  }
  // Checks both managers at once: none of the twenty-four requests reached a setter.
  for (auto* m : {f.audio.get(), f.video.get()}) {
    EXPECT_TRUE(m->Rates().empty());
    EXPECT_TRUE(m->Delays().empty());
    EXPECT_TRUE(m->Recording().empty());
  }
}

// Drop rates reach the manager unchanged, even outside 0 to 1, and the answer echoes the body.
TEST(AdminRoutesTest, DropRatesPassedOnAndEchoed) {
  struct Case {
    const char* body;
    double rate;
  } cases[] = {
      {R"({"connectionID":"eth0","dropRate":0.25})", 0.25}, {R"({"connectionID":"eth0","dropRate":1})", 1},
      {R"({"connectionID":"eth0","dropRate":2})", 2},    // drops every packet
      {R"({"connectionID":"eth0","dropRate":-1})", -1},  // drops nothing
      {R"({"connectionID":"eth0","dropRate":0})", 0},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each case leaves each manager with exactly one recorded rate.
    Fixture f;
    for (const char* side : {"audio", "video"}) {
      auto w = f.Serve("PUT", std::string("/admin/") + side + "-packet-drop-rate", std::string(c.body));
      ASSERT_EQ(Code(w), 200) << side << " " << c.body << " " << w.body;
      // The echo matches the body byte for byte, so a whole-number rate such as 1 is written back
      // as 1.
      EXPECT_EQ(w.body, std::string(c.body) + "\n");
    }
    for (auto* m : {f.audio.get(), f.video.get()}) {
      const auto rates = m->Rates();
      ASSERT_EQ(rates.size(), 1u) << c.body;
      EXPECT_EQ(rates[0].first, "eth0");
      EXPECT_EQ(rates[0].second, c.rate);
    }
  }
}

// Delay seconds become whole nanoseconds for the manager, while the echo keeps the seconds as
// sent.
TEST(AdminRoutesTest, DelaysConvertedToWholeNanoseconds) {
  struct Case {
    const char* body;
    base::Duration applied;
  } cases[] = {
      {R"({"connectionID":"eth0","delay":0.0015})", 1500us}, {R"({"connectionID":"eth0","delay":2})", 2s},
      {R"({"connectionID":"eth0","delay":1e-10})", 0ns},  // below one nanosecond
      {R"({"connectionID":"eth0","delay":-0.5})", -500ms},   {R"({"connectionID":"eth0","delay":86400})", 86400s},
  };
  // A fresh fixture for each case means each side records exactly one delay.
  for (const auto& c : cases) {
    Fixture f;
    for (const char* side : {"audio", "video"}) {
      auto w = f.Serve("PUT", std::string("/admin/") + side + "-packet-delay", std::string(c.body));
      ASSERT_EQ(Code(w), 200) << side << " " << c.body << " " << w.body;
      EXPECT_EQ(w.body, std::string(c.body) + "\n");  // the seconds exactly as received
    }
    for (auto* m : {f.audio.get(), f.video.get()}) {
      const auto delays = m->Delays();
      ASSERT_EQ(delays.size(), 1u) << c.body;
      EXPECT_EQ(delays[0].first, "eth0");
      // Counts are compared in nanoseconds, so 1500us and 1500000ns count as equal.
      EXPECT_EQ(delays[0].second.count(), c.applied.count()) << c.body;
    }
  }
}

// Refused fault settings answer 500 with the handler's message, and neither manager records
// anything.
TEST(AdminRoutesTest, RefusedFaultSettingsSaySoAndChangeNothing) {
  struct Case {
    const char* target;
    std::optional<std::string> body;
    const char* answer;
  } cases[] = {
      {"/admin/audio-packet-drop-rate", R"({"connectionID":"usb0","dropRate":1})",
       "no audio connection uses interface \"usb0\"; nothing changed\n"},
      {"/admin/video-packet-drop-rate", R"({"connectionID":"wlan0","dropRate":1})",
       "no video connection uses interface \"wlan0\"; nothing changed\n"},
      {"/admin/audio-packet-delay", R"({"connectionID":"eth9","delay":0.1})",
       "no audio connection uses interface \"eth9\"; nothing changed\n"},
      {"/admin/video-packet-delay", R"({"connectionID":"ETH0","delay":0.1})",
       "no video connection uses interface \"ETH0\"; nothing changed\n"},
      // No body: the zero record names the empty interface.
      {"/admin/video-packet-drop-rate", std::nullopt, "no video connection uses interface \"\"; nothing changed\n"},
      {"/admin/audio-packet-delay", R"({"connectionID":"eth0","delay":1e300})",
       "delay must be a finite number of seconds between -86400 and 86400\n"},
      {"/admin/video-packet-delay", R"({"connectionID":"eth0","delay":-9.3e9})",
       "delay must be a finite number of seconds between -86400 and 86400\n"},
      {"/admin/audio-packet-delay", R"({"connectionID":"eth0","delay":86400.5})",
       "delay must be a finite number of seconds between -86400 and 86400\n"},
  };
  // Each case gets its own fixture, so no earlier setting can mask a change.
  for (const auto& c : cases) {
    Fixture f;
    auto w = f.Serve("PUT", c.target, c.body);
    // A handler's failure comes back as status 500 with the error text and a newline.
    EXPECT_EQ(Code(w), 500) << c.target;
    EXPECT_EQ(w.body, c.answer) << c.target;
    for (auto* m : {f.audio.get(), f.video.get()}) {
      EXPECT_TRUE(m->Rates().empty()) << c.target;
      EXPECT_TRUE(m->Delays().empty()) << c.target;
    }
  }
}

// JSON cannot carry NaN or infinity, so these calls go straight to the handlers and to
// delayFromSeconds, bypassing the router.
TEST(AdminRoutesTest, NonFiniteValuesRefusedWithoutReachingTheManager) {
  auto audio = std::make_shared<FakeManager>();
  audio->states = {State("a-1", "eth0", "send", "ev1", 3)};
  // Only audio has a state on eth0, so a refusal here comes from the value check and not from the
  // interface check.
  auto h = NewAdminHandlers(audio, std::make_shared<FakeManager>());
  // Both signs of infinity and a NaN are tried against each check.
  for (double v : {std::nan(""), double(INFINITY), -double(INFINITY)}) {
    // The handlers take the request by value, so the braces build a request with interface eth0
    // and the value v.
    EXPECT_FALSE(h->HandleUpdateAudioPacketDropRate(base::Background(), {"eth0", v}));
    EXPECT_FALSE(h->HandleUpdateAudioPacketDelay(base::Background(), {"eth0", v}));
    EXPECT_FALSE(delayFromSeconds(v));
  }
  // The eth0 interface exists for audio, so empty logs show that the value checks stopped every
  // call.
  EXPECT_TRUE(audio->Rates().empty());
  EXPECT_TRUE(audio->Delays().empty());
}

}  // namespace
}  // namespace streamhop::handlers
