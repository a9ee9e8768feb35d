// Pieces the audio and video connection packages share: ids, the loopback socket of a client
// leg and its candidate intake, the remote legs' candidate and stop-request timings and the
// candidate records both directions pass to a peer connection; a path's life (path.h) and its
// silence (silence.h).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "connection/common/path.h"
#include "connection/common/silence.h"
#include "connection/connection.h"
#include "connection/state.h"
#include "network/interface.h"
#include "peerconnection/peerconnection.h"
#include "rtc/net/net.h"
#include "rtc/pc/api.h"
#include "rtc/pc/types.h"
#include "rtc/rtp/packet.h"
#include "rtc/sdp/candidate.h"
#include "types/types.h"

namespace streamhop::connection::common {

// A canonical random version-4 UUID.
std::string NewUUID();

// Opens a client leg's loopback socket.
class UDPConnectionFactory {
 public:
  virtual ~UDPConnectionFactory() = default;
  virtual base::Result<rtc::net::PacketConnPtr> NewFilteredUDPConnection(const network::IP& ip) = 0;
};

// The service's own sockets: bound to the address, passing on only datagrams sent from it.
class FilteredUDPConnectionFactory : public UDPConnectionFactory {
 public:
  base::Result<rtc::net::PacketConnPtr> NewFilteredUDPConnection(const network::IP& ip) override;
};

// Keeps a client leg's ICE to the loopback address (loopback candidates included) and opens the
// one socket all of it goes through. The caller owns the socket and closes it when the leg ends.
base::Result<rtc::net::PacketConnPtr> UseLoopbackSocket(rtc::pc::SettingEngine& settingEngine,
                                                        UDPConnectionFactory& factory);

// What a client leg gives its peer connection besides the offer it answers or the tracks it
// sends: the leg's context, logger, collector and mirror, its stack, and the loopback interface.
peerconnection::PeerConnectionParams ClientLegParams(const base::ContextPtr& ctx, const base::log::Logger& logger,
                                                     const rtc::pc::API& api,
                                                     std::shared_ptr<metrics::MetricsCollector> metrics,
                                                     std::string streamID,
                                                     std::shared_ptr<webrtcinternals::Client> shpi);

// How often a remote leg sends the local candidates gathered since the last batch.
inline constexpr base::Duration candidateTickInterval = std::chrono::seconds(1);
// How long a remote leg's stop-session request to castwell may take.
inline constexpr base::Duration stopRequestTimeout = std::chrono::seconds(5);

// A candidate record (client, synchroniser or SFU) as the stack takes it; no username fragment.
template <class Candidate>
rtc::pc::ICECandidateInit CandidateInit(const Candidate& c) {
  rtc::pc::ICECandidateInit init;
  init.candidate = c.Candidate;
  init.sdp_mid = c.SdpMid;
  init.sdp_mline_index = static_cast<uint16_t>(c.SdpMLineIndex);
  return init;
}

// Adds polled remote candidates in order; a refused one is logged and the rest still go in.
template <class PeerConnection, class Candidate>
void AddRemoteCandidates(PeerConnection& pc, const std::vector<Candidate>& candidates, const base::log::Logger& log) {
  for (const auto& c : candidates) {
    if (auto st = pc.AddICECandidate(CandidateInit(c)); !st) {
      log.Error("Failed to add ICE candidate", {{"error", st.error()}});
    } else {
      log.Debug("Added ICE candidate", {{"candidate", c.Candidate}});
    }
  }
}

// Whether a loopback candidate the stack refuses ends the client leg.
enum class OnRefusedCandidate { kKeepLeg, kCancelLeg };

// The client's posted candidates: only those on the loopback address reach the peer
// connection, others are skipped; one that cannot be parsed cancels the leg and fails the
// request. Candidates added before a failure stay added. `noPeerConnection` is the error when
// a loopback candidate arrives before the leg has a peer connection.
template <class PeerConnection>
base::Result<std::string> AddLoopbackCandidates(const base::log::Logger& logger, PeerConnection* pc,
                                                const types::ClientIceCandidateMessage& message,
                                                const base::CancelFunc& cancel, OnRefusedCandidate onRefused,
                                                std::string_view noPeerConnection) {
  const auto cands = message.Candidates.value_or(std::vector<types::IceCandidate>{});
  logger.Debug("Received ICE candidates", {{"count", static_cast<int64_t>(cands.size())}});
  const std::string loopback = network::LoopbackInterface.LocalIP.String();
  for (const auto& c : cands) {
    auto parsed = rtc::sdp::ParseCandidate(c.Candidate);
    if (!parsed) {
      logger.Error("Failed to unmarshal ICE candidate", {{"error", parsed.error()}, {"candidate", c.Candidate}});
      cancel();
      return base::FailWrap("failed to unmarshal ICE candidate", parsed.error());
    }
    if (parsed->address != loopback) {
      logger.Debug("Skipping non-loopback candidate", {{"candidate", parsed->address}, {"loopback", loopback}});
      continue;
    }
    if (!pc) return base::Fail(std::string(noPeerConnection));
    if (auto st = pc->AddICECandidate(CandidateInit(c)); !st) {
      if (onRefused == OnRefusedCandidate::kCancelLeg) cancel();
      return base::FailWrap("failed to add ICE candidate", st.error());
    }
    logger.Debug("Added ICE candidate", {{"candidate", c.Candidate}});
  }
  return std::string("Success");
}

// The stack's state number of a peer connection; 1 (new) while there is none.
template <class PeerConnection>
int StateNumber(const std::shared_ptr<PeerConnection>& pc) {
  return pc ? static_cast<int>(pc->ConnectionState()) : 1;
}

// The one connection a client leg reports: its loopback peer connection.
template <class PeerConnection>
std::vector<connection::ConnectionState> LoopbackConnectionStates(const std::shared_ptr<PeerConnection>& pc,
                                                                  const ConnectionDirection& direction) {
  connection::ConnectionState s;
  s.ConnectionID = "loopback";
  s.NetworkInterface = network::LoopbackInterface;
  s.Direction = direction;
  s.ConnectionState = StateNumber(pc);
  return {s};
}

// A client leg's statistics: its peer connection's, none without one.
template <class PeerConnection>
auto InternalStats(const std::shared_ptr<PeerConnection>& pc) -> std::vector<decltype(pc->GetInternalStats())> {
  if (!pc) return {};
  return {pc->GetInternalStats()};
}

// A session's recording file, whatever the media.
class RecordingWriter {
 public:
  virtual ~RecordingWriter() = default;
  virtual base::Status Close() = 0;
  virtual base::Status WriteRTP(const rtc::rtp::Packet& packet) = 0;
};

// A media file writer as a RecordingWriter.
template <class Writer>
class RecordingWriterOf : public RecordingWriter {
 public:
  explicit RecordingWriterOf(std::unique_ptr<Writer> w) : w_(std::move(w)) {}
  base::Status Close() override { return w_->Close(); }
  base::Status WriteRTP(const rtc::rtp::Packet& p) override { return w_->WriteRTP(p); }

 private:
  std::unique_ptr<Writer> w_;
};

}  // namespace streamhop::connection::common
