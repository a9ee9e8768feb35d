/*
 * Builds periodic RTCP receiver reports for each bound remote stream. Read hooks pass every
 * successfully read RTP packet to the stream's reception counter and every RTCP compound to
 * OnRTCP, which records the last sender report heard from each known SSRC and when it arrived.
 * Once an RTCP writer is bound, a ticker calls BuildReports each interval and writes one receiver
 * report per stream that has received something. Streams are looked up in the SSRC map under mu_,
 * which is released before the stream's own mutex is taken.
 */
#include "rtc/interceptor/receiver_report.h"
#include "rtc/interceptor/reception.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cmath>

#include "rtc/rtcp/compound.h"
#include "rtc/rtp/view.h"

namespace streamhop::rtc::interceptor {

using Clock = std::chrono::system_clock;

// Drawn from OpenSSL's generator until the value is nonzero.
uint32_t RandomSSRC();

// Shared between the SSRC map and the stream's read hook, so it stays alive after an unbind for as
// long as a hook still holds it.
struct ReceiverReportInterceptor::Stream {
  base::PlainMutex mu;
  // Fixed before the stream is published.
  uint32_t ssrc = 0;
  uint32_t clock_rate = 0;
  ReceptionCounter rx GUARDED_BY(mu);
  // Expected and received totals at the previous report; the difference from the current totals
  // gives that interval's loss fraction.
  uint64_t expected_prior GUARDED_BY(mu) = 0, received_prior GUARDED_BY(mu) = 0;
  uint32_t last_sr GUARDED_BY(mu) = 0;  // middle 32 bits of the last SR's NTP time
  // Wall time the last SR arrived, for the delay since it; have_sr keeps both out of reports until
  // the first SR.
  Clock::time_point last_sr_at GUARDED_BY(mu){};
  bool have_sr GUARDED_BY(mu) = false;
};

namespace {

// Returns reads unchanged and passes each successful one to the owner; holding owner_ keeps the
// interceptor alive while the hook exists.
class RTPReadHook : public RTPReader {
 public:
  RTPReadHook(std::shared_ptr<ReceiverReportInterceptor> owner, std::shared_ptr<ReceiverReportInterceptor::Stream> s,
              RTPReaderPtr next)
      : owner_(owner), s_(std::move(s)), next_(std::move(next)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf, Attributes& attrs) override {
    auto n = next_->Read(buf, attrs);
    // Only the n bytes read are looked at, stamped with the owner's wall time at the moment of the
    // read.
    if (n) owner_->OnPacket(*s_, std::span<const uint8_t>(buf.data(), *n), owner_->Now());
    return n;
  }

 private:
  std::shared_ptr<ReceiverReportInterceptor> owner_;
  std::shared_ptr<ReceiverReportInterceptor::Stream> s_;
  RTPReaderPtr next_;
};

class RTCPReadHook : public RTCPReader {
 public:
  RTCPReadHook(std::shared_ptr<ReceiverReportInterceptor> owner, RTCPReaderPtr next)
      : owner_(owner), next_(std::move(next)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf, Attributes& attrs) override {
    auto n = next_->Read(buf, attrs);
    if (n) owner_->OnRTCP(std::span<const uint8_t>(buf.data(), *n), owner_->Now());
    return n;
  }

 private:
  std::shared_ptr<ReceiverReportInterceptor> owner_;
  RTCPReaderPtr next_;
};

}  // namespace

ReceiverReportInterceptor::ReceiverReportInterceptor(ReceiverReportOptions opts)
    : opts_(std::move(opts)), clock_(base::OrRealClock(opts_.clock)), sender_ssrc_(RandomSSRC()) {}

// The tick callback captures this as a raw pointer, so the ticker is stopped before the members go
// away.
ReceiverReportInterceptor::~ReceiverReportInterceptor() { ticker_.Stop(); }

RTCPReaderPtr ReceiverReportInterceptor::BindRTCPReader(RTCPReaderPtr reader) {
  return std::make_shared<RTCPReadHook>(shared_from_this(), std::move(reader));
}

RTCPWriterPtr ReceiverReportInterceptor::BindRTCPWriter(RTCPWriterPtr writer) {
  // Reports go to this writer; a failed write is dropped, and the next tick builds fresh reports.
  ticker_.Start(opts_.interval, [this, writer] {
    for (auto& p : BuildReports(Now())) {
      Attributes a;
      (void)writer->Write({p}, a);
    }
  });
  // The writer itself is returned, so outgoing RTCP is not altered.
  return writer;
}

RTPReaderPtr ReceiverReportInterceptor::BindRemoteStream(const StreamInfo& info, RTPReaderPtr reader) {
  auto s = std::make_shared<Stream>();
  s->ssrc = info.ssrc;
  s->clock_rate = info.clock_rate;
  {
    base::LockGuard g(mu_);
    // Binding the same SSRC again replaces the entry; the earlier hook keeps feeding its own
    // Stream, which is no longer reported.
    streams_[info.ssrc] = s;
  }
  return std::make_shared<RTPReadHook>(shared_from_this(), s, std::move(reader));
}

void ReceiverReportInterceptor::UnbindRemoteStream(const StreamInfo& info) {
  base::LockGuard g(mu_);
  streams_.erase(info.ssrc);
}

base::Status ReceiverReportInterceptor::Close() {
  ticker_.Stop();
  return {};
}

void ReceiverReportInterceptor::OnPacket(Stream& s, std::span<const uint8_t> packet, Clock::time_point now) {
  auto v = rtp::ParseHeaderView(packet);
  // Packets whose header does not parse are not counted.
  if (!v) return;
  base::LockGuard g(s.mu);
  s.rx.Observe(v->sequenceNumber, v->timestamp, s.clock_rate, now);
}

void ReceiverReportInterceptor::OnRTCP(std::span<const uint8_t> compound, Clock::time_point now) {
  auto pkts = rtcp::Unmarshal(compound);
  // A compound that does not unmarshal is ignored as a whole; the read still returns it to the
  // caller.
  if (!pkts) return;
  for (const auto& p : *pkts) {
    if (p->Type() != rtcp::PacketType::SenderReport) continue;
    auto* sr = dynamic_cast<const rtcp::SenderReport*>(p.get());
    if (!sr) continue;
    std::shared_ptr<Stream> s;
    {
      base::LockGuard g(mu_);
      auto it = streams_.find(sr->ssrc);
      // A sender report from an SSRC that is not bound is skipped; continue moves on to the next
      // packet.
      if (it == streams_.end()) continue;
      s = it->second;
    }
    base::LockGuard g(s->mu);
    // Example: 0x1122334455667788 shifted right 16 bits and truncated gives 0x33445566.
    s->last_sr = static_cast<uint32_t>(sr->ntpTime >> 16);
    s->last_sr_at = now;
    s->have_sr = true;
  }
}

std::vector<rtcp::PacketPtr> ReceiverReportInterceptor::BuildReports(Clock::time_point now) {
  std::vector<std::shared_ptr<Stream>> list;
  {
    base::LockGuard g(mu_);
    for (auto& [ssrc, s] : streams_) list.push_back(s);
  }
  std::vector<rtcp::PacketPtr> out;
  for (auto& s : list) {
    base::LockGuard g(s->mu);
    // A stream that has received nothing yet gets no report.
    if (!s->rx.started) continue;
    rtcp::ReceptionReport r;
    r.ssrc = s->ssrc;
    uint64_t ext_max = s->rx.ExtendedMax();
    uint64_t expected = s->rx.Expected();
    // Signed, so that more received than expected gives a negative total, then clamped to the
    // field's range.
    int64_t lost = static_cast<int64_t>(expected) - static_cast<int64_t>(s->rx.received);
    r.totalLost = static_cast<int32_t>(
        std::clamp<int64_t>(lost, rtcp::ReceptionReport::kMinTotalLost, rtcp::ReceptionReport::kMaxTotalLost));
    r.lastSequenceNumber = static_cast<uint32_t>(ext_max);
    // The priors advance on every call, so each call, from the ticker or not, closes an interval.
    int64_t expected_interval = static_cast<int64_t>(expected - s->expected_prior);
    int64_t received_interval = static_cast<int64_t>(s->rx.received - s->received_prior);
    int64_t lost_interval = expected_interval - received_interval;
    s->expected_prior = expected;
    s->received_prior = s->rx.received;
    // Example: 10 expected and 9 received give (1 << 8) / 10 = 25; zero or negative interval loss
    // leaves the fraction at 0.
    if (expected_interval > 0 && lost_interval > 0)
      r.fractionLost = static_cast<uint8_t>(std::min<int64_t>(255, (lost_interval << 8) / expected_interval));
    r.jitter = static_cast<uint32_t>(s->rx.jitter);
    if (s->have_sr) {
      r.lastSenderReport = s->last_sr;
      auto since = std::chrono::duration<double>(now - s->last_sr_at).count();
      // Units of 1/65536 s: 500 ms gives 32768, capped at the 32-bit maximum; a gap of zero or
      // less leaves the delay unset.
      if (since > 0) r.delay = static_cast<uint32_t>(std::min(since * 65536.0, 4294967295.0));
    }
    auto rr = std::make_shared<rtcp::ReceiverReport>();
    // One report per stream, each with a single block, sent under our random sender SSRC.
    rr->ssrc = sender_ssrc_;
    rr->reports.push_back(r);
    out.push_back(rr);
  }
  return out;
}

std::shared_ptr<Factory> NewReceiverReportInterceptor(ReceiverReportOptions opts) {
  // The name is unused; each interceptor gets its own copy of the options.
  return std::make_shared<FuncFactory>([opts](const std::string&) -> base::Result<InterceptorPtr> {
    return std::make_shared<ReceiverReportInterceptor>(opts);
  });
}

uint32_t RandomSSRC() {
  uint32_t v = 0;
  while (v == 0) RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

}  // namespace streamhop::rtc::interceptor
