/*
 * Tests the message formatters: time-series messages (Type 36), statistics messages (Type 28),
 * chunking, the failure on non-finite values, the type-36 check and interface-event records. It
 * then drives MetricsCollector with long timings or a fake clock and a test WebSocket server.
 * Drain pops every queued message and keeps the records of one metric name.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "base/testing/clock.h"
#include "base/testing/log.h"
#include "base/testing/wait.h"
#include "metrics/collector.h"
#include "metrics/records.h"
#include "router/testing/server.h"

namespace streamhop::metrics {
namespace {

using namespace std::chrono_literals;
using base::json::Json;
using router::testing::ProxyEnv;
using router::testing::Upgrade;
using router::testing::WSTestServer;

// The positions bear out SessionId "sess", EventId "ev", TeamId "team", UserId "user",
// OrganisationId "org" and SessionType 1.
const SessionMetadata kMeta{"sess", "ev", "team", "user", "org", 1};

// A fixed nanosecond time: TimestampMs truncates it to 1734192000123.
Record R(std::string name, double v, Dimensions d = {}) {
  return Record{std::move(name), v, base::Time::FromUnixNanos(1734192000123456789), std::move(d)};
}

// Dimensions with an empty key or an empty value are dropped, and SessionId from the metadata
// overrides "other". Keys come out sorted, records are grouped by name in first-seen order, and
// 1e-7 is written in exponent form.
TEST(FormatTest, TimeSeriesMessageBytes) {
  auto m =
      FormatDesktopClientStats({R("ShpA", 1, {{"b", "2"}, {"a", "1"}, {"", "x"}, {"e", ""}, {"SessionId", "other"}}),
                                R("ShpB", 0.5), R("ShpA", 1e-7)},
                               kMeta);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 1u);
  EXPECT_EQ(
      (*m)[0],
      "{\"action\":\"sendmessage\",\"Type\":36,\"EventId\":\"ev\",\"UserId\":\"user\",\"TeamId\":\"team\","
      "\"Metrics\":[{\"Name\":\"ShpA\",\"Records\":["
      "{\"Value\":1,\"TimestampMs\":1734192000123,\"Dimensions\":{\"SessionId\":\"sess\",\"a\":\"1\",\"b\":\"2\"}},"
      "{\"Value\":1e-7,\"TimestampMs\":1734192000123,\"Dimensions\":{\"SessionId\":\"sess\"}}]},"
      "{\"Name\":\"ShpB\",\"Records\":[{\"Value\":0.5,\"TimestampMs\":1734192000123,"
      "\"Dimensions\":{\"SessionId\":\"sess\"}}]}]}");
  SessionMetadata noSession = kMeta;
  noSession.SessionId = "";
  // With an empty SessionId, no SessionId dimension is added, so the Dimensions object is empty.
  m = FormatDesktopClientStats({R("ShpA", 2)}, noSession);
  ASSERT_TRUE(m);
  EXPECT_NE((*m)[0].find("\"Dimensions\":{}"), std::string::npos);
}

TEST(FormatTest, ChunksOfAHundredAndNonFiniteValuesFailEverything) {
  // Records are split into messages of at most 100: 250 gives 100, 100 and 50, and 0 gives no
  // messages at all.
  for (auto [n, want] : {std::pair{250, std::vector<size_t>{100, 100, 50}}, {100, {100}}, {0, {}}}) {
    std::vector<Record> recs(n, R("ShpX", 3));
    auto m = FormatDesktopClientStats(recs, kMeta);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->size(), want.size()) << n;
    for (size_t i = 0; i < want.size(); ++i)
      EXPECT_EQ((*base::json::Parse((*m)[i]))["Metrics"][0]["Records"].size(), want[i]);
  }
  // NaN and both infinities make the whole call fail.
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    std::vector<Record> recs(150, R("ShpX", 1));
    recs[140].Value = bad;  // in the second chunk: the first is not returned either
    EXPECT_FALSE(FormatDesktopClientStats(recs, kMeta));
  }
}

TEST(FormatTest, StatisticsMessage) {
  Json report =
      Json::parse(R"({"RTCPeerConnection":{"id":"RTCPeerConnection","type":"peer-connection","timestamp":1.5}})");
  auto before = base::Time::Now().UnixMillis();
  auto m = FormatWebRtcStats("SHP-eth0", report, kMeta);
  ASSERT_TRUE(m);
  auto j = *base::json::Parse(*m);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The key order is fixed, and WebrtcStats is itself a JSON string of a four-element array whose
  // last element is a millisecond timestamp.
  EXPECT_EQ(keys, (std::vector<std::string>{"action", "Type", "WebrtcStats", "WebrtcStatsOrigin", "SessionId",
                                            "EventId", "TeamId", "UserId", "OrganisationId", "SessionType"}));
  EXPECT_EQ(j["Type"], 28);
  EXPECT_EQ(j["WebrtcStatsOrigin"], 2);
  EXPECT_EQ(j["OrganisationId"], "org");
  EXPECT_EQ(j["SessionType"], 1);
  auto list = *base::json::Parse(j["WebrtcStats"].get<std::string>());
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0], "getstats");
  EXPECT_EQ(list[1], "SHP-eth0");
  EXPECT_EQ(list[2], report);
  EXPECT_GE(list[3].get<int64_t>(), before);
  // A NaN anywhere inside the report fails the message.
  report["RTCPeerConnection"]["x"] = std::nan("");
  EXPECT_FALSE(FormatWebRtcStats("SHP-eth0", report, kMeta));
}

// The message as sent, read as text: the report inside keeps no fraction on whole numbers and
// writes small and huge ones in exponent form, like the time-series messages.
TEST(FormatTest, StatisticsMessageNumbersAsWritten) {
  Json report = Json::object();
  report["OT1"] = Json::object({{"id", "OT1"},
                                {"timestamp", 1712345678901.0},
                                {"totalRoundTripTime", 0.0},
                                {"jitter", 1e-7},
                                {"bytes", 1e21},
                                {"audioLevel", 0.25},
                                {"nested", Json::array({2.0})}});
  auto m = FormatWebRtcStats("SHP-eth0", report, kMeta);
  ASSERT_TRUE(m);
  EXPECT_NE(m->find(R"("Type":28,"WebrtcStats":"[\"getstats\",\"SHP-eth0\",{\"OT1\":{\"id\":\"OT1\",)"
                    R"(\"timestamp\":1712345678901,\"totalRoundTripTime\":0,\"jitter\":1e-7,\"bytes\":1e+21,)"
                    R"(\"audioLevel\":0.25,\"nested\":[2]}},)"),
            std::string::npos)
      << *m;
  EXPECT_NE(m->find(R"(,"WebrtcStatsOrigin":2,)"), std::string::npos) << *m;
  EXPECT_NE(m->find(R"("SessionType":1})"), std::string::npos) << *m;
}

TEST(FormatTest, IsDesktopClientStatsAndInterfaceEvent) {
  struct Case {
    const char* msg;
    bool want;
  };
  // Only the integer 36 under "Type" or "type" counts. 36.5, "36", arrays, non-JSON text and empty
  // text do not.
  for (auto c : {Case{R"({"Type":36})", true}, Case{R"({"type":36,"x":1})", true}, Case{R"({"Type":28})", false},
                 Case{R"({"Type":36.5})", false}, Case{R"({"Type":"36"})", false}, Case{"[36]", false},
                 Case{"not json", false}, Case{"", false}})
    EXPECT_EQ(isDesktopClientStats(c.msg), c.want) << c.msg;

  network::Interface iface;
  iface.ID = "wlan0";
  iface.Type = "wifi";
  // The value is 1 and Enabled is "true" only for status 1; statuses 0 and 2 both read
  // disconnected.
  for (auto [status, value, text] :
       {std::tuple{0, 0.0, "disconnected"}, {1, 1.0, "connected"}, {2, 0.0, "disconnected"}}) {
    iface.Status = status;
    Record r = InterfaceEvent(iface, status == 1);
    EXPECT_EQ(r.Name, "ShpInterfaceEvent");
    EXPECT_EQ(r.Value, value);
    EXPECT_EQ(
        r.Dims,
        (Dimensions{
            {"Path", "wlan0"}, {"PathType", "wifi"}, {"Status", text}, {"Enabled", status == 1 ? "true" : "false"}}));
  }
}

// Takes every queued message and returns the records of one metric name.
std::vector<Json> Drain(MetricsCollector& c, const std::string& name) {
  // Messages that fail to parse or are not Type 36 are still popped, so Drain(*c, "") just empties
  // the queue.
  std::vector<Json> out;
  while (auto m = c.queue()->TryPop()) {
    auto j = base::json::Parse(*m);
    if (!j || (*j)["Type"] != 36) continue;
    for (auto& metric : (*j)["Metrics"])
      if (metric["Name"] == name)
        for (auto& r : metric["Records"]) out.push_back(r);
  }
  return out;
}

TEST(CollectorTest, SocketTrackerAndSources) {
  // One-hour sample and statistics timings keep the background rounds out of the test.
  auto c = NewCollector(base::Background(), base::log::Logger(), kMeta, {WithCollectorTimings(1h, 1h, 1h, 20s)});
  auto t = c->NewSocketTracker({{"Socket", "offsets-client"}});
  t->Connected();
  t->Connected();
  // Two connects and one disconnect leave one connection live. 1500us is reported as 1.5.
  t->Disconnected("closed", 1500us);
  EXPECT_EQ(t->Samples(base::Time::Now())[0].Value, 1);
  auto disc = Drain(*c, "ShpWsDisconnect");
  ASSERT_EQ(disc.size(), 1u);
  EXPECT_EQ(disc[0]["Value"], 1.5);
  EXPECT_EQ(disc[0]["Dimensions"]["Reason"], "closed");
  EXPECT_EQ(disc[0]["Dimensions"]["Socket"], "offsets-client");
  t->Disconnected("read", 1ms);
  EXPECT_EQ(t->Samples(base::Time::Now())[0].Value, 0);
  (void)Drain(*c, "");

  t->Close();  // one last sample
  EXPECT_EQ(Drain(*c, "ShpWsConnected").size(), 1u);
  t->Close();  // no longer a source: nothing
  EXPECT_EQ(c->queue()->Size(), 0u);
  c->Cancel();
  c->Wait();
}

// On a fake clock, each of three rounds waits for the next 50ms deadline to be armed before the
// clock moves.
TEST(CollectorTest, QueueDropsOldestAndSamplesReportIt) {
  ProxyEnv env;
  auto clock = base::testing::FakeClock::New();
  auto c = NewCollector(base::Background(), base::log::Logger(), kMeta,
                        {WithCollectorTimings(50ms, 1h, 1h, 20s), WithCollectorClock(clock)});
  for (int i = 1; i <= 3; i++) {
    ASSERT_TRUE(clock->WaitArmed(base::Clock::time_point{} + i * 50ms));
    clock->Advance(50ms);
  }
  ASSERT_TRUE(clock->WaitArmed(base::Clock::time_point{} + 200ms)) << "three rounds sampled";
  EXPECT_EQ(c->queue()->Size(), 0u) << "no sources and no uplink: no records";
  // 1005 single-record publishes into a depth of 1000 evict values 0 to 4, so the first left holds
  // 5.
  for (int i = 0; i < 1005; ++i) c->Publish({R("ShpX", i)});
  EXPECT_EQ(c->queue()->Size(), 1000u);
  EXPECT_EQ(c->dropped(), 5u);
  auto first = base::json::Parse(*c->queue()->TryPop());
  EXPECT_EQ((*first)["Metrics"][0]["Records"][0]["Value"], 5) << "the five oldest were evicted";

  // With an uplink, every sample carries the queue depth and the drop count.
  std::vector<std::string> got;
  WSTestServer srv(
      [](websocket::WSConn& conn, const Upgrade& u, WSTestServer& s) { (void)router::testing::ReadAll(conn, u, s); });
  c->SetWebSocketURL(srv.URL("/stats"));
  bool seen = false;
  // Each step moves one sample round, waits briefly, and looks for a message carrying both uplink
  // records and the drop count of 5.
  for (int i = 0; i < 200 && !seen; ++i) {
    clock->Advance(50ms);  // a sample round
    std::this_thread::sleep_for(20ms);
    for (const auto& m : srv.Recorded(0))
      if (m.find("ShpWsDropped") != std::string::npos && m.find("\"Value\":5,") != std::string::npos &&
          m.find("ShpWsQueueDepth") != std::string::npos)
        seen = true;
  }
  EXPECT_TRUE(seen);
  c->Cancel();
  c->Wait();
}

// state starts at 3, which is not closed. The call numbered throwOn throws instead of returning a
// report.
class FakePeer : public peerStatsProvider {
 public:
  int ConnectionState() override { return state.load(); }
  std::optional<Json> GetStats() override {
    int n = ++calls;
    if (throwOn == n) throw std::runtime_error("stack fault");
    return Json::parse(R"({"pc":{"id":"pc","type":"peer-connection"}})");
  }
  std::atomic<int> state{3}, calls{0};
  int throwOn = -1;
};

// On the test's clock: each tick is one the test moves.
TEST(CollectorTest, PeerStatisticsTasks) {
  auto clock = base::testing::FakeClock::New();
  auto [logger, logs] = base::testing::CaptureLogger();
  // Only the 20ms statistics interval matters here.
  auto c = NewCollector(base::Background(), logger, kMeta,
                        {WithCollectorTimings(1h, 20ms, 1h, 20s), WithCollectorClock(clock)});
  auto pc = std::make_shared<FakePeer>();
  pc->throwOn = 2;
  c->AddPeerConnection(pc, "SHP-eth0");
  c->AddPeerConnection(pc, "SHP-eth0");  // one task only
  ASSERT_TRUE(clock->WaitArmed(clock->Now() + 20ms));
  // Five ticks, each waiting until the task has armed its next deadline: five GetStats calls.
  for (int i = 0; i < 5; i++) {
    clock->Advance(20ms);
    ASSERT_TRUE(clock->WaitArmed(clock->Now() + 20ms));
  }
  EXPECT_EQ(pc->calls.load(), 5) << "one call a tick: a second registration must not start a second task";

  // The next tick sees state 6, logs the closure and ends the task before calling GetStats.
  pc->state = 6;  // closed: unregistered at the next tick
  clock->Advance(20ms);
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] { return !logs->WithMessage("PeerConnection closed, stopping metrics collection").empty(); }));
  clock->Advance(100ms);
  EXPECT_EQ(pc->calls.load(), 5) << "its task has gone";
  // Five calls, of which the second threw, leave four Type 28 messages.
  EXPECT_EQ(c->queue()->Size(), 4u) << "the faulting tick is skipped";
  auto m = base::json::Parse(*c->queue()->TryPop());
  EXPECT_EQ((*m)["Type"], 28);
  c->UnregisterPeerConnection(pc);  // already gone: nothing
  c->Cancel();
  c->Wait();
}

TEST(CollectorTest, HeldURLsMoveTheUplink) {
  ProxyEnv env;
  WSTestServer srv(
      [](websocket::WSConn& conn, const Upgrade& u, WSTestServer& s) { (void)router::testing::ReadAll(conn, u, s); });
  auto c = NewCollector(base::Background(), base::log::Logger(), kMeta);
  auto targets = [&] {
    std::vector<std::string> t;
    for (const auto& u : srv.Requests()) t.push_back(u.target);
    return t;
  };
  // An empty URL is only logged.
  c->HoldWebSocketURL("", "");  // ignored
  // No connection exists yet, so A connects at once with Source rewritten.
  c->HoldWebSocketURL("A", srv.URL("/u1?Source=X&b=1"));
  ASSERT_TRUE(srv.WaitForRequests(1, 5s));
  EXPECT_EQ(targets()[0], "/u1?Source=CLIENT&b=1");
  EXPECT_EQ(c->RtcStatsWebsocketURL(), srv.URL("/u1?Source=X&b=1"));
  // A is in use, so B is only held.
  c->HoldWebSocketURL("B", srv.URL("/u2"));
  c->ReleaseWebSocketURL("nobody");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(srv.Requests().size(), 1u) << "B only waits";
  // Releasing A, the owner in use, moves the uplink to B, now the only held entry.
  c->ReleaseWebSocketURL("A");
  ASSERT_TRUE(srv.WaitForRequests(2, 5s));
  EXPECT_EQ(targets()[1], "/u2?Source=CLIENT");
  c->HoldWebSocketURL("B", srv.URL("/u3"));  // B is in use: moves at once
  ASSERT_TRUE(srv.WaitForRequests(3, 5s));
  EXPECT_EQ(targets()[2], "/u3?Source=CLIENT");
  // The empty owner now drives the uplink. Releasing B then changes nothing, and releasing the
  // empty owner leaves no entry to move to, so the raw URL stays /u3.
  c->SetWebSocketURL(srv.URL("/u3"));  // same text on the wire: no reconnect
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(srv.Requests().size(), 3u);
  c->ReleaseWebSocketURL("B");
  c->ReleaseWebSocketURL("");
  EXPECT_EQ(c->RtcStatsWebsocketURL(), srv.URL("/u3"));
  c->Cancel();
  c->Wait();
  EXPECT_EQ(c->String(), "MetricsCollector(sess)");
}

// Two time-series and two statistics messages are queued before the uplink exists. Connection 0
// takes four non-empty messages and closes with code 4000. After reconnecting, only the two Type
// 36 messages are replayed. Heartbeats are empty messages every 30ms.
TEST(CollectorTest, UplinkReplaysTimeSeriesAndSendsHeartbeats) {
  ProxyEnv env;
  // Connection 0 takes four messages then closes with 4000; connection 1 records everything.
  WSTestServer srv([](websocket::WSConn& conn, const Upgrade& u, WSTestServer& s) {
    if (u.index == 0) {
      for (int got = 0; got < 4;) {
        auto m = conn.ReadMessage();
        if (!m) return;
        if (m->data.empty()) continue;
        s.Record(0, m->data);
        ++got;
      }
      // The close reply never comes (nobody reads on the client), so give up and hang up.
      conn.SetWriteDeadline(base::Clock::now() + 100ms);
      (void)conn.WriteMessage(websocket::kCloseMessage, websocket::FormatCloseMessage(4000, ""));
      return;
    }
    (void)router::testing::ReadAll(conn, u, s);
  });
  auto c = NewCollector(
      base::Background(), base::log::Logger(), kMeta,
      {WithCollectorTimings(1h, 1h, 30ms, 20s), WithUplinkOptions({websocket::WithBackoff(10ms, 100ms, 10s)})});
  auto pc = std::make_shared<FakePeer>();
  c->Publish({R("ShpA", 1)});
  c->queue()->TryPush(*FormatWebRtcStats("SHP-x", Json::object(), kMeta));
  c->Publish({R("ShpA", 2)});
  c->queue()->TryPush(*FormatWebRtcStats("SHP-y", Json::object(), kMeta));
  c->SetWebSocketURL(srv.URL());
  ASSERT_TRUE(srv.WaitForRecorded(0, 4, 5s)) << srv.Requests().size() << " " << srv.Recorded(0).size();
  auto first = srv.Recorded(0);
  // The uplink is write-only: it notices the close when a heartbeat write fails.
  // A heartbeat may fall between the replayed messages on a busy machine: they are compared
  // without it.
  std::vector<std::string> replayed;
  // Collects the first two non-empty messages on connection 1, skipping any heartbeat that lands
  // between them.
  for (int i = 0; i < 500 && replayed.size() < 2; ++i) {
    std::this_thread::sleep_for(20ms);
    replayed.clear();
    for (const auto& m : srv.Recorded(1))
      if (!m.empty() && replayed.size() < 2) replayed.push_back(m);
  }
  EXPECT_EQ(replayed, (std::vector<std::string>{first[0], first[2]})) << "the type 36 messages, byte for byte";
  EXPECT_TRUE(srv.WaitForRecorded(1, 4, 5s));
  // At least one empty heartbeat arrived on connection 1.
  int empties = 0;
  for (const auto& m : srv.Recorded(1)) empties += m.empty();
  EXPECT_GE(empties, 1);
  c->Cancel();
  c->Wait();
}

}  // namespace
}  // namespace streamhop::metrics
