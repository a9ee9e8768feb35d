#include "router/server.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/task.h"
#include "base/url.h"
#include "router/beast_ws.h"

namespace streamhop::router::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

const base::Error& ErrServerClosed() {
  static const base::Error e("http: Server closed");
  return e;
}

namespace {

constexpr int kIOThreads = 2;
constexpr uint32_t kMaxHeaderBytes = 1 << 20;

using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

std::string EndpointText(const tcp::socket& s) {
  error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "unknown";
  auto addr = ep.address();
  std::string host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  return host + ":" + std::to_string(ep.port());
}

std::string StripCRLF(std::string v) {
  std::erase_if(v, [](char c) { return c == '\r' || c == '\n'; });
  return v;
}

bool IsSocketLevel(const error_code& ec) {
  return ec.category() != http::make_error_code(http::error::bad_method).category() ||
         ec == http::error::end_of_stream || ec == http::error::partial_message;
}

}  // namespace

class ServerImpl;

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  virtual void Start() = 0;
  // Closes the connection when it is waiting for a request (or still in its handshake).
  virtual void CloseIfIdle() = 0;
};

class ServerImpl final : public Server, public std::enable_shared_from_this<ServerImpl> {
 public:
  ServerImpl(ServerConfig cfg)
      : io_(std::make_shared<asio::io_context>(kIOThreads)),
        work_(std::make_unique<WorkGuard>(io_->get_executor())),
        acceptor_(asio::make_strand(*io_)),
        retryTimer_(acceptor_.get_executor()),
        cfg_(std::move(cfg)) {}

  base::Status Init(int fd) {
    error_code ec;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      ::close(fd);
      return base::Fail("listener is not a socket");
    }
    acceptor_.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return base::Fail("failed to adopt listener: " + ec.message());
    }
    if (cfg_.tls) {
      sslCtx_ = std::make_unique<ssl::context>(ssl::context::tls_server);
      SSL_CTX_set_min_proto_version(sslCtx_->native_handle(), TLS1_2_VERSION);
      sslCtx_->use_certificate_chain(asio::buffer(cfg_.tls->certPEM), ec);
      if (!ec) sslCtx_->use_private_key(asio::buffer(cfg_.tls->keyPEM), ssl::context::pem, ec);
      OPENSSL_cleanse(cfg_.tls->keyPEM.data(), cfg_.tls->keyPEM.size());
      cfg_.tls->keyPEM.clear();
      if (ec) return base::Fail("failed to load certificate: " + ec.message());
    }
    return {};
  }

  void Run() {
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] { self->DoAccept(); });
    for (int i = 0; i < kIOThreads; i++) {
      ioTasks_.Go([self = shared_from_this()] {
        for (;;) {
          try {
            self->io_->run();
            break;
          } catch (const std::exception& e) {
            self->cfg_.logger.Error(std::string("http: unexpected failure: ") + e.what());
          }
        }
        // The thread's TLS random state goes now rather than at some later thread exit hook.
        OPENSSL_thread_stop();
      });
    }
  }

  base::Error Serve() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return acceptErr_.has_value(); });
    return *acceptErr_;
  }

  base::Status Shutdown(const base::ContextPtr& ctx) override {
    std::vector<std::shared_ptr<SessionBase>> sessions;
    {
      std::lock_guard g(mu_);
      shuttingDown_ = true;
      sessions.assign(sessions_.begin(), sessions_.end());
    }
    // Posted while the acceptor still holds the io threads, so none of these is left queued
    // after the threads have ended.
    for (auto& s : sessions) s->CloseIfIdle();
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
      error_code ec;
      self->acceptor_.close(ec);
      self->retryTimer_.cancel();
    });
    std::unique_lock lk(mu_);
    auto r = base::WaitCond(lk, cv_, ctx, std::nullopt, [&] { return sessions_.empty(); });
    if (r == base::WaitResult::kReady) return {};
    return std::unexpected(ctx->Err().value_or(base::DeadlineExceeded()));
  }

  void WaitIO() override { ioTasks_.Wait(); }

  bool ShuttingDown() {
    std::lock_guard g(mu_);
    return shuttingDown_;
  }
  void Untrack(SessionBase* s) {
    std::lock_guard g(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (it->get() == s) {
        sessions_.erase(it);
        break;
      }
    }
    cv_.notify_all();
  }

  const ServerConfig& Config() const { return cfg_; }
  const std::shared_ptr<asio::io_context>& IO() const { return io_; }
  ssl::context* SSLContext() const { return sslCtx_.get(); }

 private:
  void DoAccept() {
    acceptor_.async_accept(asio::make_strand(*io_), [self = shared_from_this()](error_code ec, tcp::socket sock) {
      self->OnAccept(ec, std::move(sock));
    });
  }

  void OnAccept(error_code ec, tcp::socket sock);

  void FinishAccepting(base::Error err) {
    {
      std::lock_guard g(mu_);
      if (!acceptErr_) acceptErr_ = std::move(err);
      cv_.notify_all();
    }
    // Open connections keep the io threads busy; without them the threads end.
    work_.reset();
  }

  std::shared_ptr<asio::io_context> io_;
  base::TaskGroup ioTasks_;
  std::unique_ptr<WorkGuard> work_;  // touched on the acceptor's strand only
  tcp::acceptor acceptor_;
  asio::steady_timer retryTimer_;
  std::chrono::milliseconds retryDelay_{0};
  std::unique_ptr<ssl::context> sslCtx_;
  ServerConfig cfg_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool shuttingDown_ = false;
  std::optional<base::Error> acceptErr_;
  std::set<std::shared_ptr<SessionBase>> sessions_;

  template <class Stream>
  friend class Session;
  // False once the shutdown has begun: the connection is then not served.
  bool Track(std::shared_ptr<SessionBase> s) {
    std::lock_guard g(mu_);
    if (shuttingDown_) return false;
    sessions_.insert(std::move(s));
    return true;
  }
};

template <class Stream>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(std::shared_ptr<ServerImpl> srv, Stream stream, std::string remote)
      : srv_(std::move(srv)), exec_(stream.get_executor()), stream_(std::move(stream)), remote_(std::move(remote)) {}

  void Start() override {
    asio::dispatch(Executor(), [self = this->shared_from_this()] { self->Begin(); });
  }

  void CloseIfIdle() override {
    asio::post(Executor(), [self = this->shared_from_this()] {
      if (self->state_ == State::kNew || self->state_ == State::kIdle) self->Close();
    });
  }

 private:
  enum class State { kNew, kIdle, kActive, kHijacked, kClosed };

  // Kept apart from the stream, which leaves the session when it is taken over.
  const asio::any_io_executor& Executor() const { return exec_; }
  tcp::socket& Socket() { return stream_->Socket(); }

  void Begin() {
    if constexpr (std::is_same_v<Stream, TLSStream>) {
      stream_->async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](error_code ec) {
        if (ec) {
          if (self->state_ != State::kClosed)
            self->srv_->Config().logger.Error("http: TLS handshake error from " + self->remote_ + ": " + ec.message());
          self->Close();
          return;
        }
        self->ReadRequest();
      });
    } else {
      ReadRequest();
    }
  }

  void ReadRequest() {
    if (srv_->ShuttingDown()) {
      Close();
      return;
    }
    state_ = State::kIdle;
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(srv_->Config().maxBodyBytes);
    http::async_read_header(*stream_, buf_, *parser_, [self = this->shared_from_this()](error_code ec, size_t) {
      self->OnHeader(ec);
    });
  }

  void OnHeader(error_code ec) {
    if (ec) {
      FailRead(ec);
      return;
    }
    state_ = State::kActive;
    auto& msg = parser_->get();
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
                       [self](error_code ec, size_t) { self->OnRequest(ec); });
    };
    if (EqualFold(std::string(msg[http::field::expect]), "100-continue") && msg.version() >= 11) {
      auto cont = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      asio::async_write(*stream_, asio::buffer(*cont), [self = this->shared_from_this(), cont, readBody](error_code ec, size_t) {
        if (ec) {
          self->Close();
          return;
        }
        readBody();
      });
      return;
    }
    readBody();
  }

  void FailRead(error_code ec) {
    if (ec == http::error::body_limit) {
      SendRaw(413, "Request Entity Too Large", "request body too large");
    } else if (ec == http::error::header_limit) {
      SendRaw(431, "Request Header Fields Too Large", "431 Request Header Fields Too Large");
    } else if (!IsSocketLevel(ec) && state_ != State::kClosed) {
      SendRaw(400, "Bad Request", "400 Bad Request");
    } else {
      Close();
    }
  }

  // An answer written by the server itself, after which the connection closes.
  void SendRaw(int status, const char* reason, const std::string& body) {
    state_ = State::kActive;
    auto text = std::make_shared<std::string>("HTTP/1.1 " + std::to_string(status) + " " + reason +
                                              "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                                              "Content-Length: " +
                                              std::to_string(body.size() + 1) + "\r\n\r\n" + body + "\n");
    asio::async_write(*stream_, asio::buffer(*text), [self = this->shared_from_this(), text](error_code ec, size_t) {
      if (ec) {
        self->Close();
        return;
      }
      self->Linger();
    });
  }

  // After an answer sent before the request was read in full: stop sending, then swallow
  // what the client still sends for a while, so that it reads the answer instead of a reset.
  void Linger() {
    error_code ec;
    Socket().shutdown(tcp::socket::shutdown_send, ec);
    auto timer = std::make_shared<asio::steady_timer>(Executor(), std::chrono::seconds(2));
    timer->async_wait([self = this->shared_from_this()](error_code tec) {
      if (!tec) self->Close();
    });
    Drain(timer, std::make_shared<std::array<char, 16384>>(), 0);
  }

  void Drain(std::shared_ptr<asio::steady_timer> timer, std::shared_ptr<std::array<char, 16384>> scratch,
             size_t total) {
    Socket().async_read_some(asio::buffer(*scratch), [self = this->shared_from_this(), timer, scratch, total](
                                                         error_code ec, size_t n) {
      if (ec || total + n > (8u << 20)) {
        timer->cancel();
        self->Close();
        return;
      }
      self->Drain(timer, scratch, total + n);
    });
  }

  void OnRequest(error_code ec) {
    if (ec) {
      FailRead(ec);
      return;
    }
    auto declared = parser_->content_length();
    req_ = parser_->release();
    parser_.reset();

    auto r = std::make_shared<Request>();
    r->method = std::string(req_.method_string());
    std::string_view target = req_.target();
    if (target.starts_with("http://") || target.starts_with("https://")) {
      size_t slash = target.find('/', target.find("//") + 2);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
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
    for (const auto& f : req_) r->header.Add(std::string(f.name_string()), std::string(f.value()));
    r->contentLength = declared ? static_cast<int64_t>(*declared) : -1;
    r->body = std::move(req_.body());
    r->remoteAddr = remote_;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    r->ctx = ctx;
    cancelReq_ = cancel;
    keepAlive_ = req_.keep_alive();
    head_ = r->method == "HEAD";
    version_ = req_.version();

    const bool upgrade = r->header.Has("Upgrade");
    if (upgrade) {
      std::weak_ptr<Session> weak = this->shared_from_this();
      r->upgradeWebSocket = [weak](int64_t readLimit) -> base::Result<std::shared_ptr<WSConn>> {
        auto self = weak.lock();
        if (!self) return base::Fail("websocket upgrade: connection gone");
        return self->Hijack(readLimit);
      };
    } else if (buf_.size() == 0) {
      // Watch for the client going away while the handler runs.
      WatchClient();
    }

    auto self = this->shared_from_this();
    base::Go([self, r, guard = WorkGuard(srv_->IO()->get_executor())]() mutable {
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
        aborted = true;
      }
      asio::post(self->Executor(), [self, w = std::move(w), aborted]() mutable { self->OnHandled(std::move(w), aborted); });
      guard.reset();
    });
  }

  void WatchClient() {
    watching_ = true;
    auto mb = buf_.prepare(4096);
    auto onRead = [self = this->shared_from_this()](error_code ec, size_t n) { self->OnWatch(ec, n); };
    stream_->async_read_some(mb, onRead);
  }

  void OnWatch(error_code ec, size_t n) {
    watching_ = false;
    if (!ec) {
      buf_.commit(n);
      if (resumeAfterWatch_) {
        resumeAfterWatch_ = false;
        ReadRequest();
      }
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
    std::promise<std::optional<Stream>> p;
    auto f = p.get_future();
    asio::post(Executor(), [this, &p] {
      if (state_ != State::kActive || watching_ || !stream_) {
        p.set_value(std::nullopt);
        return;
      }
      state_ = State::kHijacked;
      std::optional<Stream> s = std::move(stream_);
      stream_.reset();
      srv_->Untrack(this);
      p.set_value(std::move(s));
    });
    std::optional<Stream> s = f.get();
    if (!s) return base::Fail("websocket upgrade: the connection cannot be taken over");
    return AcceptWebSocket(srv_->IO(), std::move(*s), req_, readLimit);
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
    http::async_write(*stream_, res_, [self = this->shared_from_this()](error_code ec, size_t) { self->OnWritten(ec); });
  }

  void OnWritten(error_code ec) {
    res_ = {};
    if (ec || !keepAlive_ || clientGone_) {
      Close();
      return;
    }
    if (watching_) {
      // The next request's first bytes are on their way into buf_ through the watch.
      state_ = State::kIdle;
      resumeAfterWatch_ = true;
      return;
    }
    ReadRequest();
  }

  void Close() {
    if (state_ == State::kClosed || state_ == State::kHijacked) return;
    state_ = State::kClosed;
    if (stream_) {
      error_code ec;
      Socket().shutdown(tcp::socket::shutdown_both, ec);
      Socket().close(ec);
    }
    if (cancelReq_) cancelReq_();
    srv_->Untrack(this);
  }

  std::shared_ptr<ServerImpl> srv_;
  asio::any_io_executor exec_;
  std::optional<Stream> stream_;
  std::string remote_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  HTTPRequest req_;
  http::response<http::string_body> res_;
  State state_ = State::kNew;
  base::CancelFunc cancelReq_;
  bool keepAlive_ = false;
  bool head_ = false;
  unsigned version_ = 11;
  bool watching_ = false;
  bool resumeAfterWatch_ = false;
  bool clientGone_ = false;
};

void ServerImpl::OnAccept(error_code ec, tcp::socket sock) {
  if (ec) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) {
      FinishAccepting(ErrServerClosed());
      return;
    }
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
        ec == asio::error::connection_aborted || ec.value() == ENFILE) {
      retryDelay_ = retryDelay_.count() == 0 ? std::chrono::milliseconds(5)
                                             : std::min(retryDelay_ * 2, std::chrono::milliseconds(1000));
      cfg_.logger.Error("http: Accept error: " + ec.message() + "; retrying in " + std::to_string(retryDelay_.count()) +
                        "ms");
      retryTimer_.expires_after(retryDelay_);
      retryTimer_.async_wait([self = shared_from_this()](error_code tec) {
        if (tec || !self->acceptor_.is_open()) {
          self->FinishAccepting(ErrServerClosed());
          return;
        }
        self->DoAccept();
      });
      return;
    }
    FinishAccepting(base::Error("accept tcp: " + ec.message()));
    return;
  }
  retryDelay_ = std::chrono::milliseconds(0);
  std::string remote = EndpointText(sock);
  std::shared_ptr<SessionBase> s;
  if (sslCtx_) {
    s = std::make_shared<Session<TLSStream>>(shared_from_this(), TLSStream(std::move(sock), *sslCtx_),
                                             std::move(remote));
  } else {
    s = std::make_shared<Session<PlainStream>>(shared_from_this(), PlainStream(std::move(sock)), std::move(remote));
  }
  if (Track(s)) s->Start();
  DoAccept();
}

base::Result<std::shared_ptr<Server>> Server::Start(int listenerFd, ServerConfig cfg) {
  auto srv = std::make_shared<ServerImpl>(std::move(cfg));
  if (auto st = srv->Init(listenerFd); !st) return std::unexpected(st.error());
  srv->Run();
  return std::static_pointer_cast<Server>(srv);
}

}  // namespace streamhop::router::detail
