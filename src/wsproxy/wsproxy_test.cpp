/*
 * Exercises the relay pieces. Stamper and Deduper run against tables of JSON messages, and
 * ProxiedWsURL against normal and re-targeting inputs. Forwarder and InterfaceDialer run against a
 * local WebSocket test server under the test proxy environment.
 */
#include <gtest/gtest.h>

#include <thread>

#include "router/testing/server.h"
#include "wsproxy/wsproxy.h"

namespace streamhop::wsproxy {
namespace {

using namespace std::chrono_literals;
using router::testing::ProxyEnv;
using router::testing::Upgrade;
using router::testing::WSTestServer;

TEST(StamperTest, NumbersMessagesWithoutOne) {
  Stamper s;
  struct Case {
    std::string in, want;
  };
  // One Stamper serves every case, so the counter carries over and only the stamped cases use 1,
  // 2, 3 and 4 in turn.
  for (const auto& c : std::vector<Case>{
           {R"({"b":1.0,"a":"x"})", R"({"SequenceNumber":1,"a":"x","b":1})"},
           {R"({"SequenceNumber":7,"z":1})", R"({"SequenceNumber":7,"z":1})"},  // unchanged, counter kept
           {R"({"SequenceNumber":-1})", R"({"SequenceNumber":2})"},
           {R"({"SequenceNumber":"7","n":{"y":[1,2.50],"x":null}})",
            R"({"SequenceNumber":3,"n":{"x":null,"y":[1,2.5]}})"},
           {R"({"sequencenumber":9})", R"({"SequenceNumber":4,"sequencenumber":9})"},
           {"[1,2]", "[1,2]"},
           {"null", "null"},
           {"not json", "not json"},
           {R"("text")", R"("text")"},
       })
    EXPECT_EQ(s.Stamp(c.in), c.want) << c.in;
}

TEST(DeduperTest, LastDistinctNumbersPerScope) {
  Deduper d;
  auto msg = [](int64_t n) { return "{\"SequenceNumber\":" + std::to_string(n) + "}"; };
  // Fills all 256 slots of scope "a".
  for (int n = 1; n <= 256; ++n) EXPECT_FALSE(d.IsDuplicate("a", msg(n))) << n;
  EXPECT_TRUE(d.IsDuplicate("a", msg(1)));
  // FromJson reads the lowercase key as the number 256, which is already seen; Stamper's exact
  // lookup does not match that spelling.
  EXPECT_TRUE(d.IsDuplicate("a", R"({"sequencenumber":256,"x":1})"));
  EXPECT_FALSE(d.IsDuplicate("b", msg(1))) << "scopes never collide";
  // 257 lands in slot 0 and overwrites 1.
  EXPECT_FALSE(d.IsDuplicate("a", msg(257)));  // evicts 1
  // 1 is new again and takes slot 1, which evicts 2.
  EXPECT_FALSE(d.IsDuplicate("a", msg(1)));
  for (const char* m : {R"({"SequenceNumber":2.5})", R"({"SequenceNumber":"3"})", R"({"SequenceNumber":-1})",
                        R"({"x":1})", R"({"SequenceNumber":null})", "[5]", "junk"}) {
    // Each message is checked twice. None carries a usable number, so none is recorded and the
    // second call is false as well.
    EXPECT_FALSE(d.IsDuplicate("c", m)) << m;
    EXPECT_FALSE(d.IsDuplicate("c", m)) << m;
  }
}

TEST(ProxiedWsURLTest, BuildsTheLocalOffsetsURL) {
  auto u = ProxiedWsURL("https://shp.example.com:4431/?a=b", {"ws", "audio", "abc-1", "offsets"});
  EXPECT_EQ(u.value_or(""), "wss://shp.example.com:4431/ws/audio/abc-1/offsets?proxy=shp");
  // Empty segments of the base path are dropped, and the slashes inside a given segment are
  // escaped, not split.
  u = ProxiedWsURL("http://127.0.0.1:9/base//x/", {"ws", "audio", "a/../../admin", "offsets"});
  EXPECT_EQ(u.value_or(""), "wss://127.0.0.1:9/base/x/ws/audio/a%2F..%2F..%2Fadmin/offsets?proxy=shp");
  for (const char* bad : {"..", ".", ""}) EXPECT_FALSE(ProxiedWsURL("https://h:1/", {"ws", "audio", bad, "offsets"}));
}

TEST(ForwarderTest, SecondClientReplacesTheFirst) {
  ProxyEnv env;
  auto toClient = std::make_shared<websocket::MessageQueue>(64);
  auto fromClient = std::make_shared<websocket::MessageQueue>(64);
  auto fwd = NewForwarder(base::Background(), toClient, fromClient);
  std::mutex mu;
  std::vector<base::Status> results;
  // The server side of each upgraded socket is the client's offsets socket.
  WSTestServer srv([&](websocket::WSConn& c, const Upgrade&, WSTestServer&) {
    // The no-op deleter leaves ownership of c with the server. The handler stays blocked in
    // AttachClient for as long as the socket is attached.
    std::shared_ptr<websocket::WSConn> alias(&c, [](websocket::WSConn*) {});
    auto st = fwd->AttachClient(alias);
    std::lock_guard g(mu);
    results.push_back(st);
  });
  auto dial = [&] { return *websocket::NewDialer()->DialContext(base::Background(), srv.URL(), {}); };
  auto first = dial();
  fwd->SendDropOldest("one");
  auto m = first->ReadMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "one");
  ASSERT_TRUE(first->WriteMessage(websocket::kTextMessage, "up"));
  EXPECT_EQ(fromClient->Pop(base::Background(), 5s).value_or(""), "up");

  // The second upgrade calls AttachClient, which cancels the first client and waits for it, so the
  // first socket then sees close code 1000.
  auto second = dial();
  m = first->ReadMessage();
  ASSERT_FALSE(m);
  EXPECT_EQ(websocket::CloseCode(m.error()), 1000);
  // Queued after the replacement, so only the second socket can receive it.
  fwd->SendDropOldest("two");
  m = second->ReadMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "two");
  // The first client's close frame can arrive before its attach call has returned.
  for (int i = 0; i < 250; ++i) {
    {
      std::lock_guard g(mu);
      if (!results.empty()) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  {
    std::lock_guard g(mu);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0]) << "a replaced client ends without failure";
  }
  // Closing without a close frame makes the second attach end with a read error.
  second->Close();
  for (int i = 0; i < 250; ++i) {
    {
      std::lock_guard g(mu);
      if (results.size() == 2) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  std::lock_guard g(mu);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(results[1]) << "a client that went away is a read failure";
  fwd->Cancel();
}

TEST(InterfaceDialerTest, LeavesFromTheGivenAddress) {
  ProxyEnv env;
  WSTestServer srv(
      [](websocket::WSConn& c, const Upgrade& u, WSTestServer& s) { (void)router::testing::ReadAll(c, u, s); });
  ASSERT_TRUE(InterfaceDialer("127.0.0.3")->DialContext(base::Background(), srv.URL(), {}));
  ASSERT_TRUE(srv.WaitForRequests(1, 5s));
  // rfind at position 0 checks that the address starts with that prefix.
  EXPECT_EQ(srv.Requests()[0].remoteAddr.rfind("127.0.0.3:", 0), 0u) << srv.Requests()[0].remoteAddr;
}

}  // namespace
}  // namespace streamhop::wsproxy
