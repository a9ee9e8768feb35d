// Fault injection: drops a fraction of the RTP packets of every stream, both directions.
// The rate lives in a holder shared by every peer connection of one network path.
#pragma once

#include <memory>
#include <mutex>

#include "rtc/interceptor/interceptor.h"

namespace streamhop::rtc::interceptor {

class PacketDropperDropRate {
 public:
  explicit PacketDropperDropRate(double rate) : dropRate_(rate) {}
  double Get() const {
    std::lock_guard g(*dropRateMu_);
    return dropRate_;
  }
  void Set(double rate) {
    std::lock_guard g(*dropRateMu_);
    dropRate_ = rate;
  }

 private:
  double dropRate_;
  std::shared_ptr<std::mutex> dropRateMu_ = std::make_shared<std::mutex>();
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
