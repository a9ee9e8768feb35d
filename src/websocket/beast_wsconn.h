// Internal: a WebSocket connection on Beast once its opening handshake is over, whichever side
// opened it. Every operation is started on the stream's worker and the calling task parks
// until it completes; deadlines are plain timers that shut the socket. Each side derives its
// handshake from it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"
#include "websocket/wsconn.h"

namespace streamhop::websocket::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using boost::system::error_code;

// One awaited operation's completion.
struct OpState {
  base::PlainMutex mu;
  base::CondVar cv;
  bool done GUARDED_BY(mu) = false;
  boost::system::error_code ec GUARDED_BY(mu);
  size_t n GUARDED_BY(mu) = 0;

  void Finish(boost::system::error_code e, size_t count) {
    base::LockGuard g(mu);
    ec = e;
    n = count;
    done = true;
    cv.notify_all();
  }
};

inline base::Error ClosedConnError() {
  return base::Error::WrapWithMessage("websocket: use of closed connection", base::Closed());
}

template <class Stream>
class BeastWSConn : public WSConn, public std::enable_shared_from_this<BeastWSConn<Stream>> {
 public:
  // owner outlives the stream (what its TLS state lives in); work is dropped on Close, so that
  // whoever waits for the connection to end can go on.
  template <class... Args>
  BeastWSConn(std::shared_ptr<void> owner, std::shared_ptr<void> work, Args&&... streamArgs)
      : owner_(std::move(owner)),
        work_(std::move(work)),
        ws_(std::forward<Args>(streamArgs)...),
        readTimer_(ws_.get_executor()),
        writeTimer_(ws_.get_executor()) {}

  ~BeastWSConn() override { ShutNow(ws_.next_layer()); }

  Stream& Next() { return ws_.next_layer(); }

  // Before the handshake: the read limit, no timeouts of Beast's own (the deadlines are ours),
  // and pongs to the pong handler; they arrive during a read, on the stream's worker.
  void Configure(int64_t readLimit) {
    ws_.read_message_max(static_cast<size_t>(readLimit));
    bws::stream_base::timeout t{};
    t.handshake_timeout = bws::stream_base::none();
    t.idle_timeout = bws::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.control_callback([this](bws::frame_type kind, beast::string_view payload) {
      if (kind != bws::frame_type::pong) return;
      std::function<base::Status(std::string_view)> h;
      {
        base::LockGuard g(mu_);
        h = pongHandler_;
      }
      if (!h) return;
      auto st = h(std::string_view(payload.data(), payload.size()));
      if (!st && !pongErr_) {
        pongErr_ = st.error();
        CloseSocket();
      }
    });
  }

  // On the stream's worker only.
  void CloseSocket() { ShutNow(ws_.next_layer()); }

  base::Status Close() override {
    base::LockGuard g(mu_);
    if (closed_) return {};
    closed_ = true;
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] {
      self->CloseSocket();
      self->readTimer_.cancel();
      self->writeTimer_.cancel();
    });
    work_.reset();
    return {};
  }

  base::Result<WSMessage> ReadMessage() override {
    base::LockGuard rg(readMu_);
    if (readErr_) return std::unexpected(*readErr_);
    if (IsClosed()) return std::unexpected(*(readErr_ = ClosedConnError()));
    if (Passed(ReadDeadline())) return std::unexpected(*(readErr_ = NewTimeoutError()));
    beast::flat_buffer buf;
    auto [ec, n] = Run([this, &buf](auto done) {
      reading_ = true;
      readTimedOut_ = false;
      ArmReadTimer();
      ws_.async_read(buf, [this, done](error_code ec, size_t n) mutable {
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
    base::LockGuard g(mu_);
    pongHandler_ = std::move(handler);
  }

  base::Status SetReadDeadline(std::optional<base::Clock::time_point> deadline) override {
    {
      base::LockGuard g(mu_);
      readDeadline_ = deadline;
      if (closed_) return base::Fail(ClosedConnError());
    }
    // Inline when called from the pong handler, which runs on the worker during a read; the
    // timer re-reads the deadline under mu_, so mu_ must not be held here.
    asio::dispatch(ws_.get_executor(), [self = this->shared_from_this()] { self->ArmReadTimer(); });
    return {};
  }

  base::Status SetWriteDeadline(std::optional<base::Clock::time_point> deadline) override {
    base::LockGuard g(mu_);
    writeDeadline_ = deadline;
    if (closed_) return base::Fail(ClosedConnError());
    return {};
  }

  base::Status WriteMessage(int type, std::string_view data) override {
    base::LockGuard wg(writeMu_);
    if (writeErr_) return std::unexpected(*writeErr_);
    if (IsClosed()) return std::unexpected(*(writeErr_ = ClosedConnError()));
    if (Passed(WriteDeadline())) return std::unexpected(*(writeErr_ = NewTimeoutError()));
    bool control = type == kPingMessage || type == kPongMessage || type == kCloseMessage;
    if (control && data.size() > 125) return base::Fail("websocket: control frame payload too long");
    if (type == kCloseMessage && data.size() == 1) return base::Fail("websocket: invalid close payload");
    if (!control && type != kTextMessage && type != kBinaryMessage)
      return base::Fail("websocket: unknown message type " + std::to_string(type));
    auto [ec, n] = Run([this, type, data](auto done) {
      writeTimedOut_ = false;
      ArmWriteTimer();
      auto fin = [this, done](error_code ec, size_t n = 0) mutable {
        writeTimer_.cancel();
        done(ec, n);
      };
      switch (type) {
        case kTextMessage:
        case kBinaryMessage:
          ws_.text(type == kTextMessage);
          ws_.async_write(asio::buffer(data.data(), data.size()),
                          [fin](error_code ec, size_t n) mutable { fin(ec, n); });
          break;
        case kPingMessage:
          ws_.async_ping(bws::ping_data(data.data(), data.size()), [fin](error_code ec) mutable { fin(ec); });
          break;
        case kPongMessage:
          ws_.async_pong(bws::ping_data(data.data(), data.size()), [fin](error_code ec) mutable { fin(ec); });
          break;
        default: {
          // With a control callback set, a read that finds the peer's close frame already
          // buffered yields once, holding Beast's read block, before it takes the frame in. A
          // close whose write ends meanwhile waits for that block, and the read then waits for
          // the close's write block: both for good. Without the callback the read takes the
          // frame at once; pongs are ignored from here on anyway.
          ws_.control_callback();
          bws::close_reason cr;
          if (data.size() >= 2) {
            cr.code = static_cast<uint16_t>((static_cast<uint8_t>(data[0]) << 8) | static_cast<uint8_t>(data[1]));
            cr.reason.assign(data.data() + 2, data.size() - 2);
          }
          ws_.async_close(cr, [fin](error_code ec) mutable { fin(ec); });
        }
      }
    });
    if (!ec) return {};
    if (writeTimedOut_) writeErr_ = NewTimeoutError();
    else if (IsClosed() || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
      writeErr_ = ClosedConnError();
    else if (ec == bws::error::closed)
      writeErr_ = NewCloseError(ws_.reason().code ? ws_.reason().code : 1005, ReasonText());
    else writeErr_ = base::Error("websocket write: " + ec.message());
    return std::unexpected(*writeErr_);
  }

 protected:
  // Starts an operation on the stream's worker and waits for its completion. After Close
  // nothing is started.
  template <class Init>
  std::pair<error_code, size_t> Run(Init init) {
    auto st = std::make_shared<OpState>();
    {
      base::LockGuard g(mu_);
      if (closed_) return {asio::error::bad_descriptor, 0};
      auto done = [st](error_code ec, size_t n) { st->Finish(ec, n); };
      asio::post(ws_.get_executor(), [self = this->shared_from_this(), init, done]() mutable { init(done); });
    }
    base::UniqueLock lk(st->mu);
    st->cv.wait(lk, [&]() REQUIRES(st->mu) { return st->done; });
    return {st->ec, st->n};
  }

 private:
  bool IsClosed() {
    base::LockGuard g(mu_);
    return closed_;
  }
  std::optional<base::Clock::time_point> ReadDeadline() {
    base::LockGuard g(mu_);
    return readDeadline_;
  }
  std::optional<base::Clock::time_point> WriteDeadline() {
    base::LockGuard g(mu_);
    return writeDeadline_;
  }
  static bool Passed(const std::optional<base::Clock::time_point>& d) { return d && base::Clock::now() >= *d; }
  std::string ReasonText() { return std::string(ws_.reason().reason.data(), ws_.reason().reason.size()); }

  // On the stream's worker only.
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
    if (ec == bws::error::closed) {
      int code = ws_.reason().code;
      return NewCloseError(code == 0 ? 1005 : code, ReasonText());
    }
    if (ec == bws::error::message_too_big) return base::Error("websocket: read limit exceeded");
    if (IsClosed() || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
      return ClosedConnError();
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
      return NewCloseError(1006, "unexpected EOF");
    return base::Error("websocket read: " + ec.message());
  }

  // Declared before the stream so that they outlive it.
  std::shared_ptr<void> owner_;
  std::shared_ptr<void> work_ GUARDED_BY(mu_);

 protected:
  bws::stream<Stream> ws_;

 private:
  asio::steady_timer readTimer_, writeTimer_;

  base::PlainMutex mu_;  // closed_, deadlines, pong handler, work_
  bool closed_ GUARDED_BY(mu_) = false;
  std::optional<base::Clock::time_point> readDeadline_ GUARDED_BY(mu_), writeDeadline_ GUARDED_BY(mu_);
  std::function<base::Status(std::string_view)> pongHandler_ GUARDED_BY(mu_);

  // Held across a whole read or write.
  base::Mutex readMu_, writeMu_;
  std::optional<base::Error> readErr_ GUARDED_BY(readMu_), writeErr_ GUARDED_BY(writeMu_);

  // On the stream's worker only.
  bool reading_ = false;
  bool readTimedOut_ = false, writeTimedOut_ = false;
  uint64_t readTimerGen_ = 0, writeTimerGen_ = 0;
  std::optional<base::Error> pongErr_;
};

}  // namespace streamhop::websocket::detail
