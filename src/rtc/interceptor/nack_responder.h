// Answers generic NACKs (RFC 4585) by resending the original packets. Every sending stream
// that the filter accepts keeps its recent packets; a resend goes to the writer the stream
// was bound with, so it passes the interceptors below this one again.
//
// A peer decides how often it asks, so what it can make us send is bounded: one packet is
// resent at most once per round trip, a stream's resends stay within a share of what the
// stream itself sent over the last window, and one NACK can trigger only so many resends.
// A resend is written at once or not at all: nothing is queued for later.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/lock.h"
#include "rtc/interceptor/interceptor.h"
#include "rtc/rtcp/nack.h"
#include "rtc/rtp/header.h"

namespace streamhop::rtc::interceptor {

struct NackResponderOptions {
  // Packets kept per stream; a power of two from 1 to 32768.
  uint16_t size = 1024;
  // Streams answered; by default those that negotiated "nack" feedback.
  std::function<bool(const StreamInfo&)> stream_filter{};
  // One packet is resent at most once per round trip (measured from the peer's report blocks
  // on our sender reports), and never more often than this.
  std::chrono::nanoseconds min_resend_interval = std::chrono::milliseconds(100);
  // Over any window, a stream resends at most budget_ratio times the packets and bytes it
  // sent itself in it, or the burst when that is more (a quiet stream still gets a repair).
  std::chrono::nanoseconds budget_window = std::chrono::seconds(1);
  double budget_ratio = 1.0;
  uint32_t burst_packets = 8;
  uint64_t burst_bytes = 9600;  // 8 full-size packets
  // Resends one NACK packet may trigger.
  uint32_t max_resends_per_nack = 128;
  // Its monotonic time runs the budget and the once-per-round-trip rule, its wall time is the
  // one our sender reports are stamped with (for the round trip from report blocks); the real
  // clock when null.
  base::ClockPtr clock{};
};

// A filter that accepts every stream, whatever its negotiated feedback.
bool AllStreams(const StreamInfo&);

// Packets and bytes over a sliding window, kept in slots of a tenth of it each: a total covers
// the whole window and at most a tenth more.
class RateWindow {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RateWindow(std::chrono::nanoseconds window = std::chrono::seconds(1));
  void Add(Clock::time_point at, uint64_t packets, uint64_t bytes);
  struct Sum {
    uint64_t packets = 0, bytes = 0;
  };
  // What was added within the window before now.
  Sum Total(Clock::time_point now) const;

 private:
  static constexpr int kSlots = 10;
  struct Slot {
    int64_t epoch = -1;
    uint64_t packets = 0, bytes = 0;
  };
  int64_t Epoch(Clock::time_point t) const;
  int64_t slot_ns_;
  std::array<Slot, kSlots + 1> slots_{};
};

class NackResponderInterceptor : public Interceptor,
                                 public StatsContributor,
                                 public std::enable_shared_from_this<NackResponderInterceptor> {
 public:
  explicit NackResponderInterceptor(NackResponderOptions opts);

  RTCPReaderPtr BindRTCPReader(RTCPReaderPtr reader) override;
  RTPWriterPtr BindLocalStream(const StreamInfo& info, RTPWriterPtr writer) override;
  void UnbindLocalStream(const StreamInfo& info) override;
  // "retransmittedPacketsSent", "retransmittedBytesSent" of the stream.
  void PopulateOutboundRTP(uint32_t ssrc, base::json::Json& entry) override;

  // Resends what it holds of the named packets of one stream, within the limits above;
  // returns how many it resent.
  size_t Resend(uint32_t ssrc, std::span<const rtcp::NackPair> pairs);

  struct Stored {
    bool used = false;
    rtp::Header header;
    std::vector<uint8_t> payload;
    bool resent = false;
    std::chrono::steady_clock::time_point resent_at{};
  };
  struct Stream {
    Stream(std::chrono::nanoseconds window, uint16_t size, RTPWriterPtr next)
        : ring(size), next(std::move(next)), sent(window), resent(window) {}
    base::PlainMutex mu;
    std::vector<Stored> ring GUARDED_BY(mu);
    const RTPWriterPtr next;
    uint64_t resent_packets GUARDED_BY(mu) = 0, resent_bytes GUARDED_BY(mu) = 0;
    RateWindow sent GUARDED_BY(mu), resent GUARDED_BY(mu);  // originals and resends, by marshalled size
    std::chrono::nanoseconds rtt GUARDED_BY(mu){0};         // 0 until a report block gives one
  };
  void OnRTCP(std::span<const uint8_t> compound);

  std::chrono::steady_clock::time_point Now() const { return clock_->Now(); }

 private:
  std::shared_ptr<Stream> Find(uint32_t ssrc);
  void TakeRoundTrip(uint32_t ssrc, uint32_t lsr, uint32_t dlsr);

  NackResponderOptions opts_;
  const base::ClockPtr clock_;
  base::PlainMutex mu_;
  std::map<uint32_t, std::shared_ptr<Stream>> streams_ GUARDED_BY(mu_);
};

// Fails like the options it is given: an invalid size is refused at creation.
std::shared_ptr<Factory> NewNackResponderInterceptor(NackResponderOptions opts = {});

}  // namespace streamhop::rtc::interceptor
