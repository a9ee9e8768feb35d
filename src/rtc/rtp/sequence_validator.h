// Whether a packet continues one RTP stream, as receivers commonly judge it. A packet within
// the dropout window ahead of the highest sequence number, or within the misorder window
// behind it, continues the stream, provided its timestamp fits the time that passed;
// anything else is a jump. A jump is believed (the source restarted) only once the packets
// after it follow on from it while the old numbers have gone quiet, so a peer's stray or
// forged numbers cannot move the stream, while a real restart is followed soon after.
#pragma once

#include <chrono>
#include <cstdint>

namespace streamhop::rtc::rtp {

class SequenceValidator {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    uint16_t max_dropout = 3000;
    // Wider than a single path needs: a path that lags the others still delivers first copies.
    uint16_t max_misorder = 1000;
    // The media clock; 0 leaves timestamps unjudged. A timestamp fits when it lies no more
    // than timestamp_slack behind the highest packet's, or ahead of it by the time since that
    // packet arrived plus the slack.
    uint32_t clock_rate = 0;
    std::chrono::milliseconds timestamp_slack{10000};
    // A jump is believed with this many packets, each one on from the last (the jump itself
    // counted), once no packet has continued the old numbers for restart_quiet.
    int restart_packets = 3;
    std::chrono::milliseconds restart_quiet{200};
  };

  enum class Verdict {
    kContinues,  // forward it
    kRestarted,  // forward it: the numbers start again from here
    kJump,       // drop it
  };

  SequenceValidator() : SequenceValidator(Options{}) {}
  explicit SequenceValidator(Options o) : o_(o) {}

  // Judges one packet that arrived at now; the first packet starts the stream.
  Verdict Check(uint16_t seq, uint32_t ts, Clock::time_point now);

  bool Started() const { return started_; }
  uint16_t Highest() const { return max_seq_; }

 private:
  bool Continues(uint16_t seq, uint32_t ts, Clock::time_point now) const;
  void Start(uint16_t seq, uint32_t ts, Clock::time_point now);

  Options o_;
  bool started_ = false;
  uint16_t max_seq_ = 0;
  uint32_t max_ts_ = 0;        // timestamp of the packet that set max_seq_
  Clock::time_point max_at_;   // and its arrival
  Clock::time_point last_at_;  // arrival of the latest packet that continued the stream
  // The jump being watched: where it began, the number that would continue it, its packets.
  bool jump_ = false;
  uint16_t jump_start_ = 0;
  uint16_t jump_next_ = 0;
  int jump_packets_ = 0;
};

}  // namespace streamhop::rtc::rtp
