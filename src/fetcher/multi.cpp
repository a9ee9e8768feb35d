/*
 * Runs prepared easy handles to completion on the calling task's worker, or on another worker if
 * called from a plain thread. Perform builds an asynchronous operation whose Initiation runs on
 * that worker and hands the handle to that worker's Driver. Driver adds the handle to its multi
 * handle, maps curl's socket and timer callbacks onto reactor waits and a steady timer, and calls
 * curl back from their handlers. When curl reports a transfer done, or the context's cancellation
 * slot fires, the handle is removed and its Done resumes the waiting task with an Outcome.
 */
#include "fetcher/multi.h"

#include <poll.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/io.h"
#include "base/task.h"

namespace streamhop::fetcher {
namespace {

namespace asio = boost::asio;

// Outcome: a multi other than CURLM_OK means curl never ran the transfer, cancelled means the
// context ended first, otherwise code is the transfer's result.
struct Outcome {
  CURLcode code = CURLE_OK;
  bool cancelled = false;
  CURLMcode multi = CURLM_OK;
};

void ReportFailure(const std::string& what) {
  base::RuntimeReport r;
  r.kind = base::RuntimeReport::Kind::kTaskException;
  r.what = "curl driver: " + what;
  base::detail::Report(r);
}

// One multi handle per worker, used only on that worker's thread: curl's sockets are watched
// by the worker's reactor and its timeout is a timer of the worker.
class Driver {
 public:
  using Done = std::function<void(Outcome)>;

  // If curl_multi_init fails, multi_ is null and Start completes every operation at once with
  // CURLM_OUT_OF_MEMORY.
  explicit Driver(asio::io_context& io) : io_(io), timer_(io), multi_(curl_multi_init()) {
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Driver::OnSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Driver::OnTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  void Start(CURL* easy, Done done, asio::cancellation_slot slot) {
    if (!multi_) {
      done(Outcome{CURLE_OK, false, CURLM_OUT_OF_MEMORY});
      return;
    }
    // Registered before the handle is added, so that a failed add completes through Complete like
    // any other end and disconnects the slot.
    ops_[easy] = Op{std::move(done), slot};
    if (slot.is_connected()) slot.assign([this, easy](asio::cancellation_type) { Cancel(easy); });
    if (CURLMcode mc = curl_multi_add_handle(multi_, easy); mc != CURLM_OK)
      Complete(easy, Outcome{CURLE_OK, false, mc}, true);
  }

 private:
  struct Op {
    Done done;
    asio::cancellation_slot slot;
  };
  struct Sock {
    Sock(asio::io_context& io, curl_socket_t s) : fd(s), sd(io, s) {}
    curl_socket_t fd;
    asio::posix::stream_descriptor sd;
    int want = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
    bool waiting[2] = {false, false};
    bool gone = false;
  };

  // From the cancellation slot: the caller's context ended.
  void Cancel(CURL* easy) {
    // A cancellation after the operation already completed finds no entry, because Complete erased
    // it.
    if (!ops_.count(easy)) return;
    curl_multi_remove_handle(multi_, easy);
    // Not cleared from here: the slot's handler is the one running.
    Complete(easy, Outcome{CURLE_ABORTED_BY_CALLBACK, true, CURLM_OK}, false);
  }

  // The entry is erased before done runs, so any later Cancel or completion for the same handle
  // stops at the lookup.
  void Complete(CURL* easy, Outcome o, bool clearSlot) {
    auto it = ops_.find(easy);
    if (it == ops_.end()) return;
    Op op = std::move(it->second);
    ops_.erase(it);
    if (clearSlot && op.slot.is_connected()) op.slot.clear();
    op.done(o);
  }

  void Act(curl_socket_t s, int events) {
    int running = 0;
    // The running count is not used: finished transfers are found through the info queue below.
    curl_multi_socket_action(multi_, s, events, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      CURL* easy = m->easy_handle;
      const CURLcode rc = m->data.result;
      // Removed before done runs, so the handle is out of the multi by the time Perform's caller
      // gets it back.
      curl_multi_remove_handle(multi_, easy);
      Complete(easy, Outcome{rc, false, CURLM_OK}, true);
    }
  }

  // The reactor reports edges, curl wants levels: readiness that came while no wait was
  // pending (an answer that arrived before curl asked for it) is acted on without a new edge.
  void Arm(const std::shared_ptr<Sock>& sk) {
    for (int dir = 0; dir < 2; dir++) {
      const int bit = dir == 0 ? CURL_POLL_IN : CURL_POLL_OUT;
      // waiting keeps at most one wait outstanding per direction. A direction curl no longer wants
      // is left alone.
      if (!(sk->want & bit) || sk->waiting[dir]) continue;
      sk->waiting[dir] = true;
      pollfd p{sk->fd, static_cast<short>(dir == 0 ? POLLIN : POLLOUT), 0};
      // A zero-timeout poll catches readiness that is already there. Fire is posted rather than
      // called because Arm also runs inside curl's socket callback.
      if (::poll(&p, 1, 0) > 0) {
        asio::post(io_, [this, sk, dir] { Fire(sk, dir, {}); });
        continue;
      }
      sk->sd.async_wait(dir == 0 ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
                        [this, sk, dir](const boost::system::error_code& ec) { Fire(sk, dir, ec); });
    }
  }

  void Fire(const std::shared_ptr<Sock>& sk, int dir, const boost::system::error_code& ec) {
    sk->waiting[dir] = false;
    // A socket that Forget dropped, or a cancelled wait, must not reach curl.
    if (sk->gone || ec == asio::error::operation_aborted) return;
    if (ec) {
      Act(sk->fd, CURL_CSELECT_ERR);
    } else {
      // curl may have dropped interest in this direction since the wait began.
      if (!(sk->want & (dir == 0 ? CURL_POLL_IN : CURL_POLL_OUT))) return;
      Act(sk->fd, dir == 0 ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
    }
    // Each wait fires once, so the socket is re-armed after every action while curl still holds
    // it.
    if (!sk->gone) Arm(sk);
  }

  // curl calls this before it closes a socket, so the descriptor leaves the reactor while its
  // number is still ours.
  void Forget(curl_socket_t s) {
    auto it = socks_.find(s);
    if (it == socks_.end()) return;
    it->second->gone = true;
    // release detaches the descriptor from the reactor without closing it. Closing stays with
    // curl.
    it->second->sd.release();
    socks_.erase(it);
  }

  static int OnSocket(CURL*, curl_socket_t s, int what, void* userp, void*) {
    auto* d = static_cast<Driver*>(userp);
    if (what == CURL_POLL_REMOVE) {
      d->Forget(s);
      return 0;
    }
    // operator[] inserts an empty pointer for a new socket. It is erased again if the watcher
    // cannot be built.
    std::shared_ptr<Sock>& sk = d->socks_[s];
    if (!sk) {
      try {
        sk = std::make_shared<Sock>(d->io_, s);
      } catch (const std::exception& e) {
        d->socks_.erase(s);
        ReportFailure(std::string("cannot watch a socket: ") + e.what());
        return -1;  // fails the transfers on it
      }
    }
    // want is replaced with curl's latest interest, not merged with it.
    sk->want = what;
    d->Arm(sk);
    return 0;
  }

  static int OnTimer(CURLM*, long ms, void* userp) {
    auto* d = static_cast<Driver*>(userp);
    // Every call bumps the generation, so a handler already queued for an earlier setting sees a
    // stale gen and does nothing.
    const uint64_t gen = ++d->timerGen_;
    if (ms < 0) {
      d->timer_.cancel();
      return 0;
    }
    // Never from inside this callback: curl forbids calling back into the multi here.
    d->timer_.expires_after(std::chrono::milliseconds(ms));
    d->timer_.async_wait([d, gen](const boost::system::error_code& ec) {
      if (ec || gen != d->timerGen_) return;
      // CURL_SOCKET_TIMEOUT tells curl its timeout expired.
      d->Act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  asio::io_context& io_;
  asio::steady_timer timer_;
  uint64_t timerGen_ = 0;
  CURLM* multi_;
  std::unordered_map<CURL*, Op> ops_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Sock>> socks_;
};

// Drivers live as long as the workers, that is as long as the process.
Driver& DriverOf(base::Worker& w) {
  // One slot per worker index. Each driver is built on first use from that worker's thread, and
  // the vector is never deleted.
  static auto* drivers = new std::vector<std::unique_ptr<Driver>>(static_cast<size_t>(base::WorkerCount()));
  auto& d = (*drivers)[static_cast<size_t>(base::WorkerIndex(w))];
  if (!d) d = std::make_unique<Driver>(base::io::IoContext(w));
  return *d;
}

struct Initiation {
  base::Worker* w;
  using executor_type = asio::io_context::executor_type;
  executor_type get_executor() const noexcept { return base::io::IoContext(*w).get_executor(); }

  // On w's thread.
  template <class Handler>
  void operator()(Handler&& h, CURL* easy) const {
    // The slot is read from the handler before the handler is moved into the Done callback.
    auto slot = asio::get_associated_cancellation_slot(h);
    DriverOf(*w).Start(
        easy, [h = std::forward<Handler>(h)](Outcome o) mutable { h(o); }, slot);
  }
};

}  // namespace

void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

base::Result<CURLcode> Perform(const base::ContextPtr& ctxIn, CURL* easy) {
  // A null context falls back to the background context.
  const base::ContextPtr ctx = ctxIn ? ctxIn : base::Background();
  if (auto e = ctx->Err()) return std::unexpected(*e);
  CurlGlobalInit();
  // CURLOPT_NOSIGNAL stops curl from using signals.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  // From a thread that is not a worker, the transfer goes to the worker that base::NextWorker
  // returns.
  base::Worker* w = base::CurrentWorker();
  if (!w) w = &base::NextWorker();
  base::io::UseTask token(ctx);
  auto [o] = asio::async_initiate<base::io::UseTask, void(Outcome)>(Initiation{w}, token, easy);
  // If the context reports no error, the generic cancellation error is used.
  if (o.cancelled) return std::unexpected(ctx->Err() ? *ctx->Err() : base::Canceled());
  if (o.multi != CURLM_OK) return base::Fail(curl_multi_strerror(o.multi));
  // curl's code is returned as is. A transfer error is still a successful Result, for the caller
  // to check.
  return o.code;
}

}  // namespace streamhop::fetcher
