/*
 * Drives the interface routes through a real router over a monitor fed by fakes. The fixture lists
 * eth0 and wlan0 as up, lets STUN answer only for eth0's address, runs one scan by hand and
 * registers the routes. Tests send GET and PUT requests through Serve and check the status and the
 * JSON body decoded by Decode. They also check the monitor's table itself, bodies that must be
 * rejected, and a monitor whose calls fail.
 */
#include "network/handler.h"

#include <gtest/gtest.h>

#include "fetcher/fetcher.h"
#include "base/testing/log.h"
#include "network/testing/fakes.h"

namespace streamhop::network {
namespace {

using base::testing::CaptureHandler;
using testing::A;
using testing::Up;

struct Fixture {
  std::shared_ptr<CaptureHandler> logs = std::make_shared<CaptureHandler>(base::log::kDebug);
  std::shared_ptr<testing::FakeInfoProvider> net = std::make_shared<testing::FakeInfoProvider>();
  std::shared_ptr<testing::FakeSTUNClient> stun = std::make_shared<testing::FakeSTUNClient>();
  // With no persistence and an empty key the cache is neither loaded nor saved, so each fixture
  // starts with an empty table.
  std::shared_ptr<InterfaceMonitor> m = NewNetworkInterfaceMonitor(
      base::Background(), base::log::Logger(logs), nullptr, "",
      {WithInfoProvider(net), WithSTUNClient(stun), WithPlatform(std::make_shared<testing::FakePlatform>("linux"))});
  std::shared_ptr<router::Router> r =
      router::NewRouter(base::Background(), base::log::Logger(logs), fetcher::NewAuthenticatedFetcher(), "local.test");

  Fixture() {
    net->Set({Up("eth0", {A("10.200.1.2")}), Up("wlan0", {A("10.200.2.2")})});
    stun->Answer("10.200.1.2", *IP::Parse("203.0.113.9"));
    m->checkForChanges();
    NewHandler(m)->RegisterRoutes(*r);
  }

  router::Response Serve(const std::string& method, std::optional<std::string> body = {}) {
    router::Request req;
    req.method = method;
    req.path = "/network/interfaces";
    if (body) {
      req.body = *body;
      // The content length is set only together with a body, so the "no body" case sends neither.
      req.contentLength = static_cast<int64_t>(body->size());
    }
    router::Response w;
    r->ServeHTTP(w, req);
    return w;
  }
  InterfacesResponse Decode(const router::Response& w) {
    auto resp = base::json::Unmarshal<InterfacesResponse>(w.body);
    EXPECT_TRUE(resp) << w.body;
    // On a decode failure the expectation above fails the test, and an empty response lets the
    // caller go on.
    return resp ? *resp : InterfacesResponse{};
  }
};

TEST(InterfaceRoutesTest, GetListsEveryEntry) {
  Fixture f;
  auto w = f.Serve("GET");
  EXPECT_EQ(w.StatusCode(), 200);
  EXPECT_EQ(w.header.Get("Content-Type"), "application/json");
  ASSERT_FALSE(w.body.empty());
  // Each JSON answer ends with a newline.
  EXPECT_EQ(w.body.back(), '\n');
  auto resp = f.Decode(w);
  ASSERT_EQ(resp.Interfaces.size(), 2u);
  EXPECT_EQ(resp.Interfaces[0].ID, "eth0");
  EXPECT_EQ(resp.Interfaces[0].PublicIP.String(), "203.0.113.9");
  // An absent address is written as the empty string, not left out and not null.
  EXPECT_EQ(resp.Interfaces[1].PublicIP.String(), "");
  EXPECT_NE(w.body.find(R"("PublicIP":"")"), std::string::npos);

  // This monitor never scans, so its table is empty and is written as an empty array.
  auto empty = NewNetworkInterfaceMonitor(base::Background(), base::log::Logger(), nullptr, "");
  auto r = router::NewRouter(base::Background(), base::log::Logger(), fetcher::NewAuthenticatedFetcher(), "local.test");
  NewHandler(empty)->RegisterRoutes(*r);
  router::Request req;
  req.method = "GET";
  req.path = "/network/interfaces";
  router::Response w2;
  r->ServeHTTP(w2, req);
  EXPECT_EQ(w2.body, "{\"Interfaces\":[]}\n");
}

TEST(InterfaceRoutesTest, PutAppliesSwitchesAndAnswersTheFullList) {
  // ethUp, ethDown and wlanUp are the switches expected afterwards; every entry starts with all
  // switches off.
  struct Case {
    const char* what;
    std::optional<std::string> body;
    bool ethUp, ethDown, wlanUp;
  } cases[] = {
      {"two states", R"({"Interfaces":[{"ID":"eth0","UploadEnabled":true},{"ID":"wlan0","UploadEnabled":true}]})", true,
       false, true},
      {"keys in another letter case", R"({"interfaces":[{"id":"eth0","uploadenabled":true,"DOWNLOADENABLED":true}]})",
       true, true, false},
      {"unknown id among known ones",
       R"({"Interfaces":[{"ID":"eth7","UploadEnabled":true},{"ID":"eth0","UploadEnabled":true}]})", true, false, false},
      {"extra keys", R"({"Interfaces":[{"ID":"eth0","UploadEnabled":true,"Name":"x"}],"More":1})", true, false, false},
      {"no body", std::nullopt, false, false, false},
      {"empty object", "{}", false, false, false},
      {"null list", R"({"Interfaces":null})", false, false, false},
      {"text after the value", R"({"Interfaces":[{"ID":"eth0","UploadEnabled":true}]} trailing)", true, false, false},
      {"shell text as an id", R"j({"Interfaces":[{"ID":"eth0; rm -rf / $(id)","UploadEnabled":true}]})j", false, false,
       false},
  };
  // A fresh fixture per case, so switches set by one case never reach the next. Keys match in any
  // letter case, and unknown ids and extra keys are skipped. A missing body, an empty object or a
  // null list changes nothing and still gets 200, and text after the value is accepted. An id that
  // is no table key is only logged.
  for (const auto& c : cases) {
    Fixture f;
    auto w = f.Serve("PUT", c.body);
    ASSERT_EQ(w.StatusCode(), 200) << c.what << ": " << w.body;
    auto resp = f.Decode(w);
    ASSERT_EQ(resp.Interfaces.size(), 2u) << c.what;
    EXPECT_EQ(resp.Interfaces[0].UploadEnabled, c.ethUp) << c.what;
    EXPECT_EQ(resp.Interfaces[0].DownloadEnabled, c.ethDown) << c.what;
    EXPECT_EQ(resp.Interfaces[1].UploadEnabled, c.wlanUp) << c.what;
    // The table itself must agree with the answer.
    auto now = *f.m->Get();
    EXPECT_EQ(now[0].UploadEnabled, c.ethUp) << c.what;
  }
}

TEST(InterfaceRoutesTest, MalformedBodiesAreRejectedWithoutChange) {
  // Syntax errors, a top-level array, and wrong types for the list, an element, the id or a
  // switch; "yes" and 1 are both rejected as booleans.
  const char* bodies[] = {
      "{",
      "not json",
      "[]",
      R"({"Interfaces":"eth0"})",
      R"({"Interfaces":{"ID":"eth0"}})",
      R"({"Interfaces":[{"ID":5,"UploadEnabled":true}]})",
      R"({"Interfaces":[{"ID":"eth0","UploadEnabled":"yes"}]})",
      R"({"Interfaces":[{"ID":"eth0","UploadEnabled":1}]})",
      R"({"Interfaces":[{"ID":"eth0","UploadEnabled":true},7]})",
  };
  for (const char* b : bodies) {
    Fixture f;
    auto w = f.Serve("PUT", std::string(b));
    // Each body gets 400 with the fixed text, and the loop below checks that no switch was turned
    // on.
    EXPECT_EQ(w.StatusCode(), 400) << b;
    EXPECT_EQ(w.body, "Invalid JSON\n") << b;
    auto list = *f.m->Get();
    for (const auto& i : list) EXPECT_FALSE(i.UploadEnabled) << b;
  }
}

TEST(InterfaceRoutesTest, ManagerFailuresAre500) {
  // Get always fails, and SetState fails while failSet is set, so both error paths of
  // UpdateInterfaces can be reached.
  struct failing : networkInterfaceMonitor {
    bool failSet = true;
    base::Result<std::vector<Interface>> Get() override { return base::Fail("table gone"); }
    base::Status SetState(const std::vector<InterfaceState>&) override {
      if (failSet) return base::Fail("busy");
      return {};
    }
  };
  auto m = std::make_shared<failing>();
  auto h = NewHandler(m);
  // An empty request still calls SetState, so its failure comes first; once failSet is cleared,
  // Get's failure follows.
  auto put = h->UpdateInterfaces(base::Background(), {});
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().Message(), "failed to update network interface: busy");
  m->failSet = false;
  put = h->UpdateInterfaces(base::Background(), {});
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().Message(), "failed to get network interfaces: table gone");

  auto r = router::NewRouter(base::Background(), base::log::Logger(), fetcher::NewAuthenticatedFetcher(), "local.test");
  h->RegisterRoutes(*r);
  router::Request req;
  req.method = "GET";
  req.path = "/network/interfaces";
  router::Response w;
  r->ServeHTTP(w, req);
  // The router answers a failed handler with 500, and the body is the error message plus a
  // newline.
  EXPECT_EQ(w.StatusCode(), 500);
  EXPECT_EQ(w.body, "failed to get network interfaces: table gone\n");
}

}  // namespace
}  // namespace streamhop::network
