/*
 * Drives a StatsInterceptor through its inbound RTP hook and both RTCP hooks, then checks the loss
 * and the feedback counters in the report entries.
 */
#include "rtc/interceptor/stats.h"

#include <gtest/gtest.h>

#include "rtc/interceptor/testing/fakes.h"

using namespace streamhop;
using namespace streamhop::rtc;
using namespace streamhop::rtc::interceptor;
namespace fakes = streamhop::rtc::interceptor::testing;

TEST(StatsTest, InboundLossAndFeedbackBothWays) {
  auto s = std::make_shared<StatsInterceptor>(StatsOptions{});
  StreamInfo in_info;
  in_info.ssrc = 10;
  in_info.clock_rate = 90000;
  StreamInfo out_info;
  out_info.ssrc = 20;
  auto in = std::make_shared<fakes::ScriptedReader>();
  auto reader = s->BindRemoteStream(in_info, in);
  s->BindLocalStream(out_info, std::make_shared<fakes::RecordingRTPWriter>());
  // Sequences 3 and 4 are missing, which gives the 2 lost packets checked below.
  for (uint16_t seq : {1, 2, 5, 6}) in->AddRTP(fakes::RTPHeader(10, seq, seq * 3000u), {1});
  fakes::Drain(*reader);

  auto out = std::make_shared<fakes::RecordingRTCPWriter>();
  auto w = s->BindRTCPWriter(out);
  auto nack = std::make_shared<rtcp::TransportLayerNack>();
  nack->mediaSSRC = 10;
  nack->nacks = {{3, 1}};
  auto pli = std::make_shared<rtcp::PictureLossIndication>();
  pli->mediaSSRC = 10;
  Attributes a;
  // Sent feedback about SSRC 10, the received stream: one NACK and two PLIs.
  ASSERT_TRUE(w->Write({nack, pli, pli}, a));

  auto rtcp_in = std::make_shared<fakes::ScriptedReader>();
  auto got_nack = std::make_shared<rtcp::TransportLayerNack>();
  got_nack->mediaSSRC = 20;
  got_nack->nacks = {{9, 0}};
  // Two received NACKs about SSRC 20, the sent stream, in one compound packet.
  rtcp_in->AddRTCP({got_nack, got_nack});
  auto rr = s->BindRTCPReader(rtcp_in);
  fakes::Drain(*rr);

  auto e = base::json::Json::object();
  s->PopulateInboundRTP({10, 0, 0}, e);
  EXPECT_EQ(e["packetsLost"], 2);
  EXPECT_EQ(e["nackCount"], 1);
  EXPECT_EQ(e["pliCount"], 2);
  EXPECT_EQ(e["firCount"], 0);
  EXPECT_TRUE(e["jitter"].is_number());
  auto o = base::json::Json::object();
  s->PopulateOutboundRTP(20, o);
  EXPECT_EQ(o["nackCount"], 2);
  auto none = base::json::Json::object();
  s->PopulateInboundRTP({99, 0, 0}, none);
  // An SSRC with no bound stream leaves the entry empty.
  EXPECT_TRUE(none.empty());
}
