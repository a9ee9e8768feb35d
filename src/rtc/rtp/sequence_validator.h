// Whether a packet continues one RTP stream, as receivers commonly judge it. A packet within
// the dropout window ahead of where the stream stands, or within the misorder window behind
// it, continues the stream, provided its timestamp fits the time that passed; anything else
// is a jump, which its owner believes only once the packets after it confirm it.
#pragma once

#include <chrono>
#include <cstdint>

namespace streamhop::rtc::rtp {

// Where a stream stands: its highest sequence number, that packet's timestamp and arrival.
struct SequencePosition {
  uint16_t seq = 0;
  uint32_t ts = 0;
  std::chrono::steady_clock::time_point at{};
};

class SequenceValidator {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    uint16_t max_dropout = 3000;
    // Wider than a single path needs: a path that lags the others still delivers first copies.
    uint16_t max_misorder = 1000;
    // The media clock; 0 leaves timestamps unjudged. A timestamp fits when it lies no more
    // than timestamp_slack behind the position's, or ahead of it by the time since that
    // packet arrived plus the slack.
    uint32_t clock_rate = 0;
    std::chrono::milliseconds timestamp_slack{10000};
    // A jump is believed with this many packets, each one on from the last (the jump itself
    // counted), once no packet has continued the old numbers for restart_quiet.
    int restart_packets = 3;
    std::chrono::milliseconds restart_quiet{200};
  };

  SequenceValidator() : SequenceValidator(Options{}) {}
  explicit SequenceValidator(Options o) : o_(o) {}

  // Whether (seq, ts), arriving at now, continues a stream standing at pos, lying at most
  // ahead numbers ahead of it (the dropout window when not given) or the misorder window behind.
  bool Continues(const SequencePosition& pos, uint16_t seq, uint32_t ts, Clock::time_point now) const {
    return Continues(pos, seq, ts, now, o_.max_dropout);
  }
  bool Continues(const SequencePosition& pos, uint16_t seq, uint32_t ts, Clock::time_point now, uint16_t ahead) const;

  const Options& options() const { return o_; }

 private:
  Options o_;
};

}  // namespace streamhop::rtc::rtp
