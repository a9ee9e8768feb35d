/*
 * Checks one sender report against a fake clock, and that a stream reports nothing before sending
 * and after unbinding.
 */
#include "rtc/interceptor/sender_report.h"

#include <gtest/gtest.h>

#include "base/testing/clock.h"
#include "rtc/interceptor/testing/fakes.h"

using namespace streamhop;
using namespace streamhop::rtc;
using namespace streamhop::rtc::interceptor;
namespace fakes = streamhop::rtc::interceptor::testing;
using streamhop::base::testing::FakeClock;
using namespace std::chrono_literals;

TEST(SenderReportTest, TimesAndCounts) {
  auto clock = FakeClock::New();
  SenderReportOptions o;
  o.clock = clock;
  auto sr = std::make_shared<SenderReportInterceptor>(o);
  StreamInfo info;
  info.ssrc = 42;
  info.clock_rate = 90000;
  auto sink = std::make_shared<fakes::RecordingRTPWriter>();
  auto w = sr->BindLocalStream(info, sink);
  EXPECT_TRUE(sr->BuildReports(clock->WallNow()).empty()) << "nothing sent yet";
  std::vector<uint8_t> payload(100);
  for (int i = 0; i < 3; i++) {
    Attributes a;
    // Timestamps 4294967000, 4294967100 and 4294967200 lie just below the 32-bit wrap.
    ASSERT_TRUE(w->Write(fakes::RTPHeader(42, static_cast<uint16_t>(i), 4294967000u + i * 100), payload, a));
  }
  EXPECT_EQ(sink->Take().size(), 3u);
  clock->Advance(100ms);
  auto r = sr->BuildReports(clock->WallNow());
  ASSERT_EQ(r.size(), 1u);
  auto* p = dynamic_cast<rtcp::SenderReport*>(r[0].get());
  EXPECT_EQ(p->ssrc, 42u);
  EXPECT_EQ(p->packetCount, 3u);
  EXPECT_EQ(p->octetCount, 300u);
  // Last timestamp 4294967200 plus 100 ms at 90 kHz, wrapping.
  EXPECT_EQ(p->rtpTime, static_cast<uint32_t>(4294967200u + 9000u));
  EXPECT_EQ(p->ntpTime, ToNTP(clock->WallNow()));
  // The upper 32 bits are Unix seconds plus the 2208988800-second offset from 1900; the test
  // expects the fake clock's wall time at 1700000000 Unix seconds.
  EXPECT_EQ(p->ntpTime >> 32, 1700000000u + 2208988800u);

  sr->UnbindLocalStream(info);
  EXPECT_TRUE(sr->BuildReports(clock->WallNow()).empty());
}
