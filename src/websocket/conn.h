// One WebSocket as a pair of message queues: a writer task sends the write queue's messages as
// text frames, a reader task hands every received message to the read queue, a keepalive task
// pings (or sends empty messages), and a close frame goes out on every ending. Messages that
// may not have arrived are kept so that a later connection can send them again.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/time.h"
#include "websocket/wsconn.h"

namespace streamhop::websocket {
struct pumpError;
}  // namespace streamhop::websocket

namespace streamhop::base {
// base::Error has no constructor for a payload that also wraps a cause; this specialisation
// makes the pumpError node wrap payload.cause.
template <>
Error Error::WithPayload<websocket::pumpError>(std::string message, websocket::pumpError payload);
}  // namespace streamhop::base

namespace streamhop::websocket {

using MessageQueue = base::Queue<std::string>;
using QueuePtr = std::shared_ptr<MessageQueue>;

// Read deadline in ping keepalive, renewed by every pong.
inline constexpr base::Duration pongWait = std::chrono::seconds(60);
inline constexpr base::Duration pingInterval = std::chrono::seconds(54);
// Write deadline set before every frame.
inline constexpr base::Duration writeWait = std::chrono::seconds(10);

struct replayMessage {
  base::Time at;  // first write; zero: never written
  std::string msg;
};

// The failure of one task of a Conn: "Conn <op> failed: <cause>"; the error unwraps to cause.
struct pumpError {
  std::string op;
  std::string reason;  // "read" or "write"
  std::optional<base::Error> cause;
};
base::Error newPumpError(const std::string& op, const std::string& reason, const base::Error& cause);

class Conn;
using ConnOption = std::function<void(Conn&)>;

// More than 0: keep alive with an empty text message every interval instead of pings.
ConnOption WithEmptyMessageHeartbeat(base::Duration interval);
// Ping keepalive timings (defaults pingInterval, pongWait).
ConnOption WithPingTimings(base::Duration interval, base::Duration wait);
// Write deadline of every frame (default writeWait).
ConnOption WithWriteWait(base::Duration wait);
// Replay bookkeeping: window, predicate for written messages, what to send first, and the
// clock whose wall time dates writes (null: the real one).
ConnOption withReplay(base::Duration window, std::function<bool(const std::string&)> resendWritten,
                      std::vector<replayMessage> pending, base::ClockPtr clock = nullptr);

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  ~Conn();
  // Ends the connection: close frame, then the socket is closed.
  void Cancel();
  // Waits for every task; the first task failure, or Ok when only cancelled.
  base::Status Wait();
  // Closes the socket at once and cancels, without waiting for the close handshake.
  void abort();
  // Messages that may not have reached the peer: written (within the window), unwritten,
  // pending. Only after Wait.
  std::vector<replayMessage> unconfirmed();

 private:
  friend std::shared_ptr<Conn> NewConn(const base::ContextPtr&, std::shared_ptr<WSConn>, QueuePtr, QueuePtr,
                                       std::vector<ConnOption>);
  friend ConnOption WithEmptyMessageHeartbeat(base::Duration);
  friend ConnOption WithPingTimings(base::Duration, base::Duration);
  friend ConnOption WithWriteWait(base::Duration);
  friend ConnOption withReplay(base::Duration, std::function<bool(const std::string&)>, std::vector<replayMessage>,
                               base::ClockPtr);
  Conn() = default;

  void start();
  // Runs fn on a task of the connection; its failure is kept and ends the connection.
  void goPump(std::function<base::Status(const base::ContextPtr&)> fn);
  base::Status writeMessage(int type, std::string_view data);
  void closeGracefully();
  base::Status keepalive(const base::ContextPtr& ctx, base::Duration interval, int type);
  base::Status readPump(const base::ContextPtr& ctx);
  base::Status writePump(const base::ContextPtr& ctx);
  base::Status write(base::Time at, const std::string& msg);
  bool expired(const replayMessage& m, base::Time now) const;
  base::Time now() const { return replayClock_->Wall(); }

  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::shared_ptr<WSConn> conn_;
  QueuePtr writeQueue_, readQueue_;
  base::Mutex writeMu_;  // held across a write
  base::CancelFunc cancelPumps_;
  base::TaskGroup pumps_;
  base::PlainMutex failMu_;
  std::optional<base::Error> failure_ GUARDED_BY(failMu_);
  base::TaskGroup closer_;
  std::function<bool()> stopCloser_;
  base::Duration heartbeatInterval_{0};
  base::Duration pingInterval_ = websocket::pingInterval;
  base::Duration pongWait_ = websocket::pongWait;
  base::Duration writeWait_ = websocket::writeWait;
  base::Duration replayWindow_{0};
  std::function<bool(const std::string&)> resendWritten_;
  base::ClockPtr replayClock_ = base::RealClock();
  std::vector<replayMessage> pending_, written_, unwritten_;
  std::once_flag closeOnce_;
};

// Starts the connection's tasks on a child of parent; never fails. Either queue may be absent.
std::shared_ptr<Conn> NewConn(const base::ContextPtr& parent, std::shared_ptr<WSConn> conn, QueuePtr writeQueue,
                              QueuePtr readQueue, std::vector<ConnOption> options = {});

// How a Conn ended: "cancelled", "unknown", "closed", "timeout", "read" or "write".
std::string DisconnectReason(const std::optional<base::Error>& err);

// Put without waiting; on a full queue drop one entry and put once more; a message that still
// does not fit is dropped. Returns whether an entry was evicted.
bool SendDropOldest(MessageQueue& q, std::string msg);

}  // namespace streamhop::websocket
