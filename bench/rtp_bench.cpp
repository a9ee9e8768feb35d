// RTP and RTCP codec costs per packet against a baseline of copying the same bytes into a new
// vector (one allocation and a memcpy), the least an owning parse can do. The ratios at the
// end are the figures that matter.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "rtc/rtcp/compound.h"
#include "rtc/rtp/packet.h"

#include "report.h"

namespace {

namespace rtp = streamhop::rtc::rtp;
namespace rtcp = streamhop::rtc::rtcp;

// A 1200-byte video-like packet: marker, two one-byte extensions (transport-wide sequence
// number, abs-send-time).
std::vector<uint8_t> RtpPacket() {
  rtp::Packet p;
  p.header.marker = true;
  p.header.payloadType = 96;
  p.header.sequenceNumber = 4711;
  p.header.timestamp = 90000;
  p.header.ssrc = 0x12345678;
  const uint8_t twcc[2] = {0x01, 0x02};
  const uint8_t ast[3] = {0x0a, 0x0b, 0x0c};
  (void)p.header.SetExtension(3, twcc);
  (void)p.header.SetExtension(2, ast);
  // Sized after both extensions are set, so the header size subtracted already counts them and the
  // marshalled packet comes to 1200 bytes.
  p.payload.assign(1200 - p.header.MarshalSize(), 0x5a);
  return *p.Marshal();
}

// A compound of three packets: a receiver report with one block, a NACK for four lost sequence
// numbers, and a REMB, all naming media SSRC 2.
std::vector<uint8_t> RtcpCompound() {
  auto rr = std::make_shared<rtcp::ReceiverReport>();
  rr->ssrc = 1;
  rr->reports.push_back({.ssrc = 2, .fractionLost = 3, .totalLost = 4, .lastSequenceNumber = 5});
  auto nack = std::make_shared<rtcp::TransportLayerNack>();
  nack->mediaSSRC = 2;
  const std::vector<uint16_t> lost{10, 11, 13, 40};
  nack->nacks = rtcp::NackPairsFromSequenceNumbers(lost);
  auto remb = std::make_shared<rtcp::ReceiverEstimatedMaximumBitrate>();
  remb->bitrate = 2'500'000;
  remb->ssrcs = {2};
  const std::vector<rtcp::PacketPtr> list{rr, nack, remb};
  return *rtcp::Marshal(list);
}

// The copy is built fresh on each iteration, so one allocation and one memcpy are timed; passing
// its data to DoNotOptimize keeps the copy from being dropped.
void BM_CopyBaseline(benchmark::State& state) {
  const auto in = RtpPacket();
  for (auto _ : state) {
    std::vector<uint8_t> copy(in.begin(), in.end());
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_CopyBaseline);

void BM_RtpParseView(benchmark::State& state) {
  const auto in = RtpPacket();
  for (auto _ : state) {
    // Only ssrc is read from the view, enough to keep the parse from being optimised away.
    auto v = rtp::ParseView(in);
    benchmark::DoNotOptimize(v->ssrc);
  }
}
BENCHMARK(BM_RtpParseView);

void BM_RtpUnmarshal(benchmark::State& state) {
  const auto in = RtpPacket();
  for (auto _ : state) {
    auto p = rtp::Unmarshal(in);
    benchmark::DoNotOptimize(p->payload.data());
  }
}
BENCHMARK(BM_RtpUnmarshal);

void BM_RtpMarshalTo(benchmark::State& state) {
  // Parsed once outside the loop, so only marshalling is timed, into a 1500-byte buffer that the
  // 1200-byte packet fits.
  const auto p = *rtp::Unmarshal(RtpPacket());
  std::vector<uint8_t> out(1500);
  for (auto _ : state) {
    auto n = p.MarshalTo(out.data(), out.size());
    benchmark::DoNotOptimize(*n);
  }
}
BENCHMARK(BM_RtpMarshalTo);

// This run shows up only in the console table; main pairs no ratio with it.
void BM_RtcpCompoundUnmarshal(benchmark::State& state) {
  const auto in = RtcpCompound();
  for (auto _ : state) {
    auto l = rtcp::Unmarshal(in);
    benchmark::DoNotOptimize(l->size());
  }
}
BENCHMARK(BM_RtcpCompoundUnmarshal);

}  // namespace

int main(int argc, char** argv) {
  // Names must match the registered names exactly, as these plain registrations report them;
  // Finalize silently skips a ratio whose run or baseline is not found.
  streamhop::bench::RatioReporter reporter({
      {"RTP parse view / copy", "BM_RtpParseView", "BM_CopyBaseline"},
      {"RTP unmarshal  / copy", "BM_RtpUnmarshal", "BM_CopyBaseline"},
      {"RTP marshalTo  / copy", "BM_RtpMarshalTo", "BM_CopyBaseline"},
  });
  return streamhop::bench::RunWith(argc, argv, reporter);
}
