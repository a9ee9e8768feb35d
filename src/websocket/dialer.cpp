// Client WebSockets on Beast. Every operation runs on the connection's worker while the calling
// task parks; deadlines and cancellation are timers and notifiers that shut the socket.
#include "websocket/dialer.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <mutex>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "base/io.h"
#include "base/mutex.h"
#include "base/task.h"
#include "websocket/beast_ws.h"
#include "websocket/beast_wsconn.h"

namespace streamhop::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = beast::websocket;
namespace ssl = asio::ssl;
using boost::system::error_code;
using tcp = asio::ip::tcp;
// A connection's socket lives on one worker, whose single thread serialises its operations.
using Executor = asio::any_io_executor;

namespace {

// Our own stream types, so that the teardown after the close handshake closes the socket at
// once instead of waiting for the server to hang up.
using PlainStream = detail::PlainStream;
using TLSStream = detail::TLSStream;

using detail::OpState;

// Why an awaited operation was cut short.
enum class Cut { kNone, kContext, kDeadline };

// Starts init(done) on the worker and waits for done. When ctx ends or the deadline passes
// first, cut() is posted once and the wait goes on until the operation has completed.
template <class Init>
std::pair<error_code, size_t> Await(const Executor& ex, Init init, const base::ContextPtr& ctx,
                                    std::optional<base::Clock::time_point> deadline, std::function<void()> cut,
                                    Cut* why) {
  // The state is shared with the completion handler, which may still touch it on the worker after
  // this task has woken, so neither side may free it alone.
  auto st = std::make_shared<OpState>();
  auto done = [st](error_code ec, size_t n) { st->Finish(ec, n); };
  // init runs on the worker's single thread, so the operation starts in order with every other
  // operation on the same socket.
  asio::post(ex, [init, done]() mutable { init(done); });
  base::UniqueLock lk(st->mu);
  // kReady means done was seen; kDone means ctx ended first; any other result is taken as the
  // deadline passing.
  auto r = base::WaitCond(lk, st->cv, ctx, deadline, [&]() REQUIRES(st->mu) { return st->done; });
  if (r != base::WaitResult::kReady) {
    if (why) *why = r == base::WaitResult::kDone ? Cut::kContext : Cut::kDeadline;
    // cut usually closes the socket so that the pending operation completes with an error. The
    // wait that follows has no limit because init may hold references into the caller's frame (the
    // handshake response, the proxy request, buffer and parser) that must outlive the handler.
    if (cut) asio::post(ex, cut);
    st->cv.wait(lk, [&]() REQUIRES(st->mu) { return st->done; });
  }
  // After a cut this is the operation's own error, often an abort; callers read why to tell a cut
  // from a plain failure.
  return {st->ec, st->n};
}

// A dialled connection: the shared Beast connection, opened by the client's handshake.
template <class Stream>
class ClientConn final : public detail::BeastWSConn<Stream> {
 public:
  // tls, when set, outlives the stream.
  template <class... Args>
  explicit ClientConn(std::shared_ptr<ssl::context> tls, Args&&... args)
      : detail::BeastWSConn<Stream>(std::move(tls), nullptr, std::forward<Args>(args)...) {}

  // The opening handshake; fills response whether or not the server upgraded.
  error_code Handshake(const std::string& host, const std::string& target, const HeaderList& header,
                       HandshakeResponse* response, const base::ContextPtr& ctx, base::Clock::time_point deadline,
                       Cut* why) {
    // The decorator is stored in the stream and used when the handshake request is built, so the
    // headers are captured by copy. Beast's default User-Agent is removed, and insert adds rather
    // than replaces, so a repeated key gives repeated fields.
    this->ws_.set_option(bws::stream_base::decorator([header](bws::request_type& req) {
      req.erase(beast::http::field::user_agent);
      for (const auto& [k, v] : header) req.insert(k, v);
    }));
    bws::response_type res;
    auto [ec, n] = Await(
        this->ws_.get_executor(),
        [this, &res, &host, &target](auto done) {
          this->ws_.async_handshake(res, host, target, [done](error_code ec) mutable { done(ec, 0); });
        },
        ctx, deadline, [self = this->shared_from_this()] { self->CloseSocket(); }, why);
    // The response is filled whatever ec is, so a declined upgrade still reports its status and
    // header fields, in the order received.
    if (response) {
      response->status = static_cast<int>(res.result_int());
      response->header.clear();
      for (const auto& f : res) response->header.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    return ec;
  }
};

std::string Base64(std::string_view in) {
  std::string out;
  // encoded_size is the padded length and encode returns the count actually written, for example 9
  // input bytes give 12 characters.
  out.resize(beast::detail::base64::encoded_size(in.size()));
  out.resize(beast::detail::base64::encode(out.data(), in.data(), in.size()));
  return out;
}

// The lookup task fills this once and sets done last; readers take endpoints only after seeing
// done under mu.
struct Resolved {
  base::PlainMutex mu;
  base::CondVar cv;
  bool done GUARDED_BY(mu) = false;
  error_code ec GUARDED_BY(mu);
  tcp::resolver::results_type endpoints GUARDED_BY(mu);
};

// getaddrinfo has no non-blocking form: it runs on the blocking pool, for a task of its own
// so that a cut dial need not wait for it.
std::shared_ptr<Resolved> Lookup(const std::string& host, uint16_t port) {
  auto st = std::make_shared<Resolved>();
  // The task owns its own reference to the state, so a dial that gives up on the lookup leaves it
  // writing into state that is still alive.
  base::GoTask([st, host, port] {
    error_code ec;
    auto res = base::RunBlocking([&] {
      tcp::resolver r(base::io::IoContext());
      return r.resolve(host, std::to_string(port), ec);
    });
    base::LockGuard g(st->mu);
    st->ec = ec;
    st->endpoints = std::move(res);
    st->done = true;
    st->cv.notify_all();
  });
  return st;
}

// The host has already lost its brackets, so "::1" counts as a literal; the result picks between
// name and address verification for TLS.
bool IsIPLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

class BeastDialer final : public Dialer {
 public:
  explicit BeastDialer(DialerOptions opts) : opts_(std::move(opts)) {}

  base::Result<std::shared_ptr<WSConn>> DialContext(const base::ContextPtr& ctx, const std::string& rawURL,
                                                    const HeaderList& header, HandshakeResponse* response) override {
    // A null context is treated as Background, and every failure is prefixed with the URL being
    // dialled.
    auto r = dial(ctx ? ctx : base::Background(), rawURL, header, response);
    if (!r) return std::unexpected(base::Wrap("websocket: dial " + rawURL, r.error()));
    return r;
  }

 private:
  base::Result<std::shared_ptr<WSConn>> dial(const base::ContextPtr& ctx, const std::string& rawURL,
                                             const HeaderList& header, HandshakeResponse* response) {
    auto u = boost::urls::parse_uri(rawURL);
    if (!u) return base::Fail("malformed URL: " + u.error().message());
    std::string scheme(u->scheme());
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool secure;
    if (scheme == "ws") secure = false;
    else if (scheme == "wss") secure = true;
    else return base::Fail("bad scheme " + scheme + " (want ws or wss)");
    std::string host(u->encoded_host());
    // A bracketed IPv6 host such as "[::1]" is resolved and verified as "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) return base::Fail("malformed URL: no host");
    uint16_t port = u->has_port() ? static_cast<uint16_t>(u->port_number()) : (secure ? 443 : 80);
    std::string target(u->encoded_path());
    if (target.empty()) target = "/";
    if (u->has_query()) target += "?" + std::string(u->encoded_query());
    // The Host header keeps brackets and appends only an explicit port, for example "[::1]:8080",
    // while a default port is left out.
    std::string hostHeader = std::string(u->encoded_host());
    if (u->has_port()) hostHeader += ":" + std::string(u->port());

    std::optional<ProxyTarget> proxy;
    if (opts_.ProxyFromEnvironment) {
      // A malformed proxy variable fails the dial instead of falling back to a direct connection.
      auto p = ProxyForTarget(secure, host, port);
      if (!p) return std::unexpected(p.error());
      proxy = *p;
    }

    // One deadline covers lookup, every connect attempt, the proxy tunnel, TLS and the WebSocket
    // handshake together.
    const auto deadline = base::Clock::now() + opts_.HandshakeTimeout;
    Executor ex = base::io::IoContext().get_executor();
    Cut why = Cut::kNone;
    // A context cut reports the context's own error, and a deadline cut reports a timeout wrapped
    // as "<step>: i/o timeout". Otherwise the step's error code is used, which also covers a
    // context cut whose context shows no error.
    auto cutFailure = [&](const std::string& step, error_code ec) -> base::Error {
      if (why == Cut::kContext && ctx->Err()) return *ctx->Err();
      if (why == Cut::kDeadline) return base::Error::WrapWithMessage(step + ": i/o timeout", NewTimeoutError());
      return base::Error(step + ": " + ec.message());
    };

    // Resolve and connect, to the proxy when there is one.
    std::string connectHost = proxy ? proxy->host : host;
    uint16_t connectPort = proxy ? proxy->port : port;
    // With a proxy, only the proxy's host is resolved here; the target's name is sent later in
    // CONNECT.
    auto lookup = Lookup(connectHost, connectPort);
    tcp::resolver::results_type endpoints;
    {
      base::UniqueLock lk(lookup->mu);
      auto r = base::WaitCond(lk, lookup->cv, ctx, deadline, [&]() REQUIRES(lookup->mu) { return lookup->done; });
      // A cut lookup is abandoned while its task runs on; the result lands in its own state.
      if (r != base::WaitResult::kReady) {
        why = r == base::WaitResult::kDone ? Cut::kContext : Cut::kDeadline;
        return std::unexpected(cutFailure("lookup " + connectHost, asio::error::operation_aborted));
      }
      if (lookup->ec) return std::unexpected(cutFailure("lookup " + connectHost, lookup->ec));
      endpoints = std::move(lookup->endpoints);
    }
    std::optional<asio::ip::address> local;
    if (!opts_.LocalAddress.empty()) {
      error_code ec;
      local = asio::ip::make_address(opts_.LocalAddress, ec);
      // An unparsable local address fails before any connection is tried.
      if (ec) return base::Fail("invalid local address " + opts_.LocalAddress);
    }
    auto sock = std::make_shared<tcp::socket>(ex);
    // This stays host_not_found when no endpoint is attempted, for example when every address has
    // a different family from the local address.
    error_code lastErr = asio::error::host_not_found;
    bool connected = false;
    for (const auto& entry : endpoints) {
      tcp::endpoint ep = entry.endpoint();
      // Endpoints of the other IP family are skipped, since binding the local address to them
      // would fail.
      if (local && local->is_v4() != ep.address().is_v4()) continue;
      error_code ec;
      // The same socket object is reused across attempts, so it is closed and reopened for each
      // endpoint.
      sock->close(ec);
      sock->open(ep.protocol(), ec);
      if (ec) {
        lastErr = ec;
        continue;
      }
      if (local) {
        sock->bind(tcp::endpoint(*local, 0), ec);
        // A bind failure ends the dial rather than moving on to the next endpoint.
        if (ec) return base::Fail("bind " + opts_.LocalAddress + ": " + ec.message());
      }
      auto [cec, n] = Await(
          ex,
          [sock, ep](auto done) mutable { sock->async_connect(ep, [done](error_code ec) mutable { done(ec, 0); }); },
          ctx, deadline,
          [sock] {
            error_code e;
            sock->close(e);
          },
          &why);
      // A cut stops the loop at once instead of trying the remaining addresses.
      if (why != Cut::kNone) return std::unexpected(cutFailure("connect", cec));
      if (!cec) {
        connected = true;
        break;
      }
      lastErr = cec;
    }
    // When every endpoint fails, the last attempt's error is reported.
    if (!connected) return std::unexpected(cutFailure("connect " + connectHost, lastErr));
    // This shutdown and close serves as the cut for the proxy exchange.
    auto shut = [sock] {
      error_code e;
      sock->shutdown(tcp::socket::shutdown_both, e);
      sock->close(e);
    };

    if (proxy) {
      // An IPv6 target is bracketed in the authority, so host "::1" with port 443 gives
      // "[::1]:443".
      std::string authority =
          (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
      std::string req = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
      if (!proxy->userinfo.empty()) req += "Proxy-Authorization: Basic " + Base64(proxy->userinfo) + "\r\n";
      req += "\r\n";
      auto [wec, wn] = Await(
          ex,
          [sock, &req](auto done) mutable {
            asio::async_write(*sock, asio::buffer(req), [done](error_code ec, size_t n) mutable { done(ec, n); });
          },
          ctx, deadline, shut, &why);
      if (wec) return std::unexpected(cutFailure("proxy connect", wec));
      beast::flat_buffer buf;
      beast::http::response_parser<beast::http::empty_body> parser;
      // The parser is told not to expect a body after the header.
      parser.skip(true);  // the answer to CONNECT has no body
      auto [rec, rn] = Await(
          ex,
          [sock, &buf, &parser](auto done) mutable {
            beast::http::async_read_header(*sock, buf, parser,
                                           [done](error_code ec, size_t n) mutable { done(ec, n); });
          },
          ctx, deadline, shut, &why);
      if (rec) return std::unexpected(cutFailure("proxy connect", rec));
      auto& res = parser.get();
      // Any status other than 200, including other 2xx codes, counts as a refused tunnel.
      if (res.result_int() != 200)
        return base::Fail("proxy refused the tunnel: " + std::to_string(res.result_int()) + " " +
                          std::string(res.reason()));
      // Bytes read past the header would be lost when the socket moves into the stream, so their
      // presence fails the dial.
      if (buf.size() > 0) return base::Fail("proxy sent data before the tunnel was up");
    }

    if (!secure) {
      // The socket is moved into the stream; sock afterwards holds only a moved-from socket.
      auto c = std::make_shared<ClientConn<PlainStream>>(nullptr, PlainStream(std::move(*sock)));
      return finish(c, hostHeader, target, header, response, ctx, deadline);
    }
    // The TLS context is built on the first secure dial and reused by later ones.
    auto tls = TLSContext();
    if (!tls) return std::unexpected(tls.error());
    auto c = std::make_shared<ClientConn<TLSStream>>(*tls, TLSStream(std::move(*sock), **tls));
    SSL* h = c->Next().native_handle();
    // A host name gets SNI plus a host-name check, while an IP literal is checked against the
    // certificate's addresses and sends no SNI.
    if (!IsIPLiteral(host)) {
      SSL_set_tlsext_host_name(h, host.c_str());
      if (SSL_set1_host(h, host.c_str()) != 1) return base::Fail("tls: cannot set the host name to verify");
    } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(h), host.c_str()) != 1) {
      return base::Fail("tls: cannot set the address to verify");
    }
    SSL_set_verify(h, SSL_VERIFY_PEER, nullptr);
    auto [tec, tn] = Await(
        ex,
        [c](auto done) mutable {
          c->Next().async_handshake(ssl::stream_base::client, [done](error_code ec) mutable { done(ec, 0); });
        },
        ctx, deadline, [c] { c->CloseSocket(); }, &why);
    if (tec) {
      // A cut takes priority. Otherwise the verification result is consulted first so that a
      // certificate failure is reported with its reason rather than the generic handshake error.
      if (why != Cut::kNone) return std::unexpected(cutFailure("tls handshake", tec));
      long vr = SSL_get_verify_result(h);
      if (vr != X509_V_OK)
        return base::Fail(std::string("tls: certificate verification failed: ") + X509_verify_cert_error_string(vr));
      return base::Fail("tls handshake: " + tec.message());
    }
    return finish(c, hostHeader, target, header, response, ctx, deadline);
  }

  template <class C>
  base::Result<std::shared_ptr<WSConn>> finish(const std::shared_ptr<C>& c, const std::string& host,
                                               const std::string& target, const HeaderList& header,
                                               HandshakeResponse* response, const base::ContextPtr& ctx,
                                               base::Clock::time_point deadline) {
    // The read limit is applied before the handshake.
    c->Configure(opts_.ReadLimit);
    Cut why = Cut::kNone;
    error_code ec = c->Handshake(host, target, header, response, ctx, deadline, &why);
    if (ec) {
      // On any handshake failure the connection is closed before the error is returned.
      c->Close();
      if (why == Cut::kContext && ctx->Err()) return std::unexpected(*ctx->Err());
      if (why == Cut::kDeadline)
        return std::unexpected(base::Error::WrapWithMessage("handshake: i/o timeout", NewTimeoutError()));
      // upgrade_declined means the server answered without upgrading; the response has already
      // been filled.
      if (ec == bws::error::upgrade_declined) return base::Fail("bad handshake");
      return base::Fail("handshake: " + ec.message());
    }
    return std::static_pointer_cast<WSConn>(c);
  }

  base::Result<std::shared_ptr<ssl::context>> TLSContext() {
    base::LockGuard g(mu_);
    // A built context is cached; a failed CA load is not cached, so a later dial tries again.
    if (tls_) return tls_;
    auto c = std::make_shared<ssl::context>(ssl::context::tls_client);
    // TLS versions older than 1.2 are refused.
    SSL_CTX_set_min_proto_version(c->native_handle(), TLS1_2_VERSION);
    error_code ec;
    // A failure to load the system's default paths is ignored; CAFile, when set, adds to them.
    c->set_default_verify_paths(ec);
    if (!opts_.CAFile.empty()) {
      c->load_verify_file(opts_.CAFile, ec);
      if (ec) return base::Fail("tls: cannot load " + opts_.CAFile + ": " + ec.message());
    }
    c->set_verify_mode(ssl::verify_peer);
    tls_ = c;
    return tls_;
  }

  DialerOptions opts_;
  base::PlainMutex mu_;  // short: TLSContext only
  std::shared_ptr<ssl::context> tls_ GUARDED_BY(mu_);
};

}  // namespace

std::shared_ptr<Dialer> NewDialer(DialerOptions options) { return std::make_shared<BeastDialer>(std::move(options)); }

std::shared_ptr<Dialer> DefaultDialer() {
  // The function-local static is built once, even under concurrent first calls, with default
  // options.
  static std::shared_ptr<Dialer> d = NewDialer();
  return d;
}

}  // namespace streamhop::websocket
