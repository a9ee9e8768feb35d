// Cost per packet of the interceptor chains the legs build, against the bare stack's own
// per-packet work in the same run:
//   - synchroniser leg, outgoing 160-byte audio: dropper, delayer, RED encoder, receiver and
//     sender reports, statistics, TWCC feedback, NACK responder; bare = header marshal, payload
//     copy and SRTP (AES-GCM) protect, as the stack's network writer does.
//   - SFU leg, incoming 1200-byte video: dropper, delayer, statistics, NACK generator, receiver
//     and sender reports, TWCC feedback; bare = SRTP unprotect and copy into the reader's
//     buffer. The delayer reads ahead on a task of its own, so this pair is timed in real time.
// Both with the fault injectors at 0 (their normal state). The ratios at the end matter.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "peerconnection/codecs.h"
#include "rtc/interceptor/delayer.h"
#include "rtc/interceptor/dropper.h"
#include "rtc/interceptor/nack_generator.h"
#include "rtc/interceptor/nack_responder.h"
#include "rtc/interceptor/receiver_report.h"
#include "rtc/interceptor/sender_report.h"
#include "rtc/interceptor/stats.h"
#include "rtc/interceptor/twcc.h"
#include "rtc/rtp/packet.h"
#include "rtc/srtp/session.h"

#include "report.h"

namespace {

using namespace streamhop;
namespace icpt = streamhop::rtc::interceptor;
namespace pcn = streamhop::peerconnection;
namespace rtp = streamhop::rtc::rtp;
namespace srtp = streamhop::rtc::srtp;
using namespace std::chrono_literals;

srtp::Session NewSession() {
  std::vector<uint8_t> key(16, 0x11), salt(12, 0x22);
  return std::move(*srtp::Session::Create(srtp::Profile::kAeadAes128Gcm, key, salt));
}

class DiscardRTCP : public icpt::RTCPWriter, public icpt::RTCPReader {
 public:
  base::Result<size_t> Write(const std::vector<rtc::rtcp::PacketPtr>&, icpt::Attributes&) override { return size_t{0}; }
  base::Result<size_t> Read(std::span<uint8_t>, icpt::Attributes&) override { return base::Fail(base::EndOfStream()); }
};

// What the stack does per outgoing packet below the chain.
class NetWriter : public icpt::RTPWriter {
 public:
  base::Result<size_t> Write(const rtp::Header& h, std::span<const uint8_t> payload, icpt::Attributes&) override {
    auto n = h.MarshalTo(buf_, sizeof buf_);
    if (!n) return base::Fail(n.error());
    std::memcpy(buf_ + *n, payload.data(), payload.size());
    auto p = tx_.ProtectRtp(std::span<const uint8_t>(buf_, *n + payload.size()), std::span<uint8_t>(buf_, sizeof buf_));
    if (!p) return base::Fail(p.error());
    benchmark::DoNotOptimize(buf_[0]);
    return payload.size();
  }

 private:
  srtp::Session tx_ = NewSession();
  uint8_t buf_[2048];
};

// What the stack does per incoming packet below the chain: unprotect and copy. Packets come
// from a ring protected in advance, one full round of sequence numbers.
class NetReader : public icpt::RTPReader {
 public:
  NetReader() {
    auto tx = NewSession();
    std::vector<uint8_t> payload(1200, 0x5a);
    ring_.resize(65536);
    for (int i = 0; i < 65536; i++) {
      rtp::Packet p;
      p.header.payloadType = 98;
      p.header.sequenceNumber = static_cast<uint16_t>(i);
      p.header.timestamp = static_cast<uint32_t>(i / 4 * 3000);
      p.header.ssrc = 0xABCD;
      p.payload = payload;
      auto plain = *p.Marshal();
      ring_[i].resize(plain.size() + 64);
      ring_[i].resize(*tx.ProtectRtp(plain, ring_[i]));
    }
  }
  base::Result<size_t> Read(std::span<uint8_t> buf, icpt::Attributes&) override {
    if (next_ == 65536) {
      next_ = 0;
      rx_ = NewSession();  // the ring starts again at the same index
    }
    const auto& in = ring_[next_++];
    uint8_t tmp[2048];
    auto n = rx_.UnprotectRtp(in, std::span<uint8_t>(tmp, sizeof tmp));
    if (!n) return base::Fail(n.error());
    std::memcpy(buf.data(), tmp, *n);
    return *n;
  }

 private:
  std::vector<std::vector<uint8_t>> ring_;
  size_t next_ = 0;
  srtp::Session rx_ = NewSession();
};

std::shared_ptr<icpt::Chain> Build(const icpt::Registry& r) {
  auto c = *r.Build("bench");
  auto rtcp = std::make_shared<DiscardRTCP>();
  c->BindRTCPWriter(rtcp);
  c->BindRTCPReader(rtcp);
  return c;
}

icpt::Registry SyncLeg() {
  icpt::Registry r;
  rtc::pc::MediaEngine me;
  rtc::interceptor::ConfigurePacketDropperInterceptor(r, rtc::interceptor::NewPacketDropperDropRate(0));
  rtc::interceptor::ConfigurePacketDelayerInterceptor(r, base::Background(),
                                                      rtc::interceptor::NewPacketDelayerDelay(0ns));
  pcn::ConfigureRedundantAudioEncoder(me, r);
  r.Add(icpt::NewReceiverReportInterceptor());
  r.Add(icpt::NewSenderReportInterceptor());
  r.Add(icpt::NewStatsInterceptor());
  r.Add(icpt::NewTWCCReceiverInterceptor());
  r.Add(icpt::NewNackResponderInterceptor({1024, icpt::AllStreams}));
  return r;
}

icpt::Registry SfuLeg() {
  icpt::Registry r;
  rtc::interceptor::ConfigurePacketDropperInterceptor(r, rtc::interceptor::NewPacketDropperDropRate(0));
  rtc::interceptor::ConfigurePacketDelayerInterceptor(r, base::Background(),
                                                      rtc::interceptor::NewPacketDelayerDelay(0ns));
  r.Add(icpt::NewStatsInterceptor());
  auto gen = rtc::interceptor::NewGeneratorInterceptor(
      {rtc::interceptor::GeneratorInterval(20ms), rtc::interceptor::GeneratorMaxNacksPerPacket(50)});
  rtc::interceptor::RegisterNackRepairStats(*gen);
  r.Add(gen);
  r.Add(icpt::NewReceiverReportInterceptor());
  r.Add(icpt::NewSenderReportInterceptor());
  r.Add(icpt::NewTWCCReceiverInterceptor());
  return r;
}

icpt::StreamInfo Audio() {
  icpt::StreamInfo i;
  i.ssrc = 0x1234;
  i.payload_type = 111;
  i.mime_type = "audio/opus";
  i.clock_rate = 48000;
  i.channels = 2;
  i.rtcp_feedback = {{"nack", ""}};
  return i;
}

icpt::StreamInfo Video() {
  icpt::StreamInfo i;
  i.ssrc = 0xABCD;
  i.ssrc_rtx = 0xABCE;
  i.payload_type = 98;
  i.mime_type = "video/H264";
  i.clock_rate = 90000;
  i.rtcp_feedback = {{"nack", ""}, {"nack", "pli"}};
  i.rtp_header_extensions = {{icpt::kTransportCCURI, 3}};
  return i;
}

void WriteLoop(benchmark::State& state, icpt::RTPWriter& w) {
  std::vector<uint8_t> payload(160, 0x33);
  rtp::Header h;
  h.ssrc = 0x1234;
  h.payloadType = 111;
  uint16_t seq = 0;
  for (auto _ : state) {
    h.sequenceNumber = seq++;
    h.timestamp += 960;
    icpt::Attributes a;
    benchmark::DoNotOptimize(w.Write(h, payload, a));
  }
}

void BM_SyncLegBare(benchmark::State& state) {
  NetWriter w;
  WriteLoop(state, w);
}
BENCHMARK(BM_SyncLegBare);

void BM_SyncLegChain(benchmark::State& state) {
  auto chain = Build(SyncLeg());
  auto w = chain->BindLocalStream(Audio(), std::make_shared<NetWriter>());
  WriteLoop(state, *w);
  chain->UnbindLocalStream(Audio());
  (void)chain->Close();
}
BENCHMARK(BM_SyncLegChain);

void ReadLoop(benchmark::State& state, icpt::RTPReader& r) {
  std::vector<uint8_t> buf(2048);
  for (auto _ : state) {
    icpt::Attributes a;
    benchmark::DoNotOptimize(r.Read(buf, a));
  }
}

void BM_SfuLegBare(benchmark::State& state) {
  NetReader r;
  ReadLoop(state, r);
}
BENCHMARK(BM_SfuLegBare)->UseRealTime();

void BM_SfuLegChain(benchmark::State& state) {
  auto chain = Build(SfuLeg());
  auto r = chain->BindRemoteStream(Video(), std::make_shared<NetReader>());
  ReadLoop(state, *r);
  chain->UnbindRemoteStream(Video());
  (void)chain->Close();
}
BENCHMARK(BM_SfuLegChain)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  streamhop::bench::RatioReporter reporter(
      {
          {"synchroniser leg chain / bare stack (outgoing audio)", "BM_SyncLegChain", "BM_SyncLegBare"},
          {"SFU leg chain / bare stack (incoming video)", "BM_SfuLegChain/real_time", "BM_SfuLegBare/real_time"},
      },
      {.realTime = true});
  return streamhop::bench::RunWith(argc, argv, reporter);
}
