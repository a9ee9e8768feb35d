#include "rtc/pc/queue_reader.h"

#include <algorithm>

#include "rtc/pc/track.h"

namespace streamhop::rtc::pc {

using base::Fail;

std::shared_ptr<QueueReader> QueueReader::Driven(size_t cap, std::shared_ptr<ice::Agent> driver) {
  auto q = std::make_shared<QueueReader>(cap);
  q->driver_ = std::move(driver);
  q->waiter_ = std::make_shared<ice::Agent::DriveWaiter>();
  q->waiter_->wake = [w = std::weak_ptr<QueueReader>(q)] {
    if (auto q = w.lock()) q->Promote();
  };
  return q;
}

base::Result<size_t> QueueReader::Read(std::span<uint8_t> buf, interceptor::Attributes&) {
  bool drove = false;   // had the socket: hand it on when leaving
  bool queued = false;  // may still be among the agent's waiting callers
  base::UniqueLock lk(mu_);
  while (items_.empty() && !closed_ && !woken_) {
    if (!driver_) {
      ++waiting_;
      cv_.wait(lk);
      --waiting_;
      continue;
    }
    promoted_ = false;
    driving_ = true;
    lk.unlock();
    auto r = driver_->Drive(waiter_);
    lk.lock();
    driving_ = false;
    if (r == ice::Agent::DriveResult::kRead) {
      drove = true;
      queued = false;
      continue;
    }
    queued = r == ice::Agent::DriveResult::kBusy;
    // Busy: the current reader queues what is ours, or the turn comes to us. Unavailable:
    // the agent's reader task queues it.
    ++waiting_;
    cv_.wait(lk, [&]() REQUIRES(mu_) { return !items_.empty() || closed_ || woken_ || (queued && promoted_); });
    --waiting_;
  }
  // Given the turn but leaving with a packet: pass the turn on.
  bool pass = std::exchange(promoted_, false) && queued;
  // Whatever this read returns, the caller looks at its repairs before it reads again.
  bool woken = std::exchange(woken_, false);
  base::Result<size_t> out = Fail(base::EndOfStream());
  if (items_.empty() && !closed_ && woken) out = Fail(ErrRepairWaiting());
  if (!items_.empty()) {
    std::vector<uint8_t> p = std::move(items_.front());
    items_.pop_front();
    if (p.size() > buf.size()) {
      out = Fail("buffer too small for packet");
    } else {
      std::copy(p.begin(), p.end(), buf.begin());
      out = p.size();
    }
    Recycle(std::move(p));
  }
  lk.unlock();
  if (queued) driver_->CancelDrive(waiter_);
  if (drove || pass) driver_->EndDrive();
  return out;
}

void QueueReader::Push(std::span<const uint8_t> data) {
  bool wake;
  {
    base::LockGuard g(mu_);
    if (closed_) return;
    std::vector<uint8_t> p;
    if (items_.size() >= cap_) {
      p = std::move(items_.front());
      items_.pop_front();
      dropped_++;
    } else if (!free_.empty()) {
      p = std::move(free_.back());
      free_.pop_back();
    }
    p.assign(data.begin(), data.end());
    items_.push_back(std::move(p));
    wake = waiting_ > 0;
  }
  if (wake) cv_.notify_one();
}

void QueueReader::Close() {
  {
    base::LockGuard g(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void QueueReader::Wake() {
  bool notify, interrupt;
  {
    base::LockGuard g(mu_);
    if (closed_) return;
    woken_ = true;
    notify = waiting_ > 0;
    interrupt = driving_;
  }
  if (notify) cv_.notify_all();
  // A late interrupt may cut short a later read of ours; that one just reads again.
  if (interrupt) driver_->Interrupt(waiter_);
}

void QueueReader::Promote() {
  bool wake;
  {
    base::LockGuard g(mu_);
    promoted_ = true;
    wake = waiting_ > 0;
  }
  if (wake) cv_.notify_all();
}

void QueueReader::Recycle(std::vector<uint8_t> p) {
  if (free_.size() < 16) free_.push_back(std::move(p));
}

}  // namespace streamhop::rtc::pc
