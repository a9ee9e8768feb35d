// Sequence and jitter bookkeeping of one received stream (RFC 3550 A.1, A.8), kept alike by
// the receiver reports and the statistics so the two never disagree.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>

#include "rtc/rtp/unwrapper.h"

namespace streamhop::rtc::interceptor {

struct ReceptionCounter {
  bool started = false;
  rtp::SequenceUnwrapper seq_;
  int64_t base_seq = 0;
  uint64_t received = 0;
  double jitter = 0;  // in timestamp units
  bool have_transit = false;
  int64_t last_transit = 0;

  void Observe(uint16_t seq, uint32_t timestamp, uint32_t clock_rate, std::chrono::system_clock::time_point now) {
    if (!started) {
      started = true;
      base_seq = seq;
    }
    seq_.Unwrap(seq);
    received++;
    if (clock_rate == 0) return;
    double secs = std::chrono::duration<double>(now.time_since_epoch()).count();
    int64_t transit = static_cast<int64_t>(secs * clock_rate) - static_cast<int64_t>(timestamp);
    if (have_transit) {
      // Timestamps wrap at 2^32.
      int64_t d = static_cast<int32_t>(static_cast<uint32_t>(transit - last_transit));
      jitter += (std::fabs(static_cast<double>(d)) - jitter) / 16.0;
    }
    have_transit = true;
    last_transit = transit;
  }

  // Never below the first number: the highest only moves forward.
  uint64_t ExtendedMax() const { return static_cast<uint64_t>(seq_.Highest()); }
  uint64_t Expected() const { return static_cast<uint64_t>(seq_.Highest() - base_seq + 1); }
};

}  // namespace streamhop::rtc::interceptor
