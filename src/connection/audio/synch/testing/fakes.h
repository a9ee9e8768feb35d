// Fakes of the audio legs' seams: castwell and synchroniser clients, the peer connection, the
// interface monitor and a client WebSocket.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "base/lock.h"
#include "base/testing/made.h"
#include "base/testing/wait.h"
#include "connection/audio/synch/multi.h"
#include "connection/audio/synch/synch.h"
#include "peerconnection/codecs.h"
#include "rtc/pc/peer_connection.h"
#include "rtc/pc/testing/loopback.h"
#include "rtc/pc/track.h"

namespace streamhop::connection::audio::synch::testing {

using base::testing::WaitUntil;

// Each call records its request under mu before choosing an answer, so a test sees the call even
// when it then hangs; the getters below return copies for the same reason.
class FakeCastwell : public CastwellClient {
 public:
  // The hook is copied under mu and called after the lock is released, so it may itself call Added
  // or SetAddAnswer without waiting on a lock this call holds.
  base::Result<std::vector<castwell::SDPAnswer>> AddPeerToAudioSession(
      const base::ContextPtr& ctx, const castwell::StartAudioSessionRequest& req) override {
    std::function<base::Result<std::vector<castwell::SDPAnswer>>(const castwell::StartAudioSessionRequest&)> fn;
    {
      base::LockGuard g(mu);
      added.push_back(req);
      fn = addAnswer;
    }
    if (fn) return fn(req);
    (void)ctx;
    // With no hook set there is exactly one answer, built from the request's AudioSessionId and
    // fixed SDP strings, so every peer added gets the same placeholder answer.
    return std::vector<castwell::SDPAnswer>{
        castwell::SDPAnswer{req.AudioSessionId, "", "", "", "v=0 answer", "answer", "", ""}};
  }
  // With startHangs set, the call blocks until its context ends and returns that context's error,
  // which lets a test drive the caller's timeout or cancel path.
  base::Result<castwell::StartAudioSessionResponse> StartAudioSession(
      const base::ContextPtr& ctx, const castwell::StartAudioSessionRequest& req) override {
    {
      base::LockGuard g(mu);
      started.push_back(req);
    }
    if (startHangs) {
      ctx->Wait();
      return std::unexpected(*ctx->Err());
    }
    // startAnswer is read under mu again because SetStartAnswer may replace it while the call
    // runs; by default it is an empty, successful StartAudioSessionResponse.
    base::LockGuard g(mu);
    return startAnswer;
  }
  // Like StartAudioSession, the id is recorded before any hang, so Stopped lists a stop whose
  // context was cancelled.
  base::Status StopAudioSession(const base::ContextPtr& ctx, const std::string& id) override {
    {
      base::LockGuard g(mu);
      stopped.push_back(id);
    }
    if (stopHangs) {
      ctx->Wait();
      return std::unexpected(*ctx->Err());
    }
    return {};
  }
  std::vector<std::string> Stopped() {
    base::LockGuard g(mu);
    return stopped;
  }
  std::vector<castwell::StartAudioSessionRequest> Added() {
    base::LockGuard g(mu);
    return added;
  }
  std::vector<castwell::StartAudioSessionRequest> Started() {
    base::LockGuard g(mu);
    return started;
  }
  base::Result<castwell::StartAudioSessionResponse> StartAnswer() {
    base::LockGuard g(mu);
    return startAnswer;
  }
  void SetStartAnswer(base::Result<castwell::StartAudioSessionResponse> a) {
    base::LockGuard g(mu);
    startAnswer = std::move(a);
  }
  void SetAddAnswer(
      std::function<base::Result<std::vector<castwell::SDPAnswer>>(const castwell::StartAudioSessionRequest&)> fn) {
    base::LockGuard g(mu);
    addAnswer = std::move(fn);
  }

  // Both flags are read when a call arrives, so setting one mid-test only affects later calls.
  std::atomic<bool> stopHangs{false};
  std::atomic<bool> startHangs{false};  // until the call's context ends

 private:
  base::PlainMutex mu;
  base::Result<castwell::StartAudioSessionResponse> startAnswer GUARDED_BY(mu) = castwell::StartAudioSessionResponse{};
  std::function<base::Result<std::vector<castwell::SDPAnswer>>(const castwell::StartAudioSessionRequest&)> addAnswer
      GUARDED_BY(mu);
  std::vector<castwell::StartAudioSessionRequest> started GUARDED_BY(mu), added GUARDED_BY(mu);
  std::vector<std::string> stopped GUARDED_BY(mu);
};

// Counts gathers and polls, answers every poll with the current remote list, and fails a set
// number of posts before it starts recording them.
class FakeSynchroniser : public SynchroniserClient {
 public:
  base::Status GatherCandidates(const base::ContextPtr&, const std::string&, const std::string&,
                                const std::string&) override {
    gathers++;
    return {};
  }
  base::Result<synchroniser::CandidatesMessage> GetRemoteCandidates(const base::ContextPtr& ctx, const std::string&,
                                                                    const std::string&, const std::string&) override {
    polls++;
    // With holdPolls, a poll is answered only at the next ReleasePolls (or its context's end).
    int release = releases.load();
    // inflight counts the polls parked in the wait below, so a test can wait until a poll is held
    // before releasing it.
    inflight++;
    // The 2 ms step re-checks holdPolls, releases and the context, so clearing holdPolls also
    // frees polls that are already parked.
    while (holdPolls && releases.load() == release && !ctx->WaitFor(std::chrono::milliseconds(2))) {
    }
    inflight--;
    base::LockGuard g(mu);
    synchroniser::CandidatesMessage m;
    // Assigning the vector always makes Candidates present, even when remote is empty.
    m.Candidates = remote;
    return m;
  }
  base::Status SendLocalCandidates(const base::ContextPtr&, const std::string&, const std::string&, const std::string&,
                                   const synchroniser::CandidatesMessage& req) override {
    base::LockGuard g(mu);
    // A failing post is neither kept nor counted in Posts. For example, with SetFailPosts(2) the
    // first two posts fail and the third is the first one recorded.
    if (failPosts > 0) {
      failPosts--;
      return base::Fail("post failed");
    }
    // An absent candidate list is recorded as empty, so Posts has one entry per successful post.
    posts.push_back(req.Candidates.value_or(std::vector<synchroniser::Candidate>{}));
    return {};
  }
  std::vector<std::vector<synchroniser::Candidate>> Posts() {
    base::LockGuard g(mu);
    return posts;
  }

  void ReleasePolls() { releases++; }
  void SetFailPosts(int n) {
    base::LockGuard g(mu);
    failPosts = n;
  }
  int FailPosts() {
    base::LockGuard g(mu);
    return failPosts;
  }
  void SetRemote(std::vector<synchroniser::Candidate> r) {
    base::LockGuard g(mu);
    remote = std::move(r);
  }

  std::atomic<int> gathers{0}, polls{0}, inflight{0}, releases{0};
  std::atomic<bool> holdPolls{false};

 private:
  base::PlainMutex mu;
  int failPosts GUARDED_BY(mu) = 0;
  std::vector<synchroniser::Candidate> remote GUARDED_BY(mu);
  std::vector<std::vector<synchroniser::Candidate>> posts GUARDED_BY(mu);
};

// A peer connection that records what the connection does with it: remote candidates and
// the answer are kept, the state is whatever the test sets, local candidates come from a queue
// the test fills.
class FakeSyncPC : public SyncPeerConnection {
 public:
  FakeSyncPC(const base::ContextPtr& parent, std::vector<connection::TrackType> tracks) {
    // The child context ends on Cancel or when the parent ends, and either one ends
    // WaitForConnection early.
    std::tie(ctx, cancel) = base::WithCancel(parent);
    // Each track's mid gets its own Opus track with the stream id of commentaryStreamID; a
    // repeated mid keeps only the last track.
    for (const auto& t : tracks) {
      local[t.Mid] = std::make_shared<rtc::pc::TrackLocalStaticRTP>(peerconnection::OpusCodec().capability, "audio",
                                                                    "commentaryAudio");
    }
  }
  ~FakeSyncPC() override {
    // The close error is dropped; a destructor has nowhere to report it.
    if (stack) (void)stack->Close();
  }
  base::Status AddICECandidate(const rtc::pc::ICECandidateInit& c) override {
    base::LockGuard g(mu);
    added.push_back(c.candidate);
    return {};
  }
  rtc::pc::PeerConnectionState ConnectionState() const override { return state.load(); }
  base::ContextPtr Context() const override { return ctx; }
  base::Result<rtc::pc::SessionDescription> CreateOffer(const rtc::pc::OfferAnswerOptions*) override {
    // When a stack is present, its offer carries the real tracks' media sections; otherwise a
    // fixed placeholder offer is returned.
    if (stack) return stack->CreateOffer();
    return rtc::pc::SessionDescription{rtc::pc::SDPType::kOffer, "v=0 offer"};
  }
  WebRTCStats GetInternalStats() override { return WebRTCStats{}; }
  std::shared_ptr<rtc::pc::TrackLocalStaticRTP> GetLocalTrackByMID(const std::string& mid) const override {
    auto it = local.find(mid);
    return it == local.end() ? nullptr : it->second;
  }
  std::vector<std::shared_ptr<rtc::pc::RTPTransceiver>> GetTransceivers() const override {
    return stack ? stack->GetTransceivers() : std::vector<std::shared_ptr<rtc::pc::RTPTransceiver>>{};
  }
  peerconnection::CandidateQueuePtr ICECandidates() const override { return candidates; }
  void ResendWebRTCStatus() override { resends++; }
  base::Status SetLocalDescription(const rtc::pc::SessionDescription&) override { return {}; }
  // Only the last remote description is kept; before any is set, Remote returns kUnknown with an
  // empty SDP.
  base::Status SetRemoteDescription(const rtc::pc::SessionDescription& d) override {
    base::LockGuard g(mu);
    remoteSDP = d.sdp;
    remoteType = d.type;
    return {};
  }
  void Wait() override {}
  void Cancel() override { cancel(); }
  void Fail(const std::string& reason) override {
    base::LockGuard g(mu);
    failures.push_back(reason);
  }
  base::Arrivals::View RTCPHeard() const override { return rtcp.Read(); }
  peerconnection::PeerConnection::InboundCount Inbound() const override { return {}; }
  // Revive never succeeds here, so any revive attempt falls through to whatever the caller does on
  // failure.
  bool Revive() override { return false; }
  peerconnection::PeerConnection::RoundTripCount RoundTrips() const override { return {}; }
  std::vector<std::string> Failures() {
    base::LockGuard g(mu);
    return failures;
  }
  // Waits up to five seconds for the test to set `connected`, or until the context ends; either
  // failure is reported with a "wait for connection" prefix.
  base::Status WaitForConnection() override {
    auto st = connected.Wait(ctx, std::chrono::seconds(5));
    if (!st) return base::Fail("wait for connection: " + st.error().Message());
    return {};
  }
  std::vector<std::string> Added() {
    base::LockGuard g(mu);
    return added;
  }
  rtc::pc::SessionDescription Remote() {
    base::LockGuard g(mu);
    return {remoteType, remoteSDP};
  }

  base::ContextPtr ctx;
  base::CancelFunc cancel;
  // The connection only sees the state the test stores here; nothing in the fake changes it.
  std::atomic<rtc::pc::PeerConnectionState> state{rtc::pc::PeerConnectionState::kNew};
  peerconnection::CandidateQueuePtr candidates = std::make_shared<peerconnection::CandidateQueue>(32);
  base::Event connected;
  // With the factory's stackOffers: a real stack connection that makes the offers.
  std::shared_ptr<rtc::pc::PeerConnection> stack;
  std::map<std::string, std::shared_ptr<rtc::pc::TrackLocalStaticRTP>> local;
  std::atomic<int> resends{0};
  base::Arrivals rtcp;  // what the test says the far side sent

 private:
  base::PlainMutex mu;
  std::vector<std::string> failures GUARDED_BY(mu);
  std::vector<std::string> added GUARDED_BY(mu);
  std::string remoteSDP GUARDED_BY(mu);
  rtc::pc::SDPType remoteType GUARDED_BY(mu) = rtc::pc::SDPType::kUnknown;
};

// Every setup passes through mu. The first failNext calls fail before anything is recorded. A
// successful call records the engine, setup and stream id and registers the peer connection with
// MadeList, so tests can reach each FakeSyncPC made.
class FakeSyncPCFactory : public SyncPeerConnectionFactory, public base::testing::MadeList<FakeSyncPC> {
 public:
  // Sees each setup's stack configuration; set before the connection starts.
  std::function<void(const rtc::pc::API&)> inspectAPI;
  base::Result<std::shared_ptr<SyncPeerConnection>> NewPeerConnection(
      const peerconnection::PeerConnectionParams& p) override {
    base::LockGuard g(mu);
    if (failNext > 0) {
      failNext--;
      return base::Fail("no stack");
    }
    // A missing API is flagged as a test failure and also returned as an error, so the test goes
    // on without dereferencing null.
    EXPECT_NE(p.api, nullptr);
    if (!p.api) return base::Fail("no stack configuration");
    const auto& api = *p.api;
    // inspectAPI runs while mu is held.
    if (inspectAPI) inspectAPI(api);
    auto pc = std::make_shared<FakeSyncPC>(p.parentCtx, p.outputTracks);
    // The engine is recorded before the stack is built, so a failed stack leaves Engines one entry
    // longer than StreamIDs.
    engines.push_back(api.Media());
    if (stackOffers) {
      // The leg's media engine on a loopback-only stack connection that never connects.
      auto stack = rtc::pc::API(api.Media(), rtc::pc::testing::LoopbackSettingEngine(), rtc::interceptor::Registry())
                       .NewPeerConnection({});
      if (!stack) return base::Fail(stack.error());
      for (const auto& t : p.outputTracks) {
        if (auto s = (*stack)->AddTrack(pc->local[t.Mid]); !s) return base::Fail(s.error());
      }
      pc->stack = *stack;
    }
    setups.push_back(p.setupConnection);
    streamIDs.push_back(p.streamID);
    Add(pc);
    return std::shared_ptr<SyncPeerConnection>(pc);
  }
  // Uses at(), so asking for a setup that has not happened yet throws rather than returning a
  // default.
  peerconnection::SetupConnection Setup(size_t i) {
    base::LockGuard g(mu);
    return setups.at(i);
  }
  void SetFailNext(int n) {
    base::LockGuard g(mu);
    failNext = n;
  }
  void SetStackOffers(bool on) {
    base::LockGuard g(mu);
    stackOffers = on;
  }
  std::vector<rtc::pc::MediaEngine> Engines() {
    base::LockGuard g(mu);
    return engines;
  }
  std::vector<std::string> StreamIDs() {
    base::LockGuard g(mu);
    return streamIDs;
  }

 private:
  base::PlainMutex mu;
  int failNext GUARDED_BY(mu) = 0;
  bool stackOffers GUARDED_BY(mu) = false;
  std::vector<rtc::pc::MediaEngine> engines GUARDED_BY(mu);  // each setup's, as built by the connection
  std::vector<peerconnection::SetupConnection> setups GUARDED_BY(mu);
  std::vector<std::string> streamIDs GUARDED_BY(mu);
};

// Subscribe hands each subscriber a fresh queue that already holds the initial interfaces.
// Unsubscribe closes the queue and counts it, but keeps it in subs.
class FakeMonitor : public network::Monitor {
 public:
  network::SubscriberQueue Subscribe() override {
    auto q = std::make_shared<network::Subscription>();
    base::LockGuard g(mu);
    for (const auto& i : initial) q->Offer(i);
    subs.push_back(q);
    return q;
  }
  void Unsubscribe(const network::SubscriberQueue& q) override {
    base::LockGuard g(mu);
    q->Close();
    unsubscribed++;
  }
  // Notify offers the interface to every queue in subs, including ones already unsubscribed,
  // because Unsubscribe never removes them.
  void Notify(const network::Interface& i) {
    base::LockGuard g(mu);
    for (auto& q : subs) q->Offer(i);
  }
  void SetInitial(std::vector<network::Interface> v) {
    base::LockGuard g(mu);
    initial = std::move(v);
  }
  std::vector<network::SubscriberQueue> Subs() {
    base::LockGuard g(mu);
    return subs;
  }
  int Unsubscribed() {
    base::LockGuard g(mu);
    return unsubscribed;
  }

 private:
  base::PlainMutex mu;
  std::vector<network::Interface> initial GUARDED_BY(mu);
  std::vector<network::SubscriberQueue> subs GUARDED_BY(mu);
  int unsubscribed GUARDED_BY(mu) = 0;
};

// The interface is up and connected on loopback unless told otherwise; its Name is derived from
// the id so tests can tell the two fields apart.
inline network::Interface Iface(const std::string& id, bool up = true, int status = network::InterfaceStatusConnected) {
  network::Interface i;
  i.ID = id;
  i.Name = "Name of " + id;
  i.UploadEnabled = up;
  i.Status = status;
  i.LocalIP = *network::IP::Parse("127.0.0.1");
  return i;
}

// A client socket fed by the test; written messages are recorded.
class FakeWS : public websocket::WSConn {
 public:
  // Closing `in` wakes a ReadMessage blocked in Pop.
  base::Status Close() override {
    closed.Set();
    in.Close();
    return {};
  }
  base::Result<websocket::WSMessage> ReadMessage() override {
    // Pop uses a background context, so a read blocks until a message arrives or the socket is
    // closed; once closed, reads fail even if messages are still queued. Every message that is
    // read comes back as text.
    auto m = in.Pop(base::Background());
    if (!m || closed.IsSet()) return base::Fail("read: closed");
    return websocket::WSMessage{websocket::kTextMessage, *m};
  }
  void SetPongHandler(std::function<base::Status(std::string_view)>) override {}
  base::Status SetReadDeadline(std::optional<base::Clock::time_point>) override { return {}; }
  base::Status SetWriteDeadline(std::optional<base::Clock::time_point>) override { return {}; }
  base::Status WriteMessage(int type, std::string_view data) override {
    // Non-text writes report success but are not recorded, so Written holds only text frames.
    if (type != websocket::kTextMessage) return {};
    base::LockGuard g(mu);
    written.emplace_back(data);
    return {};
  }
  std::vector<std::string> Written() {
    base::LockGuard g(mu);
    return written;
  }
  // The far side hanging up has the same effect as Close, except that it is the test that triggers
  // it.
  void Hangup() {
    closed.Set();
    in.Close();
  }
  // Holds at most 64 messages fed by the test.
  base::Queue<std::string> in{64};
  base::Event closed;

 private:
  base::PlainMutex mu;
  std::vector<std::string> written GUARDED_BY(mu);
};

}  // namespace streamhop::connection::audio::synch::testing
