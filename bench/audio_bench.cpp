// The audio relay: a client packet read by a session's forwarding task (timestamp rebased)
// and written by the multi-path leg to every path, with 1, 2 and 4 paths. The client leg and
// the paths are in-memory connections, so the figures are the relay's own work. They are
// reported as ratios to our stack's bare pair (two of our peer connections on loopback, the
// one hop every packet of the real road also takes), measured in the same run with packets
// of the same size:
//   - CPU per client packet (all threads of the process), from a run with a bounded number
//     of packets in flight;
//   - added latency, client packet in to the write on each path (the pair: write call to
//     read return), median and p99, at a paced rate.
//
//   audio_bench [--packets N] [--latency-packets N] [--rate PPS] [--rounds N]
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
#include "measure.h"
#include "paths.h"
#include "stackpair.h"
#include "connection/audio/session/session.h"
#include "connection/audio/synch/multi.h"

namespace as = streamhop::connection::audio::session;
namespace sy = streamhop::connection::audio::synch;
namespace base = streamhop::base;
namespace bench = streamhop::bench;
namespace net = streamhop::network;
namespace rtp = streamhop::rtc::rtp;
using namespace std::chrono_literals;

namespace {

constexpr size_t kPayload = 120;  // a 20 ms Opus frame at about 48 kbit/s
constexpr uint64_t kWindow = 64;  // packets in flight at most in the cost run

using streamhop::bench::NowNs;

// Send times by sequence number, written before a packet goes in, read where it comes out.
struct SendTimes {
  std::vector<int64_t> at = std::vector<int64_t>(65536, 0);
  std::atomic<bool> record{false};
};

// The per-path end: counts packets and, while recording, the latency of each from its push.
// Only the forwarding task writes to it.
struct Path : sy::SyncConnection {
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  std::atomic<uint64_t> received{0};
  SendTimes* times = nullptr;
  std::vector<int64_t> lat;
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
  streamhop::connection::common::Hearing Heard() override { return {}; }
  void TreatAsFailed(const std::string&) override {}
  base::Status WriteRTP(const std::string&, const rtp::Packet& p) override {
    if (times && times->record.load(std::memory_order_relaxed))
      lat.push_back(NowNs() - times->at[p.header.sequenceNumber]);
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
  base::Status Connect(const base::ContextPtr& caller) override { return m->Connect(caller); }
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
  p.payload.assign(kPayload, 0x41);
  return p;
}

// Both pipelines: the send time is noted by sequence number just before the packet goes in.
class Pipeline : public bench::Pipeline {
 public:
  void Send(uint16_t seq, bool) final {
    times.at[seq] = NowNs();
    Put(seq);
  }
  void StartRecording(uint64_t) final { times.record = true; }
  std::vector<int64_t> StopRecording() final {
    times.record = false;
    return TakeLatencies();
  }
  SendTimes times;

 protected:
  virtual void Put(uint16_t seq) = 0;
  virtual std::vector<int64_t> TakeLatencies() = 0;
};

// The relay with its in-memory client leg and paths.
class Relay : public Pipeline {
 public:
  explicit Relay(int paths) {
    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
    auto mon = std::make_shared<bench::FixedPaths>(paths, bench::FixedPaths::Direction::kUpload);
    leg_->m = sy::NewMultiConnection(ctx_, base::Background(), {}, {{"0"}}, base::log::Logger(), nullptr, mon, nullptr,
                                     std::make_shared<Castwell>(), nullptr, {sy::WithSyncConnectionFactory(f_)});
    (void)leg_->m->Connect();
    while (leg_->m->connectionCount() < static_cast<size_t>(paths)) std::this_thread::sleep_for(1ms);
    for (auto& p : f_->made) p->times = &times;
    manager_ =
        as::NewSessionManager(ctx_, base::Background(), base::log::Logger(), nullptr, nullptr, nullptr, "", nullptr);
    s_->ctx = ctx_;
    s_->cancel = cancel_;
    s_->sessionID = "bench";
    s_->manager = manager_.get();
    client_->ctx = ctx_;
    s_->incomingConnection = client_;
    s_->outgoingConnection = leg_;
    forwarder_ = std::thread([this] { s_->forwardPackets("0"); });
  }
  ~Relay() override {
    cancel_();
    forwarder_.join();
    leg_->m->Wait();
  }
  void Put(uint16_t seq) override { client_->q.TryPush(packet(seq)); }
  uint64_t Delivered() override {
    uint64_t m = UINT64_MAX;
    for (auto& p : f_->made) m = std::min(m, p->received.load(std::memory_order_acquire));
    return m;
  }
  std::vector<int64_t> TakeLatencies() override {
    std::vector<int64_t> all;
    for (auto& p : f_->made) {
      all.insert(all.end(), p->lat.begin(), p->lat.end());
      p->lat.clear();
    }
    return all;
  }

 private:
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::shared_ptr<Factory> f_ = std::make_shared<Factory>();
  std::shared_ptr<as::SessionManager> manager_;
  std::shared_ptr<as::Session> s_ = std::make_shared<as::Session>();
  std::shared_ptr<Client> client_ = std::make_shared<Client>();
  std::shared_ptr<Leg> leg_ = std::make_shared<Leg>();
  std::thread forwarder_;
};

// The baseline: the same packets over our bare peer-connection pair.
class BarePair : public Pipeline {
 public:
  BarePair()
      : pair_(streamhop::rtc::dtls::SrtpProfile::kAeadAes128Gcm, [this](const uint8_t* b, size_t n) {
          if (n < 12) return;
          if (times.record.load(std::memory_order_relaxed)) {
            uint16_t seq = static_cast<uint16_t>(b[2] << 8 | b[3]);
            lat_.push_back(NowNs() - times.at[seq]);
          }
          received_.fetch_add(1, std::memory_order_release);
        }) {}
  void Put(uint16_t seq) override {
    rtp::Header h;
    h.payloadType = 111;
    h.sequenceNumber = seq;
    h.timestamp = 123456u + seq * 960u;
    pair_.Send(h, payload_);
  }
  uint64_t Delivered() override { return received_.load(std::memory_order_acquire); }
  std::vector<int64_t> TakeLatencies() override { return std::exchange(lat_, {}); }

 private:
  std::atomic<uint64_t> received_{0};
  std::vector<int64_t> lat_;  // written by the pair's reader only while recording
  std::vector<uint8_t> payload_ = std::vector<uint8_t>(kPayload, 0x41);
  streamhop::bench::StackPair pair_;  // last: its reader uses the members above
};

}  // namespace

int main(int argc, char** argv) {
  const auto opt =
      bench::ParseRunOptions(argc, argv, {.packets = 50000, .latencyPackets = 2000, .rate = 1000, .rounds = 3});
  const bench::MeasureOptions m{
      .packets = opt.packets, .latencyPackets = opt.latencyPackets, .rate = opt.rate, .window = kWindow};
  std::printf("RTP payload %zu bytes, %llu packets per cost run (<= %llu in flight), latency at %.0f packets/s\n",
              kPayload, static_cast<unsigned long long>(opt.packets), static_cast<unsigned long long>(kWindow),
              opt.rate);
  const int pathCounts[] = {1, 2, 4};
  const auto med = bench::BareAndPaths<BarePair, Relay>(opt.rounds, m, pathCounts);
  const bench::Figures& b = med[0];
  bench::PrintPathsTable(opt.rounds, "cpu us/pkt", 11, med, "relay", pathCounts);
  std::printf("\nrelay / bare stack pair\n");
  for (size_t i = 0; i < std::size(pathCounts); i++) {
    const auto& o = med[i + 1];
    std::printf("  %d path%s  cpu/packet %.3f   latency p50 %.3f (+%.1f us)   p99 %.3f (+%.1f us)\n", pathCounts[i],
                pathCounts[i] == 1 ? " " : "s", o.cpu_ns / b.cpu_ns, o.p50_us / b.p50_us, o.p50_us, o.p99_us / b.p99_us,
                o.p99_us);
  }
  return 0;
}
