// The peer-connection wrapper every media leg holds its stack connection through: its own
// context and tasks, negotiation steps mirrored to the debug listener, a bounded queue of
// local candidates, remote tracks by MID, local tracks from the leg's track list, readiness
// events with time limits, RTCP draining, metric samples and statistics registration, and
// the hand-off to the leg's reconnect routine when the connection fails.
//
// Moving readers to a new connection: when a per-path connection has replaced a failed
// connection, it ends the old wrapper with Cancel(). The clean-up closes the stack
// connection, which makes every blocked ReadRTP of the old remote tracks (and RTCP reads)
// return end of stream. A reader that sees its read fail while its own per-path connection
// is still live loads the current wrapper and continues on GetRemoteTrackByMID(mid) of it
// (after its WaitForTracks). Cancel() may be called from the reconnect routine, which runs as
// a task of the old wrapper; that routine must not call the old wrapper's Wait().
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/arrivals.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/lock.h"
#include "base/log.h"
#include "base/sync.h"
#include "base/task.h"
#include "connection/connection.h"
#include "connection/recovery.h"
#include "constants/constants.h"
#include "metrics/collector.h"
#include "metrics/records.h"
#include "network/interface.h"
#include "peerconnection/mirror.h"
#include "peerconnection/stack.h"
#include "rtc/pc/api.h"
#include "rtc/pc/peer_connection.h"

namespace streamhop::peerconnection {

inline constexpr size_t ICECandidateBufferSize = 32;
inline constexpr base::Duration TrackMatchTimeout = std::chrono::seconds(10);
// Pause between consecutive failed RTCP reads, so a reader that keeps failing cannot spin.
inline constexpr base::Duration rtcpRetryPause = std::chrono::milliseconds(10);

inline constexpr const char* ShpPcState = "ShpPcState";
inline constexpr const char* ShpIceState = "ShpIceState";

using CandidateQueue = base::Queue<rtc::pc::ICECandidate>;
using CandidateQueuePtr = std::shared_ptr<CandidateQueue>;

// The leg's reconnect routine.
using SetupConnection = std::function<base::Status()>;

// The collector operations the wrapper calls.
class MetricsCollector {
 public:
  virtual ~MetricsCollector() = default;
  virtual void AddSource(std::shared_ptr<metrics::Source> source) = 0;
  virtual void RemoveSource(const std::shared_ptr<metrics::Source>& source) = 0;
  virtual void AddPeerConnection(std::shared_ptr<metrics::peerStatsProvider> pc, const std::string& name) = 0;
  virtual void UnregisterPeerConnection(const std::shared_ptr<metrics::peerStatsProvider>& pc) = 0;
};
using MetricsCollectorPtr = std::shared_ptr<MetricsCollector>;
// The session's collector behind the interface (null gives null).
MetricsCollectorPtr CollectorOf(std::shared_ptr<metrics::MetricsCollector> collector);

// Batches of parsed RTCP, as the stack's RTP senders and receivers give them (not the
// interceptor chain's raw RTCPReader).
class rtcpBatchReader {
 public:
  virtual ~rtcpBatchReader() = default;
  virtual base::Result<std::pair<std::vector<rtc::rtcp::PacketPtr>, rtc::interceptor::Attributes>> ReadRTCP() = 0;
};

// Drains reader until its connection closes or ctx ends. Failures other than closure are
// logged at the 1st, 257th, 513th ... in a row; after the first of a run each retry waits
// retryPause.
// Every batch read is stamped in heard when given, on clock (the real one when null).
void readRTCP(const base::ContextPtr& ctx, const base::log::Logger& logger, rtcpBatchReader& reader,
              base::Duration retryPause = rtcpRetryPause, base::Arrivals* heard = nullptr,
              const base::ClockPtr& clock = nullptr);

class PeerConnection;
using PeerConnectionPtr = std::shared_ptr<PeerConnection>;
// Applied after every field is set and before the local tracks are made.
using PeerConnectionOption = std::function<void(PeerConnection&)>;

PeerConnectionOption WithSampleDims(metrics::Dimensions dims);
// For tests only: the legs keep the fixed 20 s / 10 s limits and the 10 ms RTCP pause.
PeerConnectionOption WithWaitTimeouts(base::Duration connectionTimeout, base::Duration trackMatchTimeout);
PeerConnectionOption WithRTCPRetryPause(base::Duration pause);

// What a new wrapper is built from; a leg fills one per setup.
struct PeerConnectionParams {
  base::ContextPtr parentCtx;  // the leg's; its end ends the connection
  base::log::Logger logger;
  const rtc::pc::API* api = nullptr;  // the leg's stack configuration, read during the call only
  std::shared_ptr<metrics::MetricsCollector> metrics;
  network::Interface iface;  // only its ID is used
  std::vector<std::string> stunServers;
  SetupConnection setupConnection;  // the leg's reconnect routine, or none
  // The remote offer this connection answers, or none when the leg offers itself. What the
  // stack is given has its Opus packet times rewritten.
  std::optional<rtc::pc::SessionDescription> offer;
  std::vector<connection::TrackType> outputTracks;  // one local track each
  std::string streamID;
  std::shared_ptr<webrtcinternals::Client> shpi;
  // How the leg's path comes back from faults: the wrapper's part of it, and the clock it reads.
  connection::RecoveryOptions recovery;
};

// What the wrapper is built over besides the params: NewPeerConnection takes the stack, the
// collector and the mirror from them, tests put fakes here.
struct Collaborators {
  std::function<base::Result<StackPeerConnectionPtr>(const rtc::pc::Configuration&)> newStack;
  MetricsCollectorPtr metrics;
  DebugMirrorPtr shpi;
};

// Each leg declares the few operations it calls as an interface of its own; Factory hands the
// wrapper out as that interface.
class PeerConnection : public metrics::Source, public std::enable_shared_from_this<PeerConnection> {
 public:
  base::ContextPtr Context() const { return ctx; }
  // Ends the connection; the clean-up then runs on its own task.
  void Cancel() { cancel(); }
  // Until the RTCP drains, the clean-up and any reconnect routine have ended.
  void Wait() { wg->Wait(); }

  // The stack's state, or failed once the leg has treated the connection as failed (Fail).
  rtc::pc::PeerConnectionState ConnectionState() const;
  std::vector<std::shared_ptr<rtc::pc::RTPTransceiver>> GetTransceivers() const { return pc->GetTransceivers(); }
  // The receiving end of the local-candidate queue; the leg takes entries without waiting.
  CandidateQueuePtr ICECandidates() const { return iceCandidates; }
  // One entry per transceiver, in the stack's order.
  std::vector<connection::TrackType> GetTrackTypes() const;
  std::shared_ptr<rtc::pc::TrackRemote> GetRemoteTrackByMID(const std::string& mid) const;
  std::shared_ptr<rtc::pc::TrackLocalStaticRTP> GetLocalTrackByMID(const std::string& mid) const;

  base::Result<rtc::pc::SessionDescription> CreateOffer(const rtc::pc::OfferAnswerOptions* options);
  base::Result<rtc::pc::SessionDescription> CreateAnswer(const rtc::pc::OfferAnswerOptions* options);
  base::Status SetLocalDescription(const rtc::pc::SessionDescription& description);
  base::Status SetRemoteDescription(const rtc::pc::SessionDescription& description);
  base::Status AddICECandidate(const rtc::pc::ICECandidateInit& candidate);

  base::Status WaitForConnection();
  base::Status WaitForTracks();
  // Waits until the connection is connected, has ended or limit has passed, and ends nothing:
  // for a leg that keeps a connection which is still checking (a re-setup on a path that may
  // come back) rather than giving it up at the connection wait's limit.
  base::Status AwaitConnection(base::Duration limit);

  // The leg's verdict that the connection is no use although its state says otherwise (a path
  // that carries nothing while another path does): from now on it reports failed and the leg's
  // reconnect routine runs as it does when the stack reports failed. Once per connection; does
  // nothing without a routine or once the connection has ended.
  void Fail(const std::string& reason);
  // The verdict taken back while the leg's re-setup still waits its turn: a connection the leg
  // failed whose stack has it connected is the path's connection again, the reconnect routine
  // free to run for its next failure. False when the leg had not failed it, it has ended or
  // its stack no longer has it connected.
  bool Revive();
  // The far side's RTCP as it arrived on this connection: its sign of life where we only send.
  base::Arrivals::View RTCPHeard() const { return rtcpHeard->Read(); }
  // What reached this connection of all the far side sent (RTP and RTCP): its inbound loss.
  struct InboundCount {
    uint64_t received = 0, expected = 0;
  };
  InboundCount Inbound() const;
  // Our checks on the path and the answers they got: its round trips, whatever the far side
  // sends.
  struct RoundTripCount {
    uint64_t sent = 0, answered = 0;
  };
  RoundTripCount RoundTrips() const;

  std::vector<metrics::Record> Samples(base::Time now) override;
  WebRTCStats GetInternalStats();
  void ResendWebRTCStatus();

 private:
  friend PeerConnectionOption WithSampleDims(metrics::Dimensions dims);
  friend PeerConnectionOption WithWaitTimeouts(base::Duration, base::Duration);
  friend PeerConnectionOption WithRTCPRetryPause(base::Duration);
  friend base::Result<PeerConnectionPtr> newPeerConnection(const PeerConnectionParams&, const Collaborators&,
                                                           const std::vector<PeerConnectionOption>&);

  PeerConnection() = default;
  void mirror(const std::string& type, const std::string& value) const;
  void registerWithMirror() const;
  void onConnectionStateChange(rtc::pc::PeerConnectionState state);
  void onICEConnectionStateChange(rtc::pc::ICEConnectionState state);
  // Hands a failed connection to the leg's reconnect routine, once.
  void startReconnect();
  // Until connected: fails a setup whose handshake is stuck (handshake.h).
  void watchHandshake();
  void onICECandidate(const rtc::pc::ICECandidate& candidate);
  void onTrack(const std::shared_ptr<rtc::pc::TrackRemote>& track,
               const std::shared_ptr<rtc::pc::RTPReceiver>& receiver, size_t expected);
  void cleanup();
  size_t remoteTrackCount() const;

  // Fields in the order of the design.
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  base::log::Logger logger;
  StackPeerConnectionPtr pc;
  std::unique_ptr<base::TaskGroup> wg;
  int64_t lid = 0;
  std::string streamID;
  network::InterfaceID ifaceID;
  std::string pcName;
  metrics::Dimensions sampleDims;
  CandidateQueuePtr iceCandidates;
  mutable base::PlainSharedMutex remoteTracksMu;
  std::map<std::string, std::shared_ptr<rtc::pc::TrackRemote>> remoteTracks GUARDED_BY(remoteTracksMu);
  // Receivers whose RTCP is drained already: a peer that changes SSRCs gives one receiver
  // track after track, and one drain per track would grow without end.
  std::set<const rtc::pc::RTPReceiver*> drainedReceivers GUARDED_BY(remoteTracksMu);
  // Filled while the wrapper is built, read-only once it is handed out.
  std::map<std::string, std::shared_ptr<rtc::pc::TrackLocalStaticRTP>> localTracks;
  SetupConnection setupConnection;  // the leg's reconnect routine, or none
  std::atomic<bool> reconnecting{false};
  std::atomic<bool> failedByLeg{false};
  std::shared_ptr<base::Arrivals> rtcpHeard = std::make_shared<base::Arrivals>();
  std::shared_ptr<base::Event> connectionReady;
  std::shared_ptr<base::Event> tracksReady;
  MetricsCollectorPtr metrics;
  base::Duration connectionTimeout = constants::ConnectionTimeout;
  base::Duration trackMatchTimeout = TrackMatchTimeout;
  DebugMirrorPtr shpi;

  // The stack connection as the collector polls it (one object, so unregistering finds it).
  std::shared_ptr<metrics::peerStatsProvider> statsProvider;
  base::Duration rtcpPause = rtcpRetryPause;
  base::ClockPtr clock = base::RealClock();  // the leg's recovery clock
  connection::RecoveryOptions::Handshake handshake;
};

// Builds the wrapper over a new stack connection made from params.api.
base::Result<PeerConnectionPtr> NewPeerConnection(const PeerConnectionParams& params,
                                                  const std::vector<PeerConnectionOption>& options = {});

// The same over the given collaborators; params.api, metrics and shpi are not looked at.
base::Result<PeerConnectionPtr> newPeerConnection(const PeerConnectionParams& params, const Collaborators& with,
                                                  const std::vector<PeerConnectionOption>& options);

}  // namespace streamhop::peerconnection
