// Periodic RTCP receiver reports (RFC 3550 6.4.2) for every received stream: loss, jitter
// and the last sender report heard from its source.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>

#include "base/clock.h"
#include "base/lock.h"
#include "rtc/interceptor/interceptor.h"
#include "rtc/interceptor/ticker.h"
#include "rtc/rtcp/receiver_report.h"

namespace streamhop::rtc::interceptor {

struct ReceiverReportOptions {
  std::chrono::nanoseconds interval = std::chrono::seconds(1);
  // Its wall time dates arrivals and report delays; the real clock when null.
  base::ClockPtr clock{};
};

class ReceiverReportInterceptor : public Interceptor, public std::enable_shared_from_this<ReceiverReportInterceptor> {
 public:
  explicit ReceiverReportInterceptor(ReceiverReportOptions opts);
  ~ReceiverReportInterceptor() override;

  RTCPReaderPtr BindRTCPReader(RTCPReaderPtr reader) override;
  RTCPWriterPtr BindRTCPWriter(RTCPWriterPtr writer) override;
  RTPReaderPtr BindRemoteStream(const StreamInfo& info, RTPReaderPtr reader) override;
  void UnbindRemoteStream(const StreamInfo& info) override;
  base::Status Close() override;

  // One receiver report per stream that has received something, as of now.
  std::vector<rtcp::PacketPtr> BuildReports(std::chrono::system_clock::time_point now);

  // For the reading paths.
  struct Stream;
  void OnPacket(Stream& s, std::span<const uint8_t> packet, std::chrono::system_clock::time_point now);
  void OnRTCP(std::span<const uint8_t> compound, std::chrono::system_clock::time_point now);
  std::chrono::system_clock::time_point Now() const { return clock_->WallNow(); }

 private:
  ReceiverReportOptions opts_;
  const base::ClockPtr clock_;
  uint32_t sender_ssrc_;
  base::PlainMutex mu_;
  std::map<uint32_t, std::shared_ptr<Stream>> streams_ GUARDED_BY(mu_);
  Ticker ticker_;
};

std::shared_ptr<Factory> NewReceiverReportInterceptor(ReceiverReportOptions opts = {});

}  // namespace streamhop::rtc::interceptor
