#include "rtc/interceptor/nack_responder.h"

#include "rtc/rtcp/compound.h"

namespace streamhop::rtc::interceptor {

bool AllStreams(const StreamInfo&) { return true; }

namespace {

bool ValidSize(uint16_t n) { return n != 0 && (n & (n - 1)) == 0 && n <= 32768; }

class StoringWriter : public RTPWriter {
 public:
  StoringWriter(std::shared_ptr<NackResponderInterceptor::Stream> s) : s_(std::move(s)) {}
  base::Result<size_t> Write(const rtp::Header& h, std::span<const uint8_t> payload, Attributes& attrs) override {
    {
      std::lock_guard g(s_->mu);
      auto& slot = s_->ring[h.sequenceNumber & (s_->ring.size() - 1)];
      slot.used = true;
      slot.header = h;
      slot.payload.assign(payload.begin(), payload.end());
    }
    return s_->next->Write(h, payload, attrs);
  }

 private:
  std::shared_ptr<NackResponderInterceptor::Stream> s_;
};

class RTCPReadHook : public RTCPReader {
 public:
  RTCPReadHook(std::shared_ptr<NackResponderInterceptor> owner, RTCPReaderPtr next)
      : owner_(std::move(owner)), next_(std::move(next)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf, Attributes& attrs) override {
    auto n = next_->Read(buf, attrs);
    if (n) owner_->OnRTCP(std::span<const uint8_t>(buf.data(), *n));
    return n;
  }

 private:
  std::shared_ptr<NackResponderInterceptor> owner_;
  RTCPReaderPtr next_;
};

}  // namespace

NackResponderInterceptor::NackResponderInterceptor(NackResponderOptions opts) : opts_(std::move(opts)) {
  if (!ValidSize(opts_.size)) opts_.size = 1024;
  if (!opts_.stream_filter) opts_.stream_filter = [](const StreamInfo& i) { return i.HasFeedback("nack"); };
}

RTCPReaderPtr NackResponderInterceptor::BindRTCPReader(RTCPReaderPtr reader) {
  return std::make_shared<RTCPReadHook>(shared_from_this(), std::move(reader));
}

RTPWriterPtr NackResponderInterceptor::BindLocalStream(const StreamInfo& info, RTPWriterPtr writer) {
  if (!opts_.stream_filter(info)) return writer;
  auto s = std::make_shared<Stream>();
  s->ring.resize(opts_.size);
  s->next = writer;
  {
    std::lock_guard g(mu_);
    streams_[info.ssrc] = s;
  }
  return std::make_shared<StoringWriter>(s);
}

void NackResponderInterceptor::UnbindLocalStream(const StreamInfo& info) {
  std::lock_guard g(mu_);
  streams_.erase(info.ssrc);
}

void NackResponderInterceptor::OnRTCP(std::span<const uint8_t> compound) {
  auto pkts = rtcp::Unmarshal(compound);
  if (!pkts) return;
  for (const auto& p : *pkts) {
    auto* nack = dynamic_cast<const rtcp::TransportLayerNack*>(p.get());
    if (!nack) continue;
    auto seqs = rtcp::SequenceNumbersFromNackPairs(nack->nacks);
    Resend(nack->mediaSSRC, seqs);
  }
}

size_t NackResponderInterceptor::Resend(uint32_t ssrc, std::span<const uint16_t> seqs) {
  std::shared_ptr<Stream> s;
  {
    std::lock_guard g(mu_);
    auto it = streams_.find(ssrc);
    if (it == streams_.end()) return 0;
    s = it->second;
  }
  size_t n = 0;
  for (uint16_t seq : seqs) {
    Stored copy;
    {
      std::lock_guard g(s->mu);
      const auto& slot = s->ring[seq & (s->ring.size() - 1)];
      // A slot reused by a newer packet no longer holds the one asked for.
      if (!slot.used || slot.header.sequenceNumber != seq) continue;
      copy = slot;
    }
    Attributes a;
    auto r = s->next->Write(copy.header, copy.payload, a);
    if (!r) continue;
    n++;
    std::lock_guard g(s->mu);
    s->resent_packets++;
    s->resent_bytes += copy.payload.size();
  }
  return n;
}

void NackResponderInterceptor::PopulateOutboundRTP(uint32_t ssrc, base::json::Json& entry) {
  std::shared_ptr<Stream> s;
  {
    std::lock_guard g(mu_);
    auto it = streams_.find(ssrc);
    if (it == streams_.end()) return;
    s = it->second;
  }
  std::lock_guard g(s->mu);
  entry["retransmittedPacketsSent"] = s->resent_packets;
  entry["retransmittedBytesSent"] = s->resent_bytes;
}

std::shared_ptr<Factory> NewNackResponderInterceptor(NackResponderOptions opts) {
  return std::make_shared<FuncFactory>([opts](const std::string&) -> base::Result<InterceptorPtr> {
    if (!ValidSize(opts.size))
      return base::Fail("invalid buffer size: " + std::to_string(opts.size) + " is not a power of two up to 32768");
    return std::make_shared<NackResponderInterceptor>(opts);
  });
}

}  // namespace streamhop::rtc::interceptor
