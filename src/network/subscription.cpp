#include "network/subscription.h"

namespace streamhop::network {

base::Result<Interface> Subscription::Pop(const base::ContextPtr& ctx, std::optional<base::Duration> timeout) {
  std::unique_lock lk(mu_);
  std::optional<base::Clock::time_point> until;
  if (timeout) until = base::Clock::now() + *timeout;
  auto r = base::WaitCond(lk, cv_, ctx, until, [&] { return !order_.empty() || closed_; });
  if (!order_.empty()) return takeLocked();
  if (closed_) return base::Fail(base::Closed());
  if (r == base::WaitResult::kDone && ctx && ctx->Err()) return base::Fail(*ctx->Err());
  return base::Fail(base::DeadlineExceeded());
}

std::optional<Interface> Subscription::TryPop() {
  std::lock_guard g(mu_);
  if (order_.empty()) return std::nullopt;
  return takeLocked();
}

size_t Subscription::Size() const {
  std::lock_guard g(mu_);
  return order_.size();
}

bool Subscription::IsClosed() const {
  std::lock_guard g(mu_);
  return closed_;
}

bool Subscription::Offer(const Interface& rec) {
  std::lock_guard g(mu_);
  if (closed_) return false;
  auto it = pending_.find(rec.ID);
  if (it != pending_.end()) {
    it->second = rec;
  } else {
    order_.push_back(rec.ID);
    pending_.emplace(rec.ID, rec);
  }
  cv_.notify_all();
  return true;
}

void Subscription::Close() {
  std::lock_guard g(mu_);
  closed_ = true;
  cv_.notify_all();
}

Interface Subscription::takeLocked() {
  InterfaceID id = std::move(order_.front());
  order_.pop_front();
  auto it = pending_.find(id);
  Interface rec = std::move(it->second);
  pending_.erase(it);
  return rec;
}

}  // namespace streamhop::network
