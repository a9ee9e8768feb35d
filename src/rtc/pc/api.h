// What a peer connection is built from: the media engine (codecs, feedback, header
// extensions), the setting engine (network settings) and the interceptor registry.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rtc/dtls/transport.h"
#include "rtc/interceptor/interceptor.h"
#include "rtc/net/net.h"
#include "rtc/pc/track.h"
#include "rtc/pc/types.h"

namespace streamhop::rtc::pc {

class MediaEngine {
 public:
  base::Status RegisterCodec(RTPCodecParameters codec, MediaKind kind);
  // Adds feedback to every codec of the kind registered so far and later.
  void RegisterFeedback(sdp::RtcpFeedback fb, MediaKind kind);
  base::Status RegisterHeaderExtension(RTPHeaderExtensionCapability ext, MediaKind kind);

  std::vector<RTPCodecParameters> Codecs(MediaKind kind) const;
  // A transceiver's codec preferences as it offers and answers them: each codec keeps the
  // feedback of the engine's matching codec (MIME type, clock rate, channels, fmtp), as
  // preferences taken from the capabilities carry it. A codec the engine lacks stays as given.
  std::vector<RTPCodecParameters> Preferred(std::vector<RTPCodecParameters> prefs, MediaKind kind) const;
  // URIs with the ids they are offered under.
  std::vector<interceptor::RTPHeaderExtension> HeaderExtensions(MediaKind kind) const;

 private:
  struct Entry {
    RTPCodecParameters codec;
    MediaKind kind;
  };
  std::vector<Entry> codecs_;
  std::vector<std::pair<sdp::RtcpFeedback, MediaKind>> feedback_;
  std::vector<std::pair<std::string, MediaKind>> extensions_;
};

class SettingEngine {
 public:
  void SetInterfaceFilter(std::function<bool(const std::string&)> f) { interface_filter = std::move(f); }
  void SetIPFilter(std::function<bool(const net::Addr&)> f) { ip_filter = std::move(f); }
  void SetIncludeLoopbackCandidate(bool on) { include_loopback = on; }
  // All ICE traffic over this one socket (owned by the caller).
  void SetICEUDPMux(net::PacketConnPtr conn) { udp_mux = std::move(conn); }
  void SetNet(net::NetPtr n) { network = std::move(n); }
  void SetICETimeouts(std::chrono::milliseconds disconnected, std::chrono::milliseconds failed,
                      std::chrono::milliseconds keepalive) {
    ice_disconnected = disconnected;
    ice_failed = failed;
    ice_keepalive = keepalive;
  }
  // A setup whose checks go unanswered: pairs checked again this often, and the path probed
  // after this long without a word from the peer (ice::ChecklistOptions).
  void SetICEProbing(std::chrono::milliseconds probeAfter, std::chrono::milliseconds recheckInterval) {
    ice_probe_after = probeAfter;
    ice_recheck_interval = recheckInterval;
  }
  void SetSRTPProtectionProfiles(std::vector<dtls::SrtpProfile> p) { srtp_profiles = std::move(p); }
  // Retransmission streams are then bound to the interceptor chain and handed to start, which
  // reads them into their tracks' repair queues. Without it they go to RTPReceiver::RtxQueue().
  void SetRepairStreamReader(RepairStreamReaderFunc start) { repair_stream_reader = std::move(start); }
  // Caps on what a misbehaving peer can make a connection keep: received streams the remote
  // description did not announce (beyond it, one that is neither its receiver's current stream
  // nor live gives way, the one with the fewest packets first, else the newcomer is refused; one
  // warning per interval), with SRTCP replay windows capped along with them, and remote
  // candidates (later ones are ignored, with one warning).
  void SetUnknownSSRCLimit(size_t limit, std::chrono::milliseconds warnInterval = std::chrono::seconds(10)) {
    unknown_ssrc_limit = limit;
    unknown_ssrc_warn_interval = warnInterval;
  }
  void SetRemoteCandidateLimit(size_t limit) { remote_candidate_limit = limit; }
  // A receiver keeps the stream it has been receiving: another SSRC of its section takes over
  // only once the current stream carried no packet for this time (or when the remote
  // description announced it and not the current one). Until then packets of SSRCs it did not
  // announce are dropped before anything is kept for them (one warning per interval).
  void SetStreamHold(std::chrono::milliseconds hold) { stream_hold = hold; }

  std::function<bool(const std::string&)> interface_filter;
  std::function<bool(const net::Addr&)> ip_filter;
  bool include_loopback = false;
  net::PacketConnPtr udp_mux;
  net::NetPtr network;
  std::chrono::milliseconds ice_disconnected{5000}, ice_failed{30000}, ice_keepalive{2000};
  std::chrono::milliseconds ice_probe_after{2000}, ice_recheck_interval{500};
  RepairStreamReaderFunc repair_stream_reader;
  size_t unknown_ssrc_limit = 16;
  std::chrono::milliseconds unknown_ssrc_warn_interval{10000};
  size_t remote_candidate_limit = 100;
  std::chrono::milliseconds stream_hold{1000};
  std::vector<dtls::SrtpProfile> srtp_profiles = {dtls::SrtpProfile::kAeadAes128Gcm,
                                                  dtls::SrtpProfile::kAes128CmHmacSha1_80};
};

class PeerConnection;

class API {
 public:
  API(MediaEngine m, SettingEngine s, interceptor::Registry r)
      : media_(std::move(m)), settings_(std::move(s)), registry_(std::move(r)) {}
  base::Result<std::shared_ptr<PeerConnection>> NewPeerConnection(const Configuration& config) const;

  const MediaEngine& Media() const { return media_; }
  const SettingEngine& Settings() const { return settings_; }
  const interceptor::Registry& Interceptors() const { return registry_; }

 private:
  MediaEngine media_;
  SettingEngine settings_;
  interceptor::Registry registry_;
};

}  // namespace streamhop::rtc::pc
