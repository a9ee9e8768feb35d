// Fault injection: drops a fraction of the RTP packets of every stream, both directions.
// The rate lives in a holder shared by every peer connection of one network path.
#pragma once

#include <memory>
#include <mutex>

#include "rtc/interceptor/interceptor.h"

namespace streamhop::peerconnection {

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

class PacketDropperInterceptor : public rtc::interceptor::Interceptor {
 public:
  explicit PacketDropperInterceptor(std::shared_ptr<PacketDropperDropRate> rate) : dropRate(std::move(rate)) {}
  rtc::interceptor::RTPWriterPtr BindLocalStream(const rtc::interceptor::StreamInfo& info,
                                                 rtc::interceptor::RTPWriterPtr writer) override;
  rtc::interceptor::RTPReaderPtr BindRemoteStream(const rtc::interceptor::StreamInfo& info,
                                                  rtc::interceptor::RTPReaderPtr reader) override;
  std::shared_ptr<PacketDropperDropRate> dropRate;
};

class PacketDropperInterceptorFactory : public rtc::interceptor::Factory {
 public:
  explicit PacketDropperInterceptorFactory(std::shared_ptr<PacketDropperDropRate> rate) : dropRate(std::move(rate)) {}
  base::Result<rtc::interceptor::InterceptorPtr> NewInterceptor(const std::string& id) override;
  std::shared_ptr<PacketDropperDropRate> dropRate;
};

std::shared_ptr<PacketDropperInterceptorFactory> NewPacketDropperInterceptor(std::shared_ptr<PacketDropperDropRate> dropRate);
void ConfigurePacketDropperInterceptor(rtc::interceptor::Registry& registry, std::shared_ptr<PacketDropperDropRate> dropRate);

}  // namespace streamhop::peerconnection
