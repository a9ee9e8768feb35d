/*
 * Exercises the NACK generator through a fixture that binds one media stream and its RTX stream to
 * a generator from the factory, feeds them scripted RTP, and runs ticks by hand on a fake clock.
 * Each test drops sequence numbers, reads back the NACKs a tick would send, then delivers
 * retransmissions or late originals. It then checks the stream's repair counters and the
 * inbound-rtp keys they become. The last test lets the generator's own ticker run on the real
 * clock, to check that NACKs are written and that they stop after Close.
 */
#include "rtc/interceptor/nack_generator.h"

#include <gtest/gtest.h>

#include "base/testing/clock.h"
#include "rtc/interceptor/testing/fakes.h"
#include "rtc/rtp/errors.h"

using namespace streamhop;
using namespace streamhop::rtc::interceptor;
using namespace std::chrono_literals;
namespace icpt = streamhop::rtc::interceptor;
namespace fakes = streamhop::rtc::interceptor::testing;

namespace {

constexpr uint32_t kMedia = 1000, kRtx = 2000;

// Each Fixture has its own factory, generator and clock, so counters never carry from one case to
// the next; the loops below build a fresh one per case.
struct Fixture {
  std::shared_ptr<base::testing::FakeClock> clock = base::testing::FakeClock::New();
  std::shared_ptr<GeneratorInterceptorFactory> factory;
  std::shared_ptr<GeneratorInterceptor> g;
  std::shared_ptr<fakes::ScriptedReader> media = std::make_shared<fakes::ScriptedReader>();
  std::shared_ptr<fakes::ScriptedReader> rtx = std::make_shared<fakes::ScriptedReader>();
  icpt::RTPReaderPtr media_reader, rtx_reader;
  uint16_t rtx_seq = 0;

  explicit Fixture(uint16_t max_nacks = 0, std::string id = "pc-test") {
    clock->Advance(100s);
    // The tests call tickOnce directly, so the 20 ms interval only drives the generator's own
    // ticker. The last option swaps in the fake clock, so each repair delay is exactly the time
    // advanced.
    factory = NewGeneratorInterceptor({GeneratorInterval(20ms), GeneratorMaxNacksPerPacket(max_nacks),
                                       [this](GeneratorInterceptor& gi) -> base::Status {
                                         gi.clock = clock;
                                         return {};
                                       }});
    // Registration happens before NewInterceptor, so the generator built next can be found by
    // lookupNackRepairStats under id.
    RegisterNackRepairStats(*factory);
    g = std::dynamic_pointer_cast<GeneratorInterceptor>(*factory->NewInterceptor(id));
    icpt::StreamInfo mi;
    mi.ssrc = kMedia;
    // ssrc_rtx ties kRtx to kMedia, so retransmissions read from the RTX stream are credited to
    // the media stream's counters.
    mi.ssrc_rtx = kRtx;
    mi.mime_type = "video/H264";
    // The nack feedback is what gives the media stream repair state; SSRC 77 in
    // StatsKeysAndRegistration shows a stream bound without it.
    mi.rtcp_feedback = {{"nack", ""}, {"nack", "pli"}};
    media_reader = g->BindRemoteStream(mi, media);
    icpt::StreamInfo ri;
    ri.ssrc = kRtx;
    ri.mime_type = "video/RTX";
    rtx_reader = g->BindRemoteStream(ri, rtx);
  }
  ~Fixture() { g->Close(); }
  void Media(std::initializer_list<int> seqs) {
    for (int s : seqs) media->AddRTP(fakes::RTPHeader(kMedia, static_cast<uint16_t>(s), 0, 98), {1, 2, 3});
    fakes::Drain(*media_reader);
  }
  void Repair(int seq, size_t payload = 10) {
    // The first two bytes hold the original sequence number, big-endian, and are followed by bytes
    // of 7. Only the bytes after those two are counted, so Repair(3, 100) adds 100 to
    // RetransmittedBytesReceived.
    std::vector<uint8_t> p(payload + 2, 7);
    p[0] = static_cast<uint8_t>(seq >> 8);
    p[1] = static_cast<uint8_t>(seq);
    // Each retransmission takes the next RTX sequence number, independent of the media numbers.
    rtx->AddRTP(fakes::RTPHeader(kRtx, rtx_seq++, 0, 99), p);
    fakes::Drain(*rtx_reader);
  }
  // One tick; returns the requested numbers.
  std::vector<uint16_t> Tick() {
    auto pkts = g->tickOnce(clock->Now(), 1);
    std::vector<uint16_t> seqs;
    for (auto& p : pkts) {
      // Every packet a tick returns must be a generic NACK for the media SSRC; its pairs are
      // expanded into plain numbers in order.
      auto* n = dynamic_cast<rtc::rtcp::TransportLayerNack*>(p.get());
      EXPECT_EQ(n->mediaSSRC, kMedia);
      for (auto s : rtc::rtcp::SequenceNumbersFromNackPairs(n->nacks)) seqs.push_back(s);
    }
    return seqs;
  }
  RepairStats Stats() { return g->RepairStats(kMedia).first; }
};

}  // namespace

TEST(GeneratorTest, RepairDelayBuckets) {
  struct Case {
    std::chrono::milliseconds delay;
    int bucket;
  } cases[] = {{150ms, 0}, {199ms, 0}, {200ms, 1}, {499ms, 1}, {500ms, 2}, {1000ms, 3}, {3000ms, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.delay.count());
    Fixture f;
    // Packets 1, 2 and 4 leave only 3 missing, so the first tick asks for 3 alone.
    f.Media({1, 2, 4});
    EXPECT_EQ(f.Tick(), (std::vector<uint16_t>{3}));
    f.clock->Advance(c.delay);
    f.Repair(3, 100);
    auto s = f.Stats();
    EXPECT_EQ(s.PacketsRequested, 1u);
    EXPECT_EQ(s.PacketsRepaired, 1u);
    EXPECT_EQ(s.RepairDelayCount, 1u);
    EXPECT_EQ(s.TotalRepairDelay, c.delay);
    EXPECT_EQ(s.RetransmittedPacketsReceived, 1u);
    EXPECT_EQ(s.RetransmittedBytesReceived, 100u);
    uint64_t buckets[] = {s.RepairsUnder200ms, s.Repairs200To500ms, s.Repairs500To1000ms, s.RepairsOver1000ms};
    for (int b = 0; b < 4; b++) EXPECT_EQ(buckets[b], b == c.bucket ? 1u : 0u) << b;
    EXPECT_TRUE(f.Tick().empty()) << "repaired: no longer asked for";
  }
}

TEST(GeneratorTest, RepeatedRequestsAndCap) {
  Fixture f;
  f.Media({1, 3});
  // An unanswered number is asked for again on every tick; NACKRequestsSent counts each request,
  // while PacketsRequested counts the number once.
  for (int i = 0; i < 3; i++) EXPECT_EQ(f.Tick(), (std::vector<uint16_t>{2}));
  f.Repair(2);
  auto s = f.Stats();
  EXPECT_EQ(s.NACKRequestsSent, 3u);
  EXPECT_EQ(s.PacketsRequested, 1u);

  Fixture capped(50);
  capped.Media({1, 3});
  int asked = 0;
  // With a cap of 50, the same hole is asked for on 50 of the 60 ticks and never after.
  for (int i = 0; i < 60; i++) asked += !capped.Tick().empty();
  EXPECT_EQ(asked, 50);
  EXPECT_EQ(capped.Stats().NACKRequestsSent, 50u);
  // Once it arrives and a new loss happens, the new number is asked for again from zero.
  capped.Media({2, 5});
  EXPECT_EQ(capped.Tick(), (std::vector<uint16_t>{4}));
}

TEST(GeneratorTest, OriginalArrivesAfterTheNack) {
  Fixture f;
  f.Media({1, 3});
  EXPECT_EQ(f.Tick().size(), 1u);
  f.Media({2});  // the first transmission, late
  EXPECT_TRUE(f.Tick().empty());
  f.Repair(2);
  auto s = f.Stats();
  EXPECT_EQ(s.RequestedPacketsReceived, 1u);
  EXPECT_EQ(s.DuplicateRetransmissions, 1u);
  EXPECT_EQ(s.PacketsRepaired, 0u);
  EXPECT_EQ(s.PacketsUnrepaired, 0u);
}

TEST(GeneratorTest, TooLateEitherOrder) {
  for (bool tick_first : {true, false}) {
    SCOPED_TRACE(tick_first);
    Fixture f;
    f.Media({1, 3});
    EXPECT_EQ(f.Tick().size(), 1u);
    // Packets 4 through 515 are 512 further numbers, as many as the default size. The
    // retransmission of 2 then counts as late and 2 as unrepaired, whether a tick or the
    // retransmission comes first.
    for (int s = 4; s < 4 + 512; s++) f.Media({s});
    if (tick_first) f.Tick();
    f.Repair(2);
    f.Tick();
    auto s = f.Stats();
    EXPECT_EQ(s.LateRetransmissions, 1u);
    EXPECT_EQ(s.PacketsUnrepaired, 1u);
    EXPECT_EQ(s.PacketsRepaired, 0u);
  }
}

TEST(GeneratorTest, JumpRequestsAreCountedApart) {
  Fixture f;
  // The gap from 0 to 600 holds 599 missing numbers, yet a tick asks only for the last 511, 89
  // through 599. These count as requested in a jump, not in PacketsRequested.
  f.Media({0, 600});
  auto asked = f.Tick();
  EXPECT_EQ(asked.size(), 511u);
  auto s = f.Stats();
  EXPECT_EQ(s.PacketsRequestedInJump, 511u);
  EXPECT_EQ(s.PacketsRequested, 0u);
  f.clock->Advance(50ms);
  f.Repair(300);
  for (int x = 89; x < 600; x++) f.Media({x});  // everything else arrives
  f.Tick();
  s = f.Stats();
  // The repair of 300 after 50 ms counts, yet it adds no delay. Jump numbers that arrive as
  // originals count neither as received originals nor as unrepaired.
  EXPECT_EQ(s.PacketsRepaired, 1u);
  EXPECT_EQ(s.RepairDelayCount, 0u);
  EXPECT_EQ(s.RequestedPacketsReceived, 0u);
  EXPECT_EQ(s.PacketsUnrepaired, 0u);
}

TEST(GeneratorTest, BadRetransmissionsAndMedia) {
  Fixture f;
  f.Media({1, 3});
  f.Tick();
  // Fewer than 2 payload bytes, a padding-only probe, an unknown RTX SSRC, garbage.
  f.rtx->AddRTP(fakes::RTPHeader(kRtx, 1, 0, 99), {0});
  rtc::rtp::Packet probe{fakes::RTPHeader(kRtx, 2, 0, 99), {}, 0};
  probe.paddingSize = 200;
  f.rtx->Add(*probe.Marshal());
  f.rtx->Add({0x80, 0x63});
  // None of the bad packets fails its read; all three are passed on.
  EXPECT_EQ(fakes::Drain(*f.rtx_reader), 3) << "passed on all the same";
  icpt::StreamInfo other;
  other.ssrc = 4444;
  other.mime_type = "video/rtx";
  auto unknown = std::make_shared<fakes::ScriptedReader>();
  // SSRC 4444 is the RTX SSRC of no bound media stream, so this packet repairs nothing, even
  // though its first two bytes name the open hole at 2.
  unknown->AddRTP(fakes::RTPHeader(4444, 1, 0, 99), {0, 2, 1, 1});
  auto ur = f.g->BindRemoteStream(other, unknown);
  fakes::Drain(*ur);
  auto s = f.Stats();
  EXPECT_EQ(s.RetransmittedPacketsReceived, 0u);
  EXPECT_EQ(s.PacketsRepaired, 0u);
  // A media packet that does not parse fails that read.
  f.media->Add({0x80, 0x62, 0x00});
  std::vector<uint8_t> buf(1500);
  icpt::Attributes a;
  EXPECT_FALSE(f.media_reader->Read(buf, a));
}

TEST(GeneratorTest, StatsKeysAndRegistration) {
  {
    Fixture f(0, "pc-keys");
    auto e = base::json::Json::object();
    // The track's third field is reported as retransmittedPacketsDroppedQueueFull, and its nonzero
    // second field adds rtxSsrc. That makes 16 keys with the 15 listed;
    // retransmittedPacketsReceived is absent before any retransmission arrives.
    populateRepairStats(e, lookupNackRepairStats("pc-keys"), {kMedia, kRtx, 3});
    for (const char* k :
         {"nackRequestsSent", "nackPacketsRequested", "nackPacketsRequestedInJump", "retransmittedPacketsRepaired",
          "retransmittedPacketsDuplicate", "retransmittedPacketsTooLate", "retransmittedPacketsDroppedQueueFull",
          "nackedPacketsReceivedOriginal", "nackedPacketsUnrepaired", "totalRepairDelay", "repairDelayCount",
          "repairsUnder200ms", "repairs200To500ms", "repairs500To1000ms", "repairsOver1000ms"})
      EXPECT_TRUE(e.contains(k)) << k;
    EXPECT_EQ(e.size(), 16u) << e.dump();
    EXPECT_EQ(e["rtxSsrc"], kRtx);
    EXPECT_EQ(e["retransmittedPacketsDroppedQueueFull"], 3);
    EXPECT_FALSE(e.contains("retransmittedPacketsReceived"));

    f.Media({1, 3});
    f.Tick();
    f.clock->Advance(150ms);
    f.Repair(2, 40);
    e = base::json::Json::object();
    // Asked through the generator itself: the 150 ms repair delay appears in seconds as 0.15. No
    // rtxSsrc is written because the track's RTX field is zero.
    f.g->PopulateInboundRTP({kMedia, 0, 0}, e);
    EXPECT_EQ(e["retransmittedPacketsReceived"], 1);
    EXPECT_EQ(e["retransmittedBytesReceived"], 40);
    EXPECT_DOUBLE_EQ(e["totalRepairDelay"].get<double>(), 0.15);
    EXPECT_FALSE(e.contains("rtxSsrc")) << "unknown to the track";

    auto none = base::json::Json::object();
    // An SSRC without repair state and a null getter both leave the entry untouched.
    populateRepairStats(none, lookupNackRepairStats("pc-keys"), {9999, 0, 0});
    populateRepairStats(none, nullptr, {kMedia, 0, 0});
    EXPECT_TRUE(none.empty());
    // Streams without nack feedback have no repair state.
    icpt::StreamInfo plain;
    plain.ssrc = 77;
    auto r = std::make_shared<fakes::ScriptedReader>();
    EXPECT_EQ(f.g->BindRemoteStream(plain, r), r);
    EXPECT_FALSE(f.g->RepairStats(77).second);
  }
  EXPECT_EQ(lookupNackRepairStats("pc-keys"), nullptr) << "removed when the chain closes";
  GeneratorInterceptorFactory bad;
  bad.opts = {[](GeneratorInterceptor& g) -> base::Status {
    // 100 is not a power of two, so construction fails with ErrInvalidSize; an option that returns
    // an error fails it too.
    g.size = 100;
    return {};
  }};
  auto r = bad.NewInterceptor("x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), rtc::rtp::ErrInvalidSize()));
  bad.opts = {[](GeneratorInterceptor&) -> base::Status { return base::Fail("no"); }};
  EXPECT_FALSE(bad.NewInterceptor("x"));
}

TEST(GeneratorTest, TickTaskWritesUntilClosed) {
  // No option replaces the clock here, so the real clock and the 5 ms interval drive the
  // generator's own ticker.
  auto factory = NewGeneratorInterceptor({GeneratorInterval(5ms)});
  auto g = std::dynamic_pointer_cast<GeneratorInterceptor>(*factory->NewInterceptor("pc-tick"));
  auto out = std::make_shared<fakes::RecordingRTCPWriter>();
  g->BindRTCPWriter(out);
  icpt::StreamInfo mi;
  mi.ssrc = 5;
  mi.rtcp_feedback = {{"nack", ""}};
  auto in = std::make_shared<fakes::ScriptedReader>();
  auto r = g->BindRemoteStream(mi, in);
  // Packets 1 and 5 leave 2, 3 and 4 missing, so the first NACK written names exactly those.
  for (int s : {1, 5}) in->AddRTP(fakes::RTPHeader(5, static_cast<uint16_t>(s), 0), {1});
  fakes::Drain(*r);
  // Polls for up to 2 s, 400 waits of 5 ms, until two NACKs have been written.
  for (int i = 0; i < 400 && out->Count() < 2; i++) std::this_thread::sleep_for(5ms);
  auto got = out->Take();
  ASSERT_GE(got.size(), 2u);
  auto* n = dynamic_cast<rtc::rtcp::TransportLayerNack*>(got[0].get());
  EXPECT_EQ(rtc::rtcp::SequenceNumbersFromNackPairs(n->nacks), (std::vector<uint16_t>{2, 3, 4}));
  ASSERT_TRUE(g->Close());
  out->Take();
  // 20 ms is four intervals; no tick may write once Close has returned.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(out->Count(), 0u);
}
