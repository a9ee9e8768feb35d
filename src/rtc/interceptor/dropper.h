// Fault injection: drops a fraction of the RTP packets of every stream, both directions.
// The rate lives in a holder shared by every peer connection of one network path.
#pragma once

#include <memory>

#include "base/lock.h"
#include "rtc/interceptor/interceptor.h"

namespace streamhop::rtc::interceptor {

class PacketDropperDropRate {
 public:
  explicit PacketDropperDropRate(double rate) : dropRate_(rate) {}
  double Get() const {
    base::LockGuard g(*dropRateMu_);
    return dropRate_;
  }
  void Set(double rate) {
    base::LockGuard g(*dropRateMu_);
    dropRate_ = rate;
  }

 private:
  double dropRate_ GUARDED_BY(*dropRateMu_);
  std::shared_ptr<base::PlainMutex> dropRateMu_ = std::make_shared<base::PlainMutex>();
};
std::shared_ptr<PacketDropperDropRate> NewPacketDropperDropRate(double rate);

// A uniform draw in [0, 1) from 53 random bits.
double RandomFraction();
// Dropped when the rate is 1 or more, or above 0 and above a fresh draw.
bool shouldDrop(double rate);

class PacketDropperInterceptor : public Interceptor {
 public:
  explicit PacketDropperInterceptor(std::shared_ptr<PacketDropperDropRate> rate) : dropRate(std::move(rate)) {}
  RTPWriterPtr BindLocalStream(const StreamInfo& info, RTPWriterPtr writer) override;
  RTPReaderPtr BindRemoteStream(const StreamInfo& info, RTPReaderPtr reader) override;
  std::shared_ptr<PacketDropperDropRate> dropRate;
};

class PacketDropperInterceptorFactory : public Factory {
 public:
  explicit PacketDropperInterceptorFactory(std::shared_ptr<PacketDropperDropRate> rate) : dropRate(std::move(rate)) {}
  base::Result<InterceptorPtr> NewInterceptor(const std::string& id) override;
  std::shared_ptr<PacketDropperDropRate> dropRate;
};

std::shared_ptr<PacketDropperInterceptorFactory> NewPacketDropperInterceptor(
    std::shared_ptr<PacketDropperDropRate> dropRate);
void ConfigurePacketDropperInterceptor(Registry& registry, std::shared_ptr<PacketDropperDropRate> dropRate);

}  // namespace streamhop::rtc::interceptor
