// A client WebSocket kept alive across failures: dials again with exponential back-off, runs
// one Conn per connection on the same two queues, follows redirects at once and re-sends what
// the previous connection may not have delivered.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/lock.h"
#include "base/log.h"
#include "base/task.h"
#include "websocket/conn.h"
#include "websocket/dialer.h"

namespace streamhop::websocket {

inline constexpr base::Duration startBackoff = std::chrono::seconds(1);
inline constexpr base::Duration maxBackoff = std::chrono::seconds(30);
// A connection that lasted at least this long resets the back-off.
inline constexpr base::Duration minStableSession = std::chrono::seconds(30);

class Observer {
 public:
  virtual ~Observer() = default;
  virtual void Connected() = 0;
  virtual void Disconnected(const std::string& reason, base::Duration connectedFor) = 0;
};

class ReconnectConn;
using ReconnectOption = std::function<void(ReconnectConn&)>;

// Replays, after a failed or redirected connection, the written messages that resendWritten
// accepts and that are at most window old, plus the message whose write failed.
ReconnectOption WithReplay(base::Duration window, std::function<bool(const std::string&)> resendWritten);
ReconnectOption WithObserver(std::shared_ptr<Observer> observer);
ReconnectOption WithConnOptions(std::vector<ConnOption> options);
// Back-off timings (defaults startBackoff, maxBackoff, minStableSession).
ReconnectOption WithBackoff(base::Duration start, base::Duration max, base::Duration stable);

// The clock of the back-off and the replay window, so tests can run them without real time:
// its monotonic time times a connection, its wall time dates written messages and its waits
// wait out the back-offs. Null keeps the real one.
ReconnectOption WithClock(base::ClockPtr clock);

class ReconnectConn : public std::enable_shared_from_this<ReconnectConn> {
 public:
  // Points the client at url; a new text reconnects at once, the same text does nothing.
  void Redirect(const std::string& url);
  void Cancel();
  // Waits for the connection loop.
  void Wait();
  // Queues a message without blocking (send-drop-oldest).
  void SendDropOldest(std::string msg);

 private:
  friend std::shared_ptr<ReconnectConn> NewReconnectConn(const base::ContextPtr&, base::log::Logger, QueuePtr, QueuePtr,
                                                         std::string, std::shared_ptr<Dialer>,
                                                         std::vector<ReconnectOption>);
  friend ReconnectOption WithReplay(base::Duration, std::function<bool(const std::string&)>);
  friend ReconnectOption WithObserver(std::shared_ptr<Observer>);
  friend ReconnectOption WithConnOptions(std::vector<ConnOption>);
  friend ReconnectOption WithBackoff(base::Duration, base::Duration, base::Duration);
  friend ReconnectOption WithClock(base::ClockPtr);
  ReconnectConn() = default;
  void connectionLoop();

  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  base::log::Logger logger_;
  QueuePtr readQueue_, writeQueue_;
  std::shared_ptr<Dialer> dialer_;
  std::vector<ConnOption> connOpts_;
  std::shared_ptr<Observer> observer_;
  base::Duration replayWindow_{0};
  std::function<bool(const std::string&)> resendWritten_;
  base::Duration startBackoff_ = websocket::startBackoff;
  base::Duration maxBackoff_ = websocket::maxBackoff;
  base::Duration minStableSession_ = websocket::minStableSession;
  base::ClockPtr clock_ = base::RealClock();
  base::TaskGroup wg_;
  base::PlainMutex mu_;  // url_, redirected_, abortAttempt_
  std::string url_ GUARDED_BY(mu_);
  bool redirected_ GUARDED_BY(mu_) = false;
  base::CancelFunc abortAttempt_ GUARDED_BY(mu_);
};

// Starts the connection loop at once. A null dialer means DefaultDialer(); either queue may be
// absent (a write-only or read-only client).
std::shared_ptr<ReconnectConn> NewReconnectConn(const base::ContextPtr& ctx, base::log::Logger logger,
                                                QueuePtr readQueue, QueuePtr writeQueue, std::string url,
                                                std::shared_ptr<Dialer> dialer,
                                                std::vector<ReconnectOption> options = {});

}  // namespace streamhop::websocket
