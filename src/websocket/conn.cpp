/*
 * Runs one WebSocket connection as pump tasks that share a cancellable context. The pumps are a
 * keepalive (pings under a read deadline, or empty text heartbeats), a read pump into readQueue
 * and a write pump from writeQueue. A closer task sends a close frame once the context ends. The
 * first pump to fail records its error and cancels the rest, and Wait joins everything and returns
 * that error. With replay options, written messages are kept for a window, so unconfirmed can hand
 * the still-fresh ones, the failed one and the unsent pending ones to a later connection.
 */
#include "websocket/conn.h"

namespace streamhop::base {
// Links the cause's node as this error's cause, so lookups through the chain can reach the
// underlying WSConn error as well as the pumpError payload.
template <>
Error Error::WithPayload<websocket::pumpError>(std::string message, websocket::pumpError payload) {
  Error e(std::move(message));
  if (payload.cause) e.node_->cause = payload.cause->node_;
  e.node_->payload = std::move(payload);
  return e;
}
}  // namespace streamhop::base

namespace streamhop::websocket {

using base::ContextPtr;
using base::Duration;
using base::Status;

base::Error newPumpError(const std::string& op, const std::string& reason, const base::Error& cause) {
  // For example, op "read message" with a timeout cause gives "Conn read message failed: "
  // followed by the cause's message.
  return base::Error::WithPayload("Conn " + op + " failed: " + cause.Message(), pumpError{op, reason, cause});
}

ConnOption WithEmptyMessageHeartbeat(Duration interval) {
  return [interval](Conn& c) { c.heartbeatInterval_ = interval; };
}

ConnOption WithPingTimings(Duration interval, Duration wait) {
  return [interval, wait](Conn& c) {
    c.pingInterval_ = interval;
    c.pongWait_ = wait;
  };
}

ConnOption WithWriteWait(Duration wait) {
  return [wait](Conn& c) { c.writeWait_ = wait; };
}

// The predicate picks which written messages are kept for the window. The pending messages are
// written before anything from the queue. A null clock falls back to the real one.
ConnOption withReplay(Duration window, std::function<bool(const std::string&)> resendWritten,
                      std::vector<replayMessage> pending, base::ClockPtr clock) {
  return [window, resendWritten = std::move(resendWritten), pending = std::move(pending),
          clock = base::OrRealClock(std::move(clock))](Conn& c) {
    c.replayWindow_ = window;
    c.resendWritten_ = resendWritten;
    c.pending_ = pending;
    c.replayClock_ = clock;
  };
}

std::shared_ptr<Conn> NewConn(const ContextPtr& parent, std::shared_ptr<WSConn> conn, QueuePtr writeQueue,
                              QueuePtr readQueue, std::vector<ConnOption> options) {
  std::shared_ptr<Conn> c(new Conn());
  // Two levels of context: cancel_ ends the outer one and so both, while cancelPumps_ ends only
  // the inner one that the pumps and the closer watch.
  auto [cctx, cancel] = base::WithCancel(parent ? parent : base::Background());
  c->cancel_ = cancel;
  auto [pctx, pcancel] = base::WithCancel(cctx);
  c->ctx_ = pctx;
  c->cancelPumps_ = pcancel;
  c->conn_ = std::move(conn);
  c->writeQueue_ = std::move(writeQueue);
  c->readQueue_ = std::move(readQueue);
  // Options are applied before start, so intervals and replay state are set when the pumps begin.
  // Null options are skipped.
  for (auto& opt : options)
    if (opt) opt(*c);
  c->start();
  return c;
}

Conn::~Conn() = default;

void Conn::start() {
  auto self = shared_from_this();
  // Whatever ends the context, the peer gets a close frame and the socket is closed.
  closer_.GoTask([self] {
    self->ctx_->Wait();
    self->closeGracefully();
  });
  // A heartbeat interval of zero or less selects ping mode. Each pong pushes the read deadline
  // pongWait_ further, so a peer that stops answering makes the read pump fail with a timeout.
  if (heartbeatInterval_ <= Duration::zero()) {
    conn_->SetReadDeadline(base::Clock::now() + pongWait_);
    // The handler is stored inside the WSConn, so a strong pointer here would make the WSConn keep
    // itself alive.
    std::weak_ptr<WSConn> weak = conn_;
    Duration wait = pongWait_;
    conn_->SetPongHandler([weak, wait](std::string_view) -> Status {
      if (auto c = weak.lock()) c->SetReadDeadline(base::Clock::now() + wait);
      return {};
    });
    Duration interval = pingInterval_;
    goPump([self, interval](const ContextPtr& ctx) { return self->keepalive(ctx, interval, kPingMessage); });
  } else {
    Duration interval = heartbeatInterval_;
    // In heartbeat mode an empty text message goes out every heartbeatInterval_, and no read
    // deadline is set.
    goPump([self, interval](const ContextPtr& ctx) { return self->keepalive(ctx, interval, kTextMessage); });
  }
  // A pump runs only for each queue that was given.
  if (readQueue_) goPump([self](const ContextPtr& ctx) { return self->readPump(ctx); });
  if (writeQueue_) goPump([self](const ContextPtr& ctx) { return self->writePump(ctx); });
}

void Conn::goPump(std::function<Status(const ContextPtr&)> fn) {
  pumps_.GoTask([this, fn = std::move(fn)] {
    Status st = fn(ctx_);
    if (st) return;
    {
      base::LockGuard g(failMu_);
      // Only the first failure is kept, because later ones come from the cancellation it causes.
      if (!failure_) failure_ = st.error();
    }
    cancelPumps_();
  });
}

void Conn::Cancel() { cancel_(); }

Status Conn::Wait() {
  // The pumps are joined first. cancelPumps_ then releases the closer even when every pump
  // returned cleanly, and the closer is joined last.
  pumps_.Wait();
  cancelPumps_();
  closer_.Wait();
  base::LockGuard g(failMu_);
  if (failure_) return std::unexpected(*failure_);
  return {};
}

void Conn::abort() {
  // Closing the socket first makes blocked reads and writes return at once, so the pumps and the
  // close frame end quickly.
  conn_->Close();
  cancel_();
}

Status Conn::writeMessage(int type, std::string_view data) {
  // writeMu_ serialises the keepalive, the write pump and the close frame. Each write gets a fresh
  // deadline writeWait_ ahead.
  base::LockGuard g(writeMu_);
  conn_->SetWriteDeadline(base::Clock::now() + writeWait_);
  return conn_->WriteMessage(type, data);
}

void Conn::closeGracefully() {
  // call_once sends the close frame at most once. A failed close write is ignored, and the socket
  // is closed regardless.
  std::call_once(closeOnce_, [this] {
    (void)writeMessage(kCloseMessage, FormatCloseMessage(1000, ""));
    conn_->Close();
  });
}

Status Conn::keepalive(const ContextPtr& ctx, Duration interval, int type) {
  for (;;) {
    if (ctx->WaitFor(interval)) return {};
    Status st = writeMessage(type, "");
    if (!st) {
      // A write error after the context ended comes from the shutdown and is not reported.
      if (ctx->IsDone()) return {};
      return base::Fail(newPumpError("keepalive write", "write", st.error()));
    }
  }
}

Status Conn::readPump(const ContextPtr& ctx) {
  for (;;) {
    auto m = conn_->ReadMessage();
    if (!m) {
      if (ctx->IsDone()) return {};
      return base::Fail(newPumpError("read message", "read", m.error()));
    }
    // A Push that fails ends the pump without an error.
    if (!readQueue_->Push(ctx, std::move(m->data))) return {};
  }
}

bool Conn::expired(const replayMessage& m, base::Time now) const {
  // A zero date marks an undated message, which never expires. With a 10 s window, a message dated
  // t has expired at t + 11 s.
  return !m.at.IsZero() && now.Sub(m.at) > replayWindow_;
}

Status Conn::write(base::Time at, const std::string& msg) {
  // Dated when the write starts: by the time the peer has it, its date is set.
  const bool kept = replayWindow_ > Duration::zero() && resendWritten_ && resendWritten_(msg);
  const base::Time now = kept ? this->now() : base::Time();
  Status st = writeMessage(kTextMessage, msg);
  if (!st) return st;
  if (kept) {
    // Expired entries are pruned on each kept write, so written_ holds only messages within the
    // window.
    std::erase_if(written_, [&](const replayMessage& m) { return expired(m, now); });
    // A replayed pending message keeps its original date, and a new one gets now.
    written_.push_back({at.IsZero() ? now : at, msg});
  }
  return {};
}

Status Conn::writePump(const ContextPtr& ctx) {
  // Pending messages are erased only after a successful write, so on failure the message stays in
  // pending_ for unconfirmed.
  while (!pending_.empty()) {
    Status st = write(pending_.front().at, pending_.front().msg);
    if (!st) {
      if (ctx->IsDone()) return {};
      return base::Fail(newPumpError("write message", "write", st.error()));
    }
    pending_.erase(pending_.begin());
  }
  for (;;) {
    // An ended connection takes nothing more: what waits belongs to the next connection.
    auto m = writeQueue_->PopUnlessDone(ctx);
    if (!m) {
      if (ctx->IsDone()) return {};
      return base::Fail("Conn write queue closed");
    }
    Status st = write(base::Time(), *m);
    if (!st) {
      // The failed message is kept undated, so unconfirmed always returns it.
      unwritten_ = {replayMessage{base::Time(), std::move(*m)}};
      if (ctx->IsDone()) return {};
      return base::Fail(newPumpError("write message", "write", st.error()));
    }
  }
}

std::vector<replayMessage> Conn::unconfirmed() {
  base::Time now = this->now();
  std::vector<replayMessage> out;
  // The order is: messages written and still in the window, then the failed one, then the pending
  // ones not yet sent.
  for (auto* list : {&written_, &unwritten_, &pending_})
    for (const auto& m : *list)
      if (!expired(m, now)) out.push_back(m);
  return out;
}

std::string DisconnectReason(const std::optional<base::Error>& err) {
  // No error gives "cancelled", and a non-pump error gives "unknown". Close code 1000 or 1001
  // gives "closed", and a timeout gives "timeout". Anything else gives the pump's own reason,
  // "read" or "write".
  if (!err) return "cancelled";
  const pumpError* pe = base::As<pumpError>(*err);
  if (!pe) return "unknown";
  if (auto code = CloseCode(*err); code && (*code == 1000 || *code == 1001)) return "closed";
  if (IsTimeout(*err)) return "timeout";
  return pe->reason;
}

// True only when PushDropOldest returns a count above zero.
bool SendDropOldest(MessageQueue& q, std::string msg) { return q.PushDropOldest(std::move(msg)) > 0; }

}  // namespace streamhop::websocket
