// The router over real loopback connections: TLS, certificate, keep-alive, concurrency,
// limits, broken clients and shutdown.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <thread>

#include <openssl/x509v3.h>

#include "base/lock.h"
#include "base/sync.h"
#include "fetcher/fetcher.h"
#include "router/router.h"
#include "base/testing/clock.h"
#include "base/testing/log.h"
#include "base/testing/process.h"
#include "base/testing/wait.h"
#include "router/testing/http.h"

namespace streamhop::router {
namespace {

using namespace std::chrono_literals;
using base::testing::CaptureHandler;
using testing::DoHTTP;
using testing::HTTPOptions;
using testing::TLSClient;

struct Named {
  std::string Name;
  template <class V>
  void VisitFields(V& v) {
    v("Name", Name);
  }
};

// A router serving on a loopback port from a task of its own.
class Served {
 public:
  explicit Served(bool tls = true, std::vector<Option> opts = {},
                  std::shared_ptr<fetcher::AuthenticatedFetcher> f = fetcher::NewAuthenticatedFetcher())
      : fetcher(std::move(f)) {
    router = NewRouter(base::Background(), base::log::Logger(logs), fetcher, "streamhop.local", std::move(opts));
    auto l = Listener::Listen("127.0.0.1", 0);
    EXPECT_TRUE(l) << (l ? "" : l.error().Message());
    port = l->Port();
    listener = std::move(*l);
    this->tls = tls;
  }
  void Start() {
    result = std::async(std::launch::async, [this] {
      return tls ? router->ServeTLS(std::move(listener)) : router->Serve(std::move(listener));
    });
  }
  ~Served() {
    if (result.valid()) {
      router->Cancel();
      result.wait();
    }
  }
  std::string URL(const std::string& path) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + path;
  }
  base::Status Stop() {
    router->Cancel();
    base::Status st = result.get();
    router->Wait();
    return st;
  }

  std::shared_ptr<CaptureHandler> logs = std::make_shared<CaptureHandler>();
  std::shared_ptr<fetcher::AuthenticatedFetcher> fetcher;
  std::shared_ptr<Router> router;
  Listener listener;
  uint16_t port = 0;
  bool tls = true;
  std::future<base::Status> result;
};

void AddRoutes(Router& r) {
  Handle<Empty, std::string>(
      r, "GET", "/ok", [](const base::ContextPtr&, Empty) -> base::Result<std::string> { return std::string("OK"); });
  Handle<Named, Named>(r, "POST", "/echo", [](const base::ContextPtr&, Named n) -> base::Result<Named> { return n; });
  Handle<Empty, double>(r, "GET", "/nan",
                        [](const base::ContextPtr&, Empty) -> base::Result<double> { return std::nan(""); });
}

TEST(ServerTest, CertificateFields) {
  Served s;
  s.Start();
  TLSClient c;
  ASSERT_TRUE(c.Connect(s.port));
  X509* x = c.PeerCert();
  ASSERT_NE(x, nullptr);

  EXPECT_EQ(X509_get_version(x), X509_VERSION_3);
  X509_NAME* subj = X509_get_subject_name(x);
  EXPECT_EQ(X509_NAME_entry_count(subj), 1);
  char cn[256] = {0};
  X509_NAME_get_text_by_NID(subj, NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "streamhop.local");
  EXPECT_EQ(X509_NAME_cmp(subj, X509_get_issuer_name(x)), 0);

  EVP_PKEY* pub = X509_get0_pubkey(x);
  EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_EC);
  char group[64] = {0};
  size_t glen = 0;
  EVP_PKEY_get_utf8_string_param(pub, "group", group, sizeof group, &glen);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_verify(x, pub), 1);  // signed with its own key

  const ASN1_INTEGER* serial = X509_get0_serialNumber(x);
  BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
  EXPECT_LE(BN_num_bits(bn), 128);
  EXPECT_GT(BN_num_bits(bn), 64);  // a random 128-bit draw is this short with chance 2^-64
  BN_free(bn);

  int day = 0, sec = 0;
  ASSERT_EQ(ASN1_TIME_diff(&day, &sec, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
  EXPECT_EQ(day, 365);
  EXPECT_EQ(sec, 0);
  EXPECT_LE(X509_cmp_current_time(X509_get0_notBefore(x)), 0);

  EXPECT_EQ(X509_get_key_usage(x), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(x), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_check_ca(x), 0);
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x, NID_basic_constraints, nullptr, nullptr));
  ASSERT_NE(bc, nullptr);
  EXPECT_FALSE(bc->ca);
  BASIC_CONSTRAINTS_free(bc);
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x, NID_ext_key_usage, nullptr, nullptr));
  ASSERT_NE(eku, nullptr);
  EXPECT_EQ(sk_ASN1_OBJECT_num(eku), 1);
  EXTENDED_KEY_USAGE_free(eku);

  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, 0);
  ASSERT_EQ(gn->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                        ASN1_STRING_length(gn->d.dNSName)),
            "streamhop.local");
  GENERAL_NAMES_free(names);
  EXPECT_EQ(X509_get_ext_count(x), 4);  // key usage, EKU, basic constraints, SAN; nothing else
  X509_free(x);
  c.Abort();
  EXPECT_TRUE(base::Is(s.Stop().error(), base::Canceled()));
  EXPECT_TRUE(s.logs->Find("generating self-signed certificate"));
}

TEST(ServerTest, FreshCertificatePerStartAndDomainCannotInjectNames) {
  auto a = generateSelfSignedCert("x.test,DNS:evil.test", SystemRandReader());
  ASSERT_TRUE(a);
  auto b = generateSelfSignedCert("x.test", SystemRandReader());
  ASSERT_TRUE(b);
  EXPECT_NE(a->keyPEM, b->keyPEM);
  BIO* bio = BIO_new_mem_buf(a->certPEM.data(), static_cast<int>(a->certPEM.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(x, nullptr);
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  GENERAL_NAMES_free(names);
  X509_free(x);

  auto failing = [](uint8_t*, size_t) -> base::Status { return base::Fail("no entropy"); };
  auto c = generateSelfSignedCert("x.test", failing);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Message().find("no entropy"), std::string::npos);
}

TEST(ServerTest, RoutesOverTLSWithKeepAlive) {
  Served s;
  AddRoutes(*s.router);
  s.Start();
  CURL* h = curl_easy_init();
  auto r = DoHTTP(h, s.URL("/ok"), {.headers = {"Origin: https://app.test"}});
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "\"OK\"\n");
  EXPECT_EQ(r.headers["content-type"], "application/json");
  EXPECT_EQ(r.headers["access-control-allow-origin"], "https://app.test");
  EXPECT_EQ(r.newConnections, 1);

  // Same connection for the next requests.
  r = DoHTTP(h, s.URL("/echo"), {.method = "POST", .body = R"({"Name":"n"})"});
  EXPECT_EQ(r.body, "{\"Name\":\"n\"}\n");
  EXPECT_EQ(r.newConnections, 0);
  // A chunked body is decoded like one with a declared length.
  r = DoHTTP(h, s.URL("/echo"), {.method = "POST", .body = R"({"Name":"n"})", .chunked = true});
  EXPECT_EQ(r.body, "{\"Name\":\"n\"}\n");
  EXPECT_EQ(r.newConnections, 0);
  r = DoHTTP(h, s.URL("/echo"), {.method = "POST", .body = "xxxxx", .chunked = true});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Invalid JSON\n");
  r = DoHTTP(h, s.URL("/echo"), {.method = "POST", .body = "", .chunked = true});
  EXPECT_EQ(r.body, "{\"Name\":\"\"}\n");
  EXPECT_EQ(r.newConnections, 0);
  r = DoHTTP(h, s.URL("/ok"), {.method = "OPTIONS"});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(r.Has("access-control-allow-origin"));
  EXPECT_EQ(r.headers["access-control-allow-origin"], "");
  r = DoHTTP(h, s.URL("/ok"), {.method = "HEAD"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-length"], "5");
  r = DoHTTP(h, s.URL("/ok"), {.method = "DELETE"});
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.headers["allow"], "GET, HEAD");
  EXPECT_EQ(r.body, "Method Not Allowed\n");
  r = DoHTTP(h, s.URL("/missing"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  EXPECT_EQ(r.newConnections, 0);

  // An answer that cannot be encoded drops the connection.
  r = DoHTTP(h, s.URL("/nan"));
  EXPECT_NE(r.code, CURLE_OK);
  EXPECT_TRUE(s.logs->Find("Failed to encode response"));
  r = DoHTTP(h, s.URL("/ok"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.newConnections, 1);
  curl_easy_cleanup(h);
  EXPECT_TRUE(base::Is(s.Stop().error(), base::Canceled()));
}

TEST(ServerTest, CredentialsReachTheFetcher) {
  // A plain-HTTP router stands in for the backend and reports what the fetcher sends.
  Served backend(false);
  Handle<Empty, std::vector<std::string>>(
      *backend.router, "GET", "/who", [](const base::ContextPtr& ctx, Empty) -> base::Result<std::vector<std::string>> {
        return std::vector<std::string>{Header(ctx, "Origin"), Header(ctx, "Cookie"), Header(ctx, "User-Agent")};
      });
  backend.Start();
  auto ask = [&](const std::shared_ptr<fetcher::AuthenticatedFetcher>& f) -> std::string {
    auto req = fetcher::NewRequest(base::Background(), "GET", backend.URL("/who"), std::nullopt);
    if (!req) return req.error().Message();
    auto res = f->Do(*req);
    return res ? res->Body : res.error().Message();
  };

  Served s;
  AddRoutes(*s.router);
  s.Start();
  const std::string nothingStored = ask(s.fetcher);
  EXPECT_FALSE(nothingStored.starts_with("["));
  // Preflight stores nothing.
  DoHTTP(s.URL("/ok"), {.method = "OPTIONS", .headers = {"Origin: https://o1", "Cookie: a=1", "User-Agent: ua-pre"}});
  EXPECT_EQ(ask(s.fetcher), nothingStored);
  // Origin without a cookie: only the user agent is taken.
  DoHTTP(s.URL("/ok"), {.headers = {"Origin: https://o1", "User-Agent: ua-1"}});
  EXPECT_EQ(ask(s.fetcher), nothingStored);
  // Both, also for a path without a route; the user agent is the one stored before.
  DoHTTP(s.URL("/no-such-route"), {.headers = {"Origin: https://o2", "Cookie: a=2"}});
  EXPECT_EQ(ask(s.fetcher), "[\"https://o2\",\"a=2\",\"ua-1\"]\n");
  DoHTTP(s.URL("/ok"), {.headers = {"Origin: https://o3", "Cookie: a=3", "User-Agent: ua-3"}});
  EXPECT_EQ(ask(s.fetcher), "[\"https://o3\",\"a=3\",\"ua-3\"]\n");
  DoHTTP(s.URL("/ok"), {.method = "OPTIONS", .headers = {"Origin: https://o4", "Cookie: a=4", "User-Agent: ua-4"}});
  EXPECT_EQ(ask(s.fetcher), "[\"https://o3\",\"a=3\",\"ua-3\"]\n");
  s.Stop();
  backend.Stop();
}

TEST(ServerTest, BlockingHandlerDoesNotHoldUpOthersAndSeesClientLeave) {
  (void)base::WorkerCount();  // the workers live for the process: count them in
  const int before = base::testing::ThreadCount();
  auto s = std::make_unique<Served>();
  AddRoutes(*s->router);
  base::Event entered, ended;
  std::atomic<bool> sawCancel{false};
  Handle<Empty, std::string>(*s->router, "GET", "/block",
                             [&](const base::ContextPtr& ctx, Empty) -> base::Result<std::string> {
                               entered.Set();
                               bool done = ctx->WaitFor(60s);
                               sawCancel = done;
                               ended.Set();
                               return std::string("late");
                             });
  s->Start();
  TLSClient c;
  ASSERT_TRUE(c.Connect(s->port));
  ASSERT_TRUE(c.Write("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(entered.Wait(base::Background(), 20s));

  // Answered while the blocking handler is still inside, which only the client's leaving ends.
  for (int i = 0; i < 3; i++) EXPECT_EQ(DoHTTP(s->URL("/ok")).status, 200);
  EXPECT_FALSE(ended.IsSet());

  c.Abort();  // the client vanishes: the handler's context ends
  ASSERT_TRUE(ended.Wait(base::Background(), 20s));
  EXPECT_TRUE(sawCancel);
  EXPECT_TRUE(base::Is(s->Stop().error(), base::Canceled()));
  // Request threads are gone once the server is, and connections started none.
  s.reset();
  EXPECT_TRUE(base::testing::WaitUntil([&] { return base::testing::ThreadCount() <= before; }, 20s))
      << base::testing::ThreadCount() << " > " << before;
}

// However a client leaves while its handler waits on a backend call, the handler's context ends,
// the call on it ends and lets go of its connection (the backend, a router too, sees its own
// request's client leave), the client's socket is closed, and nothing is logged at Error.
TEST(ServerTest, AClientThatLeavesEndsItsRequestAndItsBackendCall) {
  Served backend(false);
  std::atomic<int> held{0};
  Handle<Empty, std::string>(*backend.router, "GET", "/hold",
                             [&](const base::ContextPtr& ctx, Empty) -> base::Result<std::string> {
                               held++;
                               ctx->WaitFor(20s);
                               held--;
                               return std::string("late");
                             });
  backend.Start();

  struct Case {
    const char* name;
    bool tls;
    bool orderly;  // close_notify and FIN, else the socket just goes
  };
  for (const Case c :
       {Case{"TLS, orderly", true, true}, Case{"TLS, dropped", true, false}, Case{"plain, orderly", false, true}}) {
    SCOPED_TRACE(c.name);
    Served s(c.tls);
    s.fetcher->Update("https://app.test", "JWT=x");
    std::optional<base::Status> outcome;
    base::Event ended;
    Handle<Empty, std::string>(*s.router, "GET", "/start",
                               [&](const base::ContextPtr& ctx, Empty) -> base::Result<std::string> {
                                 auto st = fetcher::DoRequest(ctx, *s.fetcher, base::log::Logger(s.logs), "GET",
                                                              backend.URL("/hold"), fetcher::kNoBody);
                                 outcome = st;
                                 ended.Set();
                                 if (!st) return std::unexpected(st.error());
                                 return std::string("answered");
                               });
    s.Start();
    TLSClient client;
    client.SetReadTimeout(30s);
    ASSERT_TRUE(client.Connect(s.port, c.tls));
    ASSERT_TRUE(client.Write("GET /start HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(base::testing::WaitUntil([&] { return held.load() == 1; }, 20s));

    if (c.orderly) {
      client.HalfClose();
      EXPECT_EQ(client.Read(), "");
      EXPECT_FALSE(client.TimedOut()) << "not closed by the server";
    } else {
      client.Abort();
    }
    ASSERT_TRUE(ended.Wait(base::Background(), 20s));
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(*outcome);
    EXPECT_TRUE(outcome->error().SameAs(base::Canceled())) << outcome->error().Message();
    EXPECT_TRUE(base::testing::WaitUntil([&] { return held.load() == 0; }, 20s))
        << "the backend call kept its connection";

    EXPECT_TRUE(base::Is(s.Stop().error(), base::Canceled()));
    for (const auto& r : s.logs->Records()) EXPECT_LT(r.level, base::log::kError) << r.message;
    EXPECT_TRUE(s.logs->Find("Handler error after the client left"));
  }
  backend.Stop();
}

// Bytes of a pipelined request that the read-ahead took while the first one was served are the
// next request, not a sign of the client leaving.
TEST(ServerTest, PipelinedRequestsAreServedInOrder) {
  Served s;
  AddRoutes(*s.router);
  std::atomic<bool> cancelled{false};
  Handle<Empty, std::string>(*s.router, "GET", "/slow",
                             [&](const base::ContextPtr& ctx, Empty) -> base::Result<std::string> {
                               std::this_thread::sleep_for(300ms);
                               cancelled = ctx->IsDone();
                               return std::string("slow");
                             });
  s.Start();
  TLSClient client;
  ASSERT_TRUE(client.Connect(s.port));
  ASSERT_TRUE(client.Write("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(100ms);  // the read-ahead is waiting when the next request comes
  ASSERT_TRUE(
      client.Write("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\n\r\n{\"Name\":\"p\"}"
                   "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  const std::string all = client.ReadAll();
  const size_t a = all.find("\"slow\"\n"), b = all.find("{\"Name\":\"p\"}\n"), c = all.find("\"OK\"\n");
  ASSERT_NE(a, std::string::npos) << all;
  ASSERT_NE(b, std::string::npos) << all;
  ASSERT_NE(c, std::string::npos) << all;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_FALSE(cancelled);
  s.Stop();
}

TEST(ServerTest, OversizeMalformedAndTruncatedRequests) {
  Served s;
  AddRoutes(*s.router);
  s.Start();
  std::string big(kMaxRequestBodyBytes + 1, ' ');
  auto r = DoHTTP(s.URL("/echo"), {.method = "POST", .body = big});
  EXPECT_EQ(r.status, 413);
  r = DoHTTP(s.URL("/echo"), {.method = "POST", .body = big, .chunked = true});
  EXPECT_EQ(r.status, 413);
  const int fds = base::testing::OpenFds();

  // The server's own refusals carry the CORS headers, echoing the Origin as far as it was read.
  const std::string o = "Origin: https://app.test\r\n";
  const std::string cors = "\r\nAccess-Control-Allow-Origin: https://app.test\r\n";
  struct Case {
    std::string name, bytes, statusLine, cors;
  } cases[] = {
      {"garbage", "\x01\x02 nonsense\r\n\r\n", "HTTP/1.1 400", "\r\nAccess-Control-Allow-Origin: \r\n"},
      {"bad target", "GET nopath HTTP/1.1\r\nHost: x\r\n" + o + "\r\n", "HTTP/1.1 400", cors},
      {"bad escape", "GET /ok%zz HTTP/1.1\r\nHost: x\r\n" + o + "\r\n", "HTTP/1.1 400", cors},
      {"bad header line", "GET /ok HTTP/1.1\r\n" + o + "no colon here\r\n\r\n", "HTTP/1.1 400", cors},
      {"bad content length", "POST /echo HTTP/1.1\r\nHost: x\r\n" + o + "Content-Length: abc\r\n\r\n", "HTTP/1.1 400",
       cors},
      {"bad chunking", "POST /echo HTTP/1.1\r\nHost: x\r\n" + o + "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 400", cors},
      {"huge declared length", "POST /echo HTTP/1.1\r\nHost: x\r\n" + o + "Content-Length: 99999999999\r\n\r\n",
       "HTTP/1.1 413", cors},
      {"chunk over the body limit",
       "POST /echo HTTP/1.1\r\nHost: x\r\n" + o + "Transfer-Encoding: chunked\r\n\r\n100001\r\n", "HTTP/1.1 413", cors},
      {"head over the limit",
       "GET /ok HTTP/1.1\r\nHost: x\r\n" + o + "X-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n", "HTTP/1.1 431",
       cors},
      // One field over 64 KiB is within the head's limit: served.
      {"long field",
       "GET /ok HTTP/1.1\r\nHost: x\r\n" + o + "X-Big: " + std::string(70000, 'a') + "\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200", cors},
      {"truncated", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\n{\"Na", "", ""},
      {"half a header", "GET /ok HTTP/1.1\r\nHo", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TLSClient cl;
    ASSERT_TRUE(cl.Connect(s.port));
    cl.Write(c.bytes);  // the head over the limit is answered before all of it is written
    if (c.statusLine.empty()) {
      cl.Abort();
      continue;
    }
    std::string answer = cl.ReadAll();
    EXPECT_EQ(answer.substr(0, c.statusLine.size()), c.statusLine) << answer.substr(0, 300);
    EXPECT_NE(answer.find(c.cors), std::string::npos) << answer.substr(0, 300);
  }
  // Every connection, answered or not, is gone again.
  EXPECT_TRUE(base::testing::WaitUntil([&] { return base::testing::OpenFds() <= fds; }, 20s))
      << base::testing::OpenFds() << " > " << fds;
  // Plain bytes to the TLS port: a handshake error line, nothing else.
  TLSClient plain;
  ASSERT_TRUE(plain.Connect(s.port, false));
  plain.Write("GET / HTTP/1.1\r\n\r\n");
  plain.ReadAll();
  EXPECT_TRUE(base::testing::WaitUntil(
      [&] {
        for (const auto& e : s.logs->Records())
          if (e.message.starts_with("http: TLS handshake error from 127.0.0.1:") && e.level == base::log::kError)
            return true;
        return false;
      },
      20s));
  // Still serving.
  EXPECT_EQ(DoHTTP(s.URL("/ok")).status, 200);
  EXPECT_TRUE(base::Is(s.Stop().error(), base::Canceled()));
}

// The deadlines' clock stands still unless the test moves it, so the time a busy machine takes
// over the client's steps or the server's never counts.
using base::testing::FakeClock;

// Apart from each other, so that the test can tell which deadline closed a connection.
ConnectionLimits StageLimits() {
  ConnectionLimits l;
  l.handshake = 1s;
  l.header = 2s;
  l.idle = 4s;
  return l;
}

// A masked client text frame of a short message.
std::string ClientText(const std::string& payload) {
  std::string f = {static_cast<char>(0x81), static_cast<char>(0x80 | payload.size()), 0, 0, 0, 0};
  return f + payload;
}

void AddEchoSocket(Router& r) {
  WebSocket(r, "/ws", [](const base::ContextPtr&, std::shared_ptr<websocket::WSConn> c) -> base::Status {
    for (;;) {
      auto m = c->ReadMessage();
      if (!m) return std::unexpected(m.error());
      if (auto st = c->WriteMessage(m->type, m->data); !st) return st;
    }
  });
}

bool OpenSocket(TLSClient& c, uint16_t port) {
  if (!c.Connect(port)) return false;
  c.Write(
      "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  return c.ReadUntil("\r\n\r\n").starts_with("HTTP/1.1 101");
}

TEST(ServerLimitsTest, StalledConnectionsAreClosedButWorkAndWebSocketsAreNot) {
  auto clock = std::make_shared<FakeClock>();
  Served s(true, {WithConnectionLimits(StageLimits()), WithDeadlineClock(clock)});
  AddRoutes(*s.router);
  AddEchoSocket(*s.router);
  base::Event slowEntered, slowRelease;
  Handle<Empty, std::string>(*s.router, "GET", "/slow",
                             [&](const base::ContextPtr&, Empty) -> base::Result<std::string> {
                               slowEntered.Set();
                               slowRelease.Wait(base::Background(), 20s);
                               return std::string("done");
                             });
  s.Start();
  ASSERT_EQ(DoHTTP(s.URL("/ok")).status, 200);
  const int fds = base::testing::OpenFds();

  // Each stalls at one stage; the server closes it (with 408 where part of a request came) once
  // that stage's deadline has passed on the clock, counted from where the limits say, and not a
  // moment before. The clock stands still while the client connects and writes, so the
  // handshake ends and the first request begins at the case's start.
  using TimePoint = FakeClock::TimePoint;
  struct Case {
    std::string name;
    bool tls;
    std::function<void(TLSClient&, FakeClock&, TimePoint start)> stall;  // runs before the request
    std::string before;                                                  // sent after the stall
    std::string answer;      // its first line, or "" for a close without one
    base::Duration due = 0s;  // from the case's start to the deadline that closes it
  } cases[] = {
      {"no ClientHello", false, nullptr, "", "", 1s},
      {"no request after the handshake", true, nullptr, "", "", 2s},
      {"a header that never ends", true, nullptr, "GET /ok HTTP/1.1\r\nOrigin: https://slow.test\r\nX-A: 1",
       "HTTP/1.1 408", 2s},
      // After an answer the next request may wait longer than a header may take, and its
      // header is then timed from its first byte.
      {"a kept-alive connection's late, unfinished request", true,
       [](TLSClient& c, FakeClock& clk, TimePoint start) {
         c.Write("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
         c.ReadUntil("\"OK\"\n");
         ASSERT_TRUE(clk.WaitArmed(start + 4s));  // the idle deadline, from the answer's end
         clk.Advance(3s);
       },
       "GET /ok HTTP/1.1\r\nOrigin: https://slow.test\r\n", "HTTP/1.1 408", 5s},
      {"a kept-alive connection that sends nothing more", true,
       [](TLSClient& c, FakeClock&, TimePoint) {
         c.Write("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
         c.ReadUntil("\"OK\"\n");
       },
       "", "", 4s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whatever an earlier case left armed falls due here, which must not matter.
    clock->Advance(1h);
    const TimePoint start = clock->Now();
    TLSClient cl;
    cl.SetReadTimeout(30s);  // the server's close comes long before: a read never ends by it
    ASSERT_TRUE(cl.Connect(s.port, c.tls));
    if (c.stall) c.stall(cl, *clock, start);
    if (HasFatalFailure()) return;
    if (!c.before.empty()) {
      ASSERT_TRUE(cl.Write(c.before));
      // Part of a request is answered 408 only once the server holds it: wait until it has
      // read all of it (a busy server may not have yet).
      ASSERT_TRUE(base::testing::WaitUntil(
          [&] {
            auto n = testing::UnreadByServer(cl, s.port);
            return n && *n == 0;
          },
          20s));
    }
    ASSERT_TRUE(clock->WaitArmed(start + c.due));
    // Up to just before the deadline, earlier stages' deadlines included, it stays open. A
    // busy machine can only hide a close here, never make one up.
    clock->AdvanceTo(start + c.due - 1ms);
    EXPECT_TRUE(cl.QuietFor(200ms));
    clock->Advance(1ms);
    std::string got = cl.ReadAll();
    EXPECT_FALSE(cl.TimedOut()) << "not closed by the server";
    EXPECT_EQ(got.substr(0, c.answer.size()), c.answer) << got;
    if (!c.answer.empty()) {
      EXPECT_NE(got.find("\r\nAccess-Control-Allow-Origin: https://slow.test\r\n"), std::string::npos) << got;
    }
  }
  bool handshakeLogged = false;
  for (const auto& e : s.logs->Records())
    if (e.message.starts_with("http: TLS handshake error from 127.0.0.1:") &&
        e.message.ends_with(": handshake timed out"))
      handshakeLogged = true;
  EXPECT_TRUE(handshakeLogged);

  // A handler that works past every deadline is answered; a WebSocket idle past every deadline
  // stays open.
  auto slow = std::async(std::launch::async, [&] { return DoHTTP(s.URL("/slow"), {.timeoutMs = 30000}); });
  ASSERT_TRUE(slowEntered.Wait(base::Background(), 20s));
  clock->Advance(1h);
  slowRelease.Set();
  auto answered = slow.get();
  EXPECT_EQ(answered.status, 200);
  EXPECT_EQ(answered.body, "\"done\"\n");
  TLSClient ws;
  ASSERT_TRUE(OpenSocket(ws, s.port));
  clock->Advance(1h);
  ASSERT_TRUE(ws.Write(ClientText("still here")));
  EXPECT_EQ(ws.ReadN(12), std::string("\x81\x0a") + "still here");
  ws.Abort();
  EXPECT_TRUE(base::testing::WaitUntil([&] { return base::testing::OpenFds() <= fds; }, 20s))
      << base::testing::OpenFds() << " > " << fds;
  EXPECT_TRUE(base::Is(s.Stop().error(), base::Canceled()));
}

TEST(ServerLimitsTest, ConnectionsBeyondTheCapAreClosedAtOnceWebSocketsNotCounted) {
  ConnectionLimits l;
  l.maxConnections = 3;
  // On a clock that stands still the warnings' interval passes only when the test says so; the
  // idle connections' deadlines lie far beyond it.
  l.handshake = l.header = l.idle = 1h;
  auto clock = std::make_shared<FakeClock>();
  Served s(true, {WithConnectionLimits(l), WithDeadlineClock(clock)});
  AddRoutes(*s.router);
  AddEchoSocket(*s.router);
  s.Start();

  // Three WebSockets do not fill the cap.
  std::vector<std::unique_ptr<TLSClient>> sockets;
  for (int i = 0; i < 3; i++) {
    sockets.push_back(std::make_unique<TLSClient>());
    ASSERT_TRUE(OpenSocket(*sockets.back(), s.port));
  }
  EXPECT_EQ(DoHTTP(s.URL("/ok")).status, 200);

  std::vector<std::unique_ptr<TLSClient>> idle;
  for (int i = 0; i < 3; i++) {
    idle.push_back(std::make_unique<TLSClient>());
    ASSERT_TRUE(idle.back()->Connect(s.port));
  }
  // The server may not have counted the last one yet when the next arrives: wait for a refusal.
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        TLSClient extra;
        return !extra.Connect(s.port);
      },
      20s));
  for (int i = 0; i < 3; i++) {
    TLSClient extra;
    EXPECT_FALSE(extra.Connect(s.port));
  }
  auto warnings = [&] {
    std::vector<base::log::Record> out;
    for (const auto& e : s.logs->Records())
      if (e.message == "http: too many open connections; closing new ones") out.push_back(e);
    return out;
  };
  ASSERT_EQ(warnings().size(), 1u);  // rate-limited
  EXPECT_EQ(warnings()[0].level, base::log::kWarn);
  EXPECT_EQ(CaptureHandler::AttrText(warnings()[0], "limit"), "3");
  // Once the interval has passed, the next refusal warns again, with the ones held back.
  clock->Advance(l.refusalWarnInterval - 1ms);
  {
    TLSClient extra;
    EXPECT_FALSE(extra.Connect(s.port));
  }
  clock->Advance(1ms);
  {
    TLSClient extra;
    EXPECT_FALSE(extra.Connect(s.port));
  }
  ASSERT_TRUE(base::testing::WaitUntil([&] { return warnings().size() == 2; }, 20s));
  // Three, the one just before the interval's end and this one: a warning early would say 4.
  EXPECT_EQ(CaptureHandler::AttrText(warnings()[1], "closed"), "5");

  // A slot freed is served again; the WebSockets still work.
  idle.pop_back();
  EXPECT_TRUE(base::testing::WaitUntil([&] { return DoHTTP(s.URL("/ok")).status == 200; }, 20s));
  ASSERT_TRUE(sockets[0]->Write(ClientText("hi")));
  EXPECT_EQ(sockets[0]->ReadN(4), "\x81\x02hi");
  sockets.clear();
  idle.clear();
  EXPECT_TRUE(base::Is(s.Stop().error(), base::Canceled()));
}

TEST(ServerTest, ShutdownWaitsForActiveRequestsUpToTheDeadline) {
  Served s(true, {WithShutdownTimeout(300ms)});
  base::Event entered, release;
  Handle<Empty, std::string>(*s.router, "GET", "/slow",
                             [&](const base::ContextPtr&, Empty) -> base::Result<std::string> {
                               entered.Set();
                               release.Wait(base::Background(), 10s);
                               return std::string("done");
                             });
  s.Start();
  TLSClient idle;  // an idle keep-alive connection is closed by the shutdown
  ASSERT_TRUE(idle.Connect(s.port));
  auto slow = std::async(std::launch::async, [&] { return DoHTTP(s.URL("/slow")); });
  ASSERT_TRUE(entered.Wait(base::Background(), 20s));
  auto t0 = std::chrono::steady_clock::now();
  s.router->Cancel();
  base::Status st = s.result.get();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::DeadlineExceeded()));
  auto e = s.logs->Find("server shutdown failed");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->level, base::log::kError);
  EXPECT_EQ(CaptureHandler::AttrText(*e, "error"), "context deadline exceeded");
  EXPECT_EQ(idle.Read(), "");
  EXPECT_FALSE(idle.TimedOut()) << "not closed by the shutdown";
  // The request still finishes, on a connection marked to close.
  release.Set();
  auto r = slow.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "\"done\"\n");
  EXPECT_EQ(r.headers["connection"], "close");
  s.router->Wait();
}

TEST(ServerTest, ShutdownLetsAShortRequestFinish) {
  // Long enough that the request always finishes first, however busy the machine.
  Served s(false, {WithShutdownTimeout(60s)});
  base::Event entered;
  Handle<Empty, std::string>(*s.router, "GET", "/short",
                             [&](const base::ContextPtr&, Empty) -> base::Result<std::string> {
                               entered.Set();
                               std::this_thread::sleep_for(200ms);
                               return std::string("done");
                             });
  s.Start();
  auto req = std::async(std::launch::async, [&] { return DoHTTP(s.URL("/short")); });
  ASSERT_TRUE(entered.Wait(base::Background(), 20s));
  base::Status st = s.Stop();
  EXPECT_TRUE(base::Is(st.error(), base::Canceled()));
  EXPECT_EQ(req.get().body, "\"done\"\n");
  EXPECT_FALSE(s.logs->Find("server shutdown failed"));
  // Nothing accepts on the port any more.
  EXPECT_NE(DoHTTP(s.URL("/short"), {.timeoutMs = 2000}).code, CURLE_OK);
}

TEST(ServerTest, CertificateFailureServesNothing) {
  Served s(true, {[](Router&) {}});
  // An unprintable domain fails the certificate.
  auto r = NewRouter(base::Background(), base::log::Logger(s.logs), s.fetcher, "bad\ndomain");
  base::Status st = r->ServeTLS(std::move(s.listener));
  ASSERT_FALSE(st);
  auto e = s.logs->Find("failed to load certificate");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->level, base::log::kError);
}

}  // namespace
}  // namespace streamhop::router
