#include "rtc/interceptor/nack_responder.h"

#include <gtest/gtest.h>

#include "base/testing/clock.h"

#include <chrono>

#include "rtc/interceptor/testing/fakes.h"
#include "rtc/interceptor/ticker.h"
#include "rtc/rtcp/receiver_report.h"

using namespace streamhop;
using namespace streamhop::rtc;
using namespace streamhop::rtc::interceptor;
namespace fakes = streamhop::rtc::interceptor::testing;
using streamhop::base::testing::FakeClock;
using namespace std::chrono_literals;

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

// One stream on a responder whose clocks the test moves.
struct Rig {
  std::shared_ptr<FakeClock> clock = FakeClock::New();
  std::shared_ptr<NackResponderInterceptor> r;
  std::shared_ptr<fakes::RecordingRTPWriter> sink = std::make_shared<fakes::RecordingRTPWriter>();
  RTPWriterPtr w;
  uint16_t seq = 1000;

  explicit Rig(NackResponderOptions o) {
    clock->Advance(1000s);
    o.clock = clock;
    r = std::make_shared<NackResponderInterceptor>(std::move(o));
    w = r->BindLocalStream(Stream(1, true), sink);
  }
  void Advance(std::chrono::nanoseconds d) { clock->Advance(d); }
  // n packets of size bytes at a packet every gap; returns the first sequence number.
  uint16_t Send(int n, size_t size, std::chrono::nanoseconds gap = 20ms) {
    uint16_t first = seq;
    for (int i = 0; i < n; i++) {
      Attributes a;
      std::vector<uint8_t> payload(size, static_cast<uint8_t>(seq));
      EXPECT_TRUE(w->Write(fakes::RTPHeader(1, seq, seq * 960u), payload, a));
      seq++;
      Advance(gap);
    }
    sink->Take();
    return first;
  }
  std::vector<uint16_t> Nack(const std::vector<rtcp::NackPair>& pairs) {
    size_t n = r->Resend(1, pairs);
    std::vector<uint16_t> seqs;
    for (auto& p : sink->Take()) seqs.push_back(p.header.sequenceNumber);
    EXPECT_EQ(n, seqs.size());
    return seqs;
  }
  std::vector<uint16_t> NackSeqs(std::vector<uint16_t> seqs) { return Nack(rtcp::NackPairsFromSequenceNumbers(seqs)); }
};

// Every number from first to last (16-bit), 17 to a pair.
std::vector<rtcp::NackPair> Range(uint16_t first, int count) {
  std::vector<rtcp::NackPair> out;
  for (int i = 0; i < count; i += 17) {
    int bits = std::min(16, count - i - 1);
    out.push_back({static_cast<uint16_t>(first + i), static_cast<uint16_t>((1u << bits) - 1)});
  }
  return out;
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

TEST(NackResponderTest, OncePerRoundTrip) {
  Rig rig({.size = 64});  // the default floor of 100 ms
  uint16_t a = rig.Send(100, 100);  // a .. a+35 overwritten in the ring since
  uint16_t x = a + 80, y = a + 81, z = a + 82;
  struct Step {
    const char* name;
    std::chrono::milliseconds after;
    std::vector<rtcp::NackPair> asked;
    std::vector<uint16_t> resent;
  } steps[] = {
      {"first ask", 0ms, {{x, 0}}, {x}},
      {"again within the round trip", 50ms, {{x, 0}}, {}},
      {"a round trip after the resend; a new one beside it", 50ms, {{x, 1}}, {x, y}},
      {"named twice in one packet: once", 10ms, {{z, 0}, {y, 1}}, {z}},
      {"overwritten, never sent, far ahead",
       0ms,
       {{a, 0xffff}, {static_cast<uint16_t>(a - 500), 0}, {static_cast<uint16_t>(a + 3000), 7}},
       {}},
      {"y and z a round trip later", 100ms, {{y, 1}}, {y, z}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    rig.Advance(s.after);
    EXPECT_EQ(rig.Nack(s.asked), s.resent);
  }

  // A newer packet in the slot of one just resent is resent when asked for at once.
  rig.Send(64, 100, 0ms);
  auto next = static_cast<uint16_t>(y + 64);
  EXPECT_EQ(rig.NackSeqs({next}), std::vector<uint16_t>{next});
}

TEST(NackResponderTest, RoundTripFromReportBlocks) {
  Rig rig({.size = 64});
  uint16_t a = rig.Send(50, 100);
  // Our sender report went out 400 ms ago; the peer held it 100 ms: 300 ms round trip.
  auto compact = [](std::chrono::system_clock::time_point t) { return static_cast<uint32_t>(ToNTP(t) >> 16); };
  auto rr = std::make_shared<rtcp::ReceiverReport>();
  rtcp::ReceptionReport block;
  block.ssrc = 1;
  block.lastSenderReport = compact(rig.clock->WallNow() - 400ms);
  block.delay = 65536 / 10;
  rr->reports.push_back(block);
  auto in = std::make_shared<fakes::ScriptedReader>();
  in->AddRTCP({rr, Nack(1, {a})});
  fakes::Drain(*rig.r->BindRTCPReader(in));
  EXPECT_EQ(rig.sink->Take().size(), 1u);

  struct Step {
    std::chrono::milliseconds after;
    size_t resent;
  };
  for (auto s : {Step{150ms, 0}, Step{100ms, 0}, Step{60ms, 1}}) {
    rig.Advance(s.after);
    EXPECT_EQ(rig.NackSeqs({a}).size(), s.resent) << s.after.count();
  }

  // A block whose times disagree with our clock gives no sample: the last one stays.
  block.lastSenderReport = compact(rig.clock->WallNow() + 5s);
  rr->reports = {block};
  in->AddRTCP({rr});
  fakes::Drain(*rig.r->BindRTCPReader(in));
  rig.Advance(150ms);
  EXPECT_TRUE(rig.NackSeqs({a}).empty());
  rig.Advance(160ms);
  EXPECT_EQ(rig.NackSeqs({a}).size(), 1u);
}

TEST(NackResponderTest, BudgetOfTheStreamsOwnRate) {
  struct Case {
    const char* name;
    NackResponderOptions opts;
    std::function<std::vector<rtcp::NackPair>(Rig&)> run;  // sends, then names what to ask for
    size_t resent;
  } cases[] = {
      // 100 held, 50 of them sent within the last second.
      {"every held packet asked for: what the stream sent in the window",
       {.size = 128},
       [](Rig& r) { return Range(r.Send(100, 100), 100); },
       50},
      {"a share of it", {.size = 128, .budget_ratio = 0.2}, [](Rig& r) { return Range(r.Send(100, 100), 100); }, 10},
      // 10 large among 40 small packets, only the large asked for: the bytes run out first.
      {"bytes",
       {.size = 64, .budget_ratio = 0.5, .burst_packets = 1, .burst_bytes = 100},
       [](Rig& r) {
         uint16_t first = r.Send(40, 20);
         r.Send(10, 1000);
         return Range(static_cast<uint16_t>(first + 40), 10);
       },
       5},
      {"a stream quiet for a while still gets the burst",
       {.size = 64},
       [](Rig& r) {
         uint16_t first = r.Send(30, 100);
         r.Advance(5s);
         return Range(first, 30);
       },
       8},
      {"one NACK triggers at most so many",
       {.size = 128, .max_resends_per_nack = 4},
       [](Rig& r) { return Range(r.Send(100, 100), 100); },
       4},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.opts);
    auto pairs = c.run(rig);
    EXPECT_EQ(rig.Nack(pairs).size(), c.resent);
  }
}

// 2,000 NACKs a second for every held packet while the stream sends 50 packets a second:
// each second's resends stay within what the stream sent, and the budget comes back as the
// window moves on.
TEST(NackResponderTest, FloodHeldToTheBudgetAndRefilled) {
  Rig rig({.size = 1024});
  rig.Send(1024, 100);
  std::vector<size_t> perSecond;
  for (int sec = 0; sec < 4; sec++) {
    size_t resent = 0;
    for (int ms = 0; ms < 1000; ms++) {
      if (ms % 20 == 0) rig.Send(1, 100, 0ms);
      for (int k = 0; k < 2; k++) {
        // 50 pairs of 17 over the newest 850 packets.
        resent += rig.Nack(Range(static_cast<uint16_t>(rig.seq - 850), 850)).size();
        rig.Advance(500us);
      }
    }
    perSecond.push_back(resent);
  }
  for (size_t n : perSecond) {
    // The window moves in tenths: a second may see up to one tenth more than the window holds.
    EXPECT_LE(n, 55u);
    EXPECT_GE(n, 45u);
  }
}
