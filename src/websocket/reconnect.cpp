/*
 * Keeps a client WebSocket connected. Each With* function returns a closure that NewReconnectConn
 * applies to the new object before it starts connectionLoop on wg_. The loop dials url_ under a
 * per-attempt child context, runs one Conn on the shared queues until it ends, tells the observer,
 * keeps the unconfirmed messages for the next Conn and then waits out the back-off. Redirect
 * changes url_ under mu_ and cancels the current attempt through abortAttempt_, which cuts short a
 * dial, a running Conn or a wait. Cancel ends the whole loop and Wait joins it.
 */
#include "base/lock.h"
#include "websocket/reconnect.h"

#include <algorithm>

namespace streamhop::websocket {

using base::ContextPtr;
using base::Duration;

ReconnectOption WithReplay(Duration window, std::function<bool(const std::string&)> resendWritten) {
  return [window, resendWritten = std::move(resendWritten)](ReconnectConn& r) {
    r.replayWindow_ = window;
    r.resendWritten_ = resendWritten;
  };
}

ReconnectOption WithObserver(std::shared_ptr<Observer> observer) {
  return [observer = std::move(observer)](ReconnectConn& r) { r.observer_ = observer; };
}

ReconnectOption WithConnOptions(std::vector<ConnOption> options) {
  return [options = std::move(options)](ReconnectConn& r) {
    // Appends, so several WithConnOptions add up; the loop copies this list for each Conn.
    r.connOpts_.insert(r.connOpts_.end(), options.begin(), options.end());
  };
}

ReconnectOption WithBackoff(Duration start, Duration max, Duration stable) {
  return [start, max, stable](ReconnectConn& r) {
    r.startBackoff_ = start;
    r.maxBackoff_ = max;
    r.minStableSession_ = stable;
  };
}

ReconnectOption WithClock(base::ClockPtr clock) {
  return [clock = base::OrRealClock(std::move(clock))](ReconnectConn& r) { r.clock_ = clock; };
}

std::shared_ptr<ReconnectConn> NewReconnectConn(const ContextPtr& ctx, base::log::Logger logger, QueuePtr readQueue,
                                                QueuePtr writeQueue, std::string url, std::shared_ptr<Dialer> dialer,
                                                std::vector<ReconnectOption> options) {
  std::shared_ptr<ReconnectConn> r(new ReconnectConn());
  auto [c, cancel] = base::WithCancel(ctx ? ctx : base::Background());
  r->ctx_ = c;
  r->cancel_ = cancel;
  r->logger_ = std::move(logger);
  r->readQueue_ = std::move(readQueue);
  r->writeQueue_ = std::move(writeQueue);
  {
    // Not shared yet; locked for the analysis's sake.
    base::LockGuard g(r->mu_);
    r->url_ = url;
  }
  r->dialer_ = dialer ? std::move(dialer) : DefaultDialer();
  // Options run in order, so a later one overrides an earlier one. All of them run before the loop
  // starts, which is why the loop reads these fields without mu_.
  for (auto& opt : options)
    if (opt) opt(*r);
  if (!r->readQueue_ && !r->writeQueue_)
    r->logger_.Error("ReconnectConn created with no read or write queue", {{"url", url}});
  auto self = r;
  // The task holds its own shared_ptr, which keeps the object alive until connectionLoop returns.
  r->wg_.Go([self] { self->connectionLoop(); });
  return r;
}

void ReconnectConn::Redirect(const std::string& url) {
  base::LockGuard g(mu_);
  if (url == url_) return;
  url_ = url;
  redirected_ = true;
  // This is null when no attempt is running; the new url_ is then taken up by the next attempt.
  if (abortAttempt_) abortAttempt_();
}

void ReconnectConn::Cancel() { cancel_(); }

void ReconnectConn::Wait() { wg_.Wait(); }

void ReconnectConn::SendDropOldest(std::string msg) {
  if (writeQueue_) websocket::SendDropOldest(*writeQueue_, std::move(msg));
}

void ReconnectConn::connectionLoop() {
  Duration backoff = startBackoff_;
  std::vector<replayMessage> replay;
  while (!ctx_->IsDone()) {
    auto [attempt, abort] = base::WithCancel(ctx_);
    std::string target;
    {
      base::LockGuard g(mu_);
      target = url_;
      redirected_ = false;
      abortAttempt_ = abort;
    }
    base::log::Logger log = logger_.With({{"url", target}});
    auto conn = dialer_->DialContext(attempt, target, {});
    // Computed up front, so a failed dial or a short connection waits double. With start 20 ms and
    // max 320 ms the waits run 40, 80, 160, 320, 320.
    Duration doubled = std::min(2 * backoff, maxBackoff_);
    if (conn) {
      log.Info("WebSocket connected");
      if (observer_) observer_->Connected();
      auto start = clock_->Now();
      std::vector<ConnOption> opts = connOpts_;
      opts.push_back(withReplay(replayWindow_, resendWritten_, std::move(replay), clock_));
      // Cleared after the move so that a moved-from vector never carries messages into a later
      // replay.
      replay.clear();
      auto c = NewConn(attempt, *conn, writeQueue_, readQueue_, std::move(opts));
      // A redirect ends the attempt while the client lives on: drop the socket at once.
      ContextPtr client = ctx_;
      auto stop = base::AfterFunc(attempt, [c, client] {
        if (!client->IsDone()) c->abort();
      });
      base::Status st = c->Wait();
      stop();
      bool wasRedirected;
      {
        base::LockGuard g(mu_);
        wasRedirected = redirected_;
      }
      std::optional<base::Error> failure;
      if (!st) {
        failure = st.error();
        log.Error("WebSocket connection error", {{"error", st.error()}});
      }
      Duration lasted = clock_->Now() - start;
      // A clean end after a redirect is reported as redirected; otherwise the failure's reason is
      // used, which for no failure is cancelled.
      if (observer_)
        observer_->Disconnected(!failure && wasRedirected ? "redirected" : DisconnectReason(failure), lasted);
      // Replay happens only with a positive window and after a failure or a redirect; a clean end,
      // such as a Cancel, keeps nothing.
      if (replayWindow_ > Duration::zero() && (failure || wasRedirected)) replay = c->unconfirmed();
      // With a stable time of 200 ms, a connection that lasted 300 ms resets the wait to the start
      // value, and one that ended at once doubles it.
      backoff = lasted < minStableSession_ ? doubled : startBackoff_;
    } else if (!attempt->IsDone()) {
      log.Error("WebSocket connect error", {{"error", conn.error()}});
      backoff = doubled;
    }
    (void)clock_->Wait(attempt, backoff);
    abort();
    if (ctx_->IsDone()) break;
    bool wasRedirected;
    {
      base::LockGuard g(mu_);
      wasRedirected = redirected_;
      abortAttempt_ = nullptr;
    }
    // A redirect skips the reconnect log and starts the new URL's back-off from the start value.
    if (wasRedirected) {
      backoff = startBackoff_;
      continue;
    }
    log.Info("WebSocket disconnected, reconnecting...");
  }
  base::LockGuard g(mu_);
  // Leaves no stale cancel for a Redirect that comes after the loop has ended.
  abortAttempt_ = nullptr;
}

}  // namespace streamhop::websocket
