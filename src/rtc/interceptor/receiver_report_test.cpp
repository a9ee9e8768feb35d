/*
 * Tests the receiver report interceptor, mostly with a fake clock: loss across a sequence-number
 * wrap and per interval, the last sender report and its delay, jitter under uneven arrival, and
 * periodic writes that stop on Close. Packets reach the interceptor through its read hooks as
 * scripted readers are drained, and reports come from calling BuildReports directly, which also
 * closes a loss interval.
 */
#include "rtc/interceptor/receiver_report.h"

#include <gtest/gtest.h>

#include "base/testing/clock.h"
#include "rtc/interceptor/testing/fakes.h"

using namespace streamhop;
using namespace streamhop::rtc;
using namespace streamhop::rtc::interceptor;
namespace fakes = streamhop::rtc::interceptor::testing;
using streamhop::base::testing::FakeClock;
using namespace std::chrono_literals;

namespace {

// One remote stream, SSRC 0x1234 at 48 kHz, with its RTP and RTCP readers bound; time moves only
// when the test advances the clock.
struct Fixture {
  std::shared_ptr<FakeClock> clock = FakeClock::New();
  std::shared_ptr<ReceiverReportInterceptor> rr;
  std::shared_ptr<fakes::ScriptedReader> media = std::make_shared<fakes::ScriptedReader>();
  std::shared_ptr<fakes::ScriptedReader> rtcp_in = std::make_shared<fakes::ScriptedReader>();
  RTPReaderPtr reader;
  RTCPReaderPtr rtcp_reader;
  Fixture() {
    ReceiverReportOptions o;
    o.clock = clock;
    rr = std::make_shared<ReceiverReportInterceptor>(o);
    StreamInfo info;
    info.ssrc = 0x1234;
    info.clock_rate = 48000;
    reader = rr->BindRemoteStream(info, media);
    rtcp_reader = rr->BindRTCPReader(rtcp_in);
  }
  // Expects exactly one report holding one block; each call also starts a new loss interval.
  const rtcp::ReceptionReport Report() {
    auto r = rr->BuildReports(clock->WallNow());
    EXPECT_EQ(r.size(), 1u);
    auto* p = dynamic_cast<rtcp::ReceiverReport*>(r.at(0).get());
    EXPECT_EQ(p->reports.size(), 1u);
    return p->reports.at(0);
  }
};

}  // namespace

TEST(ReceiverReportTest, LossAcrossWrapAndFractionPerInterval) {
  Fixture f;
  EXPECT_TRUE(f.rr->BuildReports(f.clock->WallNow()).empty()) << "no report before the first packet";
  // 65530..65539 (wrapping) with 65533 and 2 missing, plus a duplicate-free reordering.
  for (int i : {0, 1, 2, 4, 5, 6, 7, 9, 8}) {
    f.media->AddRTP(fakes::RTPHeader(0x1234, static_cast<uint16_t>(65530 + i), static_cast<uint32_t>(i * 960)), {1, 2});
  }
  EXPECT_EQ(fakes::Drain(*f.reader), 9);
  auto r = f.Report();
  EXPECT_EQ(r.ssrc, 0x1234u);
  EXPECT_EQ(r.lastSequenceNumber, 65536u + 3);  // 65539 with one cycle
  // 65530 through 65539 make ten expected; nine arrived, with only 65533 missing, so one is lost
  // and the fraction is (1 << 8) / 10 = 25.
  EXPECT_EQ(r.totalLost, 1);
  EXPECT_EQ(r.fractionLost, 256 / 10);
  // The next interval: nothing lost, fraction back to 0, total unchanged.
  for (int i = 10; i < 20; i++) f.media->AddRTP(fakes::RTPHeader(0x1234, static_cast<uint16_t>(65530 + i), 0), {1});
  fakes::Drain(*f.reader);
  // Ten more expected and ten received since the first report's priors: the interval loss is 0.
  r = f.Report();
  EXPECT_EQ(r.fractionLost, 0);
  EXPECT_EQ(r.totalLost, 1);
}

TEST(ReceiverReportTest, LastSenderReportAndDelay) {
  Fixture f;
  f.media->AddRTP(fakes::RTPHeader(0x1234, 1, 0), {1});
  fakes::Drain(*f.reader);
  auto sr = std::make_shared<rtcp::SenderReport>();
  sr->ssrc = 0x1234;
  sr->ntpTime = 0x1122334455667788ULL;
  auto other = std::make_shared<rtcp::SenderReport>();
  other->ssrc = 0x9999;  // not ours: ignored
  other->ntpTime = 1;
  f.rtcp_in->AddRTCP({sr, other});
  // The whole compound is one read through the hook.
  EXPECT_EQ(fakes::Drain(*f.rtcp_reader), 1);
  f.clock->Advance(500ms);
  auto r = f.Report();
  EXPECT_EQ(r.lastSenderReport, 0x33445566u);
  // 500 ms since the SR arrived, times 65536.
  EXPECT_NEAR(r.delay, 32768, 2);
}

TEST(ReceiverReportTest, JitterGrowsWithUnevenArrival) {
  Fixture f;
  // 20 ms of media per packet, arriving alternately 10 and 30 ms apart.
  for (int i = 0; i < 50; i++) {
    // 960 units are 20 ms at 48 kHz; arrivals 30 and 10 ms apart are 1440 and 480 units, so the
    // transit difference is 480 units each time.
    f.media->AddRTP(fakes::RTPHeader(0x1234, static_cast<uint16_t>(i), static_cast<uint32_t>(i * 960)), {1});
    fakes::Drain(*f.reader);
    f.clock->Advance((i % 2) ? 10ms : 30ms);
  }
  auto r = f.Report();
  // |D| is 480 timestamp units each time; the estimate converges towards it.
  EXPECT_GT(r.jitter, 300u);
  EXPECT_LE(r.jitter, 480u);
}

TEST(ReceiverReportTest, WritesPeriodicallyUntilClosed) {
  // Real clock and ticker: the test waits for writes that actually happen.
  ReceiverReportOptions o;
  o.interval = 5ms;
  auto rr = std::make_shared<ReceiverReportInterceptor>(o);
  auto out = std::make_shared<fakes::RecordingRTCPWriter>();
  rr->BindRTCPWriter(out);
  auto in = std::make_shared<fakes::ScriptedReader>();
  StreamInfo info;
  info.ssrc = 7;
  auto r = rr->BindRemoteStream(info, in);
  in->AddRTP(fakes::RTPHeader(7, 1, 0), {1});
  fakes::Drain(*r);
  // Polls for up to a second, until two reports have been written.
  for (int i = 0; i < 200 && out->Count() < 2; i++) std::this_thread::sleep_for(5ms);
  EXPECT_GE(out->Count(), 2u);
  ASSERT_TRUE(rr->Close());
  // Drops what was written before the close; nothing may arrive in the 20 ms after it.
  out->Take();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(out->Count(), 0u);
}
