// The local HTTPS control server: one Router holds every route, typed JSON routes through
// Handle, the one WebSocket route through WebSocket, and the accessors handlers read their
// request from.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/task.h"
#include "base/url.h"
#include "fetcher/fetcher.h"
#include "router/cert.h"
#include "router/http.h"
#include "router/limits.h"
#include "router/listener.h"
#include "router/mux.h"
#include "websocket/wsconn.h"

namespace streamhop::router {

// The request or answer of a route that carries none: reads an object or null, writes {}.
struct Empty {
  template <class V>
  void VisitFields(V&) {}
};

class Router;
using Option = std::function<void(Router&)>;

// How long a shutdown waits for active requests (default 5 s).
Option WithShutdownTimeout(base::Duration d);
// The server's handshake, header and idle deadlines and its connection cap.
Option WithConnectionLimits(ConnectionLimits limits);
// The clock the connection limits' deadlines run on (tests); the steady clock by default.
Option WithDeadlineClock(base::ClockPtr clock);

// Read limit of every upgraded connection, bytes per message.
inline constexpr int64_t maxWSMessageBytes = 65536;
// Largest request body the server reads; a longer one is answered 413 and the connection closed.
inline constexpr size_t kMaxRequestBodyBytes = 1 << 20;
// Largest request head the server reads; a longer one is answered 431 and the connection closed.
inline constexpr size_t kMaxRequestHeaderBytes = 1 << 20;

class Router : public std::enable_shared_from_this<Router> {
 public:
  // Makes the certificate, wraps the listener in TLS and serves until the router's context
  // ends. Always returns an error: the context's cancellation error after a clean shutdown.
  base::Status ServeTLS(Listener listener);
  // Serves plain HTTP on the listener until the router's context ends.
  base::Status Serve(Listener listener);
  // Hands the request to the middleware.
  void ServeHTTP(Response& w, Request& r);
  void Cancel();
  // Waits for the serving task.
  void Wait();

  // Registers a pattern ("METHOD /path") on the multiplexer; Handle and WebSocket use it.
  // Registration is finished before serving starts.
  void HandleFunc(const std::string& pattern, HandlerFunc handler);
  const base::log::Logger& Logger() const { return logger_; }
  const base::ContextPtr& Ctx() const { return ctx_; }

 private:
  friend std::shared_ptr<Router> NewRouter(const base::ContextPtr&, base::log::Logger,
                                           std::shared_ptr<fetcher::AuthenticatedFetcher>, std::string,
                                           std::vector<Option>);
  friend Option WithShutdownTimeout(base::Duration d);
  friend Option WithConnectionLimits(ConnectionLimits limits);
  friend Option WithDeadlineClock(base::ClockPtr clock);
  Router() = default;
  void middleware(Response& w, Request& r);
  base::Status serve(Listener listener, std::optional<SelfSignedCert> tls);

  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  Mux mux_;
  HandlerFunc handler_;
  base::log::Logger logger_;
  std::shared_ptr<fetcher::AuthenticatedFetcher> fetcher_;
  std::string domain_;
  RandReader randReader_;
  std::unique_ptr<base::TaskGroup> wg_;
  base::Duration shutdownTimeout_ = std::chrono::seconds(5);
  ConnectionLimits limits_;
  base::ClockPtr clock_;
};

std::shared_ptr<Router> NewRouter(const base::ContextPtr& rootCtx, base::log::Logger logger,
                                  std::shared_ptr<fetcher::AuthenticatedFetcher> fetcher, std::string domain,
                                  std::vector<Option> options = {});

template <class Req, class Resp>
using Handler = std::function<base::Result<Resp>(const base::ContextPtr&, Req)>;

namespace detail {
base::ContextPtr requestContext(const Request& r);
void decodeFailed(const Router& router, Response& w, const base::Error& err);
// A failure of a request whose client has gone is logged at Debug only: nobody reads the answer.
void handlerFailed(const Router& router, Response& w, const Request& r, const base::Error& err);
// Throws AbortHandler when the answer cannot be encoded.
void writeJSON(const Router& router, Response& w, const base::Result<base::json::Json>& value);
}  // namespace detail

// Registers "METHOD pattern" for a typed JSON route: a body that is not empty, whatever its
// framing, is decoded into Req (first JSON value, the rest ignored; 400 "Invalid JSON" when it
// does not fit), a request without one gets the zero value; the handler's error becomes 500
// with its text, its value is written as JSON.
template <class Req, class Resp, class F>
void Handle(Router& router, const std::string& method, const std::string& pattern, F&& handler) {
  Handler<Req, Resp> h(std::forward<F>(handler));
  const Router* rt = &router;
  router.HandleFunc(method + " " + pattern, [rt, h = std::move(h)](Response& w, Request& r) {
    base::ContextPtr ctx = detail::requestContext(r);
    Req req{};
    if (!r.body.empty()) {
      auto j = base::json::ParseFirst(r.body);
      base::Status st = j ? base::json::FromJson(*j, req) : base::Status(std::unexpected(j.error()));
      if (!st) {
        detail::decodeFailed(*rt, w, st.error());
        return;
      }
    }
    base::Result<Resp> res = h(ctx, std::move(req));
    if (!res) {
      detail::handlerFailed(*rt, w, r, res.error());
      return;
    }
    detail::writeJSON(*rt, w, base::json::ToJson(*res));
  });
}

using WebSocketHandler = std::function<base::Status(const base::ContextPtr&, std::shared_ptr<websocket::WSConn>)>;

// Registers "GET pattern" as a WebSocket route. The handler's context ends when it returns;
// the connection is shut (no close frame) afterwards.
void WebSocket(Router& router, const std::string& pattern, WebSocketHandler handler);

base::ContextPtr WithPathParams(const base::ContextPtr& ctx, const Request& r);
base::ContextPtr WithQueryParams(const base::ContextPtr& ctx, const Request& r);
base::ContextPtr WithHeaders(const base::ContextPtr& ctx, const Request& r);

// The percent-decoded segment matched for {name}; "" without one.
std::string PathParam(const base::ContextPtr& ctx, const std::string& name);
// The first value of the query parameter; "" when absent.
std::string QueryParam(const base::ContextPtr& ctx, const std::string& name);
std::optional<base::url::Values> QueryValues(const base::ContextPtr& ctx);
// The first value of the request header, name matched without regard to case; "" when absent.
std::string Header(const base::ContextPtr& ctx, const std::string& name);

// The claims of the "JWT" cookie and whether there were any.
std::pair<base::json::Json, bool> jwtClaims(const base::ContextPtr& ctx);
std::string UserID(const base::ContextPtr& ctx);
bool FeatureFlagEnabled(const base::ContextPtr& ctx, uint32_t flagID);

// True when err is, or wraps, a WebSocket close with code 1000, 1001 or 1005.
bool isNormalClose(const base::Error& err);

}  // namespace streamhop::router
