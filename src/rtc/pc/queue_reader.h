// The socket hand-off between the ICE agent and a stream's readers.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "rtc/ice/agent.h"
#include "rtc/interceptor/interceptor.h"

namespace streamhop::rtc::pc {

// Reads raw packets that the network side queued. The hot path of every received packet:
// buffers are recycled rather than allocated per packet, and the reader is woken only when it
// waits, after the lock is released, so it never wakes into a held mutex. With a driver, a
// reader that finds its queue empty reads the ICE socket itself (ice::Agent::Drive), so its
// own packets reach it without a second thread in between; what belongs to other streams is
// queued for them as usual.
class QueueReader : public interceptor::RTPReader,
                    public interceptor::RTCPReader,
                    public std::enable_shared_from_this<QueueReader> {
 public:
  explicit QueueReader(size_t cap) : cap_(cap) {}
  static std::shared_ptr<QueueReader> Driven(size_t cap, std::shared_ptr<ice::Agent> driver);
  base::Result<size_t> Read(std::span<uint8_t> buf, interceptor::Attributes&) override;
  // Never blocks the network task: a reader that falls behind loses its oldest packets.
  void Push(std::span<const uint8_t> data);
  void Close();
  // Ends the current read (or the next one) with ErrRepairWaiting, unless a packet comes
  // first: a repair is waiting above. Off the media path: called once per repair.
  void Wake();
  uint64_t Dropped() const { return dropped_; }

 private:
  // The socket's turn came to this reader.
  void Promote();
  // A few spare buffers are enough: the queue is short when the reader keeps up.
  void Recycle(std::vector<uint8_t> p) REQUIRES(mu_);

  const size_t cap_;
  // Set by Driven before the reader is handed out.
  std::shared_ptr<ice::Agent> driver_;
  std::shared_ptr<ice::Agent::DriveWaiter> waiter_;
  base::PlainMutex mu_;  // released while a read waits or drives the socket
  base::CondVar cv_;     // a waiting task parks instead of holding its worker
  std::deque<std::vector<uint8_t>> items_ GUARDED_BY(mu_);
  std::vector<std::vector<uint8_t>> free_ GUARDED_BY(mu_);
  int waiting_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  bool promoted_ GUARDED_BY(mu_) = false;
  bool woken_ GUARDED_BY(mu_) = false;    // see Wake
  bool driving_ GUARDED_BY(mu_) = false;  // in driver_->Drive
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace streamhop::rtc::pc
