// The multi-path video merge: the same H.264-sized packet stream over 1, 2 and 4 paths into
// one receiver (per-path reader tasks, receive log, bonding tracker, unbuffered hand-over),
// read back by one reader as the session's forwarding task does. The paths are in-memory
// connections, so the figures are the merge's own work. They are reported as ratios to our
// stack's bare pair (two of our peer connections on loopback, the hop every packet of the real
// road also takes), measured in the same run with packets of the same size:
//   - CPU per input packet (all threads of the process; every path's copy is an input), from a
//     run with a bounded number of packets in flight;
//   - added latency of the merged stream over the fastest path (its packet in to the merged
//     read; the pair: write call to read return), median and p99, at a 1080p-like paced rate,
//     the other paths each a few packets behind.
//
//   video_bench [--packets N] [--latency-packets N] [--rate PPS] [--rounds N]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/sync.h"
#include "connection/video/janus/janus.h"
#include "network/subscription.h"
#include "stackpair.h"

namespace jv = streamhop::connection::video::janus;
namespace base = streamhop::base;
namespace net = streamhop::network;
namespace rtp = streamhop::rtc::rtp;
using namespace std::chrono_literals;
using Clock = base::Clock;

namespace {

constexpr size_t kPayload = 1100;  // a full video packet
constexpr uint64_t kWindow = 64;   // packets in flight at most in the cost run
constexpr uint16_t kLag = 5;       // how many packets the slower paths trail the fastest

int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

double ProcessCpuNs() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// What both pipelines offer the measurement: packets in by sequence number, counts and
// latencies out. Send times are written before a packet goes in and read where it comes out.
class Pipeline {
 public:
  virtual ~Pipeline() = default;
  virtual void Send(uint16_t seq, bool lagging) = 0;
  virtual uint64_t Delivered() = 0;
  virtual int Copies() const = 0;  // input packets per sequence number
  std::vector<int64_t> TakeLatencies() { return std::exchange(lat_, {}); }

  std::vector<int64_t> sentAt = std::vector<int64_t>(65536, 0);
  std::atomic<bool> record{false};

 protected:
  void Arrived(uint16_t seq) {
    if (record.load(std::memory_order_relaxed)) lat_.push_back(NowNs() - sentAt[seq]);
    delivered_.fetch_add(1, std::memory_order_release);
  }
  std::atomic<uint64_t> delivered_{0};

 private:
  std::vector<int64_t> lat_;  // written by the one reading thread only while recording
};

class BarePair : public Pipeline {
 public:
  BarePair()
      : pair_(streamhop::rtc::dtls::SrtpProfile::kAeadAes128Gcm, [this](const uint8_t* b, size_t n) {
          if (n >= 12) Arrived(static_cast<uint16_t>(b[2] << 8 | b[3]));
        }) {}
  void Send(uint16_t seq, bool) override {
    rtp::Header h;
    h.payloadType = 102;
    h.sequenceNumber = seq;
    h.timestamp = 90000u + seq * 3000u;
    pair_.Send(h, payload_);
  }
  uint64_t Delivered() override { return delivered_.load(std::memory_order_acquire); }
  int Copies() const override { return 1; }

 private:
  std::vector<uint8_t> payload_ = std::vector<uint8_t>(kPayload, 0x41);
  streamhop::bench::StackPair pair_;  // last: its reader uses the members above
};

struct Monitor : net::Monitor {
  std::vector<net::Interface> paths;
  net::SubscriberQueue Subscribe() override {
    auto q = std::make_shared<net::Subscription>();
    for (auto& p : paths) q->Offer(p);
    return q;
  }
  void Unsubscribe(const net::SubscriberQueue& q) override { q->Close(); }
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
};

struct Factory : jv::JanusConnectionFactory {
  std::mutex mu;
  std::vector<std::shared_ptr<Path>> made;
  jv::JanusConnectionPtr NewJanusConnection(const base::ContextPtr& ctx, const base::ContextPtr&,
                                            const base::log::Logger&, jv::FetcherPtr, jv::CastwellClientPtr,
                                            jv::JanusClientPtr, const std::string&, const std::string&, int64_t,
                                            int64_t, const std::string&, const net::Interface&, jv::MetricsPtr,
                                            bool) override {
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
    auto mon = std::make_shared<Monitor>();
    for (int i = 0; i < paths; ++i) {
      net::Interface it;
      it.ID = "eth" + std::to_string(i);
      it.DownloadEnabled = true;
      it.Status = net::InterfaceStatusConnected;
      mon->paths.push_back(it);
    }
    m_ = jv::NewMultiConnection(ctx_, base::Background(), base::log::Logger(), nullptr, nullptr, nullptr, "vs", "t", 0,
                                1080, "ev", mon, nullptr, false, {jv::WithJanusConnectionFactory(f_)});
    if (!m_->Connect()) std::abort();
    for (;;) {
      {
        std::lock_guard g(f_->mu);
        if (static_cast<int>(f_->made.size()) == paths) break;
      }
      std::this_thread::sleep_for(1ms);
    }
    reader_ = std::thread([this] {
      for (;;) {
        auto r = m_->ReadRTP("0");
        if (r) {
          Arrived(r->first.header.sequenceNumber);
        } else if (ctx_->IsDone()) {
          return;
        } else {
          std::this_thread::sleep_for(100us);  // the path readers have not made the queue yet
        }
      }
    });
  }
  ~Merge() override {
    cancel_();
    reader_.join();
    m_->Wait();
  }
  // The fastest path gets the packet; the others get it now too (cost run) or trail by kLag
  // packets (latency run), so their copies are duplicates.
  void Send(uint16_t seq, bool lagging) override {
    auto& made = f_->made;
    made[0]->q.TryPush(packet(seq));
    uint16_t other = lagging ? static_cast<uint16_t>(seq - kLag) : seq;
    if (lagging && sent_ < kLag) other = seq;
    for (size_t k = 1; k < made.size(); ++k) made[k]->q.TryPush(packet(other));
    sent_++;
  }
  uint64_t Delivered() override { return delivered_.load(std::memory_order_acquire); }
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
  std::thread reader_;
};

struct Figures {
  double cpu_ns = 0;  // per input packet
  double p50_us = 0, p99_us = 0;
  uint64_t lost = 0;
};

// Waits until count packets came out, or gives up after a second without progress.
bool Drain(Pipeline& p, uint64_t count) {
  uint64_t last = p.Delivered();
  auto since = Clock::now();
  while (p.Delivered() < count) {
    std::this_thread::sleep_for(100us);
    uint64_t now = p.Delivered();
    if (now != last) {
      last = now;
      since = Clock::now();
    } else if (Clock::now() - since > 1s) {
      return false;
    }
  }
  return true;
}

Figures Measure(Pipeline& p, uint64_t packets, uint64_t latencyPackets, double rate) {
  Figures f;
  uint16_t seq = 0;
  auto send = [&](bool lagging) {
    p.sentAt[seq] = NowNs();
    p.Send(seq++, lagging);
  };
  for (int i = 0; i < 2000; i++) {  // warm-up
    send(false);
    if (i % 32 == 31) std::this_thread::sleep_for(200us);
  }
  Drain(p, 2000);
  std::this_thread::sleep_for(50ms);

  uint64_t start = p.Delivered();
  double cpu0 = ProcessCpuNs();
  uint64_t stalled = 0;
  for (uint64_t i = 0; i < packets; i++) {
    auto since = Clock::now();
    while (i - (p.Delivered() - start) + stalled >= kWindow) {
      std::this_thread::sleep_for(20us);
      if (Clock::now() - since > 200ms) {  // a lost packet: stop waiting for it
        stalled = i - (p.Delivered() - start);
        break;
      }
    }
    send(false);
  }
  Drain(p, start + packets);
  double cpu1 = ProcessCpuNs();
  uint64_t got = p.Delivered() - start;
  f.lost = packets - std::min(got, packets);
  f.cpu_ns = (cpu1 - cpu0) / static_cast<double>(std::max<uint64_t>(got, 1) * p.Copies());

  std::this_thread::sleep_for(50ms);
  p.record = true;
  uint64_t lstart = p.Delivered();
  auto step = std::chrono::nanoseconds(static_cast<int64_t>(1e9 / rate));
  auto next = Clock::now();
  for (uint64_t i = 0; i < latencyPackets; i++) {
    next += step;
    std::this_thread::sleep_until(next);
    send(true);
  }
  Drain(p, lstart + latencyPackets);
  p.record = false;
  auto lat = p.TakeLatencies();
  std::sort(lat.begin(), lat.end());
  if (!lat.empty()) {
    f.p50_us = static_cast<double>(lat[lat.size() / 2]) / 1e3;
    f.p99_us = static_cast<double>(lat[std::min(lat.size() - 1, lat.size() * 99 / 100)]) / 1e3;
  }
  return f;
}

Figures Median(std::vector<Figures> v) {
  Figures f;
  if (v.empty()) return f;
  auto med = [&](double Figures::*field) {
    std::sort(v.begin(), v.end(), [&](const Figures& a, const Figures& b) { return a.*field < b.*field; });
    return v[v.size() / 2].*field;
  };
  f.cpu_ns = med(&Figures::cpu_ns);
  f.p50_us = med(&Figures::p50_us);
  f.p99_us = med(&Figures::p99_us);
  for (const auto& x : v) f.lost += x.lost;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t packets = 50000, latencyPackets = 3000;
  double rate = 1000;  // about 9 Mbit/s of 1100-byte packets: a 1080p stream
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--packets") packets = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--latency-packets") latencyPackets = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--rate") rate = std::strtod(argv[i + 1], nullptr);
    else if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  std::printf("RTP payload %zu bytes, %llu packets per cost run (<= %llu in flight), latency at %.0f packets/s, "
              "slower paths %u packets behind\n",
              kPayload, static_cast<unsigned long long>(packets), static_cast<unsigned long long>(kWindow), rate,
              static_cast<unsigned>(kLag));
  const int pathCounts[] = {1, 2, 4};
  // Rounds interleave the pipelines so a busy machine weighs on all alike; each figure is the
  // median over the rounds.
  std::vector<Figures> bare;
  std::vector<std::vector<Figures>> merged(std::size(pathCounts));
  for (int r = 0; r < rounds; r++) {
    {
      BarePair p;
      bare.push_back(Measure(p, packets, latencyPackets, rate));
    }
    for (size_t i = 0; i < std::size(pathCounts); i++) {
      Merge p(pathCounts[i]);
      merged[i].push_back(Measure(p, packets, latencyPackets, rate));
    }
  }
  Figures b = Median(bare);
  std::printf("\n(median of %d rounds)\n  %-22s %15s %9s %9s %6s\n", rounds, "pipeline", "cpu us/in pkt", "p50 us",
              "p99 us", "lost");
  auto row = [](const std::string& name, const Figures& f) {
    std::printf("  %-22s %15.2f %9.1f %9.1f %6llu\n", name.c_str(), f.cpu_ns / 1e3, f.p50_us, f.p99_us,
                static_cast<unsigned long long>(f.lost));
  };
  row("bare stack pair", b);
  std::vector<Figures> m;
  for (size_t i = 0; i < std::size(pathCounts); i++) {
    m.push_back(Median(merged[i]));
    row("merge, " + std::to_string(pathCounts[i]) + (pathCounts[i] == 1 ? " path" : " paths"), m.back());
  }
  std::printf("\nmerge / bare stack pair\n  %-22s %15s %9s %9s\n", "paths", "cpu", "p50", "p99");
  for (size_t i = 0; i < std::size(pathCounts); i++) {
    std::printf("  %-22d %15.2f %9.2f %9.2f\n", pathCounts[i], m[i].cpu_ns / b.cpu_ns, m[i].p50_us / b.p50_us,
                m[i].p99_us / b.p99_us);
  }
  return 0;
}
