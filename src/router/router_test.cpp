// Routing, middleware, typed routes and token claims, driven through ServeHTTP.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "router/claims.h"
#include "router/router.h"
#include "base/testing/log.h"
#include "router/testing/http.h"

namespace streamhop::router {
namespace {

namespace json = base::json;
using base::testing::CaptureHandler;

// Encodes bytes as base64url without '=' padding, the form of JWT parts: each byte is shifted into
// acc, and whenever six or more bits are pending the top six pick a character. For a 1-byte input,
// 8 bits give one character with 2 left over, which the final step pads with zero bits into a
// second character.
std::string B64URL(const std::string& in) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(tbl[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(tbl[(acc << (6 - bits)) & 63]);
  return out;
}

// Builds a three-part token from raw header and claims JSON texts. Every token shares the same
// fixed third part, and the decoding cases still expect claims back.
std::string Token(const std::string& claims, const std::string& header = R"({"alg":"HS256","typ":"JWT"})") {
  return B64URL(header) + "." + B64URL(claims) + ".c2ln";
}

// Test payload for the JSON routes: the names given to the visitor are the keys seen in the
// encoded answers.
struct Named {
  std::string Name;
  int Count = 0;
  template <class V>
  void VisitFields(V& v) {
    v("Name", Name);
    v("Count", Count);
  }
};

// Each test gets a fresh router whose logger writes into logs, so records can be inspected after
// serving.
struct Fixture {
  std::shared_ptr<CaptureHandler> logs = std::make_shared<CaptureHandler>();
  std::shared_ptr<Router> router =
      NewRouter(base::Background(), base::log::Logger(logs), fetcher::NewAuthenticatedFetcher(), "local.test");

  // Builds a Request from a method and target and serves it through the router, returning what was
  // written. With declareLength false, contentLength is -1, the unknown length of a chunked body.
  // With no body at all, contentLength keeps Request's own value.
  Response Serve(const std::string& method, const std::string& target, std::optional<std::string> body = {},
                 std::vector<std::pair<std::string, std::string>> headers = {}, bool declareLength = true) {
    Request r;
    r.method = method;
    // The query is everything after the first '?'. Without one, the whole target is the path.
    auto q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
    for (auto& [k, v] : headers) r.header.Add(k, v);
    if (body) {
      r.body = *body;
      r.contentLength = declareLength ? static_cast<int64_t>(body->size()) : -1;
    }
    Response w;
    router->ServeHTTP(w, r);
    return w;
  }
};

TEST(MuxTest, LiteralBeatsWildcardAnd404And405) {
  Fixture f;
  auto reply = [](std::string text) {
    return [text](Response& w, Request& r) { w.Write(text + ":" + r.PathValue("id")); };
  };
  // The wildcard is registered before the literal, so the literal winning below does not come from
  // registration order.
  f.router->HandleFunc("GET /items/{id}", reply("wild"));
  f.router->HandleFunc("GET /items/special", reply("literal"));
  f.router->HandleFunc("DELETE /items/{id}", reply("delete"));
  // Both /a patterns match /a/b/c, and the cases expect /a/b/{y}. Its empty id shows that
  // PathValue yields "" for a name the matched pattern lacks.
  f.router->HandleFunc("GET /a/{x}/c", reply("axc"));
  f.router->HandleFunc("GET /a/b/{y}", reply("aby"));

  // allow is the expected Allow header, empty where none should be sent. In the rows, %2F decodes
  // inside the wildcard without splitting the segment, HEAD is served by the GET routes, and
  // neither /items/ nor /items fills {id}.
  struct Case {
    std::string method, path;
    int status;
    std::string body, allow;
  } cases[] = {
      {"GET", "/items/42", 200, "wild:42"},
      {"GET", "/items/special", 200, "literal:"},
      {"GET", "/items/a%2Fb%20c", 200, "wild:a/b c"},
      {"DELETE", "/items/special", 200, "delete:special"},
      {"HEAD", "/items/7", 200, "wild:7"},
      {"GET", "/a/b/c", 200, "aby:"},
      {"GET", "/items/", 404, "404 page not found\n"},
      {"GET", "/items", 404, "404 page not found\n"},
      {"GET", "/items/1/2", 404, "404 page not found\n"},
      {"GET", "/nope", 404, "404 page not found\n"},
      {"POST", "/items/1", 405, "Method Not Allowed\n", "DELETE, GET, HEAD"},
      {"PUT", "/items/special", 405, "Method Not Allowed\n", "DELETE, GET, HEAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Response w = f.Serve(c.method, c.path);
    EXPECT_EQ(w.StatusCode(), c.status);
    EXPECT_EQ(w.body, c.body);
    // Get returns "" for an absent header, so this also checks that no Allow is sent on 200 and
    // 404.
    EXPECT_EQ(w.header.Get("Allow"), c.allow);
    // Error answers, 404 and 405 alike, are plain text with nosniff.
    if (c.status >= 400) {
      EXPECT_EQ(w.header.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.header.Get("X-Content-Type-Options"), "nosniff");
    }
  }
  // The same method and path shape under a different wildcard name still counts as a duplicate,
  // and a pattern needs a method. Both are refused by exception at registration.
  EXPECT_THROW(f.router->HandleFunc("GET /items/{other}", reply("dup")), std::invalid_argument);
  EXPECT_THROW(f.router->HandleFunc("/nomethod", reply("x")), std::invalid_argument);
}

TEST(MiddlewareTest, CORSOnEveryAnswerAndPreflight) {
  Fixture f;
  Handle<Empty, std::string>(*f.router, "GET", "/ok", [](const base::ContextPtr&, Empty) -> base::Result<std::string> {
    return std::string("OK");
  });
  // OPTIONS is answered by the CORS middleware with 204 and an empty body even for a path with no
  // route, echoing the request's Origin.
  for (std::string path : {"/ok", "/unknown"}) {
    Response w = f.Serve("OPTIONS", path, std::nullopt, {{"Origin", "https://app.test"}, {"Cookie", "a=b"}});
    EXPECT_EQ(w.StatusCode(), 204);
    EXPECT_EQ(w.body, "");
    EXPECT_EQ(w.header.Get("Access-Control-Allow-Origin"), "https://app.test");
    EXPECT_EQ(w.header.Get("Access-Control-Allow-Methods"), "GET, POST, OPTIONS, PUT, DELETE");
    EXPECT_EQ(w.header.Get("Access-Control-Allow-Headers"), "Authorization, X-Orvane-Trace, Content-Type");
    EXPECT_EQ(w.header.Get("Access-Control-Allow-Credentials"), "true");
  }
  // Without an Origin the header is still set, to the empty string, which is why Has and Get are
  // both checked.
  Response w = f.Serve("GET", "/ok");
  EXPECT_EQ(w.StatusCode(), 200);
  EXPECT_TRUE(w.header.Has("Access-Control-Allow-Origin"));
  EXPECT_EQ(w.header.Get("Access-Control-Allow-Origin"), "");
  EXPECT_EQ(w.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body, "\"OK\"\n");
  // CORS headers also reach a 404 that the router produces.
  Response nf = f.Serve("GET", "/unknown", std::nullopt, {{"Origin", "https://o"}});
  EXPECT_EQ(nf.StatusCode(), 404);
  EXPECT_EQ(nf.header.Get("Access-Control-Allow-Origin"), "https://o");
}

TEST(HandleTest, BodyDecodingRules) {
  Fixture f;
  // Adding one to Count shows in each answer that the body was decoded and then re-encoded.
  Handle<Named, Named>(*f.router, "POST", "/echo", [](const base::ContextPtr&, Named n) -> base::Result<Named> {
    n.Count++;
    return n;
  });
  Handle<Empty, std::string>(*f.router, "GET", "/ok", [](const base::ContextPtr&, Empty) -> base::Result<std::string> {
    return std::string("OK");
  });
  Handle<Empty, Empty>(*f.router, "PUT", "/nothing",
                       [](const base::ContextPtr&, Empty) -> base::Result<Empty> { return Empty{}; });
  Handle<json::Json, json::Json>(*f.router, "POST", "/any",
                                 [](const base::ContextPtr&, json::Json j) -> base::Result<json::Json> { return j; });

  // declare false serves the body with no declared length. The rows show the decoding rules. A key
  // differing only in case still fills its field, and text after the first JSON value is ignored.
  // An empty body, declared or not, gives default fields. A fraction does not fit the int Count,
  // and an array does not fit a struct. Empty takes an object or null but refuses arrays and
  // strings. Json takes any value.
  struct Case {
    std::string method, path;
    std::optional<std::string> body;
    bool declare;
    int status;
    std::string answer;
  } cases[] = {
      {"POST", "/echo", R"({"name":"x","Count":2})", true, 200, "{\"Name\":\"x\",\"Count\":3}\n"},
      {"POST", "/echo", R"({"Name":"a"} trailing garbage)", true, 200, "{\"Name\":\"a\",\"Count\":1}\n"},
      // Without a declared length (a chunked body) the body is decoded all the same.
      {"POST", "/echo", R"({"Name":"x","Count":2})", false, 200, "{\"Name\":\"x\",\"Count\":3}\n"},
      {"POST", "/echo", "", false, 200, "{\"Name\":\"\",\"Count\":1}\n"},
      {"POST", "/echo", "xxxxx", false, 400, "Invalid JSON\n"},
      {"POST", "/echo", R"({"Name":"a=ice-pwd:s3cretpwd)", true, 400, "Invalid JSON\n"},
      {"POST", "/echo", "", true, 200, "{\"Name\":\"\",\"Count\":1}\n"},
      {"POST", "/echo", R"({"Count":1.5})", true, 400, "Invalid JSON\n"},
      {"POST", "/echo", R"({"Name":)", true, 400, "Invalid JSON\n"},
      {"POST", "/echo", "[1]", true, 400, "Invalid JSON\n"},
      {"GET", "/ok", "[]", true, 400, "Invalid JSON\n"},
      {"GET", "/ok", "\"text\"", true, 400, "Invalid JSON\n"},
      {"GET", "/ok", "{\"a\":1}", true, 200, "\"OK\"\n"},
      {"GET", "/ok", "null", true, 200, "\"OK\"\n"},
      {"GET", "/ok", "[]", false, 400, "Invalid JSON\n"},
      {"PUT", "/nothing", std::nullopt, false, 200, "{}\n"},
      {"POST", "/any", "[1,\"x\",null]", true, 200, "[1,\"x\",null]\n"},
  };
  for (const auto& c : cases) {
    // value_or marks a missing body in the trace, distinct from an empty one.
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body.value_or("<none>"));
    Response w = f.Serve(c.method, c.path, c.body, {}, c.declare);
    EXPECT_EQ(w.StatusCode(), c.status);
    EXPECT_EQ(w.body, c.answer);
    // Success is JSON; every 400 here is plain text.
    EXPECT_EQ(w.header.Get("Content-Type"), c.status == 200 ? "application/json" : "text/plain; charset=utf-8");
  }
  // A decode failure is logged at error level with a nonempty error attribute.
  auto e = f.logs->Find("Failed to decode request");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->level, base::log::kError);
  EXPECT_FALSE(CaptureHandler::AttrText(*e, "error").empty());
  // No body text reaches the log through a parse error.
  for (const auto& rec : f.logs->Records())
    for (const auto& a : rec.attrs) {
      // Every attribute of every record is scanned, not only the decode errors, for the body texts
      // of the invalid cases.
      const std::string v = a.value.Text();
      EXPECT_EQ(v.find("s3cretpwd"), std::string::npos) << a.key << "=" << v;
      EXPECT_EQ(v.find("xxxxx"), std::string::npos) << a.key << "=" << v;
    }
}

TEST(HandleTest, HandlerErrorPanicAndUnencodableAnswer) {
  Fixture f;
  Handle<Empty, Empty>(*f.router, "GET", "/fail", [](const base::ContextPtr&, Empty) -> base::Result<Empty> {
    // The wrapped message joins the outer text and the cause with ": ". It is both the 500 body
    // and the logged error.
    return base::FailWrap("failed to reach backend", base::Error("connection refused"));
  });
  Handle<Empty, Empty>(*f.router, "GET", "/panic", [](const base::ContextPtr&, Empty) -> base::Result<Empty> {
    // The exception text stays out of the answer, which is a generic 500, while the log keeps it
    // along with a stack.
    throw std::runtime_error("index out of range");
  });
  // NaN has no JSON form, so encoding this answer fails.
  Handle<Empty, double>(*f.router, "GET", "/nan",
                        [](const base::ContextPtr&, Empty) -> base::Result<double> { return std::nan(""); });

  Response w = f.Serve("GET", "/fail");
  EXPECT_EQ(w.StatusCode(), 500);
  EXPECT_EQ(w.body, "failed to reach backend: connection refused\n");
  auto he = f.logs->Find("Handler error");
  ASSERT_TRUE(he);
  EXPECT_EQ(CaptureHandler::AttrText(*he, "error"), "failed to reach backend: connection refused");

  w = f.Serve("GET", "/panic", std::nullopt, {{"Origin", "https://o"}});
  EXPECT_EQ(w.StatusCode(), 500);
  EXPECT_EQ(w.body, "internal server error\n");
  EXPECT_EQ(w.header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.header.Get("Access-Control-Allow-Origin"), "https://o");
  auto pe = f.logs->Find("Panic serving request");
  ASSERT_TRUE(pe);
  EXPECT_EQ(pe->level, base::log::kError);
  EXPECT_EQ(CaptureHandler::AttrText(*pe, "error"), "index out of range");
  EXPECT_FALSE(CaptureHandler::AttrText(*pe, "stack").empty());

  // The abort signal passes the middleware unchanged and unlogged there.
  size_t before = f.logs->Records().size();
  // The encode failure throws AbortHandler out of ServeHTTP, and exactly one record, the encode
  // failure, is added on the way.
  EXPECT_THROW(f.Serve("GET", "/nan"), AbortHandler);
  auto entries = f.logs->Records();
  ASSERT_EQ(entries.size(), before + 1);
  EXPECT_EQ(entries.back().message, "Failed to encode response");
}

// Echoes what the request accessors return inside a handler.
struct SeenRequest {
  std::string id, a, missing, header;
  std::vector<std::string> all;
  template <class V>
  void VisitFields(V& v) {
    v("id", id);
    v("a", a);
    v("missing", missing);
    v("header", header);
    v("all", all);
  }
};

TEST(AccessorTest, PathQueryHeaderAndContextValues) {
  Fixture f;
  Handle<Empty, SeenRequest>(*f.router, "GET", "/p/{id}",
                             [](const base::ContextPtr& ctx, Empty) -> base::Result<SeenRequest> {
                               // missing joins a path name the pattern lacks with an absent query
                               // key. Both give "", so it stays empty.
                               SeenRequest s{PathParam(ctx, "id"),
                                             QueryParam(ctx, "a"),
                                             PathParam(ctx, "nope") + QueryParam(ctx, "zz"),
                                             Header(ctx, "x-trace"),
                                             {}};
                               // QueryValues is an empty optional outside a request. Inside one,
                               // its map holds every value of a repeated key in order.
                               if (auto q = QueryValues(ctx)) s.all = (*q)["a"];
                               return s;
                             });
  // The path value is percent-decoded, and a repeats, so QueryParam gives its first value. The two
  // header spellings are one name case-insensitively, and Header gives the first, t1.
  Response w = f.Serve("GET", "/p/x%20y?a=1&a=2&b=%26", std::nullopt, {{"X-Trace", "t1"}, {"x-trace", "t2"}});
  EXPECT_EQ(w.body, R"({"id":"x y","a":"1","missing":"","header":"t1","all":["1","2"]})"
                    "\n");
  // A context that never passed through the router carries no request, so every accessor gives its
  // empty value instead of failing.
  auto empty = base::Background();
  EXPECT_EQ(PathParam(empty, "id"), "");
  EXPECT_EQ(QueryParam(empty, "a"), "");
  EXPECT_FALSE(QueryValues(empty));
  EXPECT_EQ(Header(empty, "Cookie"), "");
  EXPECT_EQ(UserID(empty), "");
}

TEST(ClaimsTest, CookieHeaderAndToken) {
  const std::string good = Token(R"({"sub":"user-1","ff":[421,"444"]})");
  const std::string other = Token(R"({"sub":"user-2"})");
  // The rows show the cookie rules. One malformed part anywhere drops the whole header: a trailing
  // ';', an empty part, no '=', a blank in a name or a backslash in a value. Blanks around parts
  // and quotes around the value are allowed. The first JWT cookie decides even when it fails to
  // decode, and the name match is case-sensitive.
  struct Case {
    std::string name, header;
    std::optional<std::string> sub;  // nullopt: no claims
  } cases[] = {
      {"only JWT", "JWT=" + good, "user-1"},
      {"after another cookie", "session=abc; JWT=" + good, "user-1"},
      {"quoted value", "JWT=\"" + good + "\"", "user-1"},
      {"blanks around parts", "  a=1 ;  JWT=" + good + "  ", "user-1"},
      {"trailing semicolon", "session=abc; JWT=" + good + ";", std::nullopt},
      {"empty part", "a=1;; JWT=" + good, std::nullopt},
      {"part without =", "flag; JWT=" + good, std::nullopt},
      {"bad name", "a b=1; JWT=" + good, std::nullopt},
      {"bad value", "a=\\x; JWT=" + good, std::nullopt},
      {"first JWT undecodable hides second", "JWT=nope; JWT=" + good, std::nullopt},
      {"first JWT wins", "JWT=" + other + "; JWT=" + good, "user-2"},
      {"name is case-sensitive", "jwt=" + good, std::nullopt},
      {"no cookie", "", std::nullopt},
      {"two parts", "JWT=" + B64URL(R"({"alg":"none"})") + "." + B64URL(R"({"sub":"x"})"), std::nullopt},
      {"four parts", "JWT=" + good + ".x", std::nullopt},
      {"empty signature ok", "JWT=" + B64URL(R"({"alg":"none"})") + "." + B64URL(R"({"sub":"n"})") + ".", "n"},
      {"padding refused", "JWT=" + B64URL(R"({"alg":"HS256"})") + "=." + B64URL(R"({"sub":"x"})") + ".s", std::nullopt},
      {"unknown alg", "JWT=" + Token(R"({"sub":"x"})", R"({"alg":"HS999"})"), std::nullopt},
      {"alg not text", "JWT=" + Token(R"({"sub":"x"})", R"({"alg":256})"), std::nullopt},
      {"no alg", "JWT=" + Token(R"({"sub":"x"})", R"({"typ":"JWT"})"), std::nullopt},
      {"claims not object", "JWT=" + Token(R"(["sub"])"), std::nullopt},
      {"claims not JSON", "JWT=" + Token(R"({"sub":)"), std::nullopt},
      {"expired still read", "JWT=" + Token(R"({"sub":"old","exp":1})"), "old"},
      {"sub a number", "JWT=" + Token(R"({"sub":42})"), ""},
  };
  // Token rules in the rows: exactly three dot-separated parts, and the third may be empty.
  // Padding '=' is refused, and the header needs a known alg given as text. Claims must be a JSON
  // object, and exp is not enforced. A sub that is not text leaves the user id empty while the
  // claims still come back.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto claims = ClaimsFromCookieHeader(c.header);
    // ASSERT stops the case on a mismatch, so *c.sub is read only when both sides hold claims.
    ASSERT_EQ(claims.has_value(), c.sub.has_value());
    if (claims) {
      EXPECT_EQ(UserIDFromClaims(*claims), *c.sub);
    }
  }
}

// found is the second member of jwtClaims' pair, true when the request carried decodable claims.
struct SeenCaller {
  std::string user;
  bool ff421 = false, ff444 = false, found = false;
  template <class V>
  void VisitFields(V& v) {
    v("user", user);
    v("ff421", ff421);
    v("ff444", ff444);
    v("found", found);
  }
};

TEST(ClaimsTest, FeatureFlagsThroughContext) {
  Fixture f;
  Handle<Empty,
         SeenCaller>(*f.router, "GET", "/me", [](const base::ContextPtr& ctx, Empty) -> base::Result<SeenCaller> {
    return SeenCaller{UserID(ctx), FeatureFlagEnabled(ctx, 421), FeatureFlagEnabled(ctx, 444), jwtClaims(ctx).second};
  });
  // Flags match numeric ff entries, with 444.0 counting as 444. The text "444", null and objects
  // are skipped, and an ff that is not an array enables nothing. Claims without a text sub still
  // count as found.
  struct Case {
    std::string claims;
    std::string answer;
  } cases[] = {
      {R"({"sub":"u","ff":[421,"444"]})", R"({"user":"u","ff421":true,"ff444":false,"found":true})"},
      {R"({"sub":"u","ff":[444.0,null,{}]})", R"({"user":"u","ff421":false,"ff444":true,"found":true})"},
      {R"({"ff":421})", R"({"user":"","ff421":false,"ff444":false,"found":true})"},
      {R"({"sub":7})", R"({"user":"","ff421":false,"ff444":false,"found":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.claims);
    Response w = f.Serve("GET", "/me", std::nullopt, {{"Cookie", "JWT=" + Token(c.claims)}});
    EXPECT_EQ(w.body, c.answer + "\n");
  }
  // Without a cookie no claims are found, and every value is empty or false.
  Response none = f.Serve("GET", "/me");
  EXPECT_EQ(none.body, R"({"user":"","ff421":false,"ff444":false,"found":false})"
                       "\n");
}

TEST(WebSocketRouteTest, NonHandshakeIsRefusedAndLogged) {
  Fixture f;
  bool ran = false;
  // ran records whether the handler is ever entered.
  WebSocket(*f.router, "/ws/{id}", [&](const base::ContextPtr&, std::shared_ptr<websocket::WSConn>) -> base::Status {
    ran = true;
    return {};
  });
  // A plain GET with no upgrade headers fails the handshake: the answer is 400, the handler never
  // runs, and the failure is logged with the route pattern.
  Response w = f.Serve("GET", "/ws/1");
  EXPECT_EQ(w.StatusCode(), 400);
  EXPECT_FALSE(ran);
  auto e = f.logs->Find("WebSocket upgrade failed");
  ASSERT_TRUE(e);
  EXPECT_EQ(CaptureHandler::AttrText(*e, "pattern"), "/ws/{id}");
  // The route is registered for GET only, so another method gets 405.
  EXPECT_EQ(f.Serve("POST", "/ws/1").StatusCode(), 405);
}

TEST(WebSocketRouteTest, NormalCloseCodes) {
  // The check sees through base::Wrap: these codes count as normal even when wrapped.
  for (int code : {1000, 1001, 1005})
    EXPECT_TRUE(isNormalClose(base::Wrap("read", websocket::NewCloseError(code, ""))));
  // Abnormal codes are not normal, and neither is an error that is no close error at all.
  for (int code : {1006, 1009, 1011}) EXPECT_FALSE(isNormalClose(websocket::NewCloseError(code, "")));
  EXPECT_FALSE(isNormalClose(base::Error("EOF")));
  EXPECT_TRUE(websocket::IsTimeout(base::Wrap("read", websocket::NewTimeoutError())));
  // The close payload is the code as two big-endian bytes, 0x03E9 being 1001, followed by the
  // reason text.
  EXPECT_EQ(websocket::FormatCloseMessage(1001, "bye"), std::string("\x03\xe9", 2) + "bye");
}

}  // namespace
}  // namespace streamhop::router
