// Periodic RTCP receiver reports (RFC 3550 6.4.2) for every received stream: loss, jitter
// and the last sender report heard from its source.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>

#include "base/lock.h"
#include "rtc/interceptor/interceptor.h"
#include "rtc/interceptor/ticker.h"
#include "rtc/rtcp/receiver_report.h"

namespace streamhop::rtc::interceptor {

struct ReceiverReportOptions {
  std::chrono::nanoseconds interval = std::chrono::seconds(1);
  // Wall clock for arrivals and report delays; the system clock when unset.
  std::function<std::chrono::system_clock::time_point()> now;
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
  std::chrono::system_clock::time_point Now() const {
    return opts_.now ? opts_.now() : std::chrono::system_clock::now();
  }

 private:
  ReceiverReportOptions opts_;
  uint32_t sender_ssrc_;
  base::PlainMutex mu_;
  std::map<uint32_t, std::shared_ptr<Stream>> streams_ GUARDED_BY(mu_);
  Ticker ticker_;
};

std::shared_ptr<Factory> NewReceiverReportInterceptor(ReceiverReportOptions opts = {});

}  // namespace streamhop::rtc::interceptor
