/*
 * Tests the wrapper that newPeerConnection builds around a stack peer connection, with each
 * collaborator replaced by a fake that records what it is given. FakeStack returns scripted
 * results and stores the stack callbacks the wrapper registers, so a test can fire stack events
 * itself. FakeMirror records the debug listener's events in order, and FakeCollector records
 * metric sources and statistics providers. Fixture wires these through Collaborators and builds
 * the wrapper from fixed parameters. Most tests end with Cancel then Wait, so that the wrapper's
 * clean-up has finished before the test checks closing, deregistration and logs.
 */
#include "peerconnection/peerconnection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/lock.h"
#include "base/testing/clock.h"
#include "base/testing/log.h"
#include "base/testing/wait.h"
#include "peerconnection/codecs.h"
#include "peerconnection/factory.h"

using namespace streamhop;
using namespace streamhop::peerconnection;
using namespace std::chrono_literals;
using base::testing::CaptureHandler;
namespace rpc = rtc::pc;

namespace {

using base::testing::WaitUntil;

// A stack connection whose results are scripted and whose callbacks the test fires.
class FakeStack : public StackPeerConnection {
 public:
  // Directions of the transceivers a remote offer creates (MIDs "0", "1", …).
  std::vector<rpc::RTPTransceiverDirection> offerDirections;
  // When one of these errors is set, the matching override fails with it instead of succeeding.
  // closeErr is returned only after Close has done all its work.
  std::optional<base::Error> setRemoteErr, setLocalErr, createErr, addTrackErr, closeErr;
  // GetStats returns this, starting as an empty JSON object; the InternalStats test replaces it
  // with two entries.
  rpc::StatsReport stats = rpc::StatsReport::object();
  // These are atomic because tests write them directly from the test thread, while the wrapper may
  // read them from its own threads, such as a waiter or a clean-up.
  std::atomic<rpc::PeerConnectionState> state{rpc::PeerConnectionState::kNew};
  std::atomic<rpc::ICEConnectionState> iceState{rpc::ICEConnectionState::kNew};
  // Set by Close. Tests read it to see whether construction failure or clean-up closed the stack
  // connection.
  std::atomic<bool> closed{false};
  // These hold the last description that was set successfully. A failed set leaves the previous
  // value in place.
  std::optional<rpc::SessionDescription> remote, local;
  std::vector<std::string> addedCandidates;

  // Always succeeds and keeps only the candidate text.
  base::Status AddICECandidate(const rpc::ICECandidateInit& c) override {
    addedCandidates.push_back(c.candidate);
    return {};
  }
  // The new sendrecv transceiver takes the track's ID as its MID, so local tracks "a" and "v"
  // appear under those MIDs in GetTrackTypes. The track is attached to the sender that is
  // returned.
  base::Result<std::shared_ptr<rpc::RTPSender>> AddTrack(std::shared_ptr<rpc::TrackLocalStaticRTP> track) override {
    if (addTrackErr) return base::Fail(*addTrackErr);
    auto t = NewTransceiver(track->ID(), track->Kind(), rpc::RTPTransceiverDirection::kSendrecv);
    t->Sender()->track_ = track;
    return t->Sender();
  }
  // closed and state are set before the lock is taken and before addTrackErr-style failure is
  // checked, so the connection counts as closed even when closeErr makes the call fail.
  base::Status Close() override {
    closed = true;
    state = rpc::PeerConnectionState::kClosed;
    base::LockGuard g(mu_);
    // As the stack does: blocked RTCP reads end.
    for (auto& t : transceivers_) {
      // Closing every sender and receiver is what ends the wrapper's RTCP drains; the tests count
      // "RTCP reading stopped" after Close.
      t->Sender()->Close();
      t->Receiver()->Close();
    }
    // The transceivers are already closed at this point, so a close failure still ends every
    // drain.
    if (closeErr) return base::Fail(*closeErr);
    return {};
  }
  rpc::PeerConnectionState ConnectionState() const override { return state; }
  // The options are ignored. The fixed "answer-sdp" text is what MirrorEvents expects to see in
  // createAnswerOnSuccess.
  base::Result<rpc::SessionDescription> CreateAnswer(const rpc::OfferAnswerOptions*) override {
    if (createErr) return base::Fail(*createErr);
    return rpc::SessionDescription{rpc::SDPType::kAnswer, "answer-sdp"};
  }
  base::Result<rpc::SessionDescription> CreateOffer(const rpc::OfferAnswerOptions*) override {
    if (createErr) return base::Fail(*createErr);
    return rpc::SessionDescription{rpc::SDPType::kOffer, "offer-sdp"};
  }
  // Returns the configuration the Fixture's newStack stored, which is the one the wrapper built.
  // The expected "(add)" events are built from its ToJSON.
  rpc::Configuration GetConfiguration() const override { return config; }
  rpc::StatsReport GetStats() const override { return stats; }
  // Returns a copy taken under the lock, so callers can iterate over it while SetRemoteDescription
  // or AddTrack appends under the same lock.
  std::vector<std::shared_ptr<rpc::RTPTransceiver>> GetTransceivers() const override {
    base::LockGuard g(mu_);
    return transceivers_;
  }
  rpc::ICEConnectionState ICEConnectionState() const override { return iceState; }
  rpc::PeerConnection::SrtpReceiveState SrtpState() const override { return srtp; }
  rpc::PeerConnection::SrtpReceiveState srtp;
  // Read under mu_ because the stuck-setup test replaces the progress through SetHandshake from
  // the test thread while the wrapper reads it.
  HandshakeProgress Handshake() const override {
    base::LockGuard g(mu_);
    return handshake;
  }
  void SetHandshake(const HandshakeProgress& p) {
    base::LockGuard g(mu_);
    handshake = p;
  }
  // Fixed at kGathering, which is why a status replay always reports "gathering".
  rpc::ICEGatheringState ICEGatheringState() const override { return rpc::ICEGatheringState::kGathering; }
  std::optional<rpc::SessionDescription> LocalDescription() const override { return local; }
  // The On* setters only store the handler. Tests call these stored functions directly, and only
  // after New has returned, by which point construction has registered them.
  void OnConnectionStateChange(std::function<void(rpc::PeerConnectionState)> fn) override { onState = std::move(fn); }
  void OnICECandidate(std::function<void(std::optional<rpc::ICECandidate>)> fn) override {
    onCandidate = std::move(fn);
  }
  void OnICEConnectionStateChange(std::function<void(rpc::ICEConnectionState)> fn) override { onIce = std::move(fn); }
  void OnICEGatheringStateChange(std::function<void(rpc::ICEGatheringState)> fn) override {
    onGathering = std::move(fn);
  }
  void OnSignalingStateChange(std::function<void(rpc::SignalingState)> fn) override { onSignaling = std::move(fn); }
  void OnTrack(std::function<void(std::shared_ptr<rpc::TrackRemote>, std::shared_ptr<rpc::RTPReceiver>)> fn) override {
    onTrack = std::move(fn);
  }
  std::optional<rpc::SessionDescription> RemoteDescription() const override { return remote; }
  base::Status SetLocalDescription(const rpc::SessionDescription& d) override {
    if (setLocalErr) return base::Fail(*setLocalErr);
    local = d;
    return {};
  }
  // Each successful call appends one audio transceiver per offerDirections entry, with MIDs "0",
  // "1", and so on. Three entries give MIDs "0" to "2", and local tracks then follow. With no
  // entries, as in MirrorEvents, no transceivers are made.
  base::Status SetRemoteDescription(const rpc::SessionDescription& d) override {
    if (setRemoteErr) return base::Fail(*setRemoteErr);
    remote = d;
    for (size_t i = 0; i < offerDirections.size(); ++i)
      NewTransceiver(std::to_string(i), rpc::MediaKind::kAudio, offerDirections[i]);
    return {};
  }
  // Fixed at kStable, which a replay reports as "stable".
  rpc::SignalingState SignalingState() const override { return rpc::SignalingState::kStable; }

  // Fires a state change as the stack would (the state is current when the callback runs).
  void FireState(rpc::PeerConnectionState s) {
    state = s;
    onState(s);
  }
  // Finds the receiver of the transceiver with this MID, or returns nullptr. Tests pass it to
  // onTrack so that the wrapper can map the receiver back to a MID.
  std::shared_ptr<rpc::RTPReceiver> Receiver(const std::string& mid) const {
    for (auto& t : GetTransceivers())
      if (t->Mid() == mid) return t->Receiver();
    return nullptr;
  }

  // Set by the Fixture's newStack to the configuration the wrapper passed in.
  rpc::Configuration config;
  std::function<void(rpc::PeerConnectionState)> onState;
  std::function<void(std::optional<rpc::ICECandidate>)> onCandidate;
  std::function<void(rpc::ICEConnectionState)> onIce;
  std::function<void(rpc::ICEGatheringState)> onGathering;
  std::function<void(rpc::SignalingState)> onSignaling;
  std::function<void(std::shared_ptr<rpc::TrackRemote>, std::shared_ptr<rpc::RTPReceiver>)> onTrack;

 private:
  // Each transceiver gets its own new sender and receiver, so closing one transceiver never
  // touches another.
  std::shared_ptr<rpc::RTPTransceiver> NewTransceiver(std::string mid, rpc::MediaKind kind,
                                                      rpc::RTPTransceiverDirection dir) {
    auto t = std::make_shared<rpc::RTPTransceiver>(std::move(mid), kind, dir, std::make_shared<rpc::RTPSender>(),
                                                   std::make_shared<rpc::RTPReceiver>());
    base::LockGuard g(mu_);
    transceivers_.push_back(t);
    return t;
  }

  mutable base::PlainMutex mu_;
  // Both fields are only touched with mu_ held, as the GUARDED_BY annotations declare for
  // thread-safety analysis.
  HandshakeProgress handshake GUARDED_BY(mu_);
  std::vector<std::shared_ptr<rpc::RTPTransceiver>> transceivers_ GUARDED_BY(mu_);
};

// The debug listener's view: every event in the order it arrived.
class FakeMirror : public DebugMirror {
 public:
  // lid is the wrapper's id, compared against GetInternalStats().Lid. type is the event name, or
  // one of the markers "(add)" and "(remove)". value is the event's text payload.
  struct Event {
    int64_t lid;
    std::string type, value;
  };
  void AddPeerConnection(int64_t lid, const std::string& url, const base::json::Json& configuration) override {
    base::LockGuard g(mu);
    events.push_back({lid, "(add)", url + " " + base::json::Dump(configuration)});
  }
  void PeerConnectionUpdated(int64_t lid, const std::string& type, const std::string& value) override {
    base::LockGuard g(mu);
    events.push_back({lid, type, value});
  }
  void RemovePeerConnection(int64_t lid) override {
    base::LockGuard g(mu);
    events.push_back({lid, "(remove)", ""});
  }
  // Returns a copy taken under the lock, so a test can inspect events while the wrapper keeps
  // adding to them.
  std::vector<Event> Events() {
    base::LockGuard g(mu);
    return events;
  }
  std::vector<std::string> Types() {
    std::vector<std::string> out;
    for (auto& e : Events()) out.push_back(e.type);
    return out;
  }
  // Counts events of exactly this type, for example how many "icecandidate" events there were.
  size_t Count(const std::string& type) {
    auto t = Types();
    return static_cast<size_t>(std::count(t.begin(), t.end(), type));
  }
  // Lets a test drop the events from construction and look only at what follows.
  void Clear() {
    base::LockGuard g(mu);
    events.clear();
  }

  base::PlainMutex mu;
  std::vector<Event> events GUARDED_BY(mu);
};

// Keeps what the collector would: the registered sources and statistics providers; a source
// removed while registered publishes its last sample, as the real collector does.
class FakeCollector : public MetricsCollector {
 public:
  // Keeps a raw pointer without owning the source. everAdded stays true after removal, so
  // construction-failure cases can show that AddSource was never reached.
  void AddSource(std::shared_ptr<metrics::Source> s) override {
    base::LockGuard g(mu);
    source = s.get();  // not owned: the real collector lets go on removal
    everAdded = true;
  }
  // A source other than the registered one is ignored. The final samples are taken here, at
  // removal, so LastState shows kClosed only if clean-up closed the stack before removing the
  // source.
  void RemoveSource(const std::shared_ptr<metrics::Source>& s) override {
    base::LockGuard g(mu);
    if (s.get() != source) return;
    source = nullptr;
    lastSamples = s->Samples(base::Time::Now());
  }
  // Keeps shared ownership of the provider together with its name. A second call replaces both.
  void AddPeerConnection(std::shared_ptr<metrics::peerStatsProvider> pc, const std::string& name) override {
    base::LockGuard g(mu);
    provider = std::move(pc);
    providerName = name;
  }
  // Clears the provider only when the same pointer is passed, so a stale unregister cannot drop a
  // newer provider.
  void UnregisterPeerConnection(const std::shared_ptr<metrics::peerStatsProvider>& pc) override {
    base::LockGuard g(mu);
    if (pc == provider) provider = nullptr;
  }
  bool HasSource() {
    base::LockGuard g(mu);
    return source != nullptr;
  }
  // True while a statistics provider is registered, that is, while the collector would poll the
  // connection.
  bool Polled() {
    base::LockGuard g(mu);
    return provider != nullptr;
  }
  // The state the last sample reported; -1 without one.
  double LastState() {
    base::LockGuard g(mu);
    // Takes the first sample, because Samples lists ShpPcState before ShpIceState.
    return lastSamples.empty() ? -1 : lastSamples[0].Value;
  }
  bool EverAdded() {
    base::LockGuard g(mu);
    return everAdded;
  }
  std::shared_ptr<metrics::peerStatsProvider> Provider() {
    base::LockGuard g(mu);
    return provider;
  }
  std::string ProviderName() {
    base::LockGuard g(mu);
    return providerName;
  }

  base::PlainMutex mu;
  metrics::Source* source GUARDED_BY(mu) = nullptr;
  bool everAdded GUARDED_BY(mu) = false;
  std::shared_ptr<metrics::peerStatsProvider> provider GUARDED_BY(mu);
  std::string providerName GUARDED_BY(mu);
  std::vector<metrics::Record> lastSamples GUARDED_BY(mu);
};

// A single-section Opus offer with MID "0" whose fmtp line has minptime=10 and useinbandfec=1. The
// answerer test expects the rewrite to drop minptime, add ptime and maxptime, and keep
// useinbandfec.
const char* const kOffer =
    "v=0\r\n"
    "o=- 1 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=mid:0\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\n";

// One wrapper over a fake stack, with every collaborator recorded.
struct Fixture {
  // Every Fixture has its own fakes, so no state is carried from one case to the next.
  std::shared_ptr<FakeStack> stack = std::make_shared<FakeStack>();
  std::shared_ptr<FakeMirror> mirror = std::make_shared<FakeMirror>();
  std::shared_ptr<FakeCollector> collector = std::make_shared<FakeCollector>();
  std::shared_ptr<CaptureHandler> logs = std::make_shared<CaptureHandler>();
  // The owner's context, passed as parentCtx. cancelParent ends it from outside, as the "owner
  // cancelled" case does.
  base::ContextPtr parent;
  base::CancelFunc cancelParent;
  // Recorded before newStackErr is checked, so a test can still see the configuration when stack
  // creation fails.
  std::optional<rpc::Configuration> seenConfig;
  std::optional<base::Error> newStackErr;
  // Passed unchanged into the parameters; the stuck-setup test puts its fake clock here.
  connection::RecoveryOptions recovery;

  // A cancellable child of Background. The destructor cancels it, which ends the context of any
  // wrapper a test left running.
  Fixture() { std::tie(parent, cancelParent) = base::WithCancel(base::Background()); }
  ~Fixture() { cancelParent(); }

  base::Result<PeerConnectionPtr> New(std::optional<rpc::SessionDescription> offer,
                                      std::vector<connection::TrackType> tracks = {}, SetupConnection setup = nullptr,
                                      std::vector<PeerConnectionOption> options = {},
                                      std::vector<std::string> stun = {}) {
    PeerConnectionParams p;
    p.parentCtx = parent;
    p.logger = base::log::Logger(logs);
    p.iface.ID = "eth0";
    p.stunServers = std::move(stun);
    p.setupConnection = std::move(setup);
    p.offer = std::move(offer);
    p.outputTracks = std::move(tracks);
    p.streamID = "stream";
    p.recovery = recovery;
    Collaborators with;
    // On success it stores the configuration on the stack and returns the fixture's single
    // FakeStack, so the test and the wrapper share one stack connection.
    with.newStack = [this](const rpc::Configuration& c) -> base::Result<StackPeerConnectionPtr> {
      seenConfig = c;
      if (newStackErr) return base::Fail(*newStackErr);
      stack->config = c;
      return stack;
    };
    with.metrics = collector;
    with.shpi = mirror;
    return newPeerConnection(p, with, options);
  }
};

rpc::SessionDescription Offer(std::string sdp = kOffer) { return {rpc::SDPType::kOffer, std::move(sdp)}; }

using Kind = connection::TrackKind;

TEST(PeerConnectionTest, AnswererSeesTheRewrittenOfferAndItsTracks) {
  Fixture f;
  // Recvonly and sendrecv receive media and sendonly does not, so two remote tracks are expected.
  f.stack->offerDirections = {rpc::RTPTransceiverDirection::kRecvonly, rpc::RTPTransceiverDirection::kSendrecv,
                              rpc::RTPTransceiverDirection::kSendonly};
  // Two local tracks, an extra sample dimension, and one STUN URL, which should become the single
  // ICE server entry.
  auto p = f.New(Offer(), {{"a", Kind::kAudio}, {"v", Kind::kVideo}}, nullptr,
                 {WithSampleDims({{"ConnectionId", "c1"}})}, {"stun:127.0.0.1:3478"});
  ASSERT_TRUE(p) << p.error().Message();
  auto& pc = *p;

  // One ICE server entry with the given URLs.
  ASSERT_EQ(f.seenConfig->ice_servers.size(), 1u);
  EXPECT_EQ(f.seenConfig->ice_servers[0].urls, std::vector<std::string>{"stun:127.0.0.1:3478"});

  // The stack was given the offer with the Opus packet times forced, its other parameters kept.
  ASSERT_TRUE(f.stack->remote);
  const auto applied = *f.stack->remote;
  EXPECT_EQ(applied.type, rpc::SDPType::kOffer);
  EXPECT_NE(applied.sdp.find("ptime=20"), std::string::npos);
  EXPECT_NE(applied.sdp.find("maxptime=20"), std::string::npos);
  EXPECT_NE(applied.sdp.find("useinbandfec=1"), std::string::npos);
  EXPECT_EQ(applied.sdp.find("minptime=10"), std::string::npos);

  // The listener hears of the connection first, then of the offer as the stack got it.
  auto events = f.mirror->Events();
  ASSERT_EQ(f.mirror->Types(),
            (std::vector<std::string>{"(add)", "setRemoteDescription", "setRemoteDescriptionOnSuccess"}));
  // The registration URL is built from the stream ID and the interface ID, followed by the
  // configuration as JSON.
  EXPECT_EQ(events[0].value, "http://stream-eth0/ " + base::json::Dump(f.stack->config.ToJSON()));
  EXPECT_EQ(events[1].value, base::json::Dump(applied.ToJSON()));
  // Every event for this connection carries the same lid, the one GetInternalStats reports.
  for (auto& e : events) EXPECT_EQ(e.lid, pc->GetInternalStats().Lid);

  // Local tracks: Opus for audio, H.264 without feedback for video, ids = MIDs.
  ASSERT_NE(pc->GetLocalTrackByMID("a"), nullptr);
  EXPECT_EQ(pc->GetLocalTrackByMID("a")->Codec().mime_type, OpusCodec().capability.mime_type);
  EXPECT_EQ(pc->GetLocalTrackByMID("a")->StreamID(), "stream");
  EXPECT_EQ(pc->GetLocalTrackByMID("v")->Codec().sdp_fmtp_line, H264NoFeedbackCodec().capability.sdp_fmtp_line);
  EXPECT_TRUE(pc->GetLocalTrackByMID("v")->Codec().rtcp_feedback.empty());
  EXPECT_EQ(pc->GetLocalTrackByMID("x"), nullptr);

  // The offer's sections come first and the local tracks after them: the offer was applied
  // before the tracks were added.
  auto types = pc->GetTrackTypes();
  // Five entries: the three transceivers made by the offer, then the two local tracks added by
  // AddTrack.
  ASSERT_EQ(types.size(), 5u);
  EXPECT_EQ(types[0], (connection::TrackType{"0", Kind::kAudio}));
  EXPECT_EQ(types[3], (connection::TrackType{"a", Kind::kAudio}));
  EXPECT_EQ(types[4], (connection::TrackType{"v", Kind::kVideo}));

  // Two receiving sections expected, counted before the local tracks added sending ones: the
  // tracks wait stays open until both arrived.
  auto init = f.logs->WithMessage("Connection initialized");
  ASSERT_EQ(init.size(), 1u);
  // The count of 2 was taken before AddTrack made sendrecv sections of its own; otherwise "a" and
  // "v" would have raised it.
  EXPECT_EQ(CaptureHandler::Attr(init[0], "expectedRemoteTracks"), "2");

  // Registered with the collector under the path's name; samples carry PcName, then the
  // option's dimensions.
  EXPECT_TRUE(f.collector->HasSource());
  EXPECT_EQ(f.collector->ProviderName(), "SHP-eth0");
  // Set directly, without FireState, because Samples reads the current stack state when it is
  // called rather than the last event.
  f.stack->state = rpc::PeerConnectionState::kConnecting;
  f.stack->iceState = rpc::ICEConnectionState::kChecking;
  auto now = base::Time::Now();
  auto samples = pc->Samples(now);
  ASSERT_EQ(samples.size(), 2u);
  metrics::Dimensions dims{{"PcName", "SHP-eth0"}, {"ConnectionId", "c1"}};
  EXPECT_EQ(samples[0].Name, "ShpPcState");
  // Both kConnecting and kChecking are reported as the value 2.
  EXPECT_EQ(samples[0].Value, 2);
  EXPECT_EQ(samples[1].Name, "ShpIceState");
  EXPECT_EQ(samples[1].Value, 2);
  for (auto& s : samples) {
    EXPECT_EQ(s.At, now);
    EXPECT_EQ(s.Dims, dims);
  }
  // The collector polls the stack connection itself.
  EXPECT_EQ(f.collector->Provider()->ConnectionState(), 2);

  // The end: the listener is told, polling stops, the stack connection is closed, and the last
  // sample the collector publishes shows it closed.
  pc->Cancel();
  pc->Wait();
  EXPECT_EQ(f.mirror->Types().back(), "(remove)");
  EXPECT_FALSE(f.collector->Polled());
  EXPECT_TRUE(f.stack->closed);
  EXPECT_FALSE(f.collector->HasSource());
  EXPECT_EQ(f.collector->LastState(), static_cast<double>(rpc::PeerConnectionState::kClosed));
  EXPECT_EQ(f.logs->WithMessage("Cleaning up PeerConnection").size(), 1u);
  // Both local drains ended with the stack connection.
  EXPECT_EQ(f.logs->WithMessage("RTCP reading stopped").size(), 2u);
}

TEST(PeerConnectionTest, ConstructionFailures) {
  // offerSdp empty means no offer. closed says whether construction closed the stack connection.
  // mirrorTypes is the full sequence of listener events expected.
  struct Case {
    const char* name;
    std::function<void(Fixture&)> setup;
    std::string offerSdp;  // empty: no offer
    std::vector<connection::TrackType> tracks;
    std::string want;
    bool closed;
    std::vector<std::string> mirrorTypes;
  };
  // "stack refuses" fails before any stack exists, so nothing is closed and nothing is mirrored.
  // Every later case fails after "(add)" and closes the stack. Only "offer refused" gets as far as
  // mirroring setRemoteDescription.
  std::vector<Case> cases = {
      {"stack refuses",
       [](Fixture& f) { f.newStackErr = base::Error("boom"); },
       "",
       {},
       "failed to create PeerConnection: boom",
       false,
       {}},
      {"offer is not SDP",
       [](Fixture&) {},
       "garbage",
       {},
       "failed to modify Opus params: failed to parse SDP: ",
       true,
       {"(add)"}},
      {"offer refused",
       [](Fixture& f) { f.stack->setRemoteErr = base::Error("bad offer"); },
       kOffer,
       {},
       "failed to set remote description: bad offer",
       true,
       {"(add)", "setRemoteDescription", "setRemoteDescriptionOnFailure"}},
      {"track kind 0",
       [](Fixture&) {},
       "",
       {{"a", Kind::kAudio}, {"x", static_cast<Kind>(0)}},
       "unsupported track kind: unknown",
       true,
       {"(add)"}},
      {"track not added",
       [](Fixture& f) { f.stack->addTrackErr = base::Error("no room"); },
       "",
       {{"a", Kind::kAudio}},
       "failed to add track a: no room",
       true,
       {"(add)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.setup(f);
    auto p = f.New(c.offerSdp.empty() ? std::nullopt : std::optional(Offer(c.offerSdp)), c.tracks);
    ASSERT_FALSE(p);
    // Only the prefix is compared, because the SDP parse error continues with the parser's own
    // detail.
    EXPECT_EQ(p.error().Message().substr(0, c.want.size()), c.want);
    EXPECT_EQ(f.stack->closed.load(), c.closed);
    // No failing construction reaches metrics registration, so neither a source nor a provider was
    // ever added.
    EXPECT_FALSE(f.collector->EverAdded());
    EXPECT_FALSE(f.collector->Polled());
    EXPECT_EQ(f.mirror->Count("(remove)"), 0u);  // the registration stays
    EXPECT_EQ(f.mirror->Types(), c.mirrorTypes);
  }
  // The drain of the audio track made before the bad kind ends with the stack connection.
  Fixture f;
  // The audio track is added before the bad kind is reached, so its RTCP drain has already
  // started.
  auto p = f.New(std::nullopt, {{"a", Kind::kAudio}, {"x", static_cast<Kind>(0)}});
  ASSERT_FALSE(p);
  auto bad = f.logs->WithMessage("Unsupported track kind");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].level, base::log::kError);
  EXPECT_EQ(CaptureHandler::Attr(bad[0], "kind"), "unknown");
  // The drain ends asynchronously once the stack is closed, so the test polls for the log entry.
  EXPECT_TRUE(WaitUntil([&] { return f.logs->WithMessage("RTCP reading stopped").size() == 1; }));
}

TEST(PeerConnectionTest, Waits) {
  // Both wait limits are set to 50 ms so that timeouts happen quickly.
  const auto fast = WithWaitTimeouts(50ms, 50ms);
  {
    SCOPED_TRACE("no offer: tracks ready at once; connection times out and cancels");
    Fixture f;
    auto p = f.New(std::nullopt, {}, nullptr, {fast});
    ASSERT_TRUE(p);
    // With no offer, zero remote tracks are expected, so the tracks wait is already satisfied.
    EXPECT_TRUE((*p)->WaitForTracks());
    auto st = (*p)->WaitForConnection();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "timeout waiting for connection, current state: new");
    // A connection wait that times out also cancels the wrapper's own context.
    EXPECT_TRUE((*p)->Context()->IsDone());
    (*p)->Wait();
  }
  {
    SCOPED_TRACE("connected; an already set event returns at once, a later disconnect changes nothing");
    Fixture f;
    auto p = f.New(std::nullopt, {}, nullptr, {fast});
    ASSERT_TRUE(p);
    f.stack->FireState(rpc::PeerConnectionState::kConnected);
    EXPECT_TRUE((*p)->WaitForConnection());
    // A disconnect after connecting neither ends the context nor clears the connected event, so
    // the next wait succeeds at once.
    f.stack->FireState(rpc::PeerConnectionState::kDisconnected);
    EXPECT_FALSE((*p)->Context()->IsDone());
    f.stack->FireState(rpc::PeerConnectionState::kConnected);
    EXPECT_TRUE((*p)->WaitForConnection());
    (*p)->Cancel();
    (*p)->Wait();
  }
  {
    SCOPED_TRACE("owner cancelled while waiting");
    Fixture f;
    auto p = f.New(std::nullopt, {}, nullptr, {});  // the 20 s default: the cancel must end the wait
    ASSERT_TRUE(p);
    // Ends the owner's context 30 ms into the wait. The wait must return with the cancellation
    // message rather than run to its 20 s default.
    std::thread t([&] {
      std::this_thread::sleep_for(30ms);
      f.cancelParent();
    });
    auto st = (*p)->WaitForConnection();
    t.join();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "connection cancelled while waiting for connection");
    auto tr = (*p)->WaitForTracks();  // set at construction: wins over the ended context
    EXPECT_TRUE(tr);
    (*p)->Wait();
  }
  {
    SCOPED_TRACE("tracks time out with the count so far; cancelled wait");
    Fixture f;
    // Two recvonly sections make two expected tracks; only the one on "0" is delivered.
    f.stack->offerDirections = {rpc::RTPTransceiverDirection::kRecvonly, rpc::RTPTransceiverDirection::kRecvonly};
    auto p = f.New(Offer(), {}, nullptr, {fast});
    ASSERT_TRUE(p);
    auto track = std::make_shared<rpc::TrackRemote>();
    f.stack->onTrack(track, f.stack->Receiver("0"));
    auto st = (*p)->WaitForTracks();
    ASSERT_FALSE(st);
    // The timeout message includes how many tracks had arrived by then.
    EXPECT_EQ(st.error().Message(), "timeout waiting for remote tracks, got 1");
    EXPECT_TRUE((*p)->Context()->IsDone());
    // The first timeout cancelled the context, so a second wait reports cancellation instead of
    // timing out again.
    st = (*p)->WaitForTracks();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "connection cancelled while waiting for remote tracks");
    (*p)->Wait();
  }
}

TEST(PeerConnectionTest, StateHandling) {
  {
    // Covers a stack failure when a setup routine is present.
    SCOPED_TRACE("failed with a routine: routine once, stays open, unsampled");
    Fixture f;
    std::atomic<int> runs{0};
    auto p = f.New(std::nullopt, {},
                   [&]() -> base::Status {
                     runs++;
                     return base::Fail("setup failed");  // not looked at
                   },
                   {WithWaitTimeouts(50ms, 50ms)});
    ASSERT_TRUE(p);
    // The routine runs once, asynchronously. The wrapper stays open and its stack is not closed,
    // but it is no longer polled or sampled.
    f.stack->FireState(rpc::PeerConnectionState::kFailed);
    ASSERT_TRUE(WaitUntil([&] { return runs.load() == 1; }));
    EXPECT_FALSE((*p)->Context()->IsDone());
    EXPECT_FALSE(f.stack->closed);
    EXPECT_FALSE(f.collector->Polled());
    EXPECT_FALSE(f.collector->HasSource());
    EXPECT_EQ(f.logs->WithMessage("Peer connection failed, attempting reconnection").size(), 1u);
    // connectionReady was not set: the wait runs into its limit.
    auto st = (*p)->WaitForConnection();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "timeout waiting for connection, current state: failed");
    (*p)->Wait();
    EXPECT_EQ(runs.load(), 1);
  }
  {
    // Covers a stack failure that arrives after the wrapper has ended.
    SCOPED_TRACE("failed after the end starts nothing");
    Fixture f;
    std::atomic<int> runs{0};
    auto p = f.New(std::nullopt, {}, [&]() -> base::Status {
      runs++;
      return {};
    });
    ASSERT_TRUE(p);
    (*p)->Cancel();
    (*p)->Wait();
    // The connection is already ended when the stack reports failed, so the routine must not run.
    f.stack->FireState(rpc::PeerConnectionState::kFailed);
    (*p)->Wait();
    EXPECT_EQ(runs.load(), 0);
  }
  // Without a routine, both failed and closed cancel the context, release a pending
  // WaitForConnection, and log the state.
  for (auto state : {rpc::PeerConnectionState::kFailed, rpc::PeerConnectionState::kClosed}) {
    SCOPED_TRACE(std::string("without a routine: ") + std::string(rpc::Name(state)));
    Fixture f;
    auto p = f.New(std::nullopt, {}, nullptr, {});  // 20 s default: the pending wait must return at once
    ASSERT_TRUE(p);
    base::Result<void> st;
    auto start = std::chrono::steady_clock::now();
    // The waiter starts 20 ms before the state change. The 5 s bound below sits far under the 20 s
    // default, which proves the state change released it.
    std::thread waiter([&] { st = (*p)->WaitForConnection(); });
    std::this_thread::sleep_for(20ms);
    f.stack->FireState(state);
    waiter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_FALSE(st);
    // The clean-up may already have closed the stack connection when the waiter reads the state.
    EXPECT_TRUE(st.error().Message() == "peerConnection failed to connect, state: " + std::string(rpc::Name(state)) ||
                st.error().Message() == "peerConnection failed to connect, state: closed")
        << st.error().Message();
    EXPECT_TRUE((*p)->Context()->IsDone());
    auto err = f.logs->WithMessage("PeerConnection failed or closed, cancelling context");
    ASSERT_EQ(err.size(), 1u);
    EXPECT_EQ(CaptureHandler::Attr(err[0], "state"), std::string(rpc::Name(state)));
    (*p)->Wait();
    EXPECT_TRUE(f.stack->closed);
  }
  {
    // Covers a close that follows the owner's own Cancel.
    SCOPED_TRACE("closed by its owner: no failure logged");
    Fixture f;
    auto p = f.New(std::nullopt, {}, [] { return base::Status{}; });
    ASSERT_TRUE(p);
    (*p)->Cancel();
    (*p)->Wait();
    // A closed state after the owner's Cancel is logged as an owner close, not as a failure.
    f.stack->FireState(rpc::PeerConnectionState::kClosed);
    EXPECT_TRUE(WaitUntil([&] { return f.logs->WithMessage("PeerConnection closed by its owner").size() == 1u; }));
    EXPECT_TRUE(f.logs->WithMessage("PeerConnection failed or closed, cancelling context").empty());
  }
}

// A connection the leg judged useless (a path that carries nothing) fails like one the stack
// failed: it reports failed, the routine runs once however often either says so, and a later
// recovery of the stack changes nothing. Without a routine, or once ended, it does nothing.
TEST(PeerConnectionTest, FailedByTheLeg) {
  {
    Fixture f;
    std::atomic<int> runs{0};
    auto p = f.New(std::nullopt, {}, [&]() -> base::Status {
      runs++;
      return {};
    });
    ASSERT_TRUE(p);
    // Fail is only meaningful here after the stack has connected.
    f.stack->FireState(rpc::PeerConnectionState::kConnected);
    ASSERT_EQ((*p)->ConnectionState(), rpc::PeerConnectionState::kConnected);
    (*p)->Fail("no media");
    EXPECT_EQ((*p)->ConnectionState(), rpc::PeerConnectionState::kFailed);
    ASSERT_TRUE(WaitUntil([&] { return runs.load() == 1; }));
    EXPECT_FALSE(f.collector->Polled());
    EXPECT_FALSE((*p)->Context()->IsDone()) << "it stays open until its successor replaces it";
    auto warn = f.logs->WithMessage("Peer connection treated as failed");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(CaptureHandler::Attr(warn[0], "reason"), "no media");
    (*p)->Fail("again");
    f.stack->FireState(rpc::PeerConnectionState::kFailed);
    f.stack->FireState(rpc::PeerConnectionState::kConnected);
    EXPECT_EQ((*p)->ConnectionState(), rpc::PeerConnectionState::kFailed);
    (*p)->Cancel();
    (*p)->Wait();
    EXPECT_EQ(runs.load(), 1);
  }
  {
    Fixture f;
    // Covers Fail on a wrapper built without a routine.
    auto p = f.New(std::nullopt, {}, nullptr);
    ASSERT_TRUE(p);
    f.stack->FireState(rpc::PeerConnectionState::kConnected);
    (*p)->Fail("no media");
    EXPECT_EQ((*p)->ConnectionState(), rpc::PeerConnectionState::kConnected) << "no routine: nothing to do";
    (*p)->Cancel();
    (*p)->Wait();
  }
}

// A verdict the leg takes back (the path carries media again while its re-setup waits): the
// connection reports connected and is polled again, and the routine runs for its next failure.
// Only a connection the leg failed, still open and connected on the stack, comes back.
TEST(PeerConnectionTest, VerdictTakenBack) {
  {
    Fixture f;
    std::atomic<int> runs{0};
    auto p = f.New(std::nullopt, {}, [&]() -> base::Status {
      runs++;
      return {};
    });
    ASSERT_TRUE(p);
    f.stack->FireState(rpc::PeerConnectionState::kConnected);
    // Revive only applies to a connection that the leg itself failed.
    EXPECT_FALSE((*p)->Revive()) << "not failed";
    (*p)->Fail("no media");
    ASSERT_TRUE(WaitUntil([&] { return runs.load() == 1; }));
    // Reviving restores connected. Polling resumes asynchronously, hence the WaitUntil below.
    ASSERT_TRUE((*p)->Revive());
    EXPECT_EQ((*p)->ConnectionState(), rpc::PeerConnectionState::kConnected);
    EXPECT_FALSE((*p)->Revive()) << "once";
    EXPECT_EQ(f.logs->WithMessage("Peer connection carries media again, keeping it").size(), 1u);
    EXPECT_TRUE(WaitUntil([&] { return f.collector->Polled(); }));
    // After a revive, a new stack failure runs the routine a second time, so runs reaches 2.
    f.stack->FireState(rpc::PeerConnectionState::kFailed);
    EXPECT_TRUE(WaitUntil([&] { return runs.load() == 2; }));
    (*p)->Cancel();
    (*p)->Wait();
  }
  {
    // The stack failed while the verdict stood: there is nothing to keep.
    Fixture f;
    auto p = f.New(std::nullopt, {}, [] { return base::Status{}; });
    ASSERT_TRUE(p);
    f.stack->FireState(rpc::PeerConnectionState::kConnected);
    (*p)->Fail("no media");
    // Once the stack has failed as well, the leg's verdict cannot be taken back.
    f.stack->FireState(rpc::PeerConnectionState::kFailed);
    EXPECT_FALSE((*p)->Revive());
    EXPECT_EQ((*p)->ConnectionState(), rpc::PeerConnectionState::kFailed);
    (*p)->Cancel();
    (*p)->Wait();
    // An ended wrapper cannot be revived either.
    EXPECT_FALSE((*p)->Revive()) << "ended";
  }
}

// While it connects, a connection its leg can set up again has its handshake looked at on the
// leg's clock: one whose far side went quiet is failed and made again, one whose far side
// keeps answering under loss is left to finish.
TEST(PeerConnectionTest, StuckSetupIsTreatedAsFailedSlowOneIsNot) {
  struct Case {
    const char* name;
    // In the records case the far side's handshake record time is refreshed at step 1 and then
    // every 12th step.
    bool records;  // the far side's handshake records keep coming: at once, then 3 s apart
  };
  for (const auto& c : {Case{"stuck", false}, Case{"slow", true}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto clock = base::testing::FakeClock::New();
    clock->Advance(1000h);
    f.recovery.clock = clock;
    std::atomic<int> runs{0};
    auto p = f.New(std::nullopt, {}, [&]() -> base::Status {
      runs++;
      return {};
    });
    ASSERT_TRUE(p);
    f.stack->FireState(rpc::PeerConnectionState::kConnecting);
    HandshakeProgress hs;
    // Marks the ICE path as selected at the current fake time, so the path counts as back and only
    // the handshake is watched.
    hs.ice.selected = clock->Now();
    f.stack->SetHandshake(hs);
    const auto tick = f.recovery.handshake.tick;
    // The number of ticks in the answer limit. The loop runs up to four times that many steps, so
    // the slow case spans well past the limit.
    const int stuckStep = static_cast<int>(f.recovery.handshake.answerWithin / tick);
    for (int step = 1; step <= 4 * stuckStep; step++) {
      // Each step proceeds only after WaitArmed succeeds for a deadline one tick ahead, and then
      // the clock moves by that one tick.
      ASSERT_TRUE(clock->WaitArmed(clock->Now() + tick)) << step;
      ASSERT_EQ(runs.load(), 0) << "not before its far side was quiet for the limit: " << step;
      if (c.records && (step == 1 || step % 12 == 0)) {
        hs.dtls.last_peer_record = clock->Now();
        f.stack->SetHandshake(hs);
      }
      clock->Advance(tick);
      // In the stuck case, the routine must run exactly at the step where the quiet period reaches
      // the limit, and no earlier.
      if (!c.records && step == stuckStep) {
        ASSERT_TRUE(base::testing::WaitUntil([&] { return runs.load() == 1; }));
        auto warn = f.logs->WithMessage("Peer connection treated as failed");
        ASSERT_EQ(warn.size(), 1u);
        EXPECT_EQ(CaptureHandler::Attr(warn[0], "reason"), "the path is back but the far side runs no handshake");
        break;
      }
    }
    // The slow case finishes connecting without the routine ever running.
    if (c.records) {
      f.stack->FireState(rpc::PeerConnectionState::kConnected);
      EXPECT_EQ((*p)->ConnectionState(), rpc::PeerConnectionState::kConnected);
    }
    (*p)->Cancel();
    (*p)->Wait();
    EXPECT_EQ(runs.load(), c.records ? 0 : 1);
    // The wrapper cancels only its own context, never the parent's.
    EXPECT_FALSE(f.parent->IsDone()) << "the leg's context is not the wrapper's to end";
  }
}

// A re-setup's wait for its connection ends nothing at its limit, unlike WaitForConnection.
TEST(PeerConnectionTest, AwaitConnectionEndsNothing) {
  Fixture f;
  auto p = f.New(std::nullopt, {}, [] { return base::Status{}; });
  ASSERT_TRUE(p);
  // Times out with the current state in the message but, unlike WaitForConnection, leaves the
  // context running.
  auto st = (*p)->AwaitConnection(30ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "not connected, current state: new");
  EXPECT_FALSE((*p)->Context()->IsDone());
  f.stack->FireState(rpc::PeerConnectionState::kConnected);
  EXPECT_TRUE((*p)->AwaitConnection(5s));
  (*p)->Cancel();
  // After Cancel, the wait fails even though the stack still reports connected.
  st = (*p)->AwaitConnection(5s);
  ASSERT_FALSE(st);
  (*p)->Wait();
}

// Each index gives a distinct host candidate on port 5000 plus the index, all under MID "0".
rpc::ICECandidate Candidate(int i) {
  rpc::ICECandidate c;
  c.candidate_line =
      "candidate:" + std::to_string(i) + " 1 udp 2130706431 127.0.0.1 " + std::to_string(5000 + i) + " typ host";
  c.sdp_mid = "0";
  return c;
}

TEST(PeerConnectionTest, CandidateQueueHoldsTheStackWhenFull) {
  Fixture f;
  auto p = f.New(std::nullopt);
  ASSERT_TRUE(p);
  f.stack->onCandidate(std::nullopt);  // end of gathering: ignored
  // These 32 candidates fill the queue, as the Size check shows.
  for (int i = 0; i < 32; ++i) f.stack->onCandidate(Candidate(i));
  EXPECT_EQ((*p)->ICECandidates()->Size(), 32u);
  std::atomic<bool> returned{false};
  // The 33rd candidate blocks the stack's callback thread until there is room or the context ends.
  std::thread t([&] {
    f.stack->onCandidate(Candidate(32));
    returned = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned.load());
  EXPECT_TRUE(f.logs->WithMessage("Context cancelled, dropping ICE candidate").empty());
  (*p)->Cancel();
  t.join();
  EXPECT_EQ(f.logs->WithMessage("Context cancelled, dropping ICE candidate").size(), 1u);
  // 33 events: the dropped candidate was mirrored as well, so mirroring happens before the
  // enqueue.
  EXPECT_EQ(f.mirror->Count("icecandidate"), 33u);
  auto first = (*p)->ICECandidates()->TryPop();
  ASSERT_TRUE(first);
  // The queue is first in, first out, so the first candidate out is Candidate(0).
  EXPECT_EQ(first->candidate_line, Candidate(0).candidate_line);
  auto events = f.mirror->Events();
  auto it = std::find_if(events.begin(), events.end(), [](auto& e) { return e.type == "icecandidate"; });
  ASSERT_NE(it, events.end());
  EXPECT_EQ(it->value, base::json::Dump(*base::json::ToJson(Candidate(0).ToJSON())));
  (*p)->Wait();
}

TEST(PeerConnectionTest, CandidateTakenLetsTheWaitingOneIn) {
  Fixture f;
  auto p = f.New(std::nullopt);
  ASSERT_TRUE(p);
  for (int i = 0; i < 32; ++i) f.stack->onCandidate(Candidate(i));
  std::thread t([&] { f.stack->onCandidate(Candidate(32)); });
  std::this_thread::sleep_for(20ms);
  // Taking one candidate frees a slot, so the blocked callback returns and the queue is full again
  // at 32.
  ASSERT_TRUE((*p)->ICECandidates()->TryPop());
  t.join();
  EXPECT_EQ((*p)->ICECandidates()->Size(), 32u);
  EXPECT_TRUE(f.logs->WithMessage("Context cancelled, dropping ICE candidate").empty());
  (*p)->Cancel();
  (*p)->Wait();
}

// An audio Opus track in stream "s". The track handler logs these values as attributes.
std::shared_ptr<rpc::TrackRemote> RemoteTrack(const std::string& id) {
  rpc::TrackRemote::Params p;
  p.id = id;
  p.stream_id = "s";
  p.kind = rpc::MediaKind::kAudio;
  p.codec = OpusCodec();
  return std::make_shared<rpc::TrackRemote>(std::move(p));
}

TEST(PeerConnectionTest, TrackHandler) {
  Fixture f;
  // MIDs "0" and "1" can receive, so two tracks are expected; "2" is sendonly.
  f.stack->offerDirections = {rpc::RTPTransceiverDirection::kRecvonly, rpc::RTPTransceiverDirection::kSendrecv,
                              rpc::RTPTransceiverDirection::kSendonly};
  auto p = f.New(Offer());
  ASSERT_TRUE(p);
  auto& pc = *p;

  auto first = RemoteTrack("t0"), replacement = RemoteTrack("t0b"), second = RemoteTrack("t1");
  f.stack->onTrack(first, f.stack->Receiver("0"));
  EXPECT_EQ(pc->GetRemoteTrackByMID("0"), first);
  // A second track on the same MID replaces the first and does not count again, so the expected
  // set is not yet complete.
  f.stack->onTrack(replacement, f.stack->Receiver("0"));
  EXPECT_EQ(pc->GetRemoteTrackByMID("0"), replacement);
  EXPECT_TRUE(f.logs->WithMessage("All expected tracks received").empty());

  // A track on the second receiving MID completes the set, which is logged once with a count of 2.
  f.stack->onTrack(second, f.stack->Receiver("1"));
  auto all = f.logs->WithMessage("All expected tracks received");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(CaptureHandler::Attr(all[0], "trackCount"), "2");
  EXPECT_TRUE(pc->WaitForTracks());
  EXPECT_EQ(pc->GetRemoteTrackByMID("2"), nullptr);

  auto newTrack = f.logs->WithMessage("New Track on PeerConnection");
  // One "New Track" log per onTrack call, so three in all, the replacement included.
  ASSERT_EQ(newTrack.size(), 3u);
  EXPECT_EQ(CaptureHandler::Attr(newTrack[2], "trackId"), "t1");
  EXPECT_EQ(CaptureHandler::Attr(newTrack[2], "mid"), "1");
  EXPECT_EQ(CaptureHandler::Attr(newTrack[2], "kind"), "audio");
  EXPECT_EQ(CaptureHandler::Attr(newTrack[2], "streamId"), "s");
  EXPECT_EQ(CaptureHandler::Attr(newTrack[2], "codec"), "audio/opus");

  // A track whose receiver belongs to no transceiver has no MID: the connection ends.
  EXPECT_FALSE(pc->Context()->IsDone());
  // A receiver that belongs to no transceiver cannot be mapped to a MID, so the handler ends the
  // connection.
  f.stack->onTrack(RemoteTrack("orphan"), std::make_shared<rpc::RTPReceiver>());
  EXPECT_TRUE(pc->Context()->IsDone());
  auto noMid = f.logs->WithMessage("Could not determine MID for incoming track");
  ASSERT_EQ(noMid.size(), 1u);
  EXPECT_EQ(CaptureHandler::Attr(noMid[0], "trackId"), "orphan");
  pc->Wait();
  // One drain per receiver that got a track (the replacement on "0" starts none), each ended
  // by the close.
  EXPECT_EQ(f.logs->WithMessage("Created RTCP reader").size(), 2u);
  EXPECT_EQ(f.logs->WithMessage("RTCP reading stopped").size(), 2u);
}

// A reader whose results are scripted: n failures, then one success, and so on.
class ScriptedReader : public rtcpBatchReader {
 public:
  // Entries are consumed in order, one per read. Once the script runs out, every further read
  // fails with last.
  std::vector<std::optional<base::Error>> script;  // nullopt: success
  base::Error last = base::EndOfStream();
  std::atomic<size_t> reads{0};
  base::Result<std::pair<std::vector<rtc::rtcp::PacketPtr>, rtc::interceptor::Attributes>> ReadRTCP() override {
    // The post-increment gives each read its own index, even if reads were to run concurrently.
    size_t i = reads++;
    if (i >= script.size()) return base::Fail(last);
    if (script[i]) return base::Fail(*script[i]);
    return std::make_pair(std::vector<rtc::rtcp::PacketPtr>{}, rtc::interceptor::Attributes{});
  }
};

TEST(ReadRTCPTest, FailureLogCadenceAndClosure) {
  ScriptedReader r;
  // 600 failures, one success, then one more failure. Failures are logged at counts 0, 256 and
  // 512; the success resets the count, so the next failure logs 0.
  for (int i = 0; i < 600; ++i) r.script.push_back(base::Error("bad packet"));
  r.script.push_back(std::nullopt);
  r.script.push_back(base::Error("bad again"));
  auto [logger, h] = base::testing::CaptureLogger();
  // A zero pause means failed reads retry at once.
  readRTCP(base::Background(), logger, r, base::Duration::zero());
  auto errs = h->WithMessage("Failed to read RTCP packet from incoming connection");
  std::vector<std::string> counts;
  for (auto& e : errs) counts.push_back(CaptureHandler::Attr(e, "count"));
  // End of stream after the script counts as the connection closing, which is logged before
  // reading stops.
  EXPECT_EQ(counts, (std::vector<std::string>{"0", "256", "512", "0"}));
  EXPECT_EQ(CaptureHandler::Attr(errs[0], "error"), "bad packet");
  EXPECT_EQ(CaptureHandler::Attr(errs[3], "error"), "bad again");
  EXPECT_EQ(errs[0].level, base::log::kError);
  std::vector<std::string> msgs;
  for (auto& rec : h->Records())
    if (rec.message != "Failed to read RTCP packet from incoming connection") msgs.push_back(rec.message);
  EXPECT_EQ(msgs,
            (std::vector<std::string>{"Created RTCP reader", "RTCP reader connection closed", "RTCP reading stopped"}));
  // 603 reads: 600 failures, one success, one failure, and the final end of stream.
  EXPECT_EQ(r.reads.load(), 603u);

  // What was read is the far side's sign of life; failed reads are not.
  ScriptedReader some;
  some.script = {std::nullopt, base::Error("bad packet"), std::nullopt};
  some.last = base::Closed();
  base::Arrivals heard;
  auto [l1, h1] = base::testing::CaptureLogger();
  // The sign of life is recorded in heard, and only successful reads set it.
  readRTCP(base::Background(), l1, some, base::Duration::zero(), &heard);
  EXPECT_NE(heard.Read().last, base::Clock::time_point{});

  ScriptedReader closed;
  // With an empty script the very first read reports closed, which ends the loop.
  closed.last = base::Closed();
  auto [l2, h2] = base::testing::CaptureLogger();
  readRTCP(base::Background(), l2, closed, base::Duration::zero());
  EXPECT_EQ(h2->WithMessage("RTCP reader connection closed").size(), 1u);
}

TEST(ReadRTCPTest, EndedContextStopsAndFailuresDoNotSpin) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ScriptedReader r;
  r.last = base::Error("always broken");
  auto [logger, h] = base::testing::CaptureLogger();
  // Every read fails and the loop pauses 10 ms between reads, until the context is cancelled 100
  // ms later.
  std::thread t([&, ctx = ctx] { readRTCP(ctx, logger, r, 10ms); });
  std::this_thread::sleep_for(100ms);
  cancel();
  t.join();
  // About one read per pause, not millions.
  EXPECT_LT(r.reads.load(), 100u);
  EXPECT_EQ(h->WithMessage("Context cancelled, stopping RTCP reading").size(), 1u);
  EXPECT_EQ(h->WithMessage("RTCP reading stopped").size(), 1u);

  ScriptedReader never;
  auto [l2, h2] = base::testing::CaptureLogger();
  // The context is already cancelled, so the loop stops before its first read.
  readRTCP(ctx, l2, never, 10ms);
  EXPECT_EQ(never.reads.load(), 0u);
}

TEST(PeerConnectionTest, MirrorEvents) {
  Fixture f;
  auto p = f.New(std::nullopt);
  ASSERT_TRUE(p);
  auto& pc = *p;
  // Drops the construction events so that only the calls below are compared.
  f.mirror->Clear();

  auto offer = pc->CreateOffer(nullptr);
  ASSERT_TRUE(offer);
  ASSERT_TRUE(pc->SetLocalDescription(*offer));
  rpc::SessionDescription answer{rpc::SDPType::kAnswer, "remote-sdp"};
  ASSERT_TRUE(pc->SetRemoteDescription(answer));
  // Candidate text, MID "0", line index 0, and no username fragment, which is mirrored as null.
  rpc::ICECandidateInit cand{"candidate:1 1 udp 1 127.0.0.1 9 typ host", "0", 0, std::nullopt};
  ASSERT_TRUE(pc->AddICECandidate(cand));
  rpc::OfferAnswerOptions opts;
  ASSERT_TRUE(pc->CreateAnswer(&opts));
  f.stack->onGathering(rpc::ICEGatheringState::kComplete);
  f.stack->onIce(rpc::ICEConnectionState::kChecking);
  f.stack->onSignaling(rpc::SignalingState::kHaveLocalOffer);
  f.stack->FireState(rpc::PeerConnectionState::kConnecting);

  using V = std::vector<std::pair<std::string, std::string>>;
  V got;
  for (auto& e : f.mirror->Events()) {
    EXPECT_EQ(e.lid, pc->GetInternalStats().Lid);
    got.emplace_back(e.type, e.value);
  }
  // A null options pointer is mirrored as "null" and default options as "{}". Successful sets
  // carry an empty payload, and state changes carry the state name.
  EXPECT_EQ(
      got,
      (V{{"createOffer", "null"},
         {"createOfferOnSuccess", R"({"type":"offer","sdp":"offer-sdp"})"},
         {"setLocalDescription", R"({"type":"offer","sdp":"offer-sdp"})"},
         {"setLocalDescriptionOnSuccess", ""},
         {"setRemoteDescription", R"({"type":"answer","sdp":"remote-sdp"})"},
         {"setRemoteDescriptionOnSuccess", ""},
         {"addicecandidate",
          R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":null})"},
         {"createAnswer", "{}"},
         {"createAnswerOnSuccess", R"({"type":"answer","sdp":"answer-sdp"})"},
         {"icegatheringstatechange", "complete"},
         {"iceconnectionstatechange", "checking"},
         {"signalingstatechange", "have-local-offer"},
         {"connectionstatechange", "connecting"}}));

  // Failures: the stack's error comes back unchanged, mirrored as OnFailure.
  f.mirror->Clear();
  // createErr also makes CreateAnswer fail, which is why both creates appear as OnFailure below.
  f.stack->createErr = base::Error("cannot create");
  f.stack->setLocalErr = base::Error("cannot set local");
  f.stack->setRemoteErr = base::Error("cannot set remote");
  auto o = pc->CreateOffer(nullptr);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().Message(), "cannot create");
  EXPECT_FALSE(pc->CreateAnswer(nullptr));
  auto sl = pc->SetLocalDescription(*offer);
  ASSERT_FALSE(sl);
  EXPECT_EQ(sl.error().Message(), "cannot set local");
  EXPECT_FALSE(pc->SetRemoteDescription(answer));
  EXPECT_EQ(f.mirror->Types(),
            (std::vector<std::string>{"createOffer", "createOfferOnFailure", "createAnswer", "createAnswerOnFailure",
                                      "setLocalDescription", "setLocalDescriptionOnFailure", "setRemoteDescription",
                                      "setRemoteDescriptionOnFailure"}));

  // Replay of the current state.
  f.mirror->Clear();
  // The replay reads the current state, not the last event, so setting the field directly is
  // enough.
  f.stack->state = rpc::PeerConnectionState::kConnected;
  pc->ResendWebRTCStatus();
  got.clear();
  for (auto& e : f.mirror->Events()) got.emplace_back(e.type, e.value);
  // The replay order is registration, remote description, local description, then the four states
  // from the stack's getters.
  EXPECT_EQ(got, (V{{"(add)", "http://stream-eth0/ " + base::json::Dump(f.stack->config.ToJSON())},
                    {"setRemoteDescription", R"({"type":"answer","sdp":"remote-sdp"})"},
                    {"setLocalDescription", R"({"type":"offer","sdp":"offer-sdp"})"},
                    {"icegatheringstatechange", "gathering"},
                    {"iceconnectionstatechange", "new"},
                    {"signalingstatechange", "stable"},
                    {"connectionstatechange", "connected"}}));

  // Without descriptions only the registration and the states are replayed.
  Fixture g;
  auto q = g.New(std::nullopt);
  ASSERT_TRUE(q);
  g.mirror->Clear();
  (*q)->ResendWebRTCStatus();
  EXPECT_EQ(g.mirror->Types(), (std::vector<std::string>{"(add)", "icegatheringstatechange", "iceconnectionstatechange",
                                                         "signalingstatechange", "connectionstatechange"}));
  EXPECT_NE((*q)->GetInternalStats().Lid, pc->GetInternalStats().Lid);

  pc->Cancel();
  pc->Wait();
  EXPECT_EQ(f.mirror->Types().back(), "(remove)");
  (*q)->Cancel();
  (*q)->Wait();
}

TEST(PeerConnectionTest, InternalStats) {
  Fixture f;
  auto p = f.New(std::nullopt);
  ASSERT_TRUE(p);
  // Two entries, so Reports should hold two entries.
  f.stack->stats =
      base::json::Json::parse(R"({"RTCPeerConnection":{"type":"peer-connection"},"T01":{"type":"transport"}})");
  auto s = (*p)->GetInternalStats();
  // The lid stays the same from one call to the next.
  EXPECT_EQ(s.Lid, (*p)->GetInternalStats().Lid);
  EXPECT_EQ(s.Rid, 0);
  EXPECT_EQ(s.InterfaceID, "eth0");
  EXPECT_TRUE(s.ConnectionID.empty());
  EXPECT_TRUE(s.Direction.empty());
  EXPECT_EQ(s.Reports.entries.size(), 2u);

  // Once the stack reports closed, reports are skipped and the skip is logged with the lid.
  f.stack->state = rpc::PeerConnectionState::kClosed;
  s = (*p)->GetInternalStats();
  EXPECT_TRUE(s.Reports.entries.empty());
  auto j = base::json::ToJson(s);
  ASSERT_TRUE(j);
  // Empty reports serialize as null in JSON.
  EXPECT_TRUE((*j)["reports"].is_null());
  auto skipped = f.logs->WithMessage("PeerConnection closed, skipping internal stats");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(CaptureHandler::Attr(skipped[0], "lid"), std::to_string((*p)->GetInternalStats().Lid));
  (*p)->Cancel();
  (*p)->Wait();
}

TEST(PeerConnectionTest, CloseFailureIsLogged) {
  Fixture f;
  // Close fails only after it has done its work, and the clean-up logs that failure with its error
  // text.
  f.stack->closeErr = base::Error("close broke");
  auto p = f.New(std::nullopt);
  ASSERT_TRUE(p);
  (*p)->Cancel();
  (*p)->Wait();
  auto e = f.logs->WithMessage("Failed to close PeerConnection");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(CaptureHandler::Attr(e[0], "error"), "close broke");
}

}  // namespace
