// Periodic RTCP sender reports (RFC 3550 6.4.1) for every sending stream: NTP and RTP time
// of the same instant, packet and octet counts.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>

#include "base/clock.h"
#include "base/lock.h"
#include "rtc/interceptor/interceptor.h"
#include "rtc/interceptor/ticker.h"
#include "rtc/rtcp/sender_report.h"

namespace streamhop::rtc::interceptor {

struct SenderReportOptions {
  std::chrono::nanoseconds interval = std::chrono::seconds(1);
  // Its wall time stamps the reports; the real clock when null.
  base::ClockPtr clock{};
};

class SenderReportInterceptor : public Interceptor, public std::enable_shared_from_this<SenderReportInterceptor> {
 public:
  explicit SenderReportInterceptor(SenderReportOptions opts)
      : opts_(std::move(opts)), clock_(base::OrRealClock(opts_.clock)) {}
  ~SenderReportInterceptor() override { ticker_.Stop(); }

  RTCPWriterPtr BindRTCPWriter(RTCPWriterPtr writer) override;
  RTPWriterPtr BindLocalStream(const StreamInfo& info, RTPWriterPtr writer) override;
  void UnbindLocalStream(const StreamInfo& info) override;
  base::Status Close() override;

  // One sender report per stream that has sent something.
  std::vector<rtcp::PacketPtr> BuildReports(std::chrono::system_clock::time_point now);

  struct Stream {
    base::PlainMutex mu;
    // Fixed before the stream is published.
    uint32_t ssrc = 0;
    uint32_t clock_rate = 0;
    bool sent GUARDED_BY(mu) = false;
    uint32_t last_rtp GUARDED_BY(mu) = 0;
    std::chrono::system_clock::time_point last_at GUARDED_BY(mu){};
    uint32_t packets GUARDED_BY(mu) = 0, octets GUARDED_BY(mu) = 0;  // wrap like the fields they fill
  };
  std::chrono::system_clock::time_point Now() const { return clock_->WallNow(); }

 private:
  SenderReportOptions opts_;
  const base::ClockPtr clock_;
  base::PlainMutex mu_;
  std::map<uint32_t, std::shared_ptr<Stream>> streams_ GUARDED_BY(mu_);
  Ticker ticker_;
};

std::shared_ptr<Factory> NewSenderReportInterceptor(SenderReportOptions opts = {});

}  // namespace streamhop::rtc::interceptor
