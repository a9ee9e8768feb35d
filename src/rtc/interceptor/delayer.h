// Fault injection: holds every RTP packet back for a chosen time, both directions. The delay
// lives in a holder shared by every peer connection of one network path. At delay 0 packets
// pass straight through on the caller's thread; only what is delayed is handed to a task.
#pragma once

#include <chrono>
#include <memory>

#include "base/context.h"
#include "base/lock.h"
#include "base/log.h"
#include "base/sync.h"
#include "base/task.h"
#include "rtc/interceptor/interceptor.h"

namespace streamhop::rtc::interceptor {

class PacketDelayerDelay {
 public:
  explicit PacketDelayerDelay(base::Duration d) : delay_(d) {}
  base::Duration Get() const {
    base::LockGuard g(*delayMu_);
    return delay_;
  }
  void Set(base::Duration d) {
    base::LockGuard g(*delayMu_);
    delay_ = d;
  }

 private:
  base::Duration delay_ GUARDED_BY(*delayMu_);
  std::shared_ptr<base::PlainMutex> delayMu_ = std::make_shared<base::PlainMutex>();
};
std::shared_ptr<PacketDelayerDelay> NewPacketDelayerDelay(base::Duration delay);

struct PacketDelayerOptions {
  // Queue-full warnings of one stream and direction: at most one line per interval, carrying
  // the number of packets dropped since the last line ("dropped"); write errors of delayed
  // packets the same, with the errors since the last line ("count").
  base::Duration warnInterval = std::chrono::seconds(1);
  // Lines go to the process-wide default logger when unset.
  std::optional<base::log::Logger> logger;
};

class PacketDelayerInterceptor : public Interceptor, public std::enable_shared_from_this<PacketDelayerInterceptor> {
 public:
  static constexpr size_t kOutgoingQueue = 1000;
  static constexpr size_t kIncomingQueue = 10000;
  // The read-ahead buffer holds any datagram, so a large packet cannot end the path.
  static constexpr size_t kReadBufferSize = 65536;

  PacketDelayerInterceptor(const base::ContextPtr& parent, std::shared_ptr<PacketDelayerDelay> delay,
                           PacketDelayerOptions opts = {});
  ~PacketDelayerInterceptor() override;

  RTPWriterPtr BindLocalStream(const StreamInfo& info, RTPWriterPtr writer) override;
  RTPReaderPtr BindRemoteStream(const StreamInfo& info, RTPReaderPtr reader) override;
  // Cancels and returns at once.
  base::Status Close() override;
  void Cancel() { cancel(); }
  void Wait() { wg.Wait(); }

  std::shared_ptr<PacketDelayerDelay> delay;
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  base::log::Logger logger;
  base::TaskGroup wg;
  PacketDelayerOptions opts;
};

class PacketDelayerInterceptorFactory : public Factory {
 public:
  PacketDelayerInterceptorFactory(base::ContextPtr ctx, std::shared_ptr<PacketDelayerDelay> delay,
                                  PacketDelayerOptions opts = {})
      : ctx(std::move(ctx)), delay(std::move(delay)), opts(std::move(opts)) {}
  base::Result<InterceptorPtr> NewInterceptor(const std::string& id) override;
  base::ContextPtr ctx;
  std::shared_ptr<PacketDelayerDelay> delay;
  PacketDelayerOptions opts;
};

std::shared_ptr<PacketDelayerInterceptorFactory> NewPacketDelayerInterceptor(base::ContextPtr ctx,
                                                                             std::shared_ptr<PacketDelayerDelay> delay,
                                                                             PacketDelayerOptions opts = {});
void ConfigurePacketDelayerInterceptor(Registry& registry, base::ContextPtr ctx,
                                       std::shared_ptr<PacketDelayerDelay> delay, PacketDelayerOptions opts = {});

}  // namespace streamhop::rtc::interceptor
