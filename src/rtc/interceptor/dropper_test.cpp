/*
 * Checks the dropper from outside: the fraction of packets passed by writes and by reads at
 * several rates, that a rate change applies to the next packet, and that RandomFraction spans [0,
 * 1). Each case builds a fresh rate holder, factory and interceptor, binds a recording writer and
 * a scripted reader, and counts what gets through.
 */
#include "rtc/interceptor/dropper.h"

#include <gtest/gtest.h>

#include "rtc/interceptor/testing/fakes.h"

using namespace streamhop;
using namespace streamhop::rtc::interceptor;
namespace icpt = streamhop::rtc::interceptor;
namespace fakes = streamhop::rtc::interceptor::testing;

TEST(PacketDropperTest, RatesBothDirections) {
  constexpr int kPackets = 20000;
  struct Case {
    double rate;
    double expect_passed;  // fraction
    double tolerance;
  } cases[] = {{0, 1, 0}, {-1, 1, 0}, {0.25, 0.75, 0.02}, {1, 0, 0}, {2, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    auto rate = NewPacketDropperDropRate(c.rate);
    auto f = NewPacketDropperInterceptor(rate);
    auto i = *f->NewInterceptor("pc");
    auto sink = std::make_shared<fakes::RecordingRTPWriter>();
    auto w = i->BindLocalStream({}, sink);
    std::vector<uint8_t> payload(50);
    for (int n = 0; n < kPackets; n++) {
      icpt::Attributes a;
      auto r = w->Write(fakes::RTPHeader(1, static_cast<uint16_t>(n), 0), payload, a);
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, payload.size()) << "a dropped packet still reports its length";
    }
    EXPECT_NEAR(sink->Take().size() / double(kPackets), c.expect_passed, c.tolerance);

    auto in = std::make_shared<fakes::ScriptedReader>();
    for (int n = 0; n < kPackets; n++) in->AddRTP(fakes::RTPHeader(1, static_cast<uint16_t>(n), 0), {1});
    auto r = i->BindRemoteStream({}, in);
    // At rate 1 no read returns a packet; the first read ends with the stream's failure.
    EXPECT_NEAR(fakes::Drain(*r) / double(kPackets), c.expect_passed, c.tolerance);
  }
}

TEST(PacketDropperTest, RateChangesApplyToTheNextPacket) {
  auto rate = NewPacketDropperDropRate(1);
  auto i = *NewPacketDropperInterceptor(rate)->NewInterceptor("pc");
  auto sink = std::make_shared<fakes::RecordingRTPWriter>();
  auto w = i->BindLocalStream({}, sink);
  icpt::Attributes a;
  std::vector<uint8_t> p{1};
  // At rate 1 sequence 1 is dropped, yet the write still succeeds.
  ASSERT_TRUE(w->Write(fakes::RTPHeader(1, 1, 0), p, a));
  rate->Set(0);
  ASSERT_TRUE(w->Write(fakes::RTPHeader(1, 2, 0), p, a));
  auto got = sink->Take();
  ASSERT_EQ(got.size(), 1u);
  // Only sequence 2, written after Set(0), reached the sink.
  EXPECT_EQ(got[0].header.sequenceNumber, 2);
}

TEST(PacketDropperTest, RandomFractionRange) {
  double lo = 1, hi = 0;
  for (int i = 0; i < 10000; i++) {
    double f = RandomFraction();
    ASSERT_GE(f, 0);
    ASSERT_LT(f, 1);
    lo = std::min(lo, f);
    hi = std::max(hi, f);
  }
  // With 10000 uniform draws, the chance that none falls below 0.01 is 0.99^10000, about e^-100,
  // so a failure here points at the range and not at chance.
  EXPECT_LT(lo, 0.01);
  EXPECT_GT(hi, 0.99);
}
