/*
 * Accepts TCP connections on an adopted listening descriptor, optionally under TLS, and hands each
 * to a session. Start adopts the descriptor and loads certificates, then Run posts the accept loop
 * to the acceptor's worker. There DoAccept and OnAccept refuse sockets over the connection limit,
 * back off on resource errors and give each accepted socket to the next worker. mu_ guards the
 * live sessions, the shutdown flag and the final accept error, which Serve waits for; Shutdown
 * sets the flag, closes idle sessions and the acceptor, then waits for the set to empty. A
 * separate hold count lets WaitIO wait for the loop and every connection.
 */
#include "router/server.h"
#include "router/session.h"

#include <algorithm>
#include <set>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/io.h"
#include "base/lock.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/trim.h"

namespace streamhop::router::detail {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// One static error returned by reference, so every caller gets the same object.
const base::Error& ErrServerClosed() {
  static const base::Error e("http: Server closed");
  return e;
}

namespace {

// Closed connections after which the memory they held is worth handing back.
constexpr uint64_t kBurstConnections = 64;

// What WaitIO waits for: the accept loop, every connection and every upgraded one hold one.
struct Holds {
  base::PlainMutex mu;
  base::CondVar cv;
  int n GUARDED_BY(mu) = 0;
};

// Counts one hold and returns an owner of no object whose deleter drops the count and wakes
// waiters at zero. The deleter's copy of h keeps Holds alive until the last hold is released.
std::shared_ptr<void> TakeHold(const std::shared_ptr<Holds>& h) {
  {
    base::LockGuard g(h->mu);
    h->n++;
  }
  return std::shared_ptr<void>(nullptr, [h](void*) {
    base::LockGuard g(h->mu);
    if (--h->n == 0) h->cv.notify_all();
  });
}

// Formats the peer as host:port, with brackets around IPv6 hosts so the port separator stays
// unambiguous. A failed lookup gives "unknown".
std::string EndpointText(const tcp::socket& s) {
  error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "unknown";
  auto addr = ep.address();
  std::string host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  return host + ":" + std::to_string(ep.port());
}

}  // namespace

class ServerImpl final : public Server, public ConnectionHost, public std::enable_shared_from_this<ServerImpl> {
 public:
  // The acceptor and its timers live on one worker, which serialises them; every accepted
  // connection goes to the next worker.
  ServerImpl(ServerConfig cfg)
      : acceptor_(base::io::IoContext(base::NextWorker())),
        retryTimer_(acceptor_.get_executor()),
        cfg_(std::move(cfg)) {
    // Held from construction until FinishAccepting releases it, so WaitIO cannot return before
    // accepting has ended.
    acceptHold_ = TakeHold(holds_);
  }

  // getsockname both checks that fd is a socket and gives the address family for assign. Until
  // assign succeeds, the descriptor is closed here on failure; after that the acceptor owns it.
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
      // Idle connections hold no TLS record buffers.
      SSL_CTX_set_mode(sslCtx_->native_handle(), SSL_MODE_RELEASE_BUFFERS);
      sslCtx_->use_certificate_chain(asio::buffer(cfg_.tls->certPEM), ec);
      // The key is loaded only when the chain loaded, so ec keeps the first error.
      if (!ec) sslCtx_->use_private_key(asio::buffer(cfg_.tls->keyPEM), ssl::context::pem, ec);
      // The key text is wiped and emptied whether loading succeeded or not, so the stored config
      // keeps no copy.
      OPENSSL_cleanse(cfg_.tls->keyPEM.data(), cfg_.tls->keyPEM.size());
      cfg_.tls->keyPEM.clear();
      if (ec) return base::Fail("failed to load certificate: " + ec.message());
    }
    return {};
  }

  // The loop starts on the acceptor's executor, and the shared self keeps the server alive while
  // work is queued.
  void Run() {
    asio::post(acceptor_.get_executor(),
               [self = shared_from_this()] { self->SafelyAccepting([&] { self->DoAccept(); }); });
  }

  // Blocks until FinishAccepting records an error, then returns it. Later calls get the same
  // error.
  base::Error Serve() override {
    base::UniqueLock lk(mu_);
    cv_.wait(lk, [&]() REQUIRES(mu_) { return acceptErr_.has_value(); });
    return *acceptErr_;
  }

  base::Status Shutdown(const base::ContextPtr& ctx) override {
    std::vector<std::shared_ptr<SessionBase>> sessions;
    {
      base::LockGuard g(mu_);
      shuttingDown_ = true;
      // Sessions are copied out under mu_ so CloseIfIdle runs without the lock held.
      sessions.assign(sessions_.begin(), sessions_.end());
    }
    for (auto& s : sessions) s->CloseIfIdle();
    // The acceptor is closed on its own executor, like every other use of it. Cancelling the timer
    // ends a pending retry, so accepting finishes with ErrServerClosed.
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
      error_code ec;
      self->acceptor_.close(ec);
      self->retryTimer_.cancel();
    });
    base::UniqueLock lk(mu_);
    // Untrack notifies cv_ on each removal, waking this wait to recheck. If ctx ends first, its
    // error is returned, or DeadlineExceeded when it reports none.
    auto r = base::WaitCond(lk, cv_, ctx, std::nullopt, [&]() REQUIRES(mu_) { return sessions_.empty(); });
    if (r == base::WaitResult::kReady) return {};
    return std::unexpected(ctx->Err().value_or(base::DeadlineExceeded()));
  }

  void WaitIO() override {
    base::UniqueLock lk(holds_->mu);
    holds_->cv.wait(lk, [&]() REQUIRES(holds_->mu) { return holds_->n == 0; });
  }

  bool ShuttingDown() override {
    base::LockGuard g(mu_);
    return shuttingDown_;
  }
  // What a burst of connections allocated stays with the allocator once they are gone: from
  // the burst's size on, every close puts the trim off until closing has been quiet a while.
  void Untrack(SessionBase* s) override {
    base::Trimmer& trimmer = base::Trimmer::Process();
    const uint64_t trims = trimmer.Trims();
    bool burst = false;
    {
      base::LockGuard g(mu_);
      // Removal matches by raw pointer. A session not in the set still counts as a close below.
      for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        if (it->get() == s) {
          sessions_.erase(it);
          break;
        }
      }
      // A trim has run since the burst began: count the next one from here.
      if (closedSinceTrim_ >= kBurstConnections && trims != trimsAtBurst_) closedSinceTrim_ = 0;
      // Example: the 64th close since a reset marks a burst and records trims as T. Each further
      // close while trims stays T notes the trimmer again, putting the trim off. Once a trim has
      // run, trims differs from T, and the next close restarts the count at 1.
      if (++closedSinceTrim_ >= kBurstConnections && !shuttingDown_) {
        burst = true;
        trimsAtBurst_ = trims;
      }
      // Wakes Shutdown's wait for the set to empty.
      cv_.notify_all();
    }
    // Noted outside mu_. No burst is marked once shutdown has begun.
    if (burst) trimmer.Note(cfg_.trimQuiet);
  }

  const ServerConfig& Config() const override { return cfg_; }
  std::shared_ptr<void> Hold() override { return TakeHold(holds_); }

 private:
  // Each accepted socket is bound to the next worker's context, so its connection is served there,
  // while this handler runs on the acceptor's executor.
  void DoAccept() {
    acceptor_.async_accept(base::io::IoContext(base::NextWorker()),
                           [self = shared_from_this()](error_code ec, tcp::socket sock) {
                             self->SafelyAccepting([&] { self->OnAccept(ec, std::move(sock)); });
                           });
  }

  // A failure in the accept loop's own steps ends accepting instead of escaping into the
  // worker's loop, where nothing would accept again.
  template <class F>
  void SafelyAccepting(F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      cfg_.logger.Error(std::string("http: unexpected failure: ") + e.what());
      error_code ec;
      // Closing the acceptor stops further accepts. FinishAccepting then hands Serve the error and
      // releases the accept hold.
      acceptor_.close(ec);
      FinishAccepting(base::Error(std::string("accept tcp: ") + e.what()));
    }
  }

  void OnAccept(error_code ec, tcp::socket sock);

  void FinishAccepting(base::Error err) {
    {
      base::LockGuard g(mu_);
      // Only the first error is kept, so a later close cannot replace the cause Serve reports.
      if (!acceptErr_) acceptErr_ = std::move(err);
      cv_.notify_all();
    }
    // Dropping the accept hold lets WaitIO's count reach zero once the connections are gone too.
    acceptHold_.reset();
  }

  std::shared_ptr<Holds> holds_ = std::make_shared<Holds>();
  std::shared_ptr<void> acceptHold_;  // on the acceptor's worker once running
  tcp::acceptor acceptor_;
  asio::steady_timer retryTimer_;
  // Backoff for resource errors, touched only by the accept loop and so unguarded.
  std::chrono::milliseconds retryDelay_{0};
  uint64_t closedSinceTrim_ GUARDED_BY(mu_) = 0;
  uint64_t trimsAtBurst_ GUARDED_BY(mu_) = 0;
  std::unique_ptr<ssl::context> sslCtx_;
  ServerConfig cfg_;

  base::PlainMutex mu_;
  base::CondVar cv_;
  bool shuttingDown_ GUARDED_BY(mu_) = false;
  std::optional<base::Error> acceptErr_ GUARDED_BY(mu_);
  std::set<std::shared_ptr<SessionBase>> sessions_ GUARDED_BY(mu_);

  // False once the shutdown has begun: the connection is then not served.
  bool Track(std::shared_ptr<SessionBase> s) {
    base::LockGuard g(mu_);
    if (shuttingDown_) return false;
    sessions_.insert(std::move(s));
    return true;
  }
  // True at or over maxConnections; a limit of 0 refuses every new connection.
  bool Full() {
    base::LockGuard g(mu_);
    return sessions_.size() >= cfg_.limits.maxConnections;
  }
  // On the acceptor's worker.
  void Refuse(tcp::socket& sock) {
    error_code ec;
    sock.close(ec);
    refused_++;
    auto now = cfg_.clock ? cfg_.clock->Now() : std::chrono::steady_clock::now();
    // Warns at most once per refusalWarnInterval, and the first refusal always warns. Each warning
    // reports how many connections were closed since the one before.
    if (lastRefusalWarning_ && now - *lastRefusalWarning_ < cfg_.limits.refusalWarnInterval) return;
    lastRefusalWarning_ = now;
    cfg_.logger.Warn("http: too many open connections; closing new ones",
                     {{"limit", cfg_.limits.maxConnections}, {"closed", refused_}});
    refused_ = 0;
  }
  uint64_t refused_ = 0;  // since the last warning
  std::optional<std::chrono::steady_clock::time_point> lastRefusalWarning_;
};

void ServerImpl::OnAccept(error_code ec, tcp::socket sock) {
  if (ec) {
    // An aborted accept or a closed acceptor means Shutdown or a failure closed it.
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) {
      FinishAccepting(ErrServerClosed());
      return;
    }
    // These errors are retried after a delay that starts at 5 ms and doubles up to 1000 ms: 5, 10,
    // 20, ..., 640, then 1000 ms onward.
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
        ec == asio::error::connection_aborted || ec.value() == ENFILE) {
      retryDelay_ = retryDelay_.count() == 0 ? std::chrono::milliseconds(5)
                                             : std::min(retryDelay_ * 2, std::chrono::milliseconds(1000));
      cfg_.logger.Error("http: Accept error: " + ec.message() + "; retrying in " + std::to_string(retryDelay_.count()) +
                        "ms");
      retryTimer_.expires_after(retryDelay_);
      retryTimer_.async_wait([self = shared_from_this()](error_code tec) {
        self->SafelyAccepting([&] {
          // A cancelled timer or a closed acceptor ends the loop instead of accepting again.
          if (tec || !self->acceptor_.is_open()) {
            self->FinishAccepting(ErrServerClosed());
            return;
          }
          self->DoAccept();
        });
      });
      return;
    }
    // Any other error ends accepting for good.
    FinishAccepting(base::Error("accept tcp: " + ec.message()));
    return;
  }
  // A success resets the backoff, so the next error starts again at 5 ms.
  retryDelay_ = std::chrono::milliseconds(0);
  // Over the limit, the socket is closed at once and accepting goes on.
  if (Full()) {
    Refuse(sock);
    DoAccept();
    return;
  }
  std::string remote = EndpointText(sock);
  std::shared_ptr<SessionBase> s = NewSession(shared_from_this(), std::move(sock), sslCtx_.get(), std::move(remote));
  // If Track refuses it during shutdown, the session is never started and is dropped with s.
  if (Track(s)) s->Start();
  DoAccept();
}

// On Init failure the server is dropped before it ever accepts.
base::Result<std::shared_ptr<Server>> Server::Start(int listenerFd, ServerConfig cfg) {
  auto srv = std::make_shared<ServerImpl>(std::move(cfg));
  if (auto st = srv->Init(listenerFd); !st) return std::unexpected(st.error());
  srv->Run();
  return std::static_pointer_cast<Server>(srv);
}

}  // namespace streamhop::router::detail
