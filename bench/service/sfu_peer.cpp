// The SFU side of the service benchmark on our own stack: any number of peer connections that
// each offer one H.264 track, and one sending thread that writes one stream to all of them, as
// an SFU feeds every subscriber of an event: the same sequence numbers, timestamps and payloads
// on every connection, paced by the clock one packet at a time (at 1000/s one a millisecond).
// Driven by JSON lines (far.js does):
//
//   offer {conn, address}     a new connection gathering on that address only; -> {sdp}
//   answer {conn, sdp}        its remote answer
//   addCandidate {conn, candidate, sdpMid, sdpMLineIndex}
//   close {conn} / closeAll
//   start {rate, payload}     starts the stream (once)
//   stats                     {peers: {conn: {state, sent}}, stream: {sent, late, maxLateMs}}: late
//                             counts packets written more than 2 ms after their time
// Events: connectionState {conn, state}.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "jsonlines.h"
#include "rtc/interceptor/nack_responder.h"
#include "rtc/interceptor/sender_report.h"
#include "rtc/pc/peer_connection.h"

using namespace streamhop;
using namespace streamhop::rtc;
using namespace streamhop::e2e;
using namespace std::chrono_literals;

namespace {

constexpr uint8_t kH264 = 98;
constexpr uint8_t kRtx = 99;
constexpr size_t kFramePackets = 20;  // packets of one picture: the marker on the last
constexpr uint32_t kFrameTicks = 1800;

pc::RTPCodecCapability H264() {
  return {"video/H264",
          90000,
          0,
          "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f",
          {{"nack", ""}, {"nack", "pli"}, {"goog-remb", ""}}};
}

struct Peer {
  std::shared_ptr<pc::PeerConnection> pc;
  std::shared_ptr<pc::TrackLocalStaticRTP> track;
  std::atomic<bool> connected{false};
  std::atomic<uint64_t> sent{0};
};

class Sfu {
 public:
  ~Sfu() {
    stop_ = true;
    if (sender_.joinable()) sender_.join();
  }

  Json Handle(const std::string& cmd, const Json& a) {
    if (cmd == "offer") return Offer(a);
    if (cmd == "answer") return Answer(a);
    if (cmd == "addCandidate") return AddCandidate(a);
    if (cmd == "close") return Close(Get<std::string>(a, "conn", ""));
    if (cmd == "closeAll") return CloseAll();
    if (cmd == "start") return Start(a);
    if (cmd == "stats") return Stats();
    Throw("unknown command " + cmd);
  }

 private:
  std::shared_ptr<Peer> Find(const std::string& id) {
    std::lock_guard g(mu_);
    auto it = peers_.find(id);
    if (it == peers_.end()) Throw("no connection " + id);
    return it->second;
  }

  Json Offer(const Json& a) {
    std::string id = Get<std::string>(a, "conn", "");
    std::string address = Get<std::string>(a, "address", "");
    if (id.empty() || address.empty()) Throw("offer takes conn and address");
    Close(id);
    pc::MediaEngine me;
    Check(me.RegisterCodec({H264(), kH264}, pc::MediaKind::kVideo), "codec");
    Check(me.RegisterCodec({{"video/rtx", 90000, 0, "apt=" + std::to_string(kH264), {}}, kRtx}, pc::MediaKind::kVideo),
          "rtx codec");
    Check(me.RegisterHeaderExtension({"urn:ietf:params:rtp-hdrext:sdes:mid"}, pc::MediaKind::kVideo), "extension");
    pc::SettingEngine se;
    // The far side's service addresses sit on its lo, reachable from every path.
    se.SetIncludeLoopbackCandidate(true);
    se.SetIPFilter([address](const net::Addr& x) { return x.IP() == address; });
    // What an SFU's sender does besides sending: sender reports, and resends on NACK.
    interceptor::Registry reg;
    reg.Add(interceptor::NewSenderReportInterceptor());
    reg.Add(interceptor::NewNackResponderInterceptor());
    pc::API api(std::move(me), std::move(se), std::move(reg));
    auto made = api.NewPeerConnection({});
    if (!made) Throw("NewPeerConnection: " + made.error().Message());
    auto p = std::make_shared<Peer>();
    p->pc = *made;
    p->track = std::make_shared<pc::TrackLocalStaticRTP>(H264(), "video", "sfu");
    if (auto s = p->pc->AddTrack(p->track); !s) Throw("AddTrack: " + s.error().Message());
    std::weak_ptr<Peer> weak = p;
    p->pc->OnConnectionStateChange([id, weak](pc::PeerConnectionState s) {
      if (auto q = weak.lock()) q->connected = s == pc::PeerConnectionState::kConnected;
      Event("connectionState", {{"conn", id}, {"state", std::string(pc::Name(s))}});
    });
    p->pc->OnICEGatheringStateChange([this](pc::ICEGatheringState) {
      std::lock_guard g(wait_mu_);
      wait_cv_.notify_all();
    });
    auto o = p->pc->CreateOffer();
    if (!o) Throw("CreateOffer: " + o.error().Message());
    Check(p->pc->SetLocalDescription(*o), "SetLocalDescription");
    {
      std::unique_lock lk(wait_mu_);
      wait_cv_.wait_for(lk, 10s, [&] { return p->pc->ICEGatheringStateValue() == pc::ICEGatheringState::kComplete; });
    }
    auto d = p->pc->LocalDescription();
    if (!d) Throw("no local description");
    {
      std::lock_guard g(mu_);
      peers_[id] = p;
    }
    return {{"sdp", d->sdp}};
  }

  Json Answer(const Json& a) {
    auto p = Find(Get<std::string>(a, "conn", ""));
    Check(p->pc->SetRemoteDescription({pc::SDPType::kAnswer, Get<std::string>(a, "sdp", "")}), "SetRemoteDescription");
    return Json::object();
  }

  Json AddCandidate(const Json& a) {
    auto p = Find(Get<std::string>(a, "conn", ""));
    pc::ICECandidateInit c;
    Check(base::json::FromJson(a, c), "candidate");
    Check(p->pc->AddICECandidate(c), "AddICECandidate");
    return Json::object();
  }

  Json Close(const std::string& id) {
    std::shared_ptr<Peer> p;
    {
      std::lock_guard g(mu_);
      auto it = peers_.find(id);
      if (it == peers_.end()) return Json::object();
      p = it->second;
      peers_.erase(it);
    }
    p->connected = false;
    (void)p->pc->Close();
    return Json::object();
  }

  Json CloseAll() {
    std::vector<std::string> ids;
    {
      std::lock_guard g(mu_);
      for (const auto& [id, p] : peers_) ids.push_back(id);
    }
    for (const auto& id : ids) Close(id);
    return Json::object();
  }

  Json Start(const Json& a) {
    if (sender_.joinable()) Throw("already started");
    double rate = Get<double>(a, "rate", 1000);
    size_t size = static_cast<size_t>(Get<int64_t>(a, "payload", 1100));
    if (rate <= 0 || size < 2) Throw("start takes a positive rate and a payload of 2 bytes or more");
    sender_ = std::thread([this, rate, size] { Send(rate, size); });
    return Json::object();
  }

  // Slices of a non-IDR picture (NAL type 1) without a zero byte.
  static std::vector<std::vector<uint8_t>> Payloads(size_t n, size_t size) {
    std::vector<std::vector<uint8_t>> out(n, std::vector<uint8_t>(size));
    uint32_t x = 12345;
    for (auto& b : out) {
      b[0] = 0x41;
      for (size_t i = 1; i < size; i++) {
        x = x * 1103515245u + 12345u;
        b[i] = static_cast<uint8_t>(1 + ((x >> 16) % 255));
      }
    }
    return out;
  }

  void Send(double rate, size_t size) {
    auto slices = Payloads(64, size);
    rtp::Header h;
    h.payloadType = kH264;
    h.sequenceNumber = static_cast<uint16_t>(std::random_device{}());
    h.timestamp = std::random_device{}();
    auto step = std::chrono::nanoseconds(static_cast<int64_t>(1e9 / rate));
    auto next = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<Peer>> targets;
    for (uint64_t k = 0; !stop_; k++) {
      h.marker = k % kFramePackets == kFramePackets - 1;
      {
        std::lock_guard g(mu_);
        targets.clear();
        for (const auto& [id, p] : peers_)
          if (p->connected) targets.push_back(p);
      }
      for (const auto& p : targets)
        if (p->track->WriteRTP(h, slices[k % slices.size()])) p->sent++;
      auto late = std::chrono::steady_clock::now() - next;
      if (late > 2ms) late_++;
      int64_t lateUs = std::chrono::duration_cast<std::chrono::microseconds>(late).count();
      if (lateUs > maxLateUs_) maxLateUs_ = lateUs;
      sent_++;
      h.sequenceNumber++;
      if (h.marker) h.timestamp += kFrameTicks;
      next += step;
      std::this_thread::sleep_until(next);
    }
  }

  Json Stats() {
    Json peers = Json::object();
    {
      std::lock_guard g(mu_);
      for (const auto& [id, p] : peers_)
        peers[id] = {{"state", std::string(pc::Name(p->pc->ConnectionState()))}, {"sent", p->sent.load()}};
    }
    return {{"peers", peers},
            {"stream", {{"sent", sent_.load()}, {"late", late_.load()}, {"maxLateMs", maxLateUs_.load() / 1000.0}}}};
  }

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Peer>> peers_;
  std::mutex wait_mu_;
  std::condition_variable wait_cv_;
  std::thread sender_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0}, late_{0};
  std::atomic<int64_t> maxLateUs_{0};
};

}  // namespace

int main() {
  static Sfu sfu;
  Serve([](const std::string& cmd, const Json& args) { return sfu.Handle(cmd, args); });
}
