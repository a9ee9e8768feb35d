/*
 * Tests how the port is parsed from the environment, and the route, headers and body of each event
 * against a local test server. Also tests that a listener that never answers costs no more than
 * the time limit, and the JSON form of WebRTCStats.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "fetcher/testing/server.h"
#include "webrtcinternals/client.h"

namespace streamhop::webrtcinternals {
namespace {

using namespace std::chrono_literals;
using fetcher::testing::TestServer;

TEST(ClientTest, PortFromEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    int64_t want;
  };
  // Spaces and trailing letters give 0. A sign is accepted, so "-5" yields -5 and "+9001" yields
  // 9001.
  for (auto c : {Case{nullptr, 0}, Case{"", 0}, Case{"abc", 0}, Case{"90x", 0}, Case{" 9000", 0}, Case{"0", 0},
                 Case{"-5", -5}, Case{"9000", 9000}, Case{"+9001", 9001}}) {
    if (c.value) ::setenv("SHPI_PORT", c.value, 1);
    else ::unsetenv("SHPI_PORT");
    EXPECT_EQ(PortFromEnvironment(), c.want) << (c.value ? c.value : "unset");
  }
  ::unsetenv("SHPI_PORT");
  // A port of zero, a negative port or one above 65535 leaves the base URL empty.
  for (int64_t off : {0, -5, 70000}) EXPECT_EQ(NewClient(off)->baseURL(), "") << off;
  EXPECT_EQ(NewClient(9000)->baseURL(), "http://127.0.0.1:9000");
}

TEST(ClientTest, EventBodiesAndRoutes) {
  TestServer srv;
  auto c = NewClient(srv.Port());
  int64_t lid = GetNextLid();
  // Ids are process-wide and other tests may take some, so only the step of one between
  // consecutive calls is checked.
  EXPECT_EQ(GetNextLid(), lid + 1);
  c->AddPeerConnection(7, "https://shp.example.com/", base::json::Json::parse(R"({"iceServers":[]})"));
  c->PeerConnectionUpdated(7, "connectionstatechange", "connected");
  c->RemovePeerConnection(7);
  // Each send blocks until its transfer ends, so the requests arrive in call order. The wait
  // covers the server recording them.
  ASSERT_TRUE(srv.WaitForRequests(3, 5s));
  auto reqs = srv.Requests();
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/add-peer-connection");
  EXPECT_EQ(reqs[0].body,
            R"({"lid":7,"pid":0,"rid":0,"rtcConfiguration":"{\"iceServers\":[]}","url":"https://shp.example.com/"})");
  ASSERT_TRUE(reqs[0].Get("Content-Type"));
  EXPECT_EQ(*reqs[0].Get("Content-Type"), "application/json");
  // The client keeps no cookie jar, so no Cookie header goes out.
  EXPECT_FALSE(reqs[0].Has("Cookie"));
  EXPECT_EQ(reqs[1].path, "/update-peer-connection");
  // The time comes from the clock, so it is matched by pattern: one digit, six decimals and an
  // exponent.
  EXPECT_TRUE(std::regex_match(
      reqs[1].body,
      std::regex(
          R"(\{"lid":7,"rid":0,"time":"\d\.\d{6}e\+\d{2,}","type":"connectionstatechange","value":"connected"\})")))
      << reqs[1].body;
  EXPECT_EQ(reqs[2].path, "/remove-peer-connection");
  EXPECT_EQ(reqs[2].body, R"({"lid":7,"rid":0})");
  EXPECT_EQ(formatEventTime(1734192123456.0), "1.734192e+12");

  // Switched off: nothing goes out.
  NewClient(0)->RemovePeerConnection(1);
  // The switched-off client sent nothing, so the count is still three.
  EXPECT_EQ(srv.RequestCount(), 3u);
}

// The one test on real time: the 500 ms limit of the default client.
TEST(ClientTest, HangingListenerCostsAtMostTheLimit) {
  TestServer srv;
  srv.Push(fetcher::testing::Hang());
  auto c = NewClient(srv.Port());
  auto start = std::chrono::steady_clock::now();
  c->RemovePeerConnection(1);
  auto took = std::chrono::steady_clock::now() - start;
  // The call blocks for the whole 500 ms limit. The upper bound leaves room for scheduling.
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 1500ms);
  // The request body counts as received even though the server never answered.
  EXPECT_EQ(srv.RequestCount(), 1u) << "the body arrived even though no answer came";
}

TEST(WebRTCStatsTest, JSONForm) {
  // The empty ConnectionID is omitted because of kOmitEmpty, and the empty Reports is written as
  // null. Once both are filled, both appear.
  WebRTCStats s{3, 0, "", "eth0", "receive", {}};
  EXPECT_EQ(base::json::Marshal(s).value_or(""),
            R"({"lid":3,"rid":0,"interfaceID":"eth0","direction":"receive","reports":null})");
  s.ConnectionID = "c1";
  s.Reports.entries.push_back(base::json::Json::parse(R"({"id":"x"})"));
  EXPECT_EQ(
      base::json::Marshal(s).value_or(""),
      R"({"lid":3,"rid":0,"connectionID":"c1","interfaceID":"eth0","direction":"receive","reports":[{"id":"x"}]})");
}

}  // namespace
}  // namespace streamhop::webrtcinternals
