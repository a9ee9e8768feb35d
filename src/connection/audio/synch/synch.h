// The outgoing side of an audio session: one synchroniser connection per destination event and
// upload-enabled interface, and the multi-path leg that keeps them, writes every packet to all
// of them and relays the offsets WebSockets.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/arrivals.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/time.h"
#include "base/url.h"
#include "castwell/records.h"
#include "connection/common/common.h"
#include "connection/connection.h"
#include "connection/state.h"
#include "metrics/collector.h"
#include "network/interface.h"
#include "network/monitor.h"
#include "peerconnection/chains.h"
#include "peerconnection/factory.h"
#include "peerconnection/mirror.h"
#include "rtc/interceptor/delayer.h"
#include "rtc/interceptor/dropper.h"
#include "rtc/rtp/packet.h"
#include "synchroniser/client.h"
#include "webrtcinternals/client.h"
#include "websocket/conn.h"
#include "websocket/dialer.h"
#include "websocket/reconnect.h"
#include "wsproxy/wsproxy.h"

namespace streamhop::fetcher {
class AuthenticatedFetcher;
}
namespace streamhop::castwell {
class Client;
}

namespace streamhop::connection::audio::synch {

using WebRTCStats = peerconnection::WebRTCStats;
using MetricsPtr = std::shared_ptr<metrics::MetricsCollector>;

inline constexpr size_t offsetsQueueSize = 64;
inline constexpr const char* ShpPcReconnect = "ShpPcReconnect";
inline constexpr const char* commentaryStreamID = "commentaryAudio";

// The castwell operations the audio legs call.
class CastwellClient {
 public:
  virtual ~CastwellClient() = default;
  virtual base::Result<std::vector<castwell::SDPAnswer>> AddPeerToAudioSession(
      const base::ContextPtr& ctx, const castwell::StartAudioSessionRequest& req) = 0;
  virtual base::Result<castwell::StartAudioSessionResponse> StartAudioSession(
      const base::ContextPtr& ctx, const castwell::StartAudioSessionRequest& req) = 0;
  virtual base::Status StopAudioSession(const base::ContextPtr& ctx, const std::string& audioSessionId) = 0;
};
using CastwellClientPtr = std::shared_ptr<CastwellClient>;
CastwellClientPtr CastwellClientOf(std::shared_ptr<castwell::Client> client);

class SynchroniserClient {
 public:
  virtual ~SynchroniserClient() = default;
  virtual base::Status GatherCandidates(const base::ContextPtr& ctx, const std::string& syncURL,
                                        const std::string& audioSessionID, const std::string& connectionID) = 0;
  virtual base::Result<synchroniser::CandidatesMessage> GetRemoteCandidates(const base::ContextPtr& ctx,
                                                                            const std::string& syncURL,
                                                                            const std::string& audioSessionID,
                                                                            const std::string& connectionID) = 0;
  virtual base::Status SendLocalCandidates(const base::ContextPtr& ctx, const std::string& syncURL,
                                           const std::string& audioSessionID, const std::string& connectionID,
                                           const synchroniser::CandidatesMessage& req) = 0;
};
using SynchroniserClientPtr = std::shared_ptr<SynchroniserClient>;
SynchroniserClientPtr SynchroniserClientOf(std::shared_ptr<synchroniser::Client> client);

// A canonical random version-4 UUID.
using common::NewUUID;

struct OffsetsMessage {
  std::string AudioSessionID;
  std::string Payload;
};
using OffsetsQueue = base::Queue<OffsetsMessage>;
using OffsetsQueuePtr = std::shared_ptr<OffsetsQueue>;

// The peer connection as a synchroniser connection uses it.
class SyncPeerConnection {
 public:
  virtual ~SyncPeerConnection() = default;
  virtual base::Status AddICECandidate(const rtc::pc::ICECandidateInit& candidate) = 0;
  virtual rtc::pc::PeerConnectionState ConnectionState() const = 0;
  virtual base::ContextPtr Context() const = 0;
  virtual base::Result<rtc::pc::SessionDescription> CreateOffer(const rtc::pc::OfferAnswerOptions* options) = 0;
  virtual WebRTCStats GetInternalStats() = 0;
  virtual std::shared_ptr<rtc::pc::TrackLocalStaticRTP> GetLocalTrackByMID(const std::string& mid) const = 0;
  virtual std::vector<std::shared_ptr<rtc::pc::RTPTransceiver>> GetTransceivers() const = 0;
  virtual peerconnection::CandidateQueuePtr ICECandidates() const = 0;
  virtual void ResendWebRTCStatus() = 0;
  virtual base::Status SetLocalDescription(const rtc::pc::SessionDescription& description) = 0;
  virtual base::Status SetRemoteDescription(const rtc::pc::SessionDescription& description) = 0;
  virtual void Wait() = 0;
  virtual base::Status WaitForConnection() = 0;
  // Ends a peer connection a re-setup has replaced.
  virtual void Cancel() = 0;
  virtual void Fail(const std::string& reason) = 0;
  virtual bool Revive() = 0;
  virtual base::Arrivals::View RTCPHeard() const = 0;
  virtual peerconnection::PeerConnection::InboundCount Inbound() const = 0;
  virtual peerconnection::PeerConnection::RoundTripCount RoundTrips() const = 0;
};
using SyncPeerConnectionFactory = peerconnection::ViewFactory<SyncPeerConnection>;

// A synchroniser connection as the leg and the factory see it.
class SyncConnection {
 public:
  virtual ~SyncConnection() = default;
  virtual void Cancel() = 0;
  virtual base::Status Connect() = 0;
  virtual std::vector<connection::ConnectionState> ConnectionStates() = 0;
  virtual std::vector<WebRTCStats> ConnectionStats() = 0;
  virtual void ResendWebRTCStatus() = 0;
  virtual void SendOffsets(const std::string& message) = 0;
  virtual void SetPacketDelay(const network::InterfaceID& interfaceID, base::Duration delay) = 0;
  virtual void SetPacketDropRate(const network::InterfaceID& interfaceID, double rate) = 0;
  virtual void StartOffsetsUpstream(const std::string& offsetsURL, const base::url::Values& clientQuery,
                                    OffsetsQueuePtr sink) = 0;
  virtual void Wait() = 0;
  virtual base::Status WaitForConnection() = 0;
  virtual base::Status WriteRTP(const std::string& mid, const rtc::rtp::Packet& packet) = 0;
  // What the far side's RTCP says of the path: the event's audio session is the stream.
  virtual common::Hearing Heard() = 0;
  // The path carries nothing although its peer connection says connected: set it up again as
  // if the peer connection had failed.
  virtual void TreatAsFailed(const std::string& reason) = 0;
};
using SyncConnectionPtr = std::shared_ptr<SyncConnection>;

struct SyncConnectionParams {
  network::Interface networkInterface;
  std::vector<connection::TrackType> trackTypes;
  base::log::Logger logger;
  std::string audioSessionId;
  std::string syncURL;
  MetricsPtr metrics;
  std::string eventId;
  std::string teamId;
  bool splitChannels = false;
  bool enableDebugLogging = false;
  CastwellClientPtr castwellClient;
  SynchroniserClientPtr syncClient;
  // How the path comes back from a fault; its setups are paced by `pacer`, which the leg keeps
  // for the path across its connections (one of the connection's own when none is given).
  RecoveryOptions recovery;
  std::shared_ptr<common::SetupPacer> pacer;
};

class SyncConnectionFactory {
 public:
  virtual ~SyncConnectionFactory() = default;
  virtual SyncConnectionPtr NewSyncConnection(const base::ContextPtr& ctx, const SyncConnectionParams& params) = 0;
};
using SyncConnectionFactoryPtr = std::shared_ptr<SyncConnectionFactory>;

using DialerFactory = std::function<std::shared_ptr<websocket::Dialer>(const std::string& localIP)>;

class syncPathConnection;
using ConnectionOption = std::function<void(syncPathConnection&)>;

// The synchroniser connection of one event over one interface.
class syncPathConnection : public SyncConnection, public std::enable_shared_from_this<syncPathConnection> {
 public:
  void Cancel() override { cancel(); }
  base::Status Connect() override;
  std::vector<connection::ConnectionState> ConnectionStates() override;
  std::vector<WebRTCStats> ConnectionStats() override;
  void ResendWebRTCStatus() override;
  void SendOffsets(const std::string& message) override;
  void SetPacketDelay(const network::InterfaceID& interfaceID, base::Duration delay) override;
  void SetPacketDropRate(const network::InterfaceID& interfaceID, double rate) override;
  void StartOffsetsUpstream(const std::string& offsetsURL, const base::url::Values& clientQuery,
                            OffsetsQueuePtr sink) override;
  void Wait() override;
  base::Status WaitForConnection() override;
  base::Status WriteRTP(const std::string& mid, const rtc::rtp::Packet& packet) override;
  common::Hearing Heard() override;
  void TreatAsFailed(const std::string& reason) override;

  const std::string& ID() const { return id; }
  std::shared_ptr<SyncPeerConnection> current() const;
  // The ICE interface filter of every setup.
  bool interfaceAllowed(const std::string& name) const { return name.empty() || name == networkInterface.ID; }
  // The offsets URL with the client's query merged in and this connection's keys set.
  std::string offsetsDialURL(const std::string& offsetsURL, const base::url::Values& clientQuery) const;

  // Fields in the order of the design; the tail holds the timings tests shorten.
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  std::string id;
  std::shared_ptr<SyncPeerConnectionFactory> peerConnectionFactory;
  network::Interface networkInterface;
  base::log::Logger logger;
  std::string audioSessionId;
  std::string syncURL;
  CastwellClientPtr castwellClient;
  SynchroniserClientPtr syncClient;
  MetricsPtr metrics;
  base::Mutex connectionMu;  // held across a whole setup, backend calls included
  std::vector<connection::TrackType> trackTypes;
  std::string eventId, teamId;
  bool splitChannels = false, enableDebugLogging = false;
  std::shared_ptr<rtc::interceptor::PacketDropperDropRate> packetDropRate;
  std::shared_ptr<rtc::interceptor::PacketDelayerDelay> packetDelay;
  std::shared_ptr<webrtcinternals::Client> shpi;
  base::Duration candidateTickInterval = common::candidateTickInterval;
  base::PlainMutex offsetsMu;
  std::shared_ptr<websocket::ReconnectConn> offsetsUpstream GUARDED_BY(offsetsMu);
  bool offsetsClosed GUARDED_BY(offsetsMu) = false;
  std::unique_ptr<base::TaskGroup> offsetsWg;
  DialerFactory offsetsDialerFactory;
  std::unique_ptr<base::TaskGroup> wg;
  RecoveryOptions recovery;
  std::shared_ptr<common::SetupPacer> pacer;
  std::vector<std::string> stunServers;
  std::vector<websocket::ReconnectOption> offsetsUpstreamOptions;

 private:
  friend std::shared_ptr<syncPathConnection> NewConnection(const base::ContextPtr&, const SyncConnectionParams&,
                                                           std::vector<ConnectionOption>);
  base::Status setupConnection(bool resetup) EXCLUDES(connectionMu);
  peerconnection::InterceptorChain interceptorChain() const;
  // The reconnect routine of the peer connection of generation gen.
  base::Status reconnect(uint64_t gen);
  void sendLocalCandidates(base::ContextPtr setupCtx);
  void getRemoteCandidates(const std::shared_ptr<SyncPeerConnection>& own);

  bool localCandidatesStarted_ GUARDED_BY(connectionMu) = false;
  common::SilenceVerdict verdict_;
  // The current peer connection, swapped whole; read without connectionMu.
  common::PeerConnectionSlot<SyncPeerConnection> peerConnection_;
};

std::shared_ptr<syncPathConnection> NewConnection(const base::ContextPtr& parent, const SyncConnectionParams& params,
                                                  std::vector<ConnectionOption> options = {});

ConnectionOption WithPeerConnectionFactory(std::shared_ptr<SyncPeerConnectionFactory> f);
// For tests: candidate period and spacing of setups (when the leg hands the connection no pacer).
ConnectionOption WithConnectionTimings(base::Duration candidateTick, base::Duration spacing);
ConnectionOption WithOffsetsDialerFactory(DialerFactory f);
ConnectionOption WithSTUNServers(std::vector<std::string> servers);
ConnectionOption WithOffsetsUpstreamOptions(std::vector<websocket::ReconnectOption> options);

// Calls NewConnection with the options it was made with (none in the service).
class defaultSyncConnectionFactory : public SyncConnectionFactory {
 public:
  explicit defaultSyncConnectionFactory(std::vector<ConnectionOption> options = {}) : options_(std::move(options)) {}
  SyncConnectionPtr NewSyncConnection(const base::ContextPtr& ctx, const SyncConnectionParams& params) override {
    return NewConnection(ctx, params, options_);
  }

 private:
  std::vector<ConnectionOption> options_;
};

}  // namespace streamhop::connection::audio::synch
