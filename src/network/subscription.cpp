/*
 * Implements the coalescing notification queue. order_ keeps interface IDs in first-queued order,
 * pending_ holds each ID's latest record, and both are guarded by mu_. Offer and Close wake
 * waiting Pop calls through cv_.
 */
#include "network/subscription.h"

namespace streamhop::network {

base::Result<Interface> Subscription::Pop(const base::ContextPtr& ctx, std::optional<base::Duration> timeout) {
  base::UniqueLock lk(mu_);
  std::optional<base::Clock::time_point> until;
  if (timeout) until = base::Clock::now() + *timeout;
  auto r = base::WaitCond(lk, cv_, ctx, until, [&]() REQUIRES(mu_) { return !order_.empty() || closed_; });
  // A pending record wins over closure, context errors and timeouts, so a closed queue still
  // drains.
  if (!order_.empty()) return takeLocked();
  if (closed_) return base::Fail(base::Closed());
  // With nothing pending and the queue still open, a finished wait that carries a context error
  // reports that error; anything else counts as the deadline passing.
  if (r == base::WaitResult::kDone && ctx && ctx->Err()) return base::Fail(*ctx->Err());
  return base::Fail(base::DeadlineExceeded());
}

std::optional<Interface> Subscription::TryPop() {
  base::LockGuard g(mu_);
  if (order_.empty()) return std::nullopt;
  return takeLocked();
}

size_t Subscription::Size() const {
  base::LockGuard g(mu_);
  return order_.size();
}

bool Subscription::IsClosed() const {
  base::LockGuard g(mu_);
  return closed_;
}

bool Subscription::Offer(const Interface& rec) {
  base::LockGuard g(mu_);
  if (closed_) return false;
  auto it = pending_.find(rec.ID);
  if (it != pending_.end()) {
    // Replacing in place keeps the ID's first queue position and adds no second entry to order_.
    it->second = rec;
  } else {
    order_.push_back(rec.ID);
    pending_.emplace(rec.ID, rec);
  }
  cv_.notify_all();
  return true;
}

void Subscription::Close() {
  base::LockGuard g(mu_);
  closed_ = true;
  cv_.notify_all();
}

Interface Subscription::takeLocked() {
  // The caller must hold mu_, and order_ must be non-empty. This relies on order_ and pending_
  // holding the same ID set, which Offer maintains.
  InterfaceID id = std::move(order_.front());
  order_.pop_front();
  auto it = pending_.find(id);
  Interface rec = std::move(it->second);
  pending_.erase(it);
  return rec;
}

}  // namespace streamhop::network
