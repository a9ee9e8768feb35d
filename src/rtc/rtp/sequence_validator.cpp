#include "rtc/rtp/sequence_validator.h"

#include <algorithm>

namespace streamhop::rtc::rtp {

void SequenceValidator::Start(uint16_t seq, uint32_t ts, Clock::time_point now) {
  started_ = true;
  max_seq_ = seq;
  max_ts_ = ts;
  max_at_ = now;
  last_at_ = now;
  jump_ = false;
}

bool SequenceValidator::Continues(uint16_t seq, uint32_t ts, Clock::time_point now) const {
  const auto ahead = static_cast<uint16_t>(seq - max_seq_);
  const auto behind = static_cast<uint16_t>(max_seq_ - seq);
  if (ahead > o_.max_dropout && behind > o_.max_misorder) return false;
  if (o_.clock_rate == 0) return true;
  const int64_t rate = o_.clock_rate;
  const int64_t slack = o_.timestamp_slack.count() * rate / 1000;
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - max_at_).count();
  // Past what 32 bits of timestamp can tell apart: any timestamp may fit.
  if (since > (int64_t{1} << 31) / rate * 1000) return true;
  const int64_t d = static_cast<int32_t>(ts - max_ts_);
  return d >= -slack && d <= slack + std::max<int64_t>(since, 0) * rate / 1000;
}

SequenceValidator::Verdict SequenceValidator::Check(uint16_t seq, uint32_t ts, Clock::time_point now) {
  if (!started_) {
    Start(seq, ts, now);
    return Verdict::kContinues;
  }
  if (Continues(seq, ts, now)) {
    const auto ahead = static_cast<uint16_t>(seq - max_seq_);
    if (ahead != 0 && ahead <= o_.max_dropout) {
      max_seq_ = seq;
      max_ts_ = ts;
      max_at_ = now;
    }
    last_at_ = now;
    // The old numbers go on: whatever jump was watched was not a restart.
    jump_ = false;
    return Verdict::kContinues;
  }
  if (jump_ && seq == jump_next_) {
    jump_next_++;
    jump_packets_++;
  } else if (jump_ && static_cast<uint16_t>(seq - jump_start_) < static_cast<uint16_t>(jump_next_ - jump_start_)) {
    // Another copy of a packet of the jump (from a second path): neither for nor against it.
  } else {
    jump_ = true;
    jump_start_ = seq;
    jump_next_ = static_cast<uint16_t>(seq + 1);
    jump_packets_ = 1;
  }
  if (jump_packets_ >= o_.restart_packets && now - last_at_ >= o_.restart_quiet) {
    Start(seq, ts, now);
    return Verdict::kRestarted;
  }
  return Verdict::kJump;
}

}  // namespace streamhop::rtc::rtp
