// A subscriber's queue of interface notifications. It holds at most one pending record per
// interface: a newer notification for an interface that is still waiting replaces the older
// one in its place, so a slow reader never loses a path's latest state and the queue never
// grows beyond the number of interfaces.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "network/interface.h"

namespace streamhop::network {

class Subscription {
 public:
  Subscription() = default;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // The oldest pending record. Fails with base::Closed() once closed and drained, with the
  // context's error, or with base::DeadlineExceeded() after timeout.
  base::Result<Interface> Pop(const base::ContextPtr& ctx, std::optional<base::Duration> timeout = std::nullopt);
  std::optional<Interface> TryPop();
  // Pending records.
  size_t Size() const;
  bool IsClosed() const;

  // Never waits: queues rec, or replaces the record still pending for rec.ID. False once closed.
  bool Offer(const Interface& rec);
  // Wakes every reader; what is pending can still be read.
  void Close();

 private:
  Interface takeLocked() REQUIRES(mu_);

  mutable base::PlainMutex mu_;
  base::CondVar cv_;
  std::deque<InterfaceID> order_ GUARDED_BY(mu_);
  std::map<InterfaceID, Interface> pending_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

using SubscriberQueue = std::shared_ptr<Subscription>;

}  // namespace streamhop::network
