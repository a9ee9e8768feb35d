/*
 * Decides whether a packet continues an RTP stream from its last position: first by sequence
 * distance in either direction, then, when a media clock is set, by whether the timestamp step
 * fits the elapsed time.
 */
#include "rtc/rtp/sequence_validator.h"

#include <algorithm>

namespace streamhop::rtc::rtp {

bool SequenceValidator::Continues(const SequencePosition& pos, uint16_t seq, uint32_t ts, Clock::time_point now,
                                  uint16_t ahead) const {
  const auto forward = static_cast<uint16_t>(seq - pos.seq);
  const auto behind = static_cast<uint16_t>(pos.seq - seq);
  // Both distances wrap modulo 2^16, so a packet fails only when it is neither near enough ahead
  // nor near enough behind; a repeat of pos.seq has forward 0 and passes.
  if (forward > ahead && behind > o_.max_misorder) return false;
  if (o_.clock_rate == 0) return true;
  const int64_t rate = o_.clock_rate;
  const int64_t slack = o_.timestamp_slack.count() * rate / 1000;
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - pos.at).count();
  // Past what 32 bits of timestamp can tell apart: any timestamp may fit.
  if (since > (int64_t{1} << 31) / rate * 1000) return true;
  // The timestamp difference is read as signed 32 bits, so a timestamp just below pos.ts counts as
  // slightly behind rather than far ahead.
  const int64_t d = static_cast<int32_t>(ts - pos.ts);
  return d >= -slack && d <= slack + std::max<int64_t>(since, 0) * rate / 1000;
}

}  // namespace streamhop::rtc::rtp
