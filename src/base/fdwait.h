// Waiting for a descriptor to become ready without holding a thread: the descriptor is
// registered once with a worker's reactor and a waiting task parks. Sockets stay
// non-blocking: try the call first and wait only on EAGAIN, so a busy socket costs no reactor
// round trip. A plain thread waits in poll().
#pragma once

#include <memory>
#include <optional>

#include "base/context.h"
#include "base/error.h"

namespace streamhop::base {

class FdWaiter {
 public:
  static constexpr int kReadable = 1, kWritable = 2;

  // fd stays the caller's: it is not closed here and must stay open until the waiter is gone.
  explicit FdWaiter(int fd);
  FdWaiter(const FdWaiter&) = delete;
  FdWaiter& operator=(const FdWaiter&) = delete;
  // Takes the descriptor off the reactor (without closing it) before returning.
  ~FdWaiter();

  int Fd() const;
  // Ok once fd may be ready for one of events (it can be spurious: try the call again); the
  // context's error when it ends first; DeadlineExceeded() when deadline passes first. After a
  // wait that returned Ok, wait again only once the call itself would block: readiness that
  // woke this task alone is not reported to it twice.
  Status Wait(int events, const ContextPtr& ctx, std::optional<Clock::time_point> deadline = std::nullopt);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace streamhop::base
