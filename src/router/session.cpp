#include "router/session.h"

#include <algorithm>
#include <array>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include "base/io.h"
#include "base/lock.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/url.h"
#include "websocket/beast_ws.h"

namespace streamhop::router::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using websocket::WSConn;
using websocket::detail::AcceptWebSocket;
using websocket::detail::HTTPRequest;
using websocket::detail::PlainStream;
using websocket::detail::TLSStream;

namespace {

std::string StripCRLF(std::string v) {
  std::erase_if(v, [](char c) { return c == '\r' || c == '\n'; });
  return v;
}

// The first complete "Origin:" line of a raw request head; "" when there is none or its value
// holds a control character.
std::string OriginFromRaw(std::string_view head) {
  constexpr std::string_view kName = "origin:";
  size_t pos = 0;
  for (;;) {
    size_t nl = head.find('\n', pos);
    if (nl == std::string_view::npos) return "";
    std::string_view line = head.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return "";  // end of the head
    if (line.size() < kName.size() || !EqualFold(line.substr(0, kName.size()), kName)) continue;
    std::string_view v = line.substr(kName.size());
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    for (unsigned char c : v)
      if ((c < 0x20 && c != '\t') || c == 0x7f) return "";
    return std::string(v);
  }
}

bool IsSocketLevel(const error_code& ec) {
  return ec.category() != http::make_error_code(http::error::bad_method).category() ||
         ec == http::error::end_of_stream || ec == http::error::partial_message;
}

// The request as read: fields go straight into the router's Headers and the body into one
// string whatever its framing. Beast's own message type throws from inside the read on a
// field over 64 KiB, which left the connection unanswered and its socket open.
class RequestParser final : public http::basic_parser<true> {
 public:
  std::string method, target;
  unsigned version = 11;
  Headers header;
  std::string body;

 private:
  void on_request_impl(http::verb, beast::string_view m, beast::string_view t, int v, error_code&) override {
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
    version = static_cast<unsigned>(v);
  }
  void on_response_impl(int, beast::string_view, int, error_code& ec) override { ec = http::error::bad_version; }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value, error_code&) override {
    header.Add(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(beast::string_view s, error_code&) override {
    body.append(s.data(), s.size());
    return s.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view s, error_code&) override {
    body.append(s.data(), s.size());
    return s.size();
  }
  void on_finish_impl(error_code&) override {}
};

template <class Stream>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(std::shared_ptr<ConnectionHost> srv, Stream stream, std::string remote)
      : srv_(std::move(srv)),
        hold_(srv_->Hold()),
        exec_(stream.get_executor()),
        stream_(std::move(stream)),
        remote_(std::move(remote)),
        timer_(exec_),
        buf_(srv_->Config().maxHeaderBytes) {}

  void Start() override {
    asio::dispatch(Executor(), [self = this->shared_from_this()] { self->Safely([&] { self->Begin(); }); });
  }

  void CloseIfIdle() override {
    asio::post(Executor(), [self = this->shared_from_this()] {
      if (self->state_ == State::kHandshake || self->state_ == State::kIdle || self->state_ == State::kHeader)
        self->Close();
    });
  }

 private:
  // kHeader: a request's header is being read; kActive: its body, its handler or the answer.
  enum class State { kHandshake, kIdle, kHeader, kActive, kHijacked, kClosed };
  enum class Deadline { kHandshake, kIdle, kHeader, kRefusal };

  // Kept apart from the stream, which leaves the session when it is taken over.
  const asio::any_io_executor& Executor() const { return exec_; }
  tcp::socket& Socket() { return stream_->Socket(); }
  const ConnectionLimits& Limits() const { return srv_->Config().limits; }

  // Every completion runs through here: a failure ends the connection instead of escaping into
  // the io loop and leaving the socket open.
  template <class F>
  void Safely(F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      srv_->Config().logger.Error("http: unexpected failure serving " + remote_ + ": " + e.what());
      Close();
    }
  }

  void Arm(base::Duration d, Deadline which) {
    const uint64_t gen = ++timerGen_;
    if (const base::ClockPtr& clock = srv_->Config().clock) {
      // The clock may hold on to its call for long: it does not keep the connection.
      std::weak_ptr<Session> weak = this->shared_from_this();
      clock->Schedule(clock->Now() + d, [weak, gen, which] {
        auto self = weak.lock();
        if (!self) return;
        asio::post(self->Executor(), [self, gen, which] {
          if (gen != self->timerGen_) return;
          self->Safely([&] { self->OnDeadline(which); });
        });
      });
      return;
    }
    timer_.expires_after(d);
    timer_.async_wait([self = this->shared_from_this(), gen, which](error_code ec) {
      if (ec || gen != self->timerGen_) return;
      self->Safely([&] { self->OnDeadline(which); });
    });
  }

  void Disarm() {
    ++timerGen_;
    timer_.cancel();
  }

  void OnDeadline(Deadline which) {
    switch (which) {
      case Deadline::kHandshake:
        if (state_ != State::kHandshake) return;
        srv_->Config().logger.Error("http: TLS handshake error from " + remote_ + ": handshake timed out");
        Close();
        return;
      case Deadline::kIdle:
        if (state_ == State::kIdle) Close();
        return;
      case Deadline::kHeader: {
        if (state_ != State::kHeader) return;
        // Nothing of a request came: just close. Part of one: it is answered 408 once the
        // cancelled read has returned.
        if (buf_.size() == 0) {
          Close();
          return;
        }
        timedOut_ = true;
        error_code ec;
        Socket().cancel(ec);
        return;
      }
      case Deadline::kRefusal:
        Close();
        return;
    }
  }

  void Begin() {
    if constexpr (std::is_same_v<Stream, TLSStream>) {
      state_ = State::kHandshake;
      Arm(Limits().handshake, Deadline::kHandshake);
      stream_->async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](error_code ec) {
        self->Safely([&] { self->OnHandshake(ec); });
      });
    } else {
      ReadHeader();
    }
  }

  void OnHandshake(error_code ec) {
    if (state_ != State::kHandshake) return;  // closed by its deadline or the shutdown
    Disarm();
    if (ec) {
      srv_->Config().logger.Error("http: TLS handshake error from " + remote_ + ": " + ec.message());
      Close();
      return;
    }
    ReadHeader();
  }

  // After an answer: wait for the next request's first byte, then give its header its time.
  void AwaitRequest() {
    if (srv_->ShuttingDown()) {
      Close();
      return;
    }
    if (buf_.size() > 0) {
      ReadHeader();
      return;
    }
    state_ = State::kIdle;
    Arm(Limits().idle, Deadline::kIdle);
    // A read still watching for the client's departure becomes the wait for the next request;
    // its buffer must stay where it is.
    if (watching_) return;
    buf_.shrink_to_fit();  // an idle connection holds no read buffer
    Watch();
  }

  void ReadHeader() {
    if (srv_->ShuttingDown()) {
      Close();
      return;
    }
    state_ = State::kHeader;
    timedOut_ = false;
    Arm(Limits().header, Deadline::kHeader);
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(srv_->Config().maxHeaderBytes));
    parser_->body_limit(srv_->Config().maxBodyBytes);
    http::async_read_header(*stream_, buf_, *parser_, [self = this->shared_from_this()](error_code ec, size_t) {
      self->Safely([&] { self->OnHeader(ec); });
    });
  }

  void OnHeader(error_code ec) {
    if (state_ != State::kHeader) return;
    Disarm();
    if (ec) {
      FailRead(ec);
      return;
    }
    timedOut_ = false;
    state_ = State::kActive;
    auto declared = parser_->content_length();
    if (declared && *declared > srv_->Config().maxBodyBytes) {
      SendRaw(413, "Request Entity Too Large", "request body too large");
      return;
    }
    if (parser_->is_done()) {
      OnRequest({});
      return;
    }
    auto readBody = [self = this->shared_from_this()] {
      http::async_read(*self->stream_, self->buf_, *self->parser_,
                       [self](error_code ec, size_t) { self->Safely([&] { self->OnRequest(ec); }); });
    };
    if (EqualFold(parser_->header.Get("Expect"), "100-continue") && parser_->version >= 11) {
      auto cont = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      asio::async_write(*stream_, asio::buffer(*cont),
                        [self = this->shared_from_this(), cont, readBody](error_code ec, size_t) {
                          self->Safely([&] {
                            if (ec) {
                              self->Close();
                              return;
                            }
                            readBody();
                          });
                        });
      return;
    }
    readBody();
  }

  void FailRead(error_code ec) {
    if (state_ == State::kClosed || state_ == State::kHijacked) return;
    if (timedOut_) {
      SendRaw(408, "Request Timeout", "408 Request Timeout");
    } else if (ec == http::error::body_limit) {
      SendRaw(413, "Request Entity Too Large", "request body too large");
    } else if (ec == http::error::header_limit) {
      SendRaw(431, "Request Header Fields Too Large", "431 Request Header Fields Too Large");
    } else if (!IsSocketLevel(ec)) {
      SendRaw(400, "Bad Request", "400 Bad Request");
    } else {
      Close();
    }
  }

  // The Origin to echo in a refusal: the parsed field, else a complete "Origin:" line among
  // the bytes still buffered (a header over the limit or cut by its deadline is never parsed).
  std::string RefusalOrigin() {
    if (!parser_) return origin_;
    if (parser_->is_header_done() || parser_->header.Has("Origin")) return parser_->header.Get("Origin");
    auto data = buf_.data();
    return OriginFromRaw(std::string_view(static_cast<const char*>(data.data()), data.size()));
  }

  // An answer written by the server itself, after which the connection closes.
  void SendRaw(int status, const char* reason, const std::string& body) {
    state_ = State::kActive;
    Headers extra;
    if (srv_->Config().refusalHeaders) srv_->Config().refusalHeaders(extra, RefusalOrigin());
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                       "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n";
    for (const auto& [k, v] : extra.Fields()) text += StripCRLF(k) + ": " + StripCRLF(v) + "\r\n";
    text += "Content-Length: " + std::to_string(body.size() + 1) + "\r\n\r\n" + body + "\n";
    auto out = std::make_shared<std::string>(std::move(text));
    // A client that reads nothing must not hold the connection with a write that never ends.
    Arm(Limits().header, Deadline::kRefusal);
    asio::async_write(*stream_, asio::buffer(*out), [self = this->shared_from_this(), out](error_code ec, size_t) {
      self->Safely([&] {
        if (self->state_ == State::kClosed) return;
        if (ec) {
          self->Close();
          return;
        }
        self->Linger();
      });
    });
  }

  // After an answer sent before the request was read in full: stop sending, then swallow
  // what the client still sends for a while, so that it reads the answer instead of a reset.
  void Linger() {
    error_code ec;
    Socket().shutdown(tcp::socket::shutdown_send, ec);
    Arm(std::chrono::seconds(2), Deadline::kRefusal);
    buf_.clear();
    buf_.shrink_to_fit();
    Drain(std::make_shared<std::array<char, 16384>>(), 0);
  }

  void Drain(std::shared_ptr<std::array<char, 16384>> scratch, size_t total) {
    Socket().async_read_some(asio::buffer(*scratch),
                             [self = this->shared_from_this(), scratch, total](error_code ec, size_t n) {
                               self->Safely([&] {
                                 if (self->state_ == State::kClosed) return;
                                 if (ec || total + n > (8u << 20)) {
                                   self->Close();
                                   return;
                                 }
                                 self->Drain(scratch, total + n);
                               });
                             });
  }

  void OnRequest(error_code ec) {
    if (state_ != State::kActive) return;
    if (ec) {
      FailRead(ec);
      return;
    }
    auto declared = parser_->content_length();
    const bool keepAlive = parser_->keep_alive();
    RequestParser& p = *parser_;

    auto r = std::make_shared<Request>();
    r->method = std::move(p.method);
    std::string rawTarget = std::move(p.target);
    std::string_view target = rawTarget;
    if (target.starts_with("http://") || target.starts_with("https://")) {
      size_t slash = target.find('/', target.find("//") + 2);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    origin_ = p.header.Get("Origin");
    r->header = std::move(p.header);
    r->body = std::move(p.body);
    version_ = p.version;
    parser_.reset();
    if (target.empty() || (target.front() != '/' && !(target == "*" && r->method == "OPTIONS"))) {
      SendRaw(400, "Bad Request", "400 Bad Request: malformed request target");
      return;
    }
    size_t q = target.find('?');
    r->path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) r->rawQuery = std::string(target.substr(q + 1));
    if (!base::url::PathUnescape(r->path)) {
      SendRaw(400, "Bad Request", "400 Bad Request: invalid URL escape");
      return;
    }
    r->contentLength = declared ? static_cast<int64_t>(*declared) : -1;
    r->remoteAddr = remote_;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    r->ctx = ctx;
    cancelReq_ = cancel;
    keepAlive_ = keepAlive;
    head_ = r->method == "HEAD";

    const bool upgrade = r->header.Has("Upgrade");
    if (upgrade) {
      wsReq_ = BeastRequest(*r, rawTarget, version_);
      std::weak_ptr<Session> weak = this->shared_from_this();
      r->upgradeWebSocket = [weak](int64_t readLimit) -> base::Result<std::shared_ptr<WSConn>> {
        auto self = weak.lock();
        if (!self) return base::Fail("websocket upgrade: connection gone");
        return self->Hijack(readLimit);
      };
    } else if (buf_.size() == 0) {
      // Watch for the client going away while the handler runs, which may take long: what the
      // head or the body needed of the buffer is given back first.
      buf_.shrink_to_fit();
      Watch();
    }

    // The handler calls into code that may still hold its thread for long: it runs apart from
    // the workers, and its answer comes back to the connection's worker.
    auto self = this->shared_from_this();
    base::Go([self, r]() mutable {
      Response w;
      bool aborted = false;
      try {
        self->srv_->Config().handler(w, *r);
      } catch (const AbortHandler&) {
        aborted = true;
      } catch (const std::exception& e) {
        self->srv_->Config().logger.Error(std::string("http: panic serving ") + self->remote_ + ": " + e.what());
        aborted = true;
      } catch (...) {
        self->srv_->Config().logger.Error("http: panic serving " + self->remote_ + ": unknown exception");
        aborted = true;
      }
      asio::post(self->Executor(), [self, w = std::move(w), aborted]() mutable {
        self->Safely([&] { self->OnHandled(std::move(w), aborted); });
      });
    });
  }

  // The upgrade request as the WebSocket layer reads it; a field Beast cannot hold plays no
  // part in a handshake and is left out.
  static HTTPRequest BeastRequest(const Request& r, const std::string& target, unsigned version) {
    HTTPRequest req;
    req.method_string(r.method);
    req.target(target);
    req.version(version);
    for (const auto& [k, v] : r.header.Fields()) {
      try {
        req.insert(k, v);
      } catch (const std::length_error&) {
      }
    }
    return req;
  }

  // A read that notices a client going away while its handler runs, and that waits for the
  // next request's first byte on a kept-alive connection.
  void Watch() {
    watching_ = true;
    auto mb = buf_.prepare(512);
    stream_->async_read_some(mb, [self = this->shared_from_this()](error_code ec, size_t n) {
      self->Safely([&] { self->OnWatch(ec, n); });
    });
  }

  void OnWatch(error_code ec, size_t n) {
    watching_ = false;
    if (!ec) {
      buf_.commit(n);
      if (state_ == State::kIdle) ReadHeader();
      return;
    }
    if (state_ == State::kActive) {
      clientGone_ = true;
      if (cancelReq_) cancelReq_();
    } else if (state_ == State::kIdle) {
      Close();
    }
  }

  base::Result<std::shared_ptr<WSConn>> Hijack(int64_t readLimit) {
    // Lives on the caller's stack: the caller waits until the connection's worker is done with it.
    struct TakeOver {
      std::optional<Stream> stream;
      base::Event done;
    } take;
    asio::post(Executor(), [this, &take] {
      if (state_ == State::kActive && !watching_ && stream_) {
        state_ = State::kHijacked;
        Disarm();
        take.stream.emplace(std::move(*stream_));
        stream_.reset();
        srv_->Untrack(this);
      }
      take.done.Set();
    });
    (void)take.done.Wait(nullptr);
    if (!take.stream) return base::Fail("websocket upgrade: the connection cannot be taken over");
    return AcceptWebSocket(srv_->Hold(), std::move(*take.stream), wsReq_, readLimit);
  }

  void OnHandled(Response w, bool aborted) {
    if (cancelReq_) cancelReq_();
    if (state_ == State::kHijacked || state_ == State::kClosed) return;
    if (aborted || clientGone_) {
      Close();
      return;
    }
    const int status = w.StatusCode();
    res_ = {};
    res_.version(version_);
    res_.result(static_cast<unsigned>(status));
    for (const auto& [k, v] : w.header.Fields()) {
      if (EqualFold(k, "Content-Length") || EqualFold(k, "Connection") || EqualFold(k, "Transfer-Encoding")) continue;
      res_.insert(StripCRLF(k), StripCRLF(v));
    }
    const bool bodyAllowed = status >= 200 && status != 204 && status != 304;
    keepAlive_ = keepAlive_ && !srv_->ShuttingDown();
    if (head_) {
      res_.content_length(w.body.size());
    } else if (bodyAllowed) {
      res_.body() = std::move(w.body);
      res_.prepare_payload();
    }
    res_.keep_alive(keepAlive_);
    http::async_write(*stream_, res_, [self = this->shared_from_this()](error_code ec, size_t) {
      self->Safely([&] { self->OnWritten(ec); });
    });
  }

  void OnWritten(error_code ec) {
    res_ = {};
    wsReq_ = {};
    origin_.clear();
    if (state_ != State::kActive) return;
    if (ec || !keepAlive_ || clientGone_) {
      Close();
      return;
    }
    AwaitRequest();
  }

  void Close() {
    if (state_ == State::kClosed || state_ == State::kHijacked) return;
    state_ = State::kClosed;
    Disarm();
    if (stream_) {
      error_code ec;
      Socket().shutdown(tcp::socket::shutdown_both, ec);
      Socket().close(ec);
    }
    if (cancelReq_) cancelReq_();
    srv_->Untrack(this);
  }

  std::shared_ptr<ConnectionHost> srv_;
  std::shared_ptr<void> hold_;
  asio::any_io_executor exec_;
  std::optional<Stream> stream_;
  std::string remote_;
  asio::steady_timer timer_;
  uint64_t timerGen_ = 0;
  // Bounded by the header limit: a header that never ends cannot grow it further.
  beast::flat_buffer buf_;
  std::optional<RequestParser> parser_;
  HTTPRequest wsReq_;
  std::string origin_;  // of the request being served, for a refusal after its header was parsed
  http::response<http::string_body> res_;
  State state_ = State::kHandshake;
  base::CancelFunc cancelReq_;
  bool keepAlive_ = false;
  bool head_ = false;
  unsigned version_ = 11;
  bool watching_ = false;
  bool clientGone_ = false;
  bool timedOut_ = false;
};

}  // namespace

std::shared_ptr<SessionBase> NewSession(std::shared_ptr<ConnectionHost> host, tcp::socket sock, ssl::context* tls,
                                        std::string remote) {
  if (tls)
    return std::make_shared<Session<TLSStream>>(std::move(host), TLSStream(std::move(sock), *tls), std::move(remote));
  return std::make_shared<Session<PlainStream>>(std::move(host), PlainStream(std::move(sock)), std::move(remote));
}

}  // namespace streamhop::router::detail
