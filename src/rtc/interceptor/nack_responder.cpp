/*
 * Answers generic NACKs from the remote peer by resending stored copies of outgoing RTP. Each
 * bound local stream's writer copies every packet into a ring indexed by sequence number and
 * records it in a sliding send-rate window. The RTCP reader hook hands each compound to OnRTCP,
 * which takes round-trip samples from report blocks and passes NACKs to Resend. Resend picks
 * packets under the stream lock, keeping to a minimum resend interval and a packet and byte budget
 * scaled from recent sending. It writes them after releasing the lock and counts successes for the
 * outbound-rtp stats.
 */
#include "rtc/interceptor/nack_responder.h"

#include <algorithm>

#include "rtc/interceptor/ticker.h"
#include "rtc/rtcp/compound.h"
#include "rtc/rtcp/receiver_report.h"
#include "rtc/rtcp/sender_report.h"

namespace streamhop::rtc::interceptor {

bool AllStreams(const StreamInfo&) { return true; }

namespace {

using Clock = std::chrono::steady_clock;

// The size must divide 65536, so seq & (size - 1) picks a ring slot and the mapping stays
// continuous across the 16-bit sequence wrap.
bool ValidSize(uint16_t n) { return n != 0 && (n & (n - 1)) == 0 && n <= 32768; }

// Header as marshalled plus payload; this is what is charged against the byte budget.
uint64_t WireSize(const rtp::Header& h, size_t payload) { return h.MarshalSize() + payload; }

class StoringWriter : public RTPWriter {
 public:
  StoringWriter(std::shared_ptr<NackResponderInterceptor> owner, std::shared_ptr<NackResponderInterceptor::Stream> s)
      : owner_(std::move(owner)), s_(std::move(s)) {}
  base::Result<size_t> Write(const rtp::Header& h, std::span<const uint8_t> payload, Attributes& attrs) override {
    auto now = owner_->Now();
    {
      base::LockGuard g(s_->mu);
      // A newer packet overwrites any older one with the same low bits; with size 1024, sequences
      // 5 and 1029 share slot 5. Resend checks the stored number to tell them apart.
      auto& slot = s_->ring[h.sequenceNumber & (s_->ring.size() - 1)];
      slot.used = true;
      slot.header = h;
      slot.payload.assign(payload.begin(), payload.end());
      // Clearing resent lets the slot's new packet be resent at once, whatever happened to the
      // previous occupant.
      slot.resent = false;
      s_->sent.Add(now, 1, WireSize(h, payload.size()));
    }
    // The copy is stored and counted first, and the forward happens outside the lock, so a slow
    // write never blocks Resend.
    return s_->next->Write(h, payload, attrs);
  }

 private:
  std::shared_ptr<NackResponderInterceptor> owner_;
  std::shared_ptr<NackResponderInterceptor::Stream> s_;
};

class RTCPReadHook : public RTCPReader {
 public:
  RTCPReadHook(std::shared_ptr<NackResponderInterceptor> owner, RTCPReaderPtr next)
      : owner_(std::move(owner)), next_(std::move(next)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf, Attributes& attrs) override {
    auto n = next_->Read(buf, attrs);
    // Only successful reads are inspected, and the result is returned unchanged to the chain.
    if (n) owner_->OnRTCP(std::span<const uint8_t>(buf.data(), *n));
    return n;
  }

 private:
  std::shared_ptr<NackResponderInterceptor> owner_;
  RTCPReaderPtr next_;
};

}  // namespace

RateWindow::RateWindow(std::chrono::nanoseconds window)
    : slot_ns_(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(window).count() / kSlots)) {}

int64_t RateWindow::Epoch(Clock::time_point t) const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() / slot_ns_;
}

void RateWindow::Add(Clock::time_point at, uint64_t packets, uint64_t bytes) {
  int64_t e = Epoch(at);
  constexpr int64_t n = kSlots + 1;
  // There is one entry more than kSlots, so the slot being filled never evicts one that Total
  // still sums. The double modulo keeps the index in range for a negative epoch.
  auto& slot = slots_[static_cast<size_t>(((e % n) + n) % n)];
  // An entry from an older epoch is stale and restarts from zero before this sample is added.
  if (slot.epoch != e) slot = Slot{e, 0, 0};
  slot.packets += packets;
  slot.bytes += bytes;
}

RateWindow::Sum RateWindow::Total(Clock::time_point now) const {
  int64_t e = Epoch(now);
  Sum sum;
  for (const auto& slot : slots_) {
    // Sums the current epoch and the kSlots before it, skipping negative epochs and any after now.
    // With kSlots of 10 and now in epoch 50, epochs 40 through 50 count.
    if (slot.epoch < 0 || slot.epoch > e || slot.epoch < e - kSlots) continue;
    sum.packets += slot.packets;
    sum.bytes += slot.bytes;
  }
  return sum;
}

NackResponderInterceptor::NackResponderInterceptor(NackResponderOptions opts)
    : opts_(std::move(opts)), clock_(base::OrRealClock(opts_.clock)) {
  // An invalid size falls back to 1024 here, whereas the factory below rejects it.
  if (!ValidSize(opts_.size)) opts_.size = 1024;
  if (!opts_.stream_filter) opts_.stream_filter = [](const StreamInfo& i) { return i.HasFeedback("nack"); };
}

RTCPReaderPtr NackResponderInterceptor::BindRTCPReader(RTCPReaderPtr reader) {
  return std::make_shared<RTCPReadHook>(shared_from_this(), std::move(reader));
}

RTPWriterPtr NackResponderInterceptor::BindLocalStream(const StreamInfo& info, RTPWriterPtr writer) {
  // Streams the filter rejects keep their own writer, so their packets are never stored or resent.
  if (!opts_.stream_filter(info)) return writer;
  auto s = std::make_shared<Stream>(opts_.budget_window, opts_.size, writer);
  {
    base::LockGuard g(mu_);
    // Binding the same SSRC again replaces the earlier state; writers bound before it keep theirs.
    streams_[info.ssrc] = s;
  }
  return std::make_shared<StoringWriter>(shared_from_this(), s);
}

void NackResponderInterceptor::UnbindLocalStream(const StreamInfo& info) {
  base::LockGuard g(mu_);
  // A writer already bound keeps its state alive, but NACKs and reports for this SSRC no longer
  // find it.
  streams_.erase(info.ssrc);
}

std::shared_ptr<NackResponderInterceptor::Stream> NackResponderInterceptor::Find(uint32_t ssrc) {
  base::LockGuard g(mu_);
  auto it = streams_.find(ssrc);
  // Returns a shared copy, so callers can use the stream after releasing mu_, even if it is
  // unbound meanwhile.
  return it == streams_.end() ? nullptr : it->second;
}

void NackResponderInterceptor::OnRTCP(std::span<const uint8_t> compound) {
  auto pkts = rtcp::Unmarshal(compound);
  // A compound that fails to parse is dropped whole.
  if (!pkts) return;
  for (const auto& p : *pkts) {
    const std::vector<rtcp::ReceptionReport>* blocks = nullptr;
    if (auto* rr = dynamic_cast<const rtcp::ReceiverReport*>(p.get())) blocks = &rr->reports;
    if (auto* sr = dynamic_cast<const rtcp::SenderReport*>(p.get())) blocks = &sr->reports;
    if (blocks) {
      for (const auto& b : *blocks)
        if (b.lastSenderReport != 0) TakeRoundTrip(b.ssrc, b.lastSenderReport, b.delay);
      continue;
    }
    if (auto* nack = dynamic_cast<const rtcp::TransportLayerNack*>(p.get())) Resend(nack->mediaSSRC, nack->nacks);
  }
}

void NackResponderInterceptor::TakeRoundTrip(uint32_t ssrc, uint32_t lsr, uint32_t dlsr) {
  auto s = Find(ssrc);
  if (!s) return;
  // RFC 3550 6.4.1: arrival minus the report's send time minus the peer's hold, in 1/65536 s.
  auto now = static_cast<uint32_t>(ToNTP(clock_->WallNow()) >> 16);
  uint32_t rtt = now - lsr - dlsr;
  if (rtt & 0x80000000u) return;  // the clocks disagree: no sample
  base::LockGuard g(s->mu);
  // Converts 1/65536 s to nanoseconds: 32768 units become 500000000 ns. The product stays below
  // 2^61 because rtt is below 2^31.
  s->rtt = std::chrono::nanoseconds(static_cast<int64_t>((static_cast<uint64_t>(rtt) * 1000000000ULL) >> 16));
}

size_t NackResponderInterceptor::Resend(uint32_t ssrc, std::span<const rtcp::NackPair> pairs) {
  auto s = Find(ssrc);
  if (!s) return 0;
  auto now = Now();
  // Chosen under the lock, written after it: the writers below may take their time.
  std::vector<Stored> out;
  {
    base::LockGuard g(s->mu);
    // A packet already resent is not sent again within the larger of the configured minimum and
    // the last round-trip time.
    const auto interval = std::max(opts_.min_resend_interval, s->rtt);
    const auto sent = s->sent.Total(now);
    auto used = s->resent.Total(now);
    const uint64_t allowPackets =
        std::max<uint64_t>(opts_.burst_packets, static_cast<uint64_t>(opts_.budget_ratio * sent.packets));
    const uint64_t allowBytes =
        std::max<uint64_t>(opts_.burst_bytes, static_cast<uint64_t>(opts_.budget_ratio * sent.bytes));
    const uint16_t mask = static_cast<uint16_t>(s->ring.size() - 1);
    // A cap of zero is checked here, because the check after each resend below would only stop
    // after one packet.
    bool full = used.packets >= allowPackets || opts_.max_resends_per_nack == 0;
    for (auto pair = pairs.begin(); pair != pairs.end() && !full; ++pair) {
      // The pair's packet, then one for every bit set.
      for (int bit = -1; bit < 16 && !full; bit++) {
        if (bit >= 0 && !((pair->lostPackets >> bit) & 1)) continue;
        // Bit -1 gives packetID itself and bit b gives packetID + b + 1, so packetID 100 with bits
        // 0 and 2 set asks for 100, 101 and 103. The cast wraps past 65535.
        auto seq = static_cast<uint16_t>(pair->packetID + bit + 1);
        auto& slot = s->ring[seq & mask];
        // A slot reused by a newer packet no longer holds the one asked for.
        if (!slot.used || slot.header.sequenceNumber != seq) continue;
        if (slot.resent && now - slot.resent_at < interval) continue;
        uint64_t size = WireSize(slot.header, slot.payload.size());
        // A packet too large for the remaining bytes is skipped, but smaller ones later in the
        // NACK may still fit.
        if (used.bytes + size > allowBytes) continue;
        slot.resent = true;
        slot.resent_at = now;
        used.packets++;
        used.bytes += size;
        s->resent.Add(now, 1, size);
        // The slot is copied, so later writes into the ring cannot change what is resent.
        out.push_back(slot);
        full = out.size() >= opts_.max_resends_per_nack || used.packets >= allowPackets;
      }
    }
  }
  size_t n = 0;
  uint64_t bytes = 0;
  for (const auto& p : out) {
    Attributes a;
    if (!s->next->Write(p.header, p.payload, a)) continue;
    // Only writes that succeed are counted; the bytes counted are payload only, unlike the wire
    // size charged to the budget.
    n++;
    bytes += p.payload.size();
  }
  if (n) {
    base::LockGuard g(s->mu);
    s->resent_packets += n;
    s->resent_bytes += bytes;
  }
  return n;
}

void NackResponderInterceptor::PopulateOutboundRTP(uint32_t ssrc, base::json::Json& entry) {
  auto s = Find(ssrc);
  // SSRCs without state add no keys.
  if (!s) return;
  base::LockGuard g(s->mu);
  entry["retransmittedPacketsSent"] = s->resent_packets;
  entry["retransmittedBytesSent"] = s->resent_bytes;
}

std::shared_ptr<Factory> NewNackResponderInterceptor(NackResponderOptions opts) {
  return std::make_shared<FuncFactory>([opts](const std::string&) -> base::Result<InterceptorPtr> {
    // Each interceptor gets its own copy of the options, and the id goes unused. A bad size fails
    // creation here rather than falling back.
    if (!ValidSize(opts.size))
      return base::Fail("invalid buffer size: " + std::to_string(opts.size) + " is not a power of two up to 32768");
    return std::make_shared<NackResponderInterceptor>(opts);
  });
}

}  // namespace streamhop::rtc::interceptor
