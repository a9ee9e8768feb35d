// The router over real loopback connections: TLS, certificate, keep-alive, concurrency,
// limits, broken clients and shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <openssl/x509v3.h>

#include "base/sync.h"
#include "router/router.h"
#include "router/testing_test.h"

namespace streamhop::router {
namespace {

using namespace std::chrono_literals;
using testing::CaptureHandler;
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
  Handle<Empty, std::string>(r, "GET", "/ok", [](const base::ContextPtr&, Empty) -> base::Result<std::string> {
    return std::string("OK");
  });
  Handle<Named, Named>(r, "POST", "/echo", [](const base::ContextPtr&, Named n) -> base::Result<Named> { return n; });
  Handle<Empty, double>(r, "GET", "/nan", [](const base::ContextPtr&, Empty) -> base::Result<double> {
    return std::nan("");
  });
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
  // A body without a declared length is not decoded.
  r = DoHTTP(h, s.URL("/echo"), {.method = "POST", .body = R"({"Name":"n"})", .chunked = true});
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
  const int before = testing::ThreadCount();
  auto s = std::make_unique<Served>();
  AddRoutes(*s->router);
  base::Event entered, ended;
  std::atomic<bool> sawCancel{false};
  Handle<Empty, std::string>(*s->router, "GET", "/block",
                             [&](const base::ContextPtr& ctx, Empty) -> base::Result<std::string> {
                               entered.Set();
                               bool done = ctx->WaitFor(10s);
                               sawCancel = done;
                               ended.Set();
                               return std::string("late");
                             });
  s->Start();
  TLSClient c;
  ASSERT_TRUE(c.Connect(s->port));
  ASSERT_TRUE(c.Write("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(entered.Wait(base::Background(), 5s));

  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; i++) EXPECT_EQ(DoHTTP(s->URL("/ok")).status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  c.Abort();  // the client vanishes: the handler's context ends
  ASSERT_TRUE(ended.Wait(base::Background(), 5s));
  EXPECT_TRUE(sawCancel);
  EXPECT_TRUE(base::Is(s->Stop().error(), base::Canceled()));
  // Request tasks and io threads are gone once the server is.
  s.reset();
  for (int i = 0; i < 100 && testing::ThreadCount() > before; i++) std::this_thread::sleep_for(20ms);
  EXPECT_LE(testing::ThreadCount(), before);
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

  struct Case {
    std::string name, bytes, statusLine;
  } cases[] = {
      {"garbage", "\x01\x02 nonsense\r\n\r\n", "HTTP/1.1 400"},
      {"bad target", "GET nopath HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"bad escape", "GET /ok%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"bad content length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", "HTTP/1.1 400"},
      {"huge declared length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\n",
       "HTTP/1.1 413"},
      {"truncated", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\n{\"Na", ""},
      {"half a header", "GET /ok HTTP/1.1\r\nHo", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TLSClient cl;
    ASSERT_TRUE(cl.Connect(s.port));
    ASSERT_TRUE(cl.Write(c.bytes));
    if (c.statusLine.empty()) {
      cl.Abort();
      continue;
    }
    std::string answer = cl.ReadAll();
    EXPECT_EQ(answer.substr(0, c.statusLine.size()), c.statusLine) << answer;
  }
  // Plain bytes to the TLS port: a handshake error line, nothing else.
  TLSClient plain;
  ASSERT_TRUE(plain.Connect(s.port, false));
  plain.Write("GET / HTTP/1.1\r\n\r\n");
  plain.ReadAll();
  bool logged = false;
  for (int i = 0; i < 100 && !logged; i++) {
    for (const auto& e : s.logs->Entries())
      if (e.message.starts_with("http: TLS handshake error from 127.0.0.1:") && e.level == base::log::kError) logged = true;
    if (!logged) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(logged);
  // Still serving.
  EXPECT_EQ(DoHTTP(s.URL("/ok")).status, 200);
  EXPECT_TRUE(base::Is(s.Stop().error(), base::Canceled()));
}

TEST(ServerTest, ShutdownWaitsForActiveRequestsUpToTheDeadline) {
  Served s(true, {WithShutdownTimeout(300ms)});
  base::Event entered, release;
  Handle<Empty, std::string>(*s.router, "GET", "/slow", [&](const base::ContextPtr&, Empty) -> base::Result<std::string> {
    entered.Set();
    release.Wait(base::Background(), 10s);
    return std::string("done");
  });
  s.Start();
  TLSClient idle;  // an idle keep-alive connection is closed by the shutdown
  ASSERT_TRUE(idle.Connect(s.port));
  auto slow = std::async(std::launch::async, [&] { return DoHTTP(s.URL("/slow")); });
  ASSERT_TRUE(entered.Wait(base::Background(), 5s));
  auto t0 = std::chrono::steady_clock::now();
  s.router->Cancel();
  base::Status st = s.result.get();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::DeadlineExceeded()));
  auto e = s.logs->Find("server shutdown failed");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->level, base::log::kError);
  EXPECT_EQ(e->attrs["error"], "context deadline exceeded");
  EXPECT_EQ(idle.Read(), "");
  // The request still finishes, on a connection marked to close.
  release.Set();
  auto r = slow.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "\"done\"\n");
  EXPECT_EQ(r.headers["connection"], "close");
  s.router->Wait();
}

TEST(ServerTest, ShutdownLetsAShortRequestFinish) {
  Served s(false);
  base::Event entered;
  Handle<Empty, std::string>(*s.router, "GET", "/short", [&](const base::ContextPtr&, Empty) -> base::Result<std::string> {
    entered.Set();
    std::this_thread::sleep_for(200ms);
    return std::string("done");
  });
  s.Start();
  auto req = std::async(std::launch::async, [&] { return DoHTTP(s.URL("/short")); });
  ASSERT_TRUE(entered.Wait(base::Background(), 5s));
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
