// Transport-wide congestion-control feedback for received streams: records the arrival of
// every packet that carries the transport-wide sequence number extension and reports the
// arrivals periodically as TransportLayerCC packets.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/lock.h"
#include "rtc/interceptor/interceptor.h"
#include "rtc/interceptor/ticker.h"
#include "rtc/rtp/unwrapper.h"

namespace streamhop::rtc::interceptor {

inline constexpr const char* kTransportCCURI =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

struct TWCCOptions {
  std::chrono::nanoseconds interval = std::chrono::milliseconds(100);
  // Its monotonic time stamps arrivals; the real clock when null.
  base::ClockPtr clock{};
};

class TWCCReceiverInterceptor : public Interceptor, public std::enable_shared_from_this<TWCCReceiverInterceptor> {
 public:
  // Statuses one feedback packet covers at most; older gaps are given up.
  static constexpr int64_t kMaxStatuses = 2048;

  explicit TWCCReceiverInterceptor(TWCCOptions opts);
  ~TWCCReceiverInterceptor() override { ticker_.Stop(); }

  RTCPWriterPtr BindRTCPWriter(RTCPWriterPtr writer) override;
  RTPReaderPtr BindRemoteStream(const StreamInfo& info, RTPReaderPtr reader) override;
  base::Status Close() override;

  void Record(uint32_t media_ssrc, uint16_t transport_seq, int64_t arrival_us);
  // Feedback for what arrived since the last call (none when nothing did).
  std::vector<rtcp::PacketPtr> BuildFeedback();
  int64_t NowUs() const;

 private:
  TWCCOptions opts_;
  const base::ClockPtr clock_;
  uint32_t sender_ssrc_;
  base::PlainMutex mu_;
  uint32_t media_ssrc_ GUARDED_BY(mu_) = 0;
  rtp::SequenceUnwrapper unwrapper_ GUARDED_BY(mu_);
  int64_t next_base_ GUARDED_BY(mu_) = 0;                // first sequence number not yet reported
  std::map<int64_t, int64_t> arrivals_ GUARDED_BY(mu_);  // unwrapped sequence number → arrival µs
  uint8_t fb_count_ GUARDED_BY(mu_) = 0;
  Ticker ticker_;
};

std::shared_ptr<Factory> NewTWCCReceiverInterceptor(TWCCOptions opts = {});

}  // namespace streamhop::rtc::interceptor
