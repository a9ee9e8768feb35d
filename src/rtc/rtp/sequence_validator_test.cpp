/*
 * Checks SequenceValidator::Continues against a table of stream positions and later packets,
 * covering the dropout and misorder windows, the 16-bit wrap and timestamp fits on a 90 kHz clock.
 */
#include "rtc/rtp/sequence_validator.h"

#include <gtest/gtest.h>

namespace streamhop::rtc::rtp {
namespace {

using namespace std::chrono_literals;

// Each case: a stream standing at (seq, ts) when it arrived, and a packet (seq, ts) arriving
// ms later, with the number of sequence numbers allowed ahead (0: the dropout window).
TEST(SequenceValidatorTest, Continues) {
  struct Case {
    const char* name;
    uint16_t at;
    uint32_t atTs;
    uint16_t seq;
    uint32_t ts;
    int ms;
    bool want;
    // 0 selects the overload without ahead, so the default dropout window of 3000 applies.
    uint16_t ahead = 0;
    // 90000 ticks per second makes the 10 s slack 900000 ticks; the last case sets 0 to turn
    // timestamp checks off.
    uint32_t clock_rate = 90000;
  };
  // Worked edges: 3100 is exactly 3000 ahead of 100; 64636 is exactly 1000 behind 100 across the
  // wrap; after 60000 ms a step of 5400000 ticks is allowed up to 5400000 + 900000, but after
  // 40000 ms only up to 4500000; 24 hours exceeds 2^31 / 90000 * 1000 = 23860000 ms.
  const Case cases[] = {
      {"the next one", 100, 9000, 101, 9000, 1, true},
      {"the next one across the wrap", 65535, 900, 0, 1800, 10, true},
      {"a gap within the dropout window", 100, 0, 3100, 1800, 10, true},
      {"a gap beyond it", 100, 0, 3101, 1800, 10, false},
      {"a gap within a narrower window", 100, 0, 1100, 1800, 10, true, 1000},
      {"and beyond it", 100, 0, 1101, 1800, 10, false, 1000},
      {"behind within the misorder window, across the wrap", 100, 9000, 64636, 0, 13, true},
      {"behind beyond it", 5000, 90000, 3999, 0, 10, false},
      {"a timestamp that does not fit", 101, 1800, 102, 0x80000000u, 20, false},
      {"a timestamp far ahead fits after as long a silence", 100, 0, 101, 60 * 90000, 60000, true},
      {"but not sooner", 100, 0, 101, 60 * 90000, 40000, false},
      {"a timestamp ahead by the slack fits at once", 100, 0, 101, 10 * 90000, 0, true},
      {"a timestamp behind by more than the slack", 100, 2000000, 99, 2000000 - 11 * 90000, 10, false},
      {"and by less", 100, 2000000, 98, 2000000 - 9 * 90000, 20, true},
      {"past what 32 bits of timestamp tell apart", 100, 0, 101, 0x80000000u, 24 * 3600 * 1000, true},
      {"without a media clock timestamps are not judged", 100, 0, 101, 0x80000000u, 10, true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SequenceValidator::Options o;
    o.clock_rate = c.clock_rate;
    SequenceValidator v(o);
    // Only now - t0 enters the result, so any base time point works as long as every case uses the
    // same one.
    const auto t0 = SequenceValidator::Clock::time_point{} + 1h;
    const SequencePosition pos{c.at, c.atTs, t0};
    const auto now = t0 + std::chrono::milliseconds(c.ms);
    // With ahead left at 0 the default-window overload is called, so that path is also covered.
    EXPECT_EQ(c.ahead ? v.Continues(pos, c.seq, c.ts, now, c.ahead) : v.Continues(pos, c.seq, c.ts, now), c.want);
  }
}

}  // namespace
}  // namespace streamhop::rtc::rtp
