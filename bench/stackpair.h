// Two of our peer connections on loopback (rtc/pc/testing/loopback.h) carrying one track: the bare media path of our
// stack (track write → SRTP → ICE socket → SRTP → remote track read), shared by the
// benchmarks that report against it.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "rtc/pc/peer_connection.h"
#include "rtc/pc/testing/loopback.h"

namespace streamhop::bench {

class StackPair {
 public:
  // onPacket gets every packet the receiving end reads, header included.
  using OnPacket = std::function<void(const uint8_t* packet, size_t len)>;

  StackPair(rtc::dtls::SrtpProfile profile, OnPacket onPacket) : onPacket_(std::move(onPacket)) {
    using namespace std::chrono_literals;
    using namespace streamhop::rtc;
    tx_ = NewPC(profile);
    rx_ = NewPC(profile);
    pc::RTPCodecCapability cap{
        "video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", {}};
    track_ = std::make_shared<pc::TrackLocalStaticRTP>(cap, "v", "bench");
    if (!tx_->AddTrack(track_)) std::abort();
    rx_->OnTrack([this](std::shared_ptr<pc::TrackRemote> t, std::shared_ptr<pc::RTPReceiver>) {
      std::vector<uint8_t> buf(2048);
      for (;;) {
        interceptor::Attributes attrs;
        auto n = t->Read(buf, attrs);
        if (!n) break;
        onPacket_(buf.data(), *n);
      }
      readerDone_.Set();
    });
    if (auto st = pc::testing::Connect(tx_, rx_); !st) {
      std::fprintf(stderr, "peer connections did not connect: %s\n", st.error().Message().c_str());
      std::exit(1);
    }
    // Both ends have their keys once the answerer's side reports connected too.
    std::this_thread::sleep_for(50ms);
  }
  StackPair(const StackPair&) = delete;
  StackPair& operator=(const StackPair&) = delete;

  ~StackPair() {
    (void)tx_->Close();
    (void)rx_->Close();
    readerDone_.Wait(base::Background(), std::chrono::seconds(5));
  }

  void Send(const rtc::rtp::Header& h, std::span<const uint8_t> payload) { (void)track_->WriteRTP(h, payload); }

 private:
  static std::shared_ptr<rtc::pc::PeerConnection> NewPC(rtc::dtls::SrtpProfile profile) {
    using namespace streamhop::rtc;
    pc::MediaEngine me;
    pc::RTPCodecParameters h264{
        {"video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", {}}, 102};
    if (!me.RegisterCodec(h264, pc::MediaKind::kVideo)) std::abort();
    pc::SettingEngine se = pc::testing::LoopbackSettingEngine();
    se.SetSRTPProtectionProfiles({profile});
    pc::API api(std::move(me), std::move(se), interceptor::Registry());
    auto p = api.NewPeerConnection({});
    if (!p) std::abort();
    return *p;
  }
  OnPacket onPacket_;
  std::shared_ptr<rtc::pc::PeerConnection> tx_, rx_;
  std::shared_ptr<rtc::pc::TrackLocalStaticRTP> track_;
  base::Event readerDone_;
};

}  // namespace streamhop::bench
