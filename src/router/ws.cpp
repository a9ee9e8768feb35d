// Server-side WebSocket connections on Beast. Every operation is started on the stream's strand
// and the calling task waits for it; deadlines are plain timers that shut the socket.
#include <condition_variable>
#include <mutex>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "router/beast_ws.h"

namespace streamhop::router::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {
template <class Stream, class Handler>
void CloseNow(Stream& s, Handler&& handler) {
  error_code ec;
  s.Socket().shutdown(tcp::socket::shutdown_both, ec);
  s.Socket().close(ec);
  asio::post(s.get_executor(), [h = std::forward<Handler>(handler)]() mutable { h(error_code{}); });
}
}  // namespace

void teardown(beast::role_type, PlainStream& s, error_code& ec) {
  s.Socket().shutdown(tcp::socket::shutdown_both, ec);
  s.Socket().close(ec);
}
void teardown(beast::role_type, TLSStream& s, error_code& ec) {
  s.Socket().shutdown(tcp::socket::shutdown_both, ec);
  s.Socket().close(ec);
}
template <class Handler>
void async_teardown(beast::role_type, PlainStream& s, Handler&& handler) {
  CloseNow(s, std::forward<Handler>(handler));
}
template <class Handler>
void async_teardown(beast::role_type, TLSStream& s, Handler&& handler) {
  CloseNow(s, std::forward<Handler>(handler));
}

namespace {

using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

struct OpState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  error_code ec;
  size_t n = 0;
};

base::Error ClosedConnError() {
  return base::Error::WrapWithMessage("websocket: use of closed connection", base::Closed());
}

template <class Stream>
class ServerWSConn final : public WSConn, public std::enable_shared_from_this<ServerWSConn<Stream>> {
 public:
  ServerWSConn(std::shared_ptr<asio::io_context> io, Stream&& s)
      : io_(std::move(io)),
        guard_(std::make_unique<WorkGuard>(io_->get_executor())),
        ws_(std::move(s)),
        readTimer_(ws_.get_executor()),
        writeTimer_(ws_.get_executor()) {}

  ~ServerWSConn() override {
    error_code ec;
    Socket().close(ec);
  }

  base::Status Accept(const HTTPRequest& req, int64_t readLimit) {
    ws_.read_message_max(static_cast<size_t>(readLimit));
    websocket::stream_base::timeout t{};
    t.handshake_timeout = websocket::stream_base::none();
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.erase(beast::http::field::server); }));
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::pong) return;
      std::function<base::Status(std::string_view)> h;
      {
        std::lock_guard g(mu_);
        h = pongHandler_;
      }
      if (!h) return;
      auto st = h(std::string_view(payload.data(), payload.size()));
      if (!st && !pongErr_) {
        pongErr_ = st.error();
        CloseSocket();
      }
    });
    auto [ec, n] = Run([this, &req](auto done) { ws_.async_accept(req, [done](error_code ec) { done(ec, 0); }); });
    if (ec) return base::Fail("websocket: handshake failed: " + ec.message());
    return {};
  }

  base::Status Close() override {
    std::lock_guard g(mu_);
    if (closed_) return {};
    closed_ = true;
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] {
      self->CloseSocket();
      self->readTimer_.cancel();
      self->writeTimer_.cancel();
    });
    guard_.reset();
    return {};
  }

  base::Result<WSMessage> ReadMessage() override {
    std::lock_guard rg(readMu_);
    if (readErr_) return std::unexpected(*readErr_);
    if (Passed(ReadDeadline())) return std::unexpected(*(readErr_ = NewTimeoutError()));
    beast::flat_buffer buf;
    auto [ec, n] = Run([this, &buf](auto done) {
      reading_ = true;
      readTimedOut_ = false;
      ArmReadTimer();
      ws_.async_read(buf, [this, done](error_code ec, size_t n) {
        reading_ = false;
        readTimer_.cancel();
        done(ec, n);
      });
    });
    if (!ec) return WSMessage{ws_.got_text() ? kTextMessage : kBinaryMessage, beast::buffers_to_string(buf.data())};
    readErr_ = ReadError(ec);
    return std::unexpected(*readErr_);
  }

  void SetPongHandler(std::function<base::Status(std::string_view)> handler) override {
    std::lock_guard g(mu_);
    pongHandler_ = std::move(handler);
  }

  base::Status SetReadDeadline(std::optional<base::Clock::time_point> deadline) override {
    {
      std::lock_guard g(mu_);
      readDeadline_ = deadline;
      if (closed_) return base::Fail(ClosedConnError());
    }
    // Inline when called from the pong handler, which runs on the strand during a read; the
    // timer re-reads the deadline under mu_, so mu_ must not be held here.
    asio::dispatch(ws_.get_executor(), [self = this->shared_from_this()] { self->ArmReadTimer(); });
    return {};
  }

  base::Status SetWriteDeadline(std::optional<base::Clock::time_point> deadline) override {
    std::lock_guard g(mu_);
    writeDeadline_ = deadline;
    if (closed_) return base::Fail(ClosedConnError());
    return {};
  }

  base::Status WriteMessage(int type, std::string_view data) override {
    std::lock_guard wg(writeMu_);
    if (writeErr_) return std::unexpected(*writeErr_);
    if (Passed(WriteDeadline())) return std::unexpected(*(writeErr_ = NewTimeoutError()));
    if ((type == kPingMessage || type == kPongMessage || type == kCloseMessage) && data.size() > 125)
      return base::Fail("websocket: control frame payload too long");
    if (type == kCloseMessage && data.size() == 1) return base::Fail("websocket: invalid close payload");
    if (type != kTextMessage && type != kBinaryMessage && type != kPingMessage && type != kPongMessage &&
        type != kCloseMessage)
      return base::Fail("websocket: unknown message type " + std::to_string(type));
    auto [ec, n] = Run([this, type, data](auto done) {
      writeTimedOut_ = false;
      ArmWriteTimer();
      auto fin = [this, done](error_code ec, size_t n = 0) {
        writeTimer_.cancel();
        done(ec, n);
      };
      switch (type) {
        case kTextMessage:
        case kBinaryMessage:
          ws_.text(type == kTextMessage);
          ws_.async_write(asio::buffer(data.data(), data.size()), [fin](error_code ec, size_t n) { fin(ec, n); });
          break;
        case kPingMessage:
          ws_.async_ping(websocket::ping_data(data.data(), data.size()), [fin](error_code ec) { fin(ec); });
          break;
        case kPongMessage:
          ws_.async_pong(websocket::ping_data(data.data(), data.size()), [fin](error_code ec) { fin(ec); });
          break;
        default: {
          websocket::close_reason cr;
          if (data.size() >= 2) {
            cr.code = static_cast<uint16_t>((static_cast<uint8_t>(data[0]) << 8) | static_cast<uint8_t>(data[1]));
            cr.reason.assign(data.data() + 2, data.size() - 2);
          }
          ws_.async_close(cr, [fin](error_code ec) { fin(ec); });
        }
      }
    });
    if (!ec) return {};
    if (writeTimedOut_) writeErr_ = NewTimeoutError();
    else if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || IsClosed())
      writeErr_ = ClosedConnError();
    else if (ec == websocket::error::closed)
      writeErr_ = NewCloseError(ws_.reason().code ? ws_.reason().code : 1005, std::string(ws_.reason().reason.data(), ws_.reason().reason.size()));
    else
      writeErr_ = base::Error("websocket write: " + ec.message());
    return std::unexpected(*writeErr_);
  }

 private:
  tcp::socket& Socket() { return beast::get_lowest_layer(ws_); }

  bool IsClosed() {
    std::lock_guard g(mu_);
    return closed_;
  }
  std::optional<base::Clock::time_point> ReadDeadline() {
    std::lock_guard g(mu_);
    return readDeadline_;
  }
  std::optional<base::Clock::time_point> WriteDeadline() {
    std::lock_guard g(mu_);
    return writeDeadline_;
  }
  static bool Passed(const std::optional<base::Clock::time_point>& d) { return d && base::Clock::now() >= *d; }

  // Starts an operation on the strand and waits for its completion. After Close nothing is
  // started: the io threads may be gone.
  template <class Init>
  std::pair<error_code, size_t> Run(Init init) {
    auto st = std::make_shared<OpState>();
    {
      std::lock_guard g(mu_);
      if (closed_) return {asio::error::bad_descriptor, 0};
      auto done = [st](error_code ec, size_t n) {
        std::lock_guard g2(st->mu);
        st->ec = ec;
        st->n = n;
        st->done = true;
        st->cv.notify_all();
      };
      asio::post(ws_.get_executor(), [self = this->shared_from_this(), init, done] { init(done); });
    }
    std::unique_lock lk(st->mu);
    st->cv.wait(lk, [&] { return st->done; });
    return {st->ec, st->n};
  }

  // Strand only.
  void CloseSocket() {
    error_code ec;
    Socket().shutdown(tcp::socket::shutdown_both, ec);
    Socket().close(ec);
  }

  void ArmReadTimer() {
    if (!reading_) return;
    auto d = ReadDeadline();
    uint64_t gen = ++readTimerGen_;
    readTimer_.cancel();
    if (!d) return;
    readTimer_.expires_at(*d);
    readTimer_.async_wait([self = this->shared_from_this(), gen](error_code ec) {
      if (ec || gen != self->readTimerGen_ || !self->reading_) return;
      self->readTimedOut_ = true;
      self->CloseSocket();
    });
  }

  void ArmWriteTimer() {
    auto d = WriteDeadline();
    uint64_t gen = ++writeTimerGen_;
    writeTimer_.cancel();
    if (!d) return;
    writeTimer_.expires_at(*d);
    writeTimer_.async_wait([self = this->shared_from_this(), gen](error_code ec) {
      if (ec || gen != self->writeTimerGen_) return;
      self->writeTimedOut_ = true;
      self->CloseSocket();
    });
  }

  base::Error ReadError(error_code ec) {
    if (pongErr_) return *pongErr_;
    if (readTimedOut_) return NewTimeoutError();
    if (ec == websocket::error::closed) {
      int code = ws_.reason().code;
      return NewCloseError(code == 0 ? 1005 : code, std::string(ws_.reason().reason.data(), ws_.reason().reason.size()));
    }
    if (ec == websocket::error::message_too_big) return base::Error("websocket: read limit exceeded");
    if (IsClosed() || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
      return ClosedConnError();
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
      return NewCloseError(1006, "unexpected EOF");
    return base::Error("websocket read: " + ec.message());
  }

  // Declared first so that it outlives the stream.
  std::shared_ptr<asio::io_context> io_;
  std::unique_ptr<WorkGuard> guard_;
  websocket::stream<Stream> ws_;
  asio::steady_timer readTimer_, writeTimer_;

  std::mutex mu_;  // closed_, deadlines, pong handler
  bool closed_ = false;
  std::optional<base::Clock::time_point> readDeadline_, writeDeadline_;
  std::function<base::Status(std::string_view)> pongHandler_;

  std::mutex readMu_, writeMu_;
  std::optional<base::Error> readErr_, writeErr_;

  // Strand only.
  bool reading_ = false;
  bool readTimedOut_ = false, writeTimedOut_ = false;
  uint64_t readTimerGen_ = 0, writeTimerGen_ = 0;
  std::optional<base::Error> pongErr_;
};

template <class Stream>
base::Result<std::shared_ptr<WSConn>> Accept(std::shared_ptr<asio::io_context> io, Stream&& s, const HTTPRequest& req,
                                             int64_t readLimit) {
  auto c = std::make_shared<ServerWSConn<Stream>>(std::move(io), std::move(s));
  if (auto st = c->Accept(req, readLimit); !st) {
    c->Close();
    return std::unexpected(st.error());
  }
  return std::static_pointer_cast<WSConn>(c);
}

}  // namespace

base::Result<std::shared_ptr<WSConn>> AcceptWebSocket(std::shared_ptr<asio::io_context> io, PlainStream&& s,
                                                      const HTTPRequest& req, int64_t readLimit) {
  return Accept(std::move(io), std::move(s), req, readLimit);
}

base::Result<std::shared_ptr<WSConn>> AcceptWebSocket(std::shared_ptr<asio::io_context> io, TLSStream&& s,
                                                      const HTTPRequest& req, int64_t readLimit) {
  return Accept(std::move(io), std::move(s), req, readLimit);
}

}  // namespace streamhop::router::detail
