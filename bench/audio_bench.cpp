// The audio relay's own work: a client packet read by a session's forwarding task (timestamp
// rebased) and written by the multi-path leg to every path, with 1, 2 and 4 paths, against a
// bare queue hand-over of the same packets between two tasks. The client leg and the paths are
// in-memory connections, so this measures the forwarding and fan-out, not the WebRTC stack;
// the stack's own cost is in stack_bench.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "connection/audio/session/session.h"
#include "connection/audio/synch/multi.h"
#include "network/subscription.h"

namespace as = streamhop::connection::audio::session;
namespace sy = streamhop::connection::audio::synch;
namespace base = streamhop::base;
namespace net = streamhop::network;
namespace rtp = streamhop::rtc::rtp;
using namespace std::chrono_literals;
using Clock = base::Clock;

namespace {

struct Stamped {
  rtp::Packet p;
  Clock::time_point at;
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

// The per-path end: counts packets and records the latency of each from its client push.
struct Path : sy::SyncConnection {
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  std::atomic<int64_t> received{0};
  const std::vector<Clock::time_point>* pushed = nullptr;
  std::vector<double> lat;
  void Cancel() override { cancel(); }
  base::Status Connect() override { return {}; }
  std::vector<streamhop::connection::ConnectionState> ConnectionStates() override { return {}; }
  std::vector<sy::WebRTCStats> ConnectionStats() override { return {}; }
  void ResendWebRTCStatus() override {}
  void SendOffsets(const std::string&) override {}
  void SetPacketDelay(const net::InterfaceID&, base::Duration) override {}
  void SetPacketDropRate(const net::InterfaceID&, double) override {}
  void StartOffsetsUpstream(const std::string&, const base::url::Values&, sy::OffsetsQueuePtr) override {}
  void Wait() override { ctx->Wait(); }
  base::Status WaitForConnection() override { return {}; }
  base::Status WriteRTP(const std::string&, const rtp::Packet& p) override {
    if (pushed && p.header.sequenceNumber < pushed->size()) {
      lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - (*pushed)[p.header.sequenceNumber]).count());
    }
    received.fetch_add(1, std::memory_order_release);
    return {};
  }
};

struct Factory : sy::SyncConnectionFactory {
  std::mutex mu;
  std::vector<std::shared_ptr<Path>> made;
  sy::SyncConnectionPtr NewSyncConnection(const base::ContextPtr& ctx, const sy::SyncConnectionParams&) override {
    auto p = std::make_shared<Path>();
    std::tie(p->ctx, p->cancel) = base::WithCancel(ctx);
    std::lock_guard g(mu);
    made.push_back(p);
    return p;
  }
};

struct Castwell : sy::CastwellClient {
  base::Result<std::vector<streamhop::castwell::SDPAnswer>> AddPeerToAudioSession(
      const base::ContextPtr&, const streamhop::castwell::StartAudioSessionRequest&) override {
    return std::vector<streamhop::castwell::SDPAnswer>{};
  }
  base::Result<streamhop::castwell::StartAudioSessionResponse> StartAudioSession(
      const base::ContextPtr&, const streamhop::castwell::StartAudioSessionRequest&) override {
    streamhop::castwell::StartAudioSessionResponse r;
    streamhop::castwell::SDPAnswer a;
    a.AudioSessionId = "as";
    r.SdpAnswers = std::vector<streamhop::castwell::SDPAnswer>{a};
    return r;
  }
  base::Status StopAudioSession(const base::ContextPtr&, const std::string&) override { return {}; }
};

// The client leg: packets the benchmark pushes.
struct Client : as::IncomingConnection {
  base::ContextPtr ctx;
  base::Queue<rtp::Packet> q{1 << 16};
  void Cancel() override {}
  base::Status Connect() override { return {}; }
  std::vector<streamhop::connection::ConnectionState> ConnectionStates() override { return {}; }
  std::vector<as::WebRTCStats> ConnectionStats() override { return {}; }
  std::vector<streamhop::connection::TrackType> GetTrackTypes() override { return {{"0"}}; }
  base::Status HandleGatherCandidates() override { return {}; }
  streamhop::types::ServerIceCandidateMessage HandleGetICECandidates() override { return {}; }
  base::Result<std::string> HandlePostICECandidates(const streamhop::types::ClientIceCandidateMessage&) override {
    return std::string();
  }
  base::Result<streamhop::castwell::StartAudioSessionResponse> HandleStartSession(
      const streamhop::castwell::MediaWorkflowRequest&, streamhop::connection::audio::chconn::OutgoingConn&,
      bool) override {
    return streamhop::castwell::StartAudioSessionResponse{};
  }
  void HandleStopSession() override {}
  base::Result<std::pair<rtp::Packet, streamhop::rtc::interceptor::Attributes>> ReadRTP(const std::string&) override {
    auto p = q.Pop(ctx);
    if (!p) return std::unexpected(base::EndOfStream());
    return std::make_pair(std::move(*p), streamhop::rtc::interceptor::Attributes{});
  }
  void ResendWebRTCStatus() override {}
  void Wait() override {}
  base::Status WaitForTracks() override { return {}; }
};

// The leg as the session sees it.
struct Leg : as::OutgoingConnection {
  std::shared_ptr<sy::SyncMultiConnection> m;
  std::vector<std::string> AudioSessionIDs() override { return m->AudioSessionIDs(); }
  base::json::Json MediaWorkflowInfo() override { return nullptr; }
  std::vector<std::string> OffsetsWebsocketURLs() override { return {}; }
  std::string RtcStatsWebsocketURL() override { return ""; }
  std::pair<std::string, std::string> SoundcheckURLs() override { return {}; }
  base::Status AttachOffsetsClient(const std::string&, std::shared_ptr<streamhop::websocket::WSConn>,
                                   const base::url::Values&) override {
    return {};
  }
  void Cancel() override { m->Cancel(); }
  base::Status Connect() override { return m->Connect(); }
  std::vector<streamhop::connection::ConnectionState> ConnectionStates() override { return {}; }
  std::vector<as::WebRTCStats> ConnectionStats() override { return {}; }
  void ResendWebRTCStatus() override {}
  void SetPacketDelay(const net::InterfaceID&, base::Duration) override {}
  void SetPacketDropRate(const net::InterfaceID&, double) override {}
  void Wait() override { m->Wait(); }
  base::Status WaitForConnection() override { return m->WaitForConnection(); }
  base::Status WriteRTP(const std::string& mid, const rtp::Packet& p) override { return m->WriteRTP(mid, p); }
};

rtp::Packet packet(uint16_t seq) {
  rtp::Packet p;
  p.header.payloadType = 111;
  p.header.sequenceNumber = seq;
  p.header.timestamp = 123456u + seq * 960u;
  p.payload.assign(120, 0x41);  // a 20 ms Opus frame at about 48 kbit/s
  return p;
}

struct Rig {
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  std::shared_ptr<Factory> f = std::make_shared<Factory>();
  std::shared_ptr<as::SessionManager> manager;
  std::shared_ptr<as::Session> s = std::make_shared<as::Session>();
  std::shared_ptr<Client> client = std::make_shared<Client>();
  std::shared_ptr<Leg> leg = std::make_shared<Leg>();
  std::thread forwarder;
  explicit Rig(int paths) {
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    auto mon = std::make_shared<Monitor>();
    for (int i = 0; i < paths; ++i) {
      net::Interface it;
      it.ID = "eth" + std::to_string(i);
      it.UploadEnabled = true;
      it.Status = net::InterfaceStatusConnected;
      mon->paths.push_back(it);
    }
    leg->m = sy::NewMultiConnection(ctx, base::Background(), {}, {{"0"}}, base::log::Logger(), nullptr, mon, nullptr,
                                    std::make_shared<Castwell>(), nullptr, {sy::WithSyncConnectionFactory(f)});
    (void)leg->m->Connect();
    while (leg->m->connectionCount() < static_cast<size_t>(paths)) std::this_thread::sleep_for(1ms);
    manager = as::NewSessionManager(ctx, base::Background(), base::log::Logger(), nullptr, nullptr, nullptr, "", nullptr);
    s->ctx = ctx;
    s->cancel = cancel;
    s->sessionID = "bench";
    s->manager = manager.get();
    client->ctx = ctx;
    s->incomingConnection = client;
    s->outgoingConnection = leg;
    forwarder = std::thread([this] { s->forwardPackets("0"); });
  }
  int64_t minReceived() {
    int64_t m = INT64_MAX;
    for (auto& p : f->made) m = std::min(m, p->received.load(std::memory_order_acquire));
    return m;
  }
  ~Rig() {
    cancel();
    forwarder.join();
    leg->m->Wait();
  }
};

// Cost per client packet: read, rebase and write to every path.
void BM_RelayCost(benchmark::State& state) {
  const int paths = static_cast<int>(state.range(0));
  Rig rig(paths);
  const int batch = 4096;
  int64_t sent = 0;
  uint16_t seq = 0;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) rig.client->q.TryPush(packet(seq++));
    sent += batch;
    while (rig.minReceived() < sent) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_RelayCost)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Baseline: the same packets handed from one task to another through a queue.
void BM_BareHandOver(benchmark::State& state) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Queue<rtp::Packet> in(1 << 16);
  std::atomic<int64_t> got{0};
  std::thread consumer([&, c = ctx] {
    while (in.Pop(c)) got.fetch_add(1, std::memory_order_release);
  });
  const int batch = 4096;
  int64_t sent = 0;
  uint16_t seq = 0;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) in.TryPush(packet(seq++));
    sent += batch;
    while (got.load(std::memory_order_acquire) < sent) std::this_thread::yield();
  }
  cancel();
  consumer.join();
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_BareHandOver)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Added latency at the commentary rate (one packet every 20 ms, sped up to every 1 ms):
// client push to the write on each path, median and p99 over all paths.
void BM_RelayLatency(benchmark::State& state) {
  const int paths = static_cast<int>(state.range(0));
  const int n = 1500;
  std::vector<double> lat;
  for (auto _ : state) {
    Rig rig(paths);
    std::vector<Clock::time_point> pushed(n);
    for (auto& p : rig.f->made) p->pushed = &pushed;
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(1000 * i));
      pushed[i] = Clock::now();
      rig.client->q.TryPush(packet(static_cast<uint16_t>(i)));
    }
    while (rig.minReceived() < n) std::this_thread::sleep_for(1ms);
    for (auto& p : rig.f->made) lat.insert(lat.end(), p->lat.begin(), p->lat.end());
  }
  std::sort(lat.begin(), lat.end());
  if (!lat.empty()) {
    state.counters["p50_us"] = lat[lat.size() / 2];
    state.counters["p99_us"] = lat[lat.size() * 99 / 100];
  }
}
BENCHMARK(BM_RelayLatency)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareLatency(benchmark::State& state) {
  const int n = 1500;
  std::vector<double> lat;
  for (auto _ : state) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    base::Queue<std::pair<rtp::Packet, Clock::time_point>> in(1 << 12);
    std::thread consumer([&, c = ctx] {
      while (auto p = in.Pop(c)) lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - p->second).count());
    });
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(1000 * i));
      in.TryPush({packet(static_cast<uint16_t>(i)), Clock::now()});
    }
    std::this_thread::sleep_for(20ms);
    cancel();
    consumer.join();
  }
  std::sort(lat.begin(), lat.end());
  if (!lat.empty()) {
    state.counters["p50_us"] = lat[lat.size() / 2];
    state.counters["p99_us"] = lat[lat.size() * 99 / 100];
  }
}
BENCHMARK(BM_BareLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
