// Per-stream statistics for the statistics report: loss and jitter of received streams, and
// the feedback (NACK, PLI, FIR) sent for each received stream and received for each sent one.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>

#include "base/clock.h"
#include "base/lock.h"
#include "rtc/interceptor/interceptor.h"
#include "rtc/interceptor/reception.h"

namespace streamhop::rtc::interceptor {

struct StatsOptions {
  // Its wall time dates the statistics; the real clock when null.
  base::ClockPtr clock{};
};

class StatsInterceptor : public Interceptor,
                         public StatsContributor,
                         public std::enable_shared_from_this<StatsInterceptor> {
 public:
  explicit StatsInterceptor(StatsOptions opts) : opts_(std::move(opts)), clock_(base::OrRealClock(opts_.clock)) {}

  RTCPReaderPtr BindRTCPReader(RTCPReaderPtr reader) override;
  RTCPWriterPtr BindRTCPWriter(RTCPWriterPtr writer) override;
  RTPWriterPtr BindLocalStream(const StreamInfo& info, RTPWriterPtr writer) override;
  void UnbindLocalStream(const StreamInfo& info) override;
  RTPReaderPtr BindRemoteStream(const StreamInfo& info, RTPReaderPtr reader) override;
  void UnbindRemoteStream(const StreamInfo& info) override;

  // inbound-rtp: "packetsLost", "jitter" (seconds), "nackCount", "pliCount", "firCount" (sent).
  void PopulateInboundRTP(const InboundRTPStream& stream, base::json::Json& entry) override;
  // outbound-rtp: "nackCount", "pliCount", "firCount" (received).
  void PopulateOutboundRTP(uint32_t ssrc, base::json::Json& entry) override;

  struct Feedback {
    std::atomic<uint64_t> nacks{0}, plis{0}, firs{0};
  };
  struct Inbound {
    base::PlainMutex mu;
    uint32_t clock_rate = 0;  // fixed before the stream is published
    ReceptionCounter rx GUARDED_BY(mu);
    Feedback sent;
  };
  struct Outbound {
    Feedback received;
  };
  void OnPacket(Inbound& s, std::span<const uint8_t> packet);
  // Counts feedback packets: into the inbound streams (sent) or the outbound ones (received).
  void CountFeedback(const std::vector<rtcp::PacketPtr>& pkts, bool sent);

 private:
  StatsOptions opts_;
  const base::ClockPtr clock_;
  base::PlainMutex mu_;
  std::map<uint32_t, std::shared_ptr<Inbound>> inbound_ GUARDED_BY(mu_);
  std::map<uint32_t, std::shared_ptr<Outbound>> outbound_ GUARDED_BY(mu_);
};

std::shared_ptr<Factory> NewStatsInterceptor(StatsOptions opts = {});

}  // namespace streamhop::rtc::interceptor
