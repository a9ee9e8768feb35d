// The multi-path video merge: cost per input packet and added hand-over latency with 1, 2 and
// 4 paths carrying the same stream, against a bare rendezvous hand-over of the same packets.
// The paths are in-memory connections, so this measures the merge (reader tasks, receive log,
// bonding tracker, unbuffered hand-over), not the network stack.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "connection/video/janus/janus.h"
#include "network/subscription.h"

namespace jv = streamhop::connection::video::janus;
namespace base = streamhop::base;
namespace net = streamhop::network;
using namespace std::chrono_literals;

namespace {

struct Monitor : net::Monitor {
  std::vector<net::Interface> paths;
  net::SubscriberQueue Subscribe() override {
    auto q = std::make_shared<net::Subscription>();
    for (auto& p : paths) q->Offer(p);
    return q;
  }
  void Unsubscribe(const net::SubscriberQueue& q) override { q->Close(); }
};

struct Path : jv::JanusConnection {
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  base::Queue<streamhop::rtc::rtp::Packet> q{1 << 16};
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

streamhop::rtc::rtp::Packet packet(uint16_t seq) {
  streamhop::rtc::rtp::Packet p;
  p.header.payloadType = 98;
  p.header.sequenceNumber = seq;
  p.header.timestamp = seq * 90u;
  p.payload.assign(1100, 0x41);
  return p;
}

struct Rig {
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  std::shared_ptr<Factory> f = std::make_shared<Factory>();
  std::shared_ptr<jv::JanusMultiConnection> m;
  explicit Rig(int paths) {
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    auto mon = std::make_shared<Monitor>();
    for (int i = 0; i < paths; ++i) {
      net::Interface it;
      it.ID = "eth" + std::to_string(i);
      it.DownloadEnabled = true;
      it.Status = net::InterfaceStatusConnected;
      mon->paths.push_back(it);
    }
    m = jv::NewMultiConnection(ctx, base::Background(), base::log::Logger(), nullptr, nullptr, nullptr, "vs", "t", 0,
                               1080, "ev", mon, nullptr, false, {jv::WithJanusConnectionFactory(f)});
    (void)m->Connect();
    while (true) {
      std::lock_guard g(f->mu);
      if (static_cast<int>(f->made.size()) == paths) break;
    }
    // Let every path's reader start.
    std::this_thread::sleep_for(20ms);
  }
  ~Rig() {
    cancel();
    m->Wait();
  }
};

// Cost: every path carries every packet; time per input packet (all copies counted).
void BM_MergeCost(benchmark::State& state) {
  const int paths = static_cast<int>(state.range(0));
  Rig rig(paths);
  uint16_t seq = 0;
  const int batch = 4096;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) {
      auto p = packet(static_cast<uint16_t>(seq + i));
      for (auto& path : rig.f->made) path->q.TryPush(p);
    }
    for (int i = 0; i < batch; ++i) {
      auto r = rig.m->ReadRTP("0");
      if (!r) --i;
    }
    seq = static_cast<uint16_t>(seq + batch);
  }
  state.SetItemsProcessed(state.iterations() * batch * paths);
}
BENCHMARK(BM_MergeCost)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Baseline: the same packets through one rendezvous hand-over, no merge.
void BM_BareHandOver(benchmark::State& state) {
  base::Queue<streamhop::rtc::rtp::Packet> q(0);
  std::atomic<bool> stop{false};
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Queue<streamhop::rtc::rtp::Packet> in(1 << 16);
  std::thread producer([&, c = ctx] {
    while (true) {
      auto p = in.Pop(c);
      if (!p) return;
      if (!q.Push(c, std::move(*p))) return;
    }
  });
  const int batch = 4096;
  uint16_t seq = 0;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) in.TryPush(packet(static_cast<uint16_t>(seq + i)));
    for (int i = 0; i < batch; ++i) (void)q.Pop(ctx);
    seq = static_cast<uint16_t>(seq + batch);
  }
  cancel();
  producer.join();
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_BareHandOver)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Latency over the fastest path at a 1080p-like rate (about 1000 packets/s): the first path
// gets each packet at once, the others 5 ms later. Reports median and p99 of feed -> ReadRTP.
void BM_MergeLatency(benchmark::State& state) {
  const int paths = static_cast<int>(state.range(0));
  const int n = 1500;
  std::vector<double> lat;
  for (auto _ : state) {
    Rig rig(paths);
    std::vector<base::Clock::time_point> fed(n);
    std::thread feeder([&] {
      std::vector<std::pair<base::Clock::time_point, int>> late;
      auto start = base::Clock::now();
      for (int i = 0; i < n; ++i) {
        auto at = start + std::chrono::microseconds(1000 * i);
        std::this_thread::sleep_until(at);
        fed[i] = base::Clock::now();
        rig.f->made[0]->q.TryPush(packet(static_cast<uint16_t>(i)));
        for (size_t k = 1; k < rig.f->made.size(); ++k) rig.f->made[k]->q.TryPush(packet(static_cast<uint16_t>(i - 5)));
      }
    });
    for (int i = 0; i < n; ++i) {
      auto r = rig.m->ReadRTP("0");
      if (!r) {
        --i;
        continue;
      }
      int seq = r->first.header.sequenceNumber;
      if (seq < n) lat.push_back(std::chrono::duration<double, std::micro>(base::Clock::now() - fed[seq]).count());
    }
    feeder.join();
  }
  std::sort(lat.begin(), lat.end());
  if (!lat.empty()) {
    state.counters["p50_us"] = lat[lat.size() / 2];
    state.counters["p99_us"] = lat[lat.size() * 99 / 100];
  }
}
BENCHMARK(BM_MergeLatency)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
