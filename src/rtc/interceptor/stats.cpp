/*
 * Collects per-stream statistics through hooks placed in the interceptor chain. InboundHook feeds
 * every successfully read packet of a remote stream into that stream's reception counter. The RTCP
 * hooks count NACK, PLI and FIR packets: outgoing feedback is charged to the inbound stream it
 * names, and incoming feedback to the outbound stream it names. The Populate methods read those
 * counters into statistics report entries. Stream maps are keyed by SSRC under mu_; the reception
 * counter has its own lock, and the feedback counters are atomics.
 */
#include "rtc/interceptor/stats.h"

#include <algorithm>
#include <cmath>

#include "rtc/rtcp/compound.h"
#include "rtc/rtp/view.h"

namespace streamhop::rtc::interceptor {

namespace {

class InboundHook : public RTPReader {
 public:
  InboundHook(std::shared_ptr<StatsInterceptor> o, std::shared_ptr<StatsInterceptor::Inbound> s, RTPReaderPtr next)
      : owner_(std::move(o)), s_(std::move(s)), next_(std::move(next)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf, Attributes& attrs) override {
    auto n = next_->Read(buf, attrs);
    // Only the bytes actually read are parsed; a failed read is passed on uncounted.
    if (n) owner_->OnPacket(*s_, std::span<const uint8_t>(buf.data(), *n));
    return n;
  }

 private:
  std::shared_ptr<StatsInterceptor> owner_;
  std::shared_ptr<StatsInterceptor::Inbound> s_;
  RTPReaderPtr next_;
};

class RTCPInHook : public RTCPReader {
 public:
  RTCPInHook(std::shared_ptr<StatsInterceptor> o, RTCPReaderPtr next) : owner_(std::move(o)), next_(std::move(next)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf, Attributes& attrs) override {
    auto n = next_->Read(buf, attrs);
    if (n) {
      // RTCP that fails to parse is not counted but is still returned to the caller unchanged.
      if (auto pkts = rtcp::Unmarshal(std::span<const uint8_t>(buf.data(), *n))) owner_->CountFeedback(*pkts, false);
    }
    return n;
  }

 private:
  std::shared_ptr<StatsInterceptor> owner_;
  RTCPReaderPtr next_;
};

class RTCPOutHook : public RTCPWriter {
 public:
  RTCPOutHook(std::shared_ptr<StatsInterceptor> o, RTCPWriterPtr next) : owner_(std::move(o)), next_(std::move(next)) {}
  base::Result<size_t> Write(const std::vector<rtcp::PacketPtr>& pkts, Attributes& attrs) override {
    auto r = next_->Write(pkts, attrs);
    // Feedback is counted only after the next writer accepts it.
    if (r) owner_->CountFeedback(pkts, true);
    return r;
  }

 private:
  std::shared_ptr<StatsInterceptor> owner_;
  RTCPWriterPtr next_;
};

}  // namespace

RTCPReaderPtr StatsInterceptor::BindRTCPReader(RTCPReaderPtr reader) {
  return std::make_shared<RTCPInHook>(shared_from_this(), std::move(reader));
}

RTCPWriterPtr StatsInterceptor::BindRTCPWriter(RTCPWriterPtr writer) {
  return std::make_shared<RTCPOutHook>(shared_from_this(), std::move(writer));
}

RTPWriterPtr StatsInterceptor::BindLocalStream(const StreamInfo& info, RTPWriterPtr writer) {
  base::LockGuard g(mu_);
  // The writer is returned unwrapped, since outbound counters change only from RTCP. Binding an
  // SSRC again replaces its counters with new zeros.
  outbound_[info.ssrc] = std::make_shared<Outbound>();
  return writer;
}

void StatsInterceptor::UnbindLocalStream(const StreamInfo& info) {
  base::LockGuard g(mu_);
  outbound_.erase(info.ssrc);
}

RTPReaderPtr StatsInterceptor::BindRemoteStream(const StreamInfo& info, RTPReaderPtr reader) {
  auto s = std::make_shared<Inbound>();
  s->clock_rate = info.clock_rate;
  {
    base::LockGuard g(mu_);
    inbound_[info.ssrc] = s;
  }
  return std::make_shared<InboundHook>(shared_from_this(), s, std::move(reader));
}

void StatsInterceptor::UnbindRemoteStream(const StreamInfo& info) {
  base::LockGuard g(mu_);
  inbound_.erase(info.ssrc);
}

void StatsInterceptor::OnPacket(Inbound& s, std::span<const uint8_t> packet) {
  auto v = rtp::ParseHeaderView(packet);
  // Packets whose header does not parse leave the statistics untouched.
  if (!v) return;
  auto now = clock_->WallNow();
  base::LockGuard g(s.mu);
  s.rx.Observe(v->sequenceNumber, v->timestamp, s.clock_rate, now);
}

void StatsInterceptor::CountFeedback(const std::vector<rtcp::PacketPtr>& pkts, bool sent) {
  for (const auto& p : pkts) {
    auto t = p->Type();
    if (t != rtcp::PacketType::TransportSpecificFeedback && t != rtcp::PacketType::PayloadSpecificFeedback) continue;
    // One NACK packet counts once, however many sequence numbers it lists.
    int kind = -1;  // 0 nack, 1 pli, 2 fir
    if (dynamic_cast<const rtcp::TransportLayerNack*>(p.get())) kind = 0;
    else if (dynamic_cast<const rtcp::PictureLossIndication*>(p.get())) kind = 1;
    else if (dynamic_cast<const rtcp::FullIntraRequest*>(p.get())) kind = 2;
    if (kind < 0) continue;
    for (uint32_t ssrc : p->DestinationSSRC()) {
      Feedback* f = nullptr;
      // Holds the stream's ownership so the counter stays valid after the lock is released, even
      // if the stream is unbound meanwhile.
      std::shared_ptr<void> keep;
      {
        base::LockGuard g(mu_);
        // Feedback we send concerns streams we receive, and feedback we receive concerns streams
        // we send.
        if (sent) {
          auto it = inbound_.find(ssrc);
          if (it != inbound_.end()) {
            keep = it->second;
            f = &it->second->sent;
          }
        } else {
          auto it = outbound_.find(ssrc);
          if (it != outbound_.end()) {
            keep = it->second;
            f = &it->second->received;
          }
        }
      }
      // Feedback naming an unknown SSRC is ignored.
      if (!f) continue;
      (kind == 0 ? f->nacks : kind == 1 ? f->plis : f->firs)++;
    }
  }
}

void StatsInterceptor::PopulateInboundRTP(const InboundRTPStream& stream, base::json::Json& entry) {
  std::shared_ptr<Inbound> s;
  {
    base::LockGuard g(mu_);
    auto it = inbound_.find(stream.ssrc);
    // An unknown SSRC leaves the entry unchanged.
    if (it == inbound_.end()) return;
    s = it->second;
  }
  base::LockGuard g(s->mu);
  if (s->rx.started) {
    auto expected = static_cast<int64_t>(s->rx.Expected());
    // For example, sequences 1, 2, 5 and 6 give 6 expected and 4 received, so 2 are lost. The loss
    // is clamped at zero when more arrive than were expected.
    entry["packetsLost"] = std::max<int64_t>(0, expected - static_cast<int64_t>(s->rx.received));
  } else {
    entry["packetsLost"] = 0;
  }
  // Jitter is kept in RTP timestamp units; dividing by the clock rate gives seconds, and a zero
  // rate gives 0.
  entry["jitter"] = s->clock_rate ? s->rx.jitter / s->clock_rate : 0.0;
  entry["nackCount"] = s->sent.nacks.load();
  entry["pliCount"] = s->sent.plis.load();
  entry["firCount"] = s->sent.firs.load();
}

void StatsInterceptor::PopulateOutboundRTP(uint32_t ssrc, base::json::Json& entry) {
  std::shared_ptr<Outbound> s;
  {
    base::LockGuard g(mu_);
    auto it = outbound_.find(ssrc);
    if (it == outbound_.end()) return;
    s = it->second;
  }
  // Needs no stream lock, since the counters are atomics.
  entry["nackCount"] = s->received.nacks.load();
  entry["pliCount"] = s->received.plis.load();
  entry["firCount"] = s->received.firs.load();
}

std::shared_ptr<Factory> NewStatsInterceptor(StatsOptions opts) {
  return std::make_shared<FuncFactory>(
      [opts](const std::string&) -> base::Result<InterceptorPtr> { return std::make_shared<StatsInterceptor>(opts); });
}

}  // namespace streamhop::rtc::interceptor
