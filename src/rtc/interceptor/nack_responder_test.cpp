#include "rtc/interceptor/nack_responder.h"

#include <gtest/gtest.h>

#include "rtc/interceptor/testing/fakes.h"

using namespace streamhop;
using namespace streamhop::rtc;
using namespace streamhop::rtc::interceptor;
namespace fakes = streamhop::rtc::interceptor::testing;

namespace {

std::shared_ptr<NackResponderInterceptor> New(uint16_t size, std::function<bool(const StreamInfo&)> filter = {}) {
  auto f = NewNackResponderInterceptor({size, std::move(filter)});
  auto i = f->NewInterceptor("pc");
  EXPECT_TRUE(i);
  return std::dynamic_pointer_cast<NackResponderInterceptor>(*i);
}

StreamInfo Stream(uint32_t ssrc, bool nack) {
  StreamInfo s;
  s.ssrc = ssrc;
  if (nack) s.rtcp_feedback.push_back({"nack", ""});
  return s;
}

rtcp::PacketPtr Nack(uint32_t media, std::vector<uint16_t> seqs) {
  auto n = std::make_shared<rtcp::TransportLayerNack>();
  n->mediaSSRC = media;
  n->nacks = rtcp::NackPairsFromSequenceNumbers(seqs);
  return n;
}

}  // namespace

TEST(NackResponderTest, ResendsOnlyWhatItStillHolds) {
  auto r = New(8);
  auto sink = std::make_shared<fakes::RecordingRTPWriter>();
  auto w = r->BindLocalStream(Stream(1, true), sink);
  // 65530..65539 wraps; with 8 slots, 65530 and 65531 have been overwritten.
  for (int i = 0; i < 10; i++) {
    Attributes a;
    std::vector<uint8_t> payload{static_cast<uint8_t>(i)};
    ASSERT_TRUE(w->Write(fakes::RTPHeader(1, static_cast<uint16_t>(65530 + i), i), payload, a));
  }
  sink->Take();

  struct Case {
    const char* name;
    std::vector<uint16_t> asked;
    std::vector<uint16_t> resent;
  } cases[] = {
      {"held, across the wrap", {65535, 0, 3}, {65535, 0, 3}},
      {"overwritten by newer packets", {65530, 65531}, {}},
      {"never sent", {100, 4}, {}},
      {"mixed", {65532, 65533, 100}, {65532, 65533}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = std::make_shared<fakes::ScriptedReader>();
    in->AddRTCP({Nack(1, c.asked), Nack(99, {3})});  // another SSRC: not ours
    auto rr = r->BindRTCPReader(in);
    EXPECT_EQ(fakes::Drain(*rr), 1);
    auto got = sink->Take();
    std::vector<uint16_t> seqs;
    for (auto& p : got) {
      seqs.push_back(p.header.sequenceNumber);
      // The original packet, payload and all.
      EXPECT_EQ(p.payload.at(0), static_cast<uint8_t>(static_cast<uint16_t>(p.header.sequenceNumber - 65530)));
    }
    EXPECT_EQ(seqs, c.resent);
  }
  base::json::Json e = base::json::Json::object();
  r->PopulateOutboundRTP(1, e);
  EXPECT_EQ(e["retransmittedPacketsSent"], 5);
}

TEST(NackResponderTest, FilterAndSizes) {
  // Default filter: only streams that negotiated nack.
  auto r = New(16);
  auto sink = std::make_shared<fakes::RecordingRTPWriter>();
  auto plain = r->BindLocalStream(Stream(2, false), sink);
  EXPECT_EQ(plain, sink) << "a stream without nack feedback is not wrapped";
  auto all = New(16, AllStreams);
  EXPECT_NE(all->BindLocalStream(Stream(2, false), sink), sink);

  for (uint16_t bad : {0, 3, 1000}) EXPECT_FALSE(NewNackResponderInterceptor({bad, {}})->NewInterceptor("pc")) << bad;
  EXPECT_TRUE(NewNackResponderInterceptor({1, {}})->NewInterceptor("pc"));
  EXPECT_TRUE(NewNackResponderInterceptor({32768, {}})->NewInterceptor("pc"));
}

TEST(NackResponderTest, GarbageRTCPPassesThrough) {
  auto r = New(16);
  auto in = std::make_shared<fakes::ScriptedReader>();
  in->Add({0x81, 0xcd, 0x00});  // cut short
  in->Add({});
  auto rr = r->BindRTCPReader(in);
  EXPECT_EQ(fakes::Drain(*rr), 2);
}
