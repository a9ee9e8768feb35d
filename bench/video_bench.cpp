// The multi-path video merge: the same H.264-sized packet stream over 1, 2 and 4 paths into
// one receiver (per-path reader tasks, receive log, bonding tracker), whose first copies go to
// a packet sink attached as the session attaches its forwarding, called on the thread of the
// path that read the packet. The paths are in-memory
// connections, so the figures are the merge's own work. They are reported as ratios to our
// stack's bare pair (two of our peer connections on loopback, the hop every packet of the real
// road also takes), measured in the same run with packets of the same size:
//   - CPU per input packet (all threads of the process; every path's copy is an input), from a
//     run with a bounded number of packets in flight;
//   - added latency of the merged stream over the fastest path (its packet in to the sink's
//     call; the pair: write call to read return), median and p99, at a 1080p-like paced rate,
//     the other paths each a few packets behind.
//
//   video_bench [--packets N] [--latency-packets N] [--rate PPS] [--rounds N]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/sync.h"
#include "connection/video/janus/janus.h"
#include "measure.h"
#include "paths.h"
#include "stackpair.h"

namespace jv = streamhop::connection::video::janus;
namespace base = streamhop::base;
namespace bench = streamhop::bench;
namespace net = streamhop::network;
namespace rtp = streamhop::rtc::rtp;
using namespace std::chrono_literals;

namespace {

constexpr size_t kPayload = 1100;  // a full video packet
constexpr uint64_t kWindow = 64;   // packets in flight at most in the cost run
constexpr uint16_t kLag = 5;       // how many packets the slower paths trail the fastest

using streamhop::bench::NowNs;

// Both pipelines: send times by sequence number, noted just before a packet goes in and read
// where it comes out.
class Pipeline : public bench::Pipeline {
 public:
  void Send(uint16_t seq, bool paced) final {
    sentAt_[seq] = NowNs();
    Put(seq, paced);
  }
  uint64_t Delivered() final { return delivered_.load(std::memory_order_acquire); }
  void StartRecording(uint64_t) final { record_ = true; }
  std::vector<int64_t> StopRecording() final {
    record_ = false;
    return std::exchange(lat_, {});
  }

 protected:
  virtual void Put(uint16_t seq, bool lagging) = 0;
  void Arrived(uint16_t seq) {
    if (record_.load(std::memory_order_relaxed)) lat_.push_back(NowNs() - sentAt_[seq]);
    delivered_.fetch_add(1, std::memory_order_release);
  }

 private:
  std::vector<int64_t> sentAt_ = std::vector<int64_t>(65536, 0);
  std::atomic<bool> record_{false};
  std::atomic<uint64_t> delivered_{0};
  std::vector<int64_t> lat_;  // written one delivery at a time, only while recording
};

class BarePair : public Pipeline {
 public:
  BarePair()
      : pair_(streamhop::rtc::dtls::SrtpProfile::kAeadAes128Gcm, [this](const uint8_t* b, size_t n) {
          if (n >= 12) Arrived(static_cast<uint16_t>(b[2] << 8 | b[3]));
        }) {}
  void Put(uint16_t seq, bool) override {
    rtp::Header h;
    h.payloadType = 102;
    h.sequenceNumber = seq;
    h.timestamp = 90000u + seq * 3000u;
    pair_.Send(h, payload_);
  }

 private:
  std::vector<uint8_t> payload_ = std::vector<uint8_t>(kPayload, 0x41);
  streamhop::bench::StackPair pair_;  // last: its reader uses the members above
};

// One path: the packets its SFU connection would read.
struct Path : jv::JanusConnection {
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  base::Queue<rtp::Packet> q{1 << 14};
  void Cancel() override { cancel(); }
  base::Status Connect() override { return {}; }
  std::vector<streamhop::connection::ConnectionState> ConnectionStates() override { return {}; }
  std::vector<jv::WebRTCStats> ConnectionStats() override { return {}; }
  std::vector<streamhop::connection::TrackType> GetTrackTypes() override {
    return {{"0", streamhop::connection::TrackKind::kVideo}};
  }
  jv::RTPRead ReadRTP(const std::string&) override {
    auto p = q.Pop(ctx);
    if (!p) return base::Fail(base::EndOfStream());
    return std::make_pair(std::move(*p), streamhop::rtc::interceptor::Attributes{});
  }
  void ResendWebRTCStatus() override {}
  void SetPacketDelay(const net::InterfaceID&, base::Duration) override {}
  void SetPacketDropRate(const net::InterfaceID&, double) override {}
  void Wait() override { ctx->Wait(); }
  std::vector<streamhop::connection::common::Hearing> Heard() override { return {}; }
  void TreatAsFailed(const std::string&) override {}
};

struct Factory : jv::JanusConnectionFactory {
  std::mutex mu;
  std::vector<std::shared_ptr<Path>> made;
  jv::JanusConnectionPtr NewJanusConnection(const base::ContextPtr& ctx, const jv::JanusConnectionParams&) override {
    auto p = std::make_shared<Path>();
    std::tie(p->ctx, p->cancel) = base::WithCancel(ctx);
    std::lock_guard g(mu);
    made.push_back(p);
    return p;
  }
};

class Merge : public Pipeline {
 public:
  explicit Merge(int paths) : paths_(paths) {
    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
    auto mon = std::make_shared<bench::FixedPaths>(paths, bench::FixedPaths::Direction::kDownload);
    jv::JanusConnectionParams params;
    params.videoSessionId = "vs";
    params.teamId = "t";
    params.height = 1080;
    params.eventId = "ev";
    m_ = jv::NewMultiConnection(ctx_, params, mon, {jv::WithJanusConnectionFactory(f_)});
    if (!m_->Connect()) std::abort();
    for (;;) {
      {
        std::lock_guard g(f_->mu);
        if (static_cast<int>(f_->made.size()) == paths) break;
      }
      std::this_thread::sleep_for(1ms);
    }
    m_->SetPacketSink("0", [this](const rtp::Packet& p) { Arrived(p.header.sequenceNumber); });
  }
  ~Merge() override {
    cancel_();
    m_->SetPacketSink("0", nullptr);
    m_->Wait();
  }
  // The fastest path gets the packet; the others get it now too (cost run) or trail by kLag
  // packets (latency run), so their copies are duplicates.
  void Put(uint16_t seq, bool lagging) override {
    auto& made = f_->made;
    made[0]->q.TryPush(packet(seq));
    uint16_t other = lagging ? static_cast<uint16_t>(seq - kLag) : seq;
    if (lagging && sent_ < kLag) other = seq;
    for (size_t k = 1; k < made.size(); ++k) made[k]->q.TryPush(packet(other));
    sent_++;
  }
  int Copies() const override { return paths_; }

 private:
  rtp::Packet packet(uint16_t seq) const {
    rtp::Packet p;
    p.header.payloadType = 98;
    p.header.sequenceNumber = seq;
    p.header.timestamp = 90000u + seq * 3000u;
    p.payload = payload_;
    return p;
  }

  int paths_;
  uint64_t sent_ = 0;
  std::vector<uint8_t> payload_ = std::vector<uint8_t>(kPayload, 0x41);
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::shared_ptr<Factory> f_ = std::make_shared<Factory>();
  std::shared_ptr<jv::JanusMultiConnection> m_;
};

}  // namespace

int main(int argc, char** argv) {
  // 1000 packets/s: about 9 Mbit/s of 1100-byte packets, a 1080p stream.
  const auto opt =
      bench::ParseRunOptions(argc, argv, {.packets = 50000, .latencyPackets = 3000, .rate = 1000, .rounds = 3});
  const bench::MeasureOptions mo{
      .packets = opt.packets, .latencyPackets = opt.latencyPackets, .rate = opt.rate, .window = kWindow, .poll = 20us};
  std::printf(
      "RTP payload %zu bytes, %llu packets per cost run (<= %llu in flight), latency at %.0f packets/s, "
      "slower paths %u packets behind\n",
      kPayload, static_cast<unsigned long long>(opt.packets), static_cast<unsigned long long>(kWindow), opt.rate,
      static_cast<unsigned>(kLag));
  const int pathCounts[] = {1, 2, 4};
  const auto med = bench::BareAndPaths<BarePair, Merge>(opt.rounds, mo, pathCounts);
  const bench::Figures& b = med[0];
  bench::PrintPathsTable(opt.rounds, "cpu us/in pkt", 15, med, "merge", pathCounts);
  std::printf("\nmerge / bare stack pair\n  %-22s %15s %9s %9s\n", "paths", "cpu", "p50", "p99");
  for (size_t i = 0; i < std::size(pathCounts); i++) {
    const auto& m = med[i + 1];
    std::printf("  %-22d %15.2f %9.2f %9.2f\n", pathCounts[i], m.cpu_ns / b.cpu_ns, m.p50_us / b.p50_us,
                m.p99_us / b.p99_us);
  }
  return 0;
}
