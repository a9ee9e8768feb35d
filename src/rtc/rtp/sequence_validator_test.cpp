#include "rtc/rtp/sequence_validator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace streamhop::rtc::rtp {
namespace {

using namespace std::chrono_literals;

// Each case is a run of packets (sequence number, timestamp, arrival in ms) and the verdict
// on each: C continues, R restarted, J a jump (dropped).
TEST(SequenceValidatorTest, Cases) {
  struct Step {
    uint16_t seq;
    uint32_t ts;
    int ms;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string want;
    uint32_t clock_rate = 90000;
  };
  std::vector<Step> parallel, randomNumbers;
  for (int i = 0; i < 20; i++) {
    // The forged run comes in bursts of five between the old one's packets.
    parallel.push_back({static_cast<uint16_t>(100 + i), static_cast<uint32_t>(i * 1800), i * 20});
    for (int k = 0; k < 5; k++)
      parallel.push_back({static_cast<uint16_t>(20000 + 5 * i + k), static_cast<uint32_t>(i * 1800), i * 20 + 1});
  }
  std::string parallelWant;
  for (int i = 0; i < 20; i++) parallelWant += "CJJJJJ";
  randomNumbers.push_back({100, 0, 0});
  for (int i = 0; i < 30; i++)
    randomNumbers.push_back({static_cast<uint16_t>(20000 + 977 * i), static_cast<uint32_t>(i * 1800), 500 + i * 300});
  const Case cases[] = {
      {"in order across the wrap", {{65534, 0, 0}, {65535, 900, 10}, {0, 1800, 20}, {1, 2700, 30}}, "CCCC"},
      {"small reorder and a late copy within the misorder window",
       {{100, 9000, 0}, {103, 9900, 10}, {101, 9300, 11}, {102, 9600, 12}, {64736, 0, 13}},
       "CCCCC"},
      {"a gap within the dropout window", {{100, 0, 0}, {3100, 1800, 10}}, "CC"},
      {"a gap beyond it", {{100, 0, 0}, {3101, 1800, 10}}, "CJ"},
      {"behind beyond the misorder window", {{5000, 90000, 0}, {3999, 0, 10}}, "CJ"},
      {"a jump alone is dropped and the old numbers go on",
       {{100, 0, 0}, {40000, 0, 10}, {101, 900, 20}, {102, 1800, 30}},
       "CJCC"},
      {"a restart is believed once the old numbers went quiet, and the old ones are then a jump",
       {{100, 0, 0},
        {101, 900, 20},
        {9000, 77, 40},
        {9001, 977, 60},
        {9002, 1877, 80},
        {9003, 2777, 250},
        {9004, 3677, 270},
        {102, 1800, 280}},
       "CCJJJRCJ"},
      {"a restart after a pause is believed at its third packet",
       {{100, 0, 0}, {20000, 5, 1000}, {20001, 905, 1010}, {20002, 1805, 1020}, {20003, 2705, 1030}},
       "CJJRC"},
      {"copies of a jump's packets from a second path neither confirm nor break it",
       {{100, 0, 0}, {9000, 0, 300}, {9000, 0, 301}, {9001, 900, 302}, {9000, 0, 303}, {9002, 1800, 304}},
       "CJJJJR"},
      {"a run beside the old numbers never takes over", parallel, parallelWant},
      {"numbers that do not follow on never restart", randomNumbers, "C" + std::string(30, 'J')},
      {"a timestamp that does not fit is a jump",
       {{100, 0, 0}, {101, 1800, 20}, {102, 0x80000000u, 40}, {103, 3600, 60}},
       "CCJC"},
      {"a timestamp far ahead fits after as long a silence", {{100, 0, 0}, {101, 60 * 90000, 60000}}, "CC"},
      {"but not sooner", {{100, 0, 0}, {101, 60 * 90000, 40000}}, "CJ"},
      {"a timestamp behind by more than the slack is a jump",
       {{100, 2000000, 0}, {99, 2000000 - 11 * 90000, 10}, {98, 2000000 - 9 * 90000, 20}},
       "CJC"},
      {"without a media clock timestamps are not judged", {{100, 0, 0}, {101, 0x80000000u, 10}}, "CC", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SequenceValidator::Options o;
    o.clock_rate = c.clock_rate;
    SequenceValidator v(o);
    const auto t0 = SequenceValidator::Clock::time_point{} + 1h;
    std::string got;
    for (const auto& s : c.steps) {
      switch (v.Check(s.seq, s.ts, t0 + std::chrono::milliseconds(s.ms))) {
        case SequenceValidator::Verdict::kContinues:
          got += 'C';
          break;
        case SequenceValidator::Verdict::kRestarted:
          got += 'R';
          break;
        case SequenceValidator::Verdict::kJump:
          got += 'J';
          break;
      }
    }
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace streamhop::rtc::rtp
