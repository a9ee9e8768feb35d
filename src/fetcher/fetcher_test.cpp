/*
 * Tests the backend request layer end to end against a local TestServer and TestProxy. The cases
 * cover what goes on the wire, and how credentials, status codes, decoding, size limits,
 * cancellation, proxies and TLS behave, and what the Debug log records. Each FetcherTest builds a
 * fresh fetcher, a capturing log handler and a server, after clearing the proxy environment so
 * loopback traffic never reaches the machine's own proxy. Most cases call DoRequest and then
 * inspect the requests the server recorded, so the error text checked is the one callers see, with
 * its "failed to send request" or "failed to read response body" prefixes.
 */
#include "fetcher/fetcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <set>
#include <random>
#include <thread>

#include <zlib.h>

#include "base/context.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/testing/log.h"
#include "base/testing/process.h"
#include "base/testing/wait.h"
#include "fetcher/cookie.h"
#include "fetcher/testing/server.h"

namespace streamhop::fetcher {
namespace {

using namespace std::chrono_literals;
using base::testing::CaptureHandler;
using testing::Answer;
using testing::Hang;
using testing::Reply;
using testing::TestProxy;
using testing::TestServer;

// Both letter cases are listed so neither form left in the environment can route test traffic.
constexpr const char* kProxyVars[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                      "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// Clears every proxy variable for the test and restores the outer values afterwards, so the
// machine's own proxy never sees loopback test traffic.
class ProxyEnv {
 public:
  // Saves each variable's outer value, or nullopt when it was unset, in the order of kProxyVars,
  // and then removes it.
  ProxyEnv() {
    for (const char* v : kProxyVars) {
      const char* cur = std::getenv(v);
      saved_.push_back(cur ? std::optional<std::string>(cur) : std::nullopt);
      ::unsetenv(v);
    }
  }
  // Restores by index against the saved values: a variable that was unset before is unset again
  // rather than set to empty.
  ~ProxyEnv() {
    for (size_t i = 0; i < std::size(kProxyVars); ++i) {
      if (saved_[i]) ::setenv(kProxyVars[i], saved_[i]->c_str(), 1);
      else ::unsetenv(kProxyVars[i]);
    }
  }
  // The change stays in force until this object is destroyed.
  void Set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

 private:
  std::vector<std::optional<std::string>> saved_;
};

// A small JSON round-trip type; VisitFields gives the codec lower-case keys, though decoding also
// matches "Name".
struct Echo {
  std::string Name;
  int Count = 0;
  double Ratio = 0;
  template <class V>
  void VisitFields(V& v) {
    v("name", Name);
    v("count", Count);
    v("ratio", Ratio);
  }
};

// Splits a Cookie header into its trimmed pairs as a set, so tests compare cookies without
// depending on the order the jar writes them.
std::set<std::string> CookiePairs(const std::string& header) {
  std::set<std::string> out;
  size_t pos = 0;
  while (pos <= header.size()) {
    size_t semi = header.find(';', pos);
    std::string part = header.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos);
    while (!part.empty() && part.front() == ' ') part.erase(0, 1);
    if (!part.empty()) out.insert(part);
    if (semi == std::string::npos) break;
    pos = semi + 1;
  }
  return out;
}

class FetcherTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so env_ clears the proxy variables before server_
  // starts and before the fetcher exists.
  FetcherTest() : capture_(std::make_shared<CaptureHandler>()), logger_(capture_) {
    fetcher_ = NewAuthenticatedFetcher();
  }
  void Login() {
    // Covers a quoted value with a space and the __Host- and __Secure- prefixed names, all of
    // which must reach the server unchanged.
    fetcher_->Update("https://app.example", "JWT=abc.def-ghi; theme=\"dark mode\"; __Host-sid=h1; __Secure-t=s1");
    fetcher_->UpdateUserAgent("DesktopClient/1.0");
  }

  ProxyEnv env_;
  TestServer server_;
  std::shared_ptr<CaptureHandler> capture_;
  base::log::Logger logger_;
  std::shared_ptr<AuthenticatedFetcher> fetcher_;
};

TEST_F(FetcherTest, SendsCredentialsTraceAndJsonBody) {
  Login();
  server_.Push(Answer(200, R"({"name":"ok","count":3,"ratio":0.5})"));
  Echo out;
  // A PUT with a value makes DoRequest marshal the body and decode the 200 answer into out.
  auto st = DoRequest(base::Background(), *fetcher_, logger_, "PUT", server_.URL() + "/a/b", Echo{"in", 1, 2.5}, &out);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(out.Name, "ok");
  EXPECT_EQ(out.Count, 3);

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.path, "/a/b");
  EXPECT_EQ(r.body, R"({"name":"in","count":1,"ratio":2.5})");
  ASSERT_TRUE(r.Has("Cookie"));
  EXPECT_EQ(CookiePairs(*r.Get("Cookie")),
            (std::set<std::string>{"JWT=abc.def-ghi", "theme=\"dark mode\"", "__Host-sid=h1", "__Secure-t=s1"}));
  EXPECT_EQ(*r.Get("Origin"), "https://app.example");
  EXPECT_EQ(*r.Get("User-Agent"), "DesktopClient/1.0");
  EXPECT_EQ(*r.Get("Content-Type"), "application/json");
  ASSERT_TRUE(r.Has("X-Orvane-Trace"));
  const std::string trace = *r.Get("X-Orvane-Trace");
  // Ten characters from digits and lower-case letters, as generateRandomTraceID promises.
  EXPECT_EQ(trace.size(), 10u);
  EXPECT_EQ(trace.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos);
  // HeaderLines blanks Expect, so no 100-continue header goes out even with a body.
  EXPECT_FALSE(r.Has("Expect"));

  // Both Debug lines carry the same trace id; no header value reaches the log.
  auto recs = capture_->Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].message, "Sending request");
  EXPECT_EQ(recs[0].level, base::log::kDebug);
  EXPECT_EQ(CaptureHandler::AttrText(recs[0], "url"), server_.URL() + "/a/b");
  EXPECT_EQ(CaptureHandler::AttrText(recs[0], "requestBody"), r.body);
  EXPECT_EQ(CaptureHandler::AttrText(recs[0], "traceId"), trace);
  EXPECT_EQ(recs[1].message, "Received response");
  EXPECT_EQ(CaptureHandler::AttrText(recs[1], "method"), "PUT");
  EXPECT_EQ(CaptureHandler::AttrText(recs[1], "status"), "200 OK");
  EXPECT_EQ(CaptureHandler::AttrText(recs[1], "responseBody"), R"({"name":"ok","count":3,"ratio":0.5})");
  EXPECT_EQ(CaptureHandler::AttrText(recs[1], "traceId"), trace);
  // The cookie and origin values must not appear in any attribute, including the url and the
  // bodies.
  for (const auto& rec : recs)
    for (const auto& a : rec.attrs) {
      EXPECT_EQ(a.value.Text().find("abc.def-ghi"), std::string::npos) << a.key;
      EXPECT_EQ(a.value.Text().find("app.example"), std::string::npos) << a.key;
    }
}

// GET, DELETE and POST without a value must each send no body and no Content-Type; for POST this
// relies on the blank Content-Type line.
TEST_F(FetcherTest, BodylessCallsCarryNoBodyNorContentType) {
  Login();
  for (const char* method : {"GET", "DELETE", "POST"}) {
    auto st = DoRequest(base::Background(), *fetcher_, logger_, method, server_.URL() + "/x", kNoBody);
    ASSERT_TRUE(st) << method << ": " << st.error().Message();
  }
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    EXPECT_FALSE(r.Has("Content-Type")) << r.method;
    EXPECT_TRUE(r.body.empty()) << r.method;
  }
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[1].method, "DELETE");
  EXPECT_EQ(reqs[2].method, "POST");
  // The path is sent as built.
  ASSERT_TRUE(DoRequest(base::Background(), *fetcher_, logger_, "GET", server_.URL() + "//a/../b/./c", kNoBody));
  // PATH_AS_IS keeps the double slash and the dot segments in the target.
  EXPECT_EQ(server_.Requests().back().target, "//a/../b/./c");
  // A fresh trace id per call.
  EXPECT_NE(*reqs[0].Get("X-Orvane-Trace"), *reqs[1].Get("X-Orvane-Trace"));
  // Without a request value the first Debug line has url and traceId only.
  auto recs = capture_->Records();
  EXPECT_FALSE(CaptureHandler::HasAttr(recs[0], "requestBody"));
  EXPECT_TRUE(CaptureHandler::HasAttr(recs[0], "traceId"));
}

TEST_F(FetcherTest, NothingIsSentWithoutUsableCredentials) {
  struct Case {
    std::string origin, cookie, want;
  };
  // The cases follow the order the checks run. The cookie is parsed before the origin is looked
  // at, so an empty origin with an empty cookie reports the blank cookie. A CR LF in the origin is
  // caught when the header lines are built.
  const Case cases[] = {
      {"", "", "failed to send request: failed to parse cookies: blank cookie"},
      {"https://o", "", "failed to send request: failed to parse cookies: blank cookie"},
      {"https://o", "novalue", "failed to send request: failed to parse cookies: '=' not found in cookie"},
      {"https://o", "a=1;", "failed to send request: failed to parse cookies: '=' not found in cookie"},
      {"https://o", "bad name=1", "failed to send request: failed to parse cookies: invalid cookie name"},
      {"https://o", "a=b\\c", "failed to send request: failed to parse cookies: invalid cookie value"},
      {"", "JWT=x", "failed to send request: missing Origin header"},
      {"https://o\r\nX-Evil: 1", "JWT=x",
       "failed to send request: failed to make request to API: invalid header field \"Origin\""},
  };
  for (const auto& c : cases) {
    fetcher_->Update(c.origin, c.cookie);
    auto st = DoRequest(base::Background(), *fetcher_, logger_, "GET", server_.URL() + "/x", kNoBody);
    ASSERT_FALSE(st) << c.cookie;
    EXPECT_EQ(st.error().Message(), c.want);
  }
  // Gives any request that slipped out time to reach the server before the count is checked.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(FetcherTest, EveryStatusButOkIsUnexpected) {
  Login();
  // Other success statuses, a redirect and error statuses all count as unexpected; 302 is not
  // followed.
  for (int code : {201, 204, 302, 400, 404, 500}) {
    server_.Push(Answer(code, R"({"name":"x"})"));
    Echo out;
    auto st = DoRequest(base::Background(), *fetcher_, logger_, "POST", server_.URL() + "/s", Echo{}, &out);
    ASSERT_FALSE(st) << code;
    // Wrapping once more shows the payload survives further wrapping and is still found by
    // base::As.
    const auto* use = base::As<UnexpectedStatusError>(base::Wrap("failed to call", st.error()));
    ASSERT_NE(use, nullptr) << code;
    EXPECT_EQ(use->StatusCode, code);
    EXPECT_EQ(st.error().Message(), "received non-200 response: " + use->Status);
    // out stays empty: a non-200 body is never decoded, even when it is valid JSON.
    EXPECT_TRUE(out.Name.empty()) << "body decoded for " << code;
  }
  server_.Push(Answer(404));
  auto st = DoRequest(base::Background(), *fetcher_, logger_, "GET", server_.URL() + "/s", kNoBody);
  EXPECT_EQ(st.error().Message(), "received non-200 response: 404 Not Found");
  // The server's own reason phrase is kept in Status in place of the standard one.
  Reply overloaded = Answer(503);
  overloaded.reason = "Overloaded Today";
  server_.Push(overloaded);
  st = DoRequest(base::Background(), *fetcher_, logger_, "GET", server_.URL() + "/s", kNoBody);
  EXPECT_EQ(st.error().Message(), "received non-200 response: 503 Overloaded Today");
}

TEST_F(FetcherTest, DecodingOfOkAnswers) {
  Login();
  struct Case {
    std::string body;
    bool decode;
    bool ok;
  };
  // Each case gives the body, whether to decode into Echo, and the expected success. Without a
  // decoder, any 200 body succeeds. With one, an empty body, a string or 1.5 for the int field,
  // and a top-level array all fail, while "Name" matches the lower-case key and an unknown key is
  // skipped. Inside the object, 255 nested arrays decode and 256 do not. Brackets inside a string
  // do not count, and 100000 levels fail as a decode error.
  const Case cases[] = {
      {"", false, true},
      {"", true, false},
      {"not json", false, true},
      {"not json", true, false},
      {R"({"count":"three"})", true, false},
      {R"({"count":1.5})", true, false},
      {R"([1,2])", true, false},
      {R"({"Name":"case","unknown":1})", true, true},
      {R"({"Name":"case","unknown":)" + std::string(256, '[') + std::string(256, ']') + "}", true, false},
      {R"({"Name":"case","unknown":)" + std::string(255, '[') + std::string(255, ']') + "}", true, true},
      {R"({"Name":"case","unknown":"[[[[\"[[)" + std::string(300, '[') + "\"}", true, true},
      {std::string(100000, '[') + std::string(100000, ']'), true, false},
  };
  for (const auto& c : cases) {
    server_.Push(Answer(200, c.body));
    Echo out;
    auto st = c.decode ? DoRequest(base::Background(), *fetcher_, logger_, "GET", server_.URL() + "/d", kNoBody, &out)
                       : DoRequest(base::Background(), *fetcher_, logger_, "GET", server_.URL() + "/d", kNoBody);
    EXPECT_EQ(st.has_value(), c.ok) << c.body;
    if (!st) {
      // Every failure here is a decode failure, never a transport one.
      EXPECT_TRUE(st.error().Message().starts_with("failed to decode response: ")) << st.error().Message();
    } else if (c.decode) {
      EXPECT_EQ(out.Name, "case");
    }
  }
}

TEST_F(FetcherTest, CancellingAHangingCallReturnsTheContextErrorPromptly) {
  Login();
  server_.Push(Hang());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancels only once the server holds the request, so the cancel hits a call that is already
  // waiting on the network.
  std::thread canceller([&, c = cancel] {
    server_.WaitForRequests(1, 5s);
    std::this_thread::sleep_for(50ms);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  auto st = DoRequest(ctx, *fetcher_, logger_, "GET", server_.URL() + "/hang", kNoBody);
  auto elapsed = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameAs(base::Canceled())) << st.error().Message();
  EXPECT_LT(elapsed, 5s);  // the hang never ends by itself
  // The cancelled call must also close its connection, which the server records as a hang closed
  // by the client.
  EXPECT_TRUE(server_.WaitForClientClosedHangs(1, 2s));

  server_.Push(Hang());
  // A 100 ms deadline ends the second hang with DeadlineExceeded instead of Canceled.
  auto [tctx, tcancel] = base::WithTimeout(base::Background(), 100ms);
  st = DoRequest(tctx, *fetcher_, logger_, "GET", server_.URL() + "/hang", kNoBody);
  tcancel();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameAs(base::DeadlineExceeded())) << st.error().Message();

  // Already cancelled: nothing is sent.
  auto [dctx, dcancel] = base::WithCancel(base::Background());
  dcancel();
  size_t before = server_.RequestCount();
  st = DoRequest(dctx, *fetcher_, logger_, "GET", server_.URL() + "/x", kNoBody);
  ASSERT_FALSE(st);
  // The message is the bare context error with no prefix, and the server count stays unchanged.
  EXPECT_EQ(st.error().Message(), "context canceled");
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server_.RequestCount(), before);
}

// Calls on tasks whose contexts end all return at once, and every connection they held is
// closed: the server sees each go, and the process holds no descriptor more than before.
TEST_F(FetcherTest, CancelledCallsLetGoOfTheirConnections) {
  Login();
  constexpr int kCalls = 24;
  // What the first calls set up for good (each worker's multi handle) counts in the baseline.
  {
    base::TaskGroup warm;
    for (int i = 0; i < 2 * base::WorkerCount(); i++)
      (void)warm.Go(
          [&] { (void)DoRequest(base::Background(), *fetcher_, logger_, "GET", server_.URL() + "/warm", kNoBody); });
    warm.Wait();
  }
  const int fdsBefore = base::testing::OpenFds();
  for (int i = 0; i < kCalls; i++) server_.Push(Hang());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::atomic<int> cancelled{0};
  base::TaskGroup calls;
  for (int i = 0; i < kCalls; i++)
    (void)calls.Go([&, c = ctx] {
      auto st = DoRequest(c, *fetcher_, logger_, "GET", server_.URL() + "/hang", kNoBody);
      if (!st && st.error().SameAs(base::Canceled())) cancelled++;
    });
  // Cancels only once all 24 calls hold an open connection at the server.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return server_.OpenConnections() == kCalls; }, 5s));
  const auto t0 = std::chrono::steady_clock::now();
  cancel();
  calls.Wait();
  // All 24 tasks must return within a second of the cancel, and each must report Canceled.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(cancelled.load(), kCalls);
  EXPECT_TRUE(base::testing::WaitUntil([&] { return server_.OpenConnections() == 0; }, 2s));
  // Open descriptors may not exceed the warmed-up baseline, so no socket outlives its cancelled
  // call.
  EXPECT_TRUE(base::testing::WaitUntil([&] { return base::testing::OpenFds() <= fdsBefore; }, 2s))
      << base::testing::OpenFds() << " descriptors, " << fdsBefore << " before";
}

TEST_F(FetcherTest, SlowCallsNeverHoldTheCredentialLock) {
  Login();
  server_.Push(Hang());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // This call hangs at the server while the threads below update credentials and make their own
  // calls.
  std::thread slow([&, c = ctx] { (void)DoRequest(c, *fetcher_, logger_, "GET", server_.URL() + "/slow", kNoBody); });
  ASSERT_TRUE(server_.WaitForRequests(1, 5s));
  // Meanwhile the middleware keeps writing and other calls keep going.
  std::vector<std::thread> calls;
  for (int i = 0; i < 4; ++i)
    calls.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k) {
        fetcher_->Update("https://o" + std::to_string(i), "JWT=v" + std::to_string(k));
        fetcher_->UpdateUserAgent("UA" + std::to_string(k));
        EXPECT_TRUE(DoRequest(base::Background(), *fetcher_, logger_, "GET", server_.URL() + "/fast", kNoBody));
      }
    });
  for (auto& t : calls) t.join();
  // One slow call plus 4 threads of 5 calls gives 21; a lock held across the slow call would block
  // the Update calls, and the joins would not finish.
  EXPECT_EQ(server_.RequestCount(), 21u);
  cancel();
  slow.join();
}

// Calls from tasks of one worker: a waiting call parks its task, so the worker starts the
// others meanwhile, and a cancelled one gives the worker back at once.
TEST_F(FetcherTest, WaitingCallsFromTasksShareOneWorker) {
  Login();
  constexpr int kCalls = 20;
  for (int i = 0; i < kCalls; ++i) server_.Push(Hang());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::atomic<int> cancelled{0};
  base::Event done;
  base::GoOn(base::NextWorker(), [&, c = ctx] {
    base::TaskGroup calls;
    for (int i = 0; i < kCalls; ++i)
      calls.GoTask([&] {
        auto st = DoRequest(c, *fetcher_, logger_, "GET", server_.URL() + "/wait", kNoBody);
        if (!st && st.error().SameAs(base::Canceled())) cancelled++;
      });
    calls.Wait();
    done.Set();
  });
  EXPECT_TRUE(server_.WaitForRequests(kCalls, 10s)) << "only " << server_.RequestCount() << " calls reached the server";
  cancel();
  ASSERT_TRUE(done.Wait(base::Background(), 10s));
  EXPECT_EQ(cancelled.load(), kCalls);
  // All 20 connections must be closed by the client after the cancel.
  EXPECT_TRUE(server_.WaitForClientClosedHangs(kCalls, 5s));
}

// Answers of many socket reads arrive whole on tasks.
TEST_F(FetcherTest, LargeAnswersArriveWholeOnTasks) {
  Login();
  // A name of 1 MiB needs many socket reads and puts the body over the 1 MiB trim threshold.
  const std::string name(1u << 20, 'n');
  constexpr int kCalls = 4;
  for (int i = 0; i < kCalls; ++i) server_.Push(Answer(200, R"({"name":")" + name + R"(","count":7,"ratio":1})"));
  std::atomic<int> whole{0};
  base::Event done;
  base::GoOn(base::NextWorker(), [&] {
    base::TaskGroup calls;
    for (int i = 0; i < kCalls; ++i)
      calls.GoTask([&] {
        Echo out;
        auto st = DoRequest(base::Background(), *fetcher_, logger_, "GET", server_.URL() + "/big", kNoBody, &out);
        // Counts only answers decoded in full, with the exact name and count.
        if (st && out.Name == name && out.Count == 7) whole++;
      });
    calls.Wait();
    done.Set();
  });
  ASSERT_TRUE(done.Wait(base::Background(), 30s));
  EXPECT_EQ(whole.load(), kCalls);
}

// The context can end after the answer arrived; the caller still sees only its error.
TEST(DoRequestTest, ContextEndingAfterTheAnswerWins) {
  // A fetcher that cancels the context inside Do and still returns a valid 200 answer.
  struct CancelsOnDo : Fetcher {
    base::CancelFunc cancel;
    base::Result<Response> Do(Request) override {
      cancel();
      return Response{200, "200 OK", "{}", std::nullopt};
    }
  };
  auto [ctx, cancel] = base::WithCancel(base::Background());
  CancelsOnDo f;
  f.cancel = cancel;
  Echo out;
  // Port 1 is never contacted, because the fake fetcher answers instead.
  auto st = DoRequest(ctx, f, base::log::Logger(), "GET", "http://127.0.0.1:1/x", kNoBody, &out);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameAs(base::Canceled()));
}

TEST_F(FetcherTest, BodyFailuresAreReadFailures) {
  Login();
  auto small = NewAuthenticatedFetcher({WithMaxBodyBytes(1024)});
  small->Update("https://o", "JWT=x");
  // Exactly 1024 bytes is within the limit, while 1025 fails with the limit in the message.
  server_.Push(Answer(200, std::string(1024, 'a')));
  EXPECT_TRUE(DoRequest(base::Background(), *small, logger_, "GET", server_.URL() + "/big", kNoBody));
  server_.Push(Answer(200, std::string(1025, 'a')));
  auto st = DoRequest(base::Background(), *small, logger_, "GET", server_.URL() + "/big", kNoBody);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to read response body: response body exceeds 1024 bytes");

  // The default cap is 16 MiB.
  server_.Push(Answer(200, std::string(AuthenticatedFetcher::kDefaultMaxBodyBytes + 1, 'b')));
  st = DoRequest(base::Background(), *fetcher_, logger_, "GET", server_.URL() + "/huge", kNoBody);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to read response body: response body exceeds 16777216 bytes");

  // A body cut off after the status line is a body read failure, not a send failure.
  Reply cut = Answer(200, "{\"name\":");
  cut.truncate = true;
  server_.Push(cut);
  st = DoRequest(base::Background(), *fetcher_, logger_, "GET", server_.URL() + "/cut", kNoBody);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("failed to read response body: ")) << st.error().Message();
}

std::string Gzip(const std::string& in) {
  z_stream z{};
  // Window bits of 15 + 16 select the zlib gzip wrapper, matching the Content-Encoding the replies
  // declare; level 9 and memLevel 9 are used.
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives room for the whole output, so one deflate call with Z_FINISH completes the
  // stream.
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Answers over the limit fail as body read failures with the limit in the text: one that
// declares more is refused before any of it is read (its server waits in vain for the rest),
// one that inflates beyond the limit once the limit is reached; a gzip answer whose declared
// length is over the limit but whose body is within it is taken.
TEST_F(FetcherTest, AnswersOverTheLimitAreRefusedAndLetGo) {
  auto small = NewAuthenticatedFetcher({WithMaxBodyBytes(4096)});
  small->Update("https://o", "JWT=x");
  const std::string tooLarge = "failed to read response body: response body exceeds 4096 bytes";

  Reply declared;
  // Declares a length of 2^40 bytes but sends only a few bytes, so the refusal must come from the
  // declared length and not from reading.
  declared.announce = 1ull << 40;
  declared.body = "{\"name\":";
  // The same reply answered to HEAD: no body follows, so the declared length is not refused.
  Reply head = declared;
  // 1 MiB of spaces compresses far below the limit but inflates far past 4096 bytes.
  Reply bomb = Answer(200, Gzip(std::string(1u << 20, ' ')));
  bomb.headers = {{"Content-Encoding", "gzip"}};
  // 4090 random bytes from a fixed seed, plus two quotes, inflate to 4092 bytes, which is within
  // 4096, while the compressed body is larger than 4096, as asserted below.
  std::string noise(4090, '\0');
  std::mt19937 rng(7);
  for (auto& ch : noise) ch = static_cast<char>(rng());
  Reply incompressible = Answer(200, Gzip("\"" + noise + "\""));
  incompressible.headers = {{"Content-Encoding", "gzip"}};
  ASSERT_GT(incompressible.body.size(), 4096u);

  struct Case {
    const char* name;
    Reply reply;
    const char* method;
    std::string want;  // "" for success
  };
  for (auto& c : std::vector<Case>{{"declared over the limit", declared, "GET", tooLarge},
                                   {"declared over the limit, no body follows", head, "HEAD", ""},
                                   {"gzip bomb", bomb, "GET", tooLarge},
                                   {"gzip over the limit, inflating within it", incompressible, "GET", ""}}) {
    SCOPED_TRACE(c.name);
    server_.Push(c.reply);
    const auto t0 = std::chrono::steady_clock::now();
    auto st = DoRequest(base::Background(), *small, logger_, c.method, server_.URL() + "/big", kNoBody);
    // Each case must finish quickly, so a refusal never waits for the rest of a body.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.want);
    }
    // Refused answers must also leave no connection open at the server.
    EXPECT_TRUE(base::testing::WaitUntil([&] { return server_.OpenConnections() == 0; }, 2s));
  }
}

TEST_F(FetcherTest, TransportAndBuildFailures) {
  Login();
  // Takes the port of a server that is then destroyed, so the connection is refused.
  int deadPort;
  {
    TestServer gone;
    deadPort = gone.Port();
  }
  auto st = DoRequest(base::Background(), *fetcher_, logger_, "GET",
                      "http://127.0.0.1:" + std::to_string(deadPort) + "/x", kNoBody);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("failed to send request: failed to make request to API: "))
      << st.error().Message();
  // A transport failure must not be taken for a context error.
  EXPECT_FALSE(base::IsContextError(st.error()));

  // ftp fails while sending, not at request creation.
  st = DoRequest(base::Background(), *fetcher_, logger_, "GET", "ftp://127.0.0.1/x", kNoBody);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("failed to send request: failed to make request to API: "))
      << st.error().Message();

  // An unparsable URL and a method with a space fail in NewRequest, before any credentials are
  // used.
  for (auto [method, url] : {std::pair{"GET", std::string("http://[bad")}, std::pair{"BAD METHOD", server_.URL()}}) {
    st = DoRequest(base::Background(), *fetcher_, logger_, method, url, kNoBody);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with("failed to create request: ")) << st.error().Message();
  }

  // NaN has no JSON form, so marshalling fails, the failure is logged at Debug, and nothing is
  // sent.
  Echo bad{"x", 1, std::nan("")};
  st = DoRequest(base::Background(), *fetcher_, logger_, "POST", server_.URL(), bad);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("failed to marshal request body: ")) << st.error().Message();
  auto recs = capture_->Records();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back().message, "Failed to marshal request body");
  EXPECT_TRUE(CaptureHandler::HasAttr(recs.back(), "error"));
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(FetcherTest, JarKeepsBackendCookiesAndReplacesClientOnes) {
  fetcher_->Update("https://o", "JWT=first");
  Reply setCookie = Answer(200);
  // A backend cookie set with Path=/ must be sent on later requests alongside the client's cookie.
  setCookie.headers = {{"Set-Cookie", "srv=1; Path=/"}};
  server_.Push(setCookie);
  ASSERT_TRUE(DoRequest(base::Background(), *fetcher_, logger_, "GET", server_.URL() + "/a/x", kNoBody));
  // Updating the client cookie replaces JWT in the jar instead of adding a second pair.
  fetcher_->Update("https://o", "JWT=second");
  ASSERT_TRUE(DoRequest(base::Background(), *fetcher_, logger_, "GET", server_.URL() + "/a/y", kNoBody));
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(CookiePairs(*reqs[0].Get("Cookie")), (std::set<std::string>{"JWT=first"}));
  EXPECT_EQ(CookiePairs(*reqs[1].Get("Cookie")), (std::set<std::string>{"JWT=second", "srv=1"}));
}

TEST_F(FetcherTest, ProxyEnvironmentRoutesRequests) {
  Login();
  TestProxy proxy;
  const std::string target = server_.URL() + "/via";
  struct Case {
    const char* var;
    bool bypass;
  };
  // Lower-case, upper-case and ALL_PROXY variables must each route through the proxy, while a
  // NO_PROXY that names the server host bypasses it.
  for (auto c : {Case{"http_proxy", false}, Case{"HTTP_PROXY", false}, Case{"ALL_PROXY", false},
                 Case{"http_proxy", true}, Case{"HTTP_PROXY", true}}) {
    // A fresh ProxyEnv per case clears what the previous case set and restores the outer values on
    // exit.
    ProxyEnv env;
    env.Set(c.var, proxy.URL());
    if (c.bypass) env.Set("NO_PROXY", "127.0.0.1");
    size_t before = proxy.RequestLines().size();
    auto st = DoRequest(base::Background(), *fetcher_, logger_, "GET", target, kNoBody);
    ASSERT_TRUE(st) << c.var << ": " << st.error().Message();
    auto lines = proxy.RequestLines();
    if (c.bypass) {
      EXPECT_EQ(lines.size(), before) << c.var;
    } else {
      ASSERT_EQ(lines.size(), before + 1) << c.var;
      // Through a plain proxy, the request line carries the absolute URL.
      EXPECT_EQ(lines.back(), "GET " + target + " HTTP/1.1");
    }
  }
  // All five calls reach the server, whether through the proxy or directly.
  EXPECT_EQ(server_.RequestCount(), 5u);
}

TEST(FetcherTlsTest, HttpsWithTrustedCertificateAndThroughConnectProxy) {
  ProxyEnv env;
  // A TLS server whose certificate is issued by the authority in CAFile.
  TestServer tls(TestServer::Options{.tls = true});
  auto f = NewAuthenticatedFetcher({WithCAFile(tls.CAFile())});
  f->Update("https://o", "__Host-JWT=secret");
  base::log::Logger logger;
  auto st = DoRequest(base::Background(), *f, logger, "POST", tls.URL() + "/secure", Echo{"s", 1, 1});
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_EQ(tls.RequestCount(), 1u);
  // The __Host- cookie arrives as the only pair, unchanged.
  EXPECT_EQ(*tls.Requests()[0].Get("Cookie"), "__Host-JWT=secret");

  // Unknown issuer: refused.
  auto untrusting = NewAuthenticatedFetcher();
  untrusting->Update("https://o", "JWT=secret");
  st = DoRequest(base::Background(), *untrusting, logger, "GET", tls.URL() + "/secure", kNoBody);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("failed to send request: failed to make request to API: "));

  TestProxy proxy;
  // env clears this variable again when the test ends.
  env.Set("HTTPS_PROXY", proxy.URL());
  st = DoRequest(base::Background(), *f, logger, "GET", tls.URL() + "/tunnel", kNoBody);
  ASSERT_TRUE(st) << st.error().Message();
  auto lines = proxy.RequestLines();
  ASSERT_EQ(lines.size(), 1u);
  // HTTPS goes through a CONNECT tunnel: the proxy sees only the host and port, while the path
  // reaches the server inside TLS.
  EXPECT_EQ(lines[0], "CONNECT 127.0.0.1:" + std::to_string(tls.Port()) + " HTTP/1.1");
  EXPECT_EQ(tls.Requests().back().path, "/tunnel");
}

TEST(RedactTest, IcePasswordsLeaveTheLogLines) {
  // The ice-pwd value is replaced up to the escaped line break or the closing quote, and ice-ufrag
  // stays.
  EXPECT_EQ(RedactBodyForLog(R"({"sdp":"v=0\r\na=ice-ufrag:u\r\na=ice-pwd:s3cr3t\r\nm=audio"})"),
            R"({"sdp":"v=0\r\na=ice-ufrag:u\r\na=ice-pwd:[redacted]\r\nm=audio"})");
  // Every occurrence is replaced, not just the first.
  EXPECT_EQ(RedactBodyForLog("a=ice-pwd:abc\r\na=ice-pwd:def"), "a=ice-pwd:[redacted]\r\na=ice-pwd:[redacted]");
  EXPECT_EQ(RedactBodyForLog(R"({"sdp":"a=ice-pwd:zz"})"), R"({"sdp":"a=ice-pwd:[redacted]"})");
  EXPECT_EQ(RedactBodyForLog("plain"), "plain");
}

TEST(CookieTest, ParseHeader) {
  // Blanks around pairs and around the whole text are trimmed, an empty value is allowed, and
  // quotes stay in the value.
  auto ok = ParseCookieHeader("  a=1;b=;  JWT=x.y-z_~ ; q=\"quoted v\"  ");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 4u);
  EXPECT_EQ((*ok)[0].Name, "a");
  EXPECT_EQ((*ok)[1].Value, "");
  EXPECT_EQ((*ok)[2].Value, "x.y-z_~");
  EXPECT_EQ((*ok)[3].Value, "\"quoted v\"");
  // Each of these fails: empty or blank text, no '=', an empty name, an empty pair, a pair without
  // '=' after a ';', a space or '(' in the name, a control character or tab in the value, and an
  // unbalanced quote.
  for (const char* bad : {"", "   ", "a", "=1", "a=1;;b=2", "a b=1", "a=\x01", "a=x;y", "a=\"x", "a=1\tb", "a(=1"})
    EXPECT_FALSE(ParseCookieHeader(bad)) << bad;
  EXPECT_EQ(DefaultCookiePath(""), "/");
  EXPECT_EQ(DefaultCookiePath("/x"), "/");
  EXPECT_EQ(DefaultCookiePath("/a/b/c"), "/a/b");
}

}  // namespace
}  // namespace streamhop::fetcher
