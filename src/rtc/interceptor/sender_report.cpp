/*
 * Produces the periodic RTCP sender reports for locally sent streams. BindLocalStream registers a
 * per-SSRC Stream and wraps the writer in CountingWriter, which updates the counts, last RTP
 * timestamp and send time after each successful write. BindRTCPWriter starts the ticker, whose
 * every round builds reports from those Streams and writes them. Each Stream has its own lock,
 * taken after the map lock has been released. Close and the destructor stop the ticker.
 */
#include "rtc/interceptor/sender_report.h"

namespace streamhop::rtc::interceptor {

using Clock = std::chrono::system_clock;

namespace {
class CountingWriter : public RTPWriter {
 public:
  CountingWriter(std::shared_ptr<SenderReportInterceptor> owner, std::shared_ptr<SenderReportInterceptor::Stream> s,
                 RTPWriterPtr next)
      : owner_(std::move(owner)), s_(std::move(s)), next_(std::move(next)) {}
  base::Result<size_t> Write(const rtp::Header& h, std::span<const uint8_t> payload, Attributes& attrs) override {
    auto r = next_->Write(h, payload, attrs);
    // Only writes that succeed are counted. Octets count the payload alone, without the header.
    if (r) {
      auto now = owner_->Now();
      base::LockGuard g(s_->mu);
      s_->sent = true;
      s_->last_rtp = h.timestamp;
      s_->last_at = now;
      s_->packets++;
      s_->octets += static_cast<uint32_t>(payload.size());
    }
    return r;
  }

 private:
  std::shared_ptr<SenderReportInterceptor> owner_;
  std::shared_ptr<SenderReportInterceptor::Stream> s_;
  RTPWriterPtr next_;
};
}  // namespace

RTCPWriterPtr SenderReportInterceptor::BindRTCPWriter(RTCPWriterPtr writer) {
  // The round ignores write failures. A later BindRTCPWriter cannot start a second round, because
  // the Ticker ignores a second Start.
  ticker_.Start(opts_.interval, [this, writer] {
    for (auto& p : BuildReports(Now())) {
      Attributes a;
      (void)writer->Write({p}, a);
    }
  });
  return writer;
}

RTPWriterPtr SenderReportInterceptor::BindLocalStream(const StreamInfo& info, RTPWriterPtr writer) {
  auto s = std::make_shared<Stream>();
  s->ssrc = info.ssrc;
  s->clock_rate = info.clock_rate;
  {
    base::LockGuard g(mu_);
    streams_[info.ssrc] = s;
  }
  // The writer shares the Stream, so it keeps working after UnbindLocalStream removes the stream
  // from the map.
  return std::make_shared<CountingWriter>(shared_from_this(), s, std::move(writer));
}

void SenderReportInterceptor::UnbindLocalStream(const StreamInfo& info) {
  base::LockGuard g(mu_);
  streams_.erase(info.ssrc);
}

base::Status SenderReportInterceptor::Close() {
  ticker_.Stop();
  return {};
}

std::vector<rtcp::PacketPtr> SenderReportInterceptor::BuildReports(Clock::time_point now) {
  // Copies the stream list under the map lock, then builds each report under only that stream's
  // lock, so writers on other streams are not held up.
  std::vector<std::shared_ptr<Stream>> list;
  {
    base::LockGuard g(mu_);
    for (auto& [ssrc, s] : streams_) list.push_back(s);
  }
  std::vector<rtcp::PacketPtr> out;
  for (auto& s : list) {
    base::LockGuard g(s->mu);
    // A stream that has not sent yet has no timestamp to extrapolate from, so it gets no report.
    if (!s->sent) continue;
    auto sr = std::make_shared<rtcp::SenderReport>();
    sr->ssrc = s->ssrc;
    sr->ntpTime = ToNTP(now);
    // The RTP clock advanced since the last packet by the wall time elapsed.
    double elapsed = std::chrono::duration<double>(now - s->last_at).count();
    // For example, last_rtp 4294967200 and 0.1 s at 90 kHz add 9000, which wraps modulo 2^32.
    sr->rtpTime = s->last_rtp + static_cast<uint32_t>(static_cast<int64_t>(elapsed * s->clock_rate));
    sr->packetCount = s->packets;
    sr->octetCount = s->octets;
    out.push_back(sr);
  }
  return out;
}

std::shared_ptr<Factory> NewSenderReportInterceptor(SenderReportOptions opts) {
  return std::make_shared<FuncFactory>([opts](const std::string&) -> base::Result<InterceptorPtr> {
    return std::make_shared<SenderReportInterceptor>(opts);
  });
}

}  // namespace streamhop::rtc::interceptor
