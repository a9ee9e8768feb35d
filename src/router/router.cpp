/*
 * Wraps the multiplexer in middleware that sets CORS headers, answers preflights, feeds the
 * fetcher and turns exceptions into 500 answers. It runs the server on a task until either the
 * server stops or the router's context ends, then shuts the server down within a timeout. Each
 * route first layers path values, the parsed query and the headers onto the request context, and
 * the accessors read them back from there. The user id and the feature flags come from the "JWT"
 * cookie found in those headers.
 */
#include "router/router.h"

#include <exception>

#include "base/stacktrace.h"
#include "base/sync.h"
#include "router/claims.h"
#include "router/server.h"

namespace streamhop::router {

namespace json = base::json;
using base::ContextPtr;
using base::Error;
using base::Status;
using websocket::CloseCode;
using websocket::WSConn;

namespace {

const char* const kPathParamsKey = "pathParams";
const char* const kQueryParamsKey = "queryParams";
const char* const kHeadersKey = "headers";

template <class T>
const T* ValueOf(const ContextPtr& ctx, const char* key) {
  // A null context, or a value stored under another type, yields nullptr, since the pointer form
  // of any_cast does not throw.
  if (!ctx) return nullptr;
  const std::any* v = ctx->Value(key);
  return v ? std::any_cast<T>(v) : nullptr;
}

// Splits a comma list, trims spaces and tabs and compares case-insensitively: "keep-alive,
// Upgrade" holds "upgrade"; an empty list yields one empty part and matches no nonempty token.
bool HasToken(const std::string& list, std::string_view token) {
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    std::string_view part =
        std::string_view(list).substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (EqualFold(part, token)) return true;
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return false;
}

bool ValidWebSocketKey(const std::string& key) {
  // base64 of 16 bytes: 22 characters and "==".
  if (key.size() != 24 || key.compare(22, 2, "==") != 0) return false;
  for (size_t i = 0; i < 22; i++) {
    unsigned char c = key[i];
    if (!std::isalnum(c) && c != '+' && c != '/') return false;
  }
  return true;
}

// Checks the handshake before the server takes the connection over; on failure the answer is
// already in w (the status text as body) and the error says why.
base::Result<std::shared_ptr<WSConn>> Upgrade(Response& w, Request& r) {
  // Every refusal also advertises version 13 and puts the status text in the body.
  auto refuse = [&](int status, const char* statusText, std::string why) -> base::Result<std::shared_ptr<WSConn>> {
    w.header.Set("Sec-Websocket-Version", "13");
    WriteError(w, statusText, status);
    return base::Fail("websocket upgrade: " + why);
  };
  // The method is checked first, so a POST with otherwise correct WebSocket headers still gets
  // 405.
  if (r.method != "GET") return refuse(405, "Method Not Allowed", "request method is not GET");
  if (!HasToken(r.header.Get("Connection"), "upgrade"))
    return refuse(400, "Bad Request", "no \"upgrade\" token in the Connection header");
  if (!HasToken(r.header.Get("Upgrade"), "websocket"))
    return refuse(400, "Bad Request", "no \"websocket\" token in the Upgrade header");
  if (r.header.Get("Sec-WebSocket-Version") != "13")
    return refuse(400, "Bad Request", "Sec-WebSocket-Version is not 13");
  if (!ValidWebSocketKey(r.header.Get("Sec-WebSocket-Key")))
    return refuse(400, "Bad Request", "Sec-WebSocket-Key is not 16 bytes in base64");
  // Absent outside a real connection, as in tests; the handshake then cannot finish and the answer
  // is 500.
  if (!r.upgradeWebSocket) {
    WriteError(w, "Internal Server Error", 500);
    return base::Fail("websocket upgrade: the connection cannot be taken over");
  }
  return r.upgradeWebSocket(maxWSMessageBytes);
}

// The CORS headers of every answer, the server's own refusals included.
void SetCORSHeaders(Headers& h, const std::string& origin) {
  // The Origin value is echoed as sent, empty when the request carries none, alongside allowing
  // credentials.
  h.Set("Access-Control-Allow-Origin", origin);
  h.Set("Access-Control-Allow-Methods", "GET, POST, OPTIONS, PUT, DELETE");
  h.Set("Access-Control-Allow-Headers", "Authorization, X-Orvane-Trace, Content-Type");
  h.Set("Access-Control-Allow-Credentials", "true");
}

}  // namespace

Option WithShutdownTimeout(base::Duration d) {
  // Options only store fields; NewRouter applies them after its defaults, so they override those
  // defaults.
  return [d](Router& r) { r.shutdownTimeout_ = d; };
}

Option WithConnectionLimits(ConnectionLimits limits) {
  return [limits](Router& r) { r.limits_ = limits; };
}

Option WithDeadlineClock(base::ClockPtr clock) {
  return [clock = std::move(clock)](Router& r) { r.clock_ = clock; };
}

std::shared_ptr<Router> NewRouter(const ContextPtr& rootCtx, base::log::Logger logger,
                                  std::shared_ptr<fetcher::AuthenticatedFetcher> fetcher, std::string domain,
                                  std::vector<Option> options) {
  std::shared_ptr<Router> r(new Router());
  r->logger_ = std::move(logger);
  r->fetcher_ = std::move(fetcher);
  Router* raw = r.get();
  // The handler holds a raw pointer, so the router does not keep itself alive through its own
  // member.
  r->handler_ = [raw](Response& w, Request& req) { raw->middleware(w, req); };
  // A null root falls back to Background; Cancel ends this derived context, which serve waits on.
  auto [ctx, cancel] = base::WithCancel(rootCtx ? rootCtx : base::Background());
  r->ctx_ = ctx;
  r->cancel_ = cancel;
  r->domain_ = std::move(domain);
  r->randReader_ = SystemRandReader();
  r->wg_ = std::make_unique<base::TaskGroup>(r->ctx_);
  // Options run last, and null ones are skipped.
  for (auto& opt : options)
    if (opt) opt(*r);
  return r;
}

void Router::HandleFunc(const std::string& pattern, HandlerFunc handler) { mux_.Handle(pattern, std::move(handler)); }

void Router::ServeHTTP(Response& w, Request& r) { handler_(w, r); }

void Router::Cancel() { cancel_(); }

void Router::Wait() { wg_->Wait(); }

void Router::middleware(Response& w, Request& r) {
  try {
    const std::string origin = r.header.Get("Origin");
    const std::string cookie = r.header.Get("Cookie");
    const std::string userAgent = r.header.Get("User-Agent");
    SetCORSHeaders(w.header, origin);
    // A preflight gets 204 with the CORS headers for any path, before routing and before the
    // fetcher sees the request.
    if (r.method == "OPTIONS") {
      w.WriteHeader(204);
      return;
    }
    if (fetcher_) {
      if (!userAgent.empty()) fetcher_->UpdateUserAgent(userAgent);
      // Origin and cookie reach the fetcher only together, and only when both are nonempty.
      if (!origin.empty() && !cookie.empty()) fetcher_->Update(origin, cookie);
    }
    mux_.ServeHTTP(w, r);
  } catch (const AbortHandler&) {
    throw;
  } catch (const std::exception& e) {
    logger_.Error("Panic serving request", {{"error", e.what()}, {"stack", base::StackTrace()}});
    // WriteError clears any body a handler wrote but keeps the CORS headers set above.
    WriteError(w, "internal server error", 500);
  } catch (...) {
    logger_.Error("Panic serving request", {{"error", "unknown exception"}, {"stack", base::StackTrace()}});
    WriteError(w, "internal server error", 500);
  }
}

Status Router::ServeTLS(Listener listener) {
  logger_.Info("generating self-signed certificate", {{"domain", domain_}});
  // A new self-signed certificate for domain_ is made on each call.
  auto cert = generateSelfSignedCert(domain_, randReader_);
  if (!cert) {
    logger_.Error("failed to load certificate", {{"error", cert.error()}});
    return std::unexpected(cert.error());
  }
  return serve(std::move(listener), std::move(*cert));
}

Status Router::Serve(Listener listener) { return serve(std::move(listener), std::nullopt); }

Status Router::serve(Listener listener, std::optional<SelfSignedCert> tls) {
  const bool withTLS = tls.has_value();
  detail::ServerConfig cfg;
  auto self = shared_from_this();
  // The server's handler holds a shared pointer, which keeps the router alive while it serves.
  cfg.handler = [self](Response& w, Request& r) { self->ServeHTTP(w, r); };
  cfg.logger = logger_;
  cfg.tls = std::move(tls);
  cfg.maxBodyBytes = kMaxRequestBodyBytes;
  cfg.maxHeaderBytes = kMaxRequestHeaderBytes;
  cfg.limits = limits_;
  cfg.clock = clock_;
  cfg.refusalHeaders = SetCORSHeaders;
  // Ownership of the descriptor passes to the server here, and the listener is left empty.
  auto srv = detail::Server::Start(listener.Release(), std::move(cfg));
  if (!srv) {
    Error err = srv.error();
    logger_.Error(withTLS ? "failed to load certificate" : "server failed", {{"error", err}});
    return std::unexpected(err);
  }
  auto server = *srv;
  // One slot is enough, because the task pushes the single result of Serve.
  auto results = std::make_shared<base::Queue<Error>>(1);
  // WaitIO runs after Serve inside the task, so Wait also waits for WaitIO to return.
  if (!wg_->GoTask([server, results] {
        results->TryPush(server->Serve());
        server->WaitIO();
      })) {
    // The group refused the task, which the code treats as the router's context having ended.
    server->Shutdown(base::Background());
    return std::unexpected(*ctx_->Err());
  }
  // Holds a value when the server stops on its own first, and nothing once the router's context
  // ends.
  auto first = results->Pop(ctx_);
  if (first) {
    if (!base::Is(*first, detail::ErrServerClosed())) logger_.Error("server failed", {{"error", *first}});
    return std::unexpected(*first);
  }
  // A fresh context built from Background, because the router's own context is already over and
  // would cut the shutdown short.
  auto [sctx, scancel] = base::WithTimeout(base::Background(), shutdownTimeout_);
  Status st = server->Shutdown(sctx);
  scancel();
  if (!st && !base::Is(st.error(), detail::ErrServerClosed())) {
    logger_.Error("server shutdown failed", {{"error", st.error()}});
    return st;
  }
  // Even after a clean shutdown the result is an error: the context's own error, or Canceled when
  // it holds none.
  return std::unexpected(ctx_->Err().value_or(base::Canceled()));
}

namespace detail {

ContextPtr requestContext(const Request& r) {
  // Layered as path values, then query, then headers, on the request's context, or on Background
  // when the request has none.
  return WithHeaders(WithQueryParams(WithPathParams(r.ctx ? r.ctx : base::Background(), r), r), r);
}

void decodeFailed(const Router& router, Response& w, const Error& err) {
  router.Logger().Error("Failed to decode request", {{"error", err}});
  WriteError(w, "Invalid JSON", 400);
}

void handlerFailed(const Router& router, Response& w, const Request& r, const Error& err) {
  if (r.ctx && r.ctx->IsDone()) {
    router.Logger().Debug("Handler error after the client left", {{"error", err}});
  } else {
    router.Logger().Error("Handler error", {{"error", err}});
  }
  // The error's text goes to the client as the body, with status 500 in every case.
  WriteError(w, err.Message(), 500);
}

void writeJSON(const Router& router, Response& w, const base::Result<json::Json>& value) {
  if (!value) {
    router.Logger().Error("Failed to encode response", {{"error", value.error()}});
    // Propagates through the middleware, which rethrows it, so the connection is dropped rather
    // than a partial answer sent.
    throw AbortHandler{};
  }
  w.header.Set("Content-Type", "application/json");
  // Keeps any status set earlier; the JSON is followed by a newline.
  w.WriteHeader(200);
  w.Write(json::Dump(*value));
  w.Write("\n");
}

}  // namespace detail

void WebSocket(Router& router, const std::string& pattern, WebSocketHandler handler) {
  const Router* rt = &router;
  router.HandleFunc("GET " + pattern, [rt, pattern, handler = std::move(handler)](Response& w, Request& r) {
    ContextPtr ctx = detail::requestContext(r);
    auto conn = Upgrade(w, r);
    // Upgrade has already written the refusal into w, so only logging is left.
    if (!conn) {
      rt->Logger().Error("WebSocket upgrade failed", {{"pattern", pattern}, {"error", conn.error()}});
      return;
    }
    std::shared_ptr<WSConn> c = *conn;
    struct Closer {
      std::shared_ptr<WSConn> c;
      // Runs on every way out of the lambda, a throwing handler included, so the connection is
      // always closed.
      ~Closer() { c->Close(); }
    } closer{c};
    Status st = handler(ctx, c);
    if (!st) {
      if (isNormalClose(st.error()))
        rt->Logger().Debug("WebSocket client closed", {{"pattern", pattern}, {"error", st.error()}});
      else rt->Logger().Error("WebSocket handler error", {{"pattern", pattern}, {"error", st.error()}});
    }
  });
}

ContextPtr WithPathParams(const ContextPtr& ctx, const Request& r) {
  return base::WithValue(ctx, kPathParamsKey, std::any(r.pathValues));
}

ContextPtr WithQueryParams(const ContextPtr& ctx, const Request& r) {
  // The raw query is parsed when the context is built, not on each lookup.
  return base::WithValue(ctx, kQueryParamsKey, std::any(base::url::ParseQuery(r.rawQuery)));
}

ContextPtr WithHeaders(const ContextPtr& ctx, const Request& r) {
  // The whole header set is copied into the context, so later edits to r.header are not seen.
  return base::WithValue(ctx, kHeadersKey, std::any(r.header));
}

std::string PathParam(const ContextPtr& ctx, const std::string& name) {
  const PathValues* v = ValueOf<PathValues>(ctx, kPathParamsKey);
  if (!v) return "";
  auto it = v->find(name);
  return it == v->end() ? "" : it->second;
}

std::string QueryParam(const ContextPtr& ctx, const std::string& name) {
  const base::url::Values* v = ValueOf<base::url::Values>(ctx, kQueryParamsKey);
  if (!v) return "";
  auto it = v->find(name);
  // A name that is present but has no values also gives "".
  return it == v->end() || it->second.empty() ? "" : it->second.front();
}

std::optional<base::url::Values> QueryValues(const ContextPtr& ctx) {
  const base::url::Values* v = ValueOf<base::url::Values>(ctx, kQueryParamsKey);
  // nullopt when the context was not built through WithQueryParams.
  if (!v) return std::nullopt;
  return *v;
}

std::string Header(const ContextPtr& ctx, const std::string& name) {
  const Headers* h = ValueOf<Headers>(ctx, kHeadersKey);
  return h ? h->Get(name) : "";
}

std::pair<json::Json, bool> jwtClaims(const ContextPtr& ctx) {
  // The cookie is decoded again on every call; a missing or undecodable one gives false.
  auto claims = ClaimsFromCookieHeader(Header(ctx, "Cookie"));
  if (!claims) return {json::Json(), false};
  return {std::move(*claims), true};
}

std::string UserID(const ContextPtr& ctx) {
  auto [claims, ok] = jwtClaims(ctx);
  return ok ? UserIDFromClaims(claims) : "";
}

bool FeatureFlagEnabled(const ContextPtr& ctx, uint32_t flagID) {
  auto [claims, ok] = jwtClaims(ctx);
  return ok && FeatureFlagInClaims(claims, flagID);
}

bool isNormalClose(const Error& err) {
  auto code = CloseCode(err);
  // A close without any status code (1005) counts as normal, alongside 1000 and 1001.
  return code && (*code == 1000 || *code == 1001 || *code == 1005);
}

}  // namespace streamhop::router
