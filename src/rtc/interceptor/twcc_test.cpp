/*
 * Drives the TWCC receiver interceptor end to end: a fixture feeds RTP packets through the wrapped
 * reader while a fake clock stamps their arrivals, and the tests inspect the feedback
 * BuildFeedback returns.
 */
#include "rtc/interceptor/twcc.h"

#include <gtest/gtest.h>

#include "base/testing/clock.h"
#include "rtc/interceptor/testing/fakes.h"
#include "rtc/rtcp/twcc.h"

using namespace streamhop;
using namespace streamhop::rtc;
using namespace streamhop::rtc::interceptor;
namespace fakes = streamhop::rtc::interceptor::testing;
using streamhop::base::testing::FakeClock;
using namespace std::chrono_literals;

namespace {

struct Fixture {
  std::shared_ptr<FakeClock> clock = FakeClock::New();
  std::shared_ptr<TWCCReceiverInterceptor> t;
  std::shared_ptr<fakes::ScriptedReader> in = std::make_shared<fakes::ScriptedReader>();
  RTPReaderPtr reader;
  // with_ext false leaves the transport-wide extension out of the stream info, so BindRemoteStream
  // should hand back the scripted reader itself.
  explicit Fixture(bool with_ext = true) {
    clock->Advance(1s);
    TWCCOptions o;
    o.clock = clock;
    t = std::make_shared<TWCCReceiverInterceptor>(o);
    StreamInfo info;
    info.ssrc = 5;
    if (with_ext) info.rtp_header_extensions.push_back({kTransportCCURI, 3});
    reader = t->BindRemoteStream(info, in);
  }
  void Arrive(uint16_t seq) {
    auto h = fakes::RTPHeader(5, seq, 0);
    // The sequence number goes in big-endian under id 3, matching how RecordingReader reads it.
    uint8_t ext[2] = {static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
    ASSERT_TRUE(h.SetExtension(3, ext));
    in->AddRTP(h, {1, 2, 3});
    std::vector<uint8_t> buf(1500);
    Attributes a;
    ASSERT_TRUE(reader->Read(buf, a));
  }
  rtcp::TransportLayerCC One() {
    auto fb = t->BuildFeedback();
    EXPECT_EQ(fb.size(), 1u);
    // Expects exactly one packet and copies it out as a TransportLayerCC; fb.at throws when the
    // vector is empty.
    return *dynamic_cast<rtcp::TransportLayerCC*>(fb.at(0).get());
  }
};

using S = rtcp::StatusSymbol;

}  // namespace

TEST(TWCCTest, ReportsArrivalsAndGapsAcrossTheWrap) {
  Fixture f;
  EXPECT_TRUE(f.t->BuildFeedback().empty());
  // 65534, 65535 and 1 unwrap to consecutive values across the wrap with 0 missing, so there are
  // four statuses from 65534, the third not received; the 1 ms spacing yields small deltas.
  for (uint16_t s : {65534, 65535, 1}) {
    f.Arrive(s);
    f.clock->Advance(1ms);
  }
  auto fb = f.One();
  EXPECT_EQ(fb.mediaSSRC, 5u);
  EXPECT_EQ(fb.baseSequenceNumber, 65534);
  EXPECT_EQ(fb.Statuses(), (std::vector<S>{S::SmallDelta, S::SmallDelta, S::NotReceived, S::SmallDelta}));
  EXPECT_EQ(fb.fbPktCount, 0);
  // The next feedback starts after the last one; a late packet from before it is not reported.
  f.Arrive(0);
  f.Arrive(2);
  fb = f.One();
  EXPECT_EQ(fb.baseSequenceNumber, 2);
  EXPECT_EQ(fb.packetStatusCount, 1);
  EXPECT_EQ(fb.fbPktCount, 1);
  EXPECT_TRUE(f.t->BuildFeedback().empty());
}

TEST(TWCCTest, LongGapKeepsOnlyTheNewestSpan) {
  Fixture f;
  f.Arrive(10);
  f.Arrive(10 + 5000);
  auto fb = f.One();
  EXPECT_EQ(fb.packetStatusCount, TWCCReceiverInterceptor::kMaxStatuses);
  // 5010 − 2048 + 1 = 2963, the first of the newest 2048 statuses; the arrival at 10 is dropped.
  EXPECT_EQ(fb.baseSequenceNumber, static_cast<uint16_t>(5010 - TWCCReceiverInterceptor::kMaxStatuses + 1));
}

TEST(TWCCTest, StreamsWithoutTheExtensionAreNotWrapped) {
  Fixture f(false);
  EXPECT_EQ(f.reader, f.in);
}
