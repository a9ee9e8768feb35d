// Fakes of the SFU connection's collaborators: castwell and SFU API clients that record their
// calls, and peer connections whose remote tracks are fed by the test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/lock.h"
#include "base/testing/made.h"
#include "base/testing/wait.h"
#include "connection/video/janus/janus.h"
#include "fetcher/fetcher.h"

namespace streamhop::connection::video::janus::testing {

// Returns a default-constructed logger, so a test can pass a Logger to the code under test without
// building one.
inline base::log::Logger quietLogger() { return base::log::Logger(); }

// Each of the four castwell calls is recorded under mu, in call order. Each call then answers from
// a value the test can change: startResult, answer or healthFails.
struct FakeCastwell : CastwellClient {
  base::PlainMutex mu;
  std::vector<castwell::StartVideoSessionRequest> starts GUARDED_BY(mu);
  std::vector<castwell::SendVideoAnswerRequest> answers GUARDED_BY(mu);
  std::vector<std::string> stops GUARDED_BY(mu);
  std::vector<std::string> healthChecks GUARDED_BY(mu);
  // startResult is called with the number of StartVideoSession calls so far, this one included.
  // For example, a test can fail when n == 1 and succeed from n == 2 on, which exercises a retried
  // subscribe.
  std::function<base::Result<castwell::StartVideoSessionResponse>(int)> startResult GUARDED_BY(mu) = [](int) {
    return castwell::StartVideoSessionResponse{"v=0 offer", "sess", "handle"};
  };
  // This canned answer is returned by every SendVideoAnswer. It is built once by an immediately
  // invoked lambda and carries a single host candidate with an empty RtcStatsWsUrl.
  castwell::SendVideoAnswerResponse answer GUARDED_BY(mu) = [] {
    castwell::SendVideoAnswerResponse a;
    a.ApiUrl = "https://sfu.test/api";
    a.SfuMediaPipelineId = "pipe";
    a.SfuWebrtcEndpointId = "wep";
    a.SfuUri = "sfu://x";
    a.RtcStatsWsUrl = "";
    a.SFUCandidates = std::vector<types::IceCandidate>{{"candidate:1 1 udp 1 10.0.0.1 5000 typ host", "0", 0}};
    return a;
  }();
  // When set, each health check is still recorded in healthChecks before it is refused.
  bool healthFails GUARDED_BY(mu) = false;

  // The request is recorded and a copy of answer is returned. The context and both string
  // arguments are ignored.
  base::Result<castwell::SendVideoAnswerResponse> SendVideoAnswer(
      const base::ContextPtr&, const std::string&, const std::string&,
      const castwell::SendVideoAnswerRequest& req) override {
    base::LockGuard g(mu);
    answers.push_back(req);
    return answer;
  }
  base::Status SendVideoHealthCheck(const base::ContextPtr&, const std::string& id, const std::string&) override {
    base::LockGuard g(mu);
    healthChecks.push_back(id);
    if (healthFails) return base::Fail("health check refused");
    return {};
  }
  base::Result<castwell::StartVideoSessionResponse> StartVideoSession(
      const base::ContextPtr&, const std::string&, const castwell::StartVideoSessionRequest& req) override {
    // The count and the function are taken under mu, but the function runs after the lock is
    // released. A startResult that blocks, or that calls SetStartResult, therefore does not
    // deadlock on mu.
    int n;
    std::function<base::Result<castwell::StartVideoSessionResponse>(int)> result;
    {
      base::LockGuard g(mu);
      starts.push_back(req);
      n = static_cast<int>(starts.size());
      result = startResult;
    }
    return result(n);
  }
  base::Status StopVideoSession(const base::ContextPtr&, const std::string& id) override {
    base::LockGuard g(mu);
    stops.push_back(id);
    return {};
  }
  // Returns a copy taken under the lock, so the test can inspect it while calls keep arriving.
  std::vector<std::string> Stops() {
    base::LockGuard g(mu);
    return stops;
  }
  size_t HealthCheckCount() {
    base::LockGuard g(mu);
    return healthChecks.size();
  }
  void SetHealthFails(bool fails) {
    base::LockGuard g(mu);
    healthFails = fails;
  }
  void SetStartResult(std::function<base::Result<castwell::StartVideoSessionResponse>(int)> fn) {
    base::LockGuard g(mu);
    startResult = std::move(fn);
  }
};

// The error carries a fetcher::UnexpectedStatusError payload with the given status code, so code
// that reads the payload sees the status. For example, statusError(503) has the message
// "unexpected status code 503" and StatusCode 503.
inline base::Error statusError(int code) {
  fetcher::UnexpectedStatusError e;
  e.StatusCode = code;
  return base::Error::WithPayload("unexpected status code " + std::to_string(code), e);
}

// Each gathered endpoint and each successfully posted candidate list is recorded, and polls are
// counted. Remote candidates are served from `remote`, which the test fills under mu.
struct FakeJanus : JanusClient {
  base::PlainMutex mu;
  std::vector<streamhop::janus::Endpoint> gathers GUARDED_BY(mu);
  std::vector<std::vector<streamhop::janus::Candidate>> posts GUARDED_BY(mu);
  int polls GUARDED_BY(mu) = 0;
  std::vector<streamhop::janus::Candidate> remote GUARDED_BY(mu);
  // The caller's context is passed in, so a test can make gathering block until that context ends,
  // or fail at once.
  std::function<base::Status(const base::ContextPtr&)> gatherResult GUARDED_BY(mu) = [](const base::ContextPtr&) {
    return base::Status{};
  };
  // This is the number of SendLocalCandidates calls still to refuse. For example, 2 makes the
  // first two posts fail unrecorded and the third succeed.
  int failPosts GUARDED_BY(mu) = 0;

  void SetGatherResult(std::function<base::Status(const base::ContextPtr&)> fn) {
    base::LockGuard g(mu);
    gatherResult = std::move(fn);
  }
  void SetFailPosts(int n) {
    base::LockGuard g(mu);
    failPosts = n;
  }

  // As in StartVideoSession, gatherResult is copied under mu and run outside it, so a blocking
  // gather does not hold up polls or posts.
  base::Status GatherCandidates(const base::ContextPtr& ctx, const streamhop::janus::Endpoint& ep, const std::string&,
                                const std::string&) override {
    std::function<base::Status(const base::ContextPtr&)> result;
    {
      base::LockGuard g(mu);
      gathers.push_back(ep);
      result = gatherResult;
    }
    return result(ctx);
  }
  base::Status GetRemoteCandidates(const base::ContextPtr&, const streamhop::janus::Endpoint&, const std::string&,
                                   const std::string&, streamhop::janus::CandidatesResponse* resp) override {
    base::LockGuard g(mu);
    ++polls;
    // Each poll gets a copy of the current list, which may be empty. Candidates the test adds
    // later show up on the next poll.
    resp->Candidates = remote;
    return {};
  }
  base::Status SendLocalCandidates(const base::ContextPtr&, const streamhop::janus::Endpoint&, const std::string&,
                                   const std::string&, const streamhop::janus::CandidatesRequest& req) override {
    base::LockGuard g(mu);
    if (failPosts > 0) {
      --failPosts;
      return base::Fail("post refused");
    }
    // A request without Candidates is recorded as an empty list, so posts.size() counts every
    // successful post.
    posts.push_back(req.Candidates.value_or(std::vector<streamhop::janus::Candidate>{}));
    return {};
  }
};

// Feeds marshalled RTP packets to a remote track; end of stream once its connection ended.
struct FakeReader : rtc::interceptor::RTPReader {
  // This is the owning peer connection's context, set by makeTracks. Pop waits on it, and an empty
  // Pop result is reported as end of stream.
  base::ContextPtr ctx;
  // Holds up to 1024 marshalled packets that feed has pushed and Read has not yet taken.
  base::Queue<std::vector<uint8_t>> q{1024};
  base::Result<size_t> Read(std::span<uint8_t> buf, rtc::interceptor::Attributes&) override {
    auto p = q.Pop(ctx);
    if (!p) return base::Fail(base::EndOfStream());
    std::copy(p->begin(), p->end(), buf.begin());
    return p->size();
  }
};

// Builds a marshalled RTP packet with payload type 98 and a fixed four-byte payload. Only the
// sequence number, timestamp and SSRC vary.
inline std::vector<uint8_t> rtpBytes(uint16_t seq, uint32_t ts = 0, uint32_t ssrc = 1) {
  rtc::rtp::Packet p;
  p.header.payloadType = 98;
  p.header.sequenceNumber = seq;
  p.header.timestamp = ts;
  p.header.ssrc = ssrc;
  p.payload = {0x65, 1, 2, 3};
  return *p.Marshal();
}

// A peer connection whose remote tracks the test feeds; remote candidates are recorded, the
// state is whatever the test sets, local candidates come from a queue the test fills.
struct FakePC : JanusPeerConnection {
  // ctx and cancel are derived by the factory from the parent context. Cancelling ends the Reads
  // of this connection's tracks, and both Cancel and a WaitForTracks that finds no tracks call it.
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  // Starts connected. The test can store any state at any time, and ConnectionState reads it
  // atomically.
  std::atomic<rtc::pc::PeerConnectionState> state{rtc::pc::PeerConnectionState::kConnected};
  // This is the queue of capacity 32 handed out by ICECandidates. The test pushes local candidates
  // into it for the code under test to read.
  peerconnection::CandidateQueuePtr candidates = std::make_shared<peerconnection::CandidateQueue>(32);
  base::PlainMutex mu;
  std::vector<std::string> added GUARDED_BY(mu);
  std::vector<std::string> failures GUARDED_BY(mu);
  // This and the rest up to tracksLate are set before the factory returns the peer connection.
  std::vector<connection::TrackType> tracks{{"0", connection::TrackKind::kVideo}};
  base::Status connectResult;
  peerconnection::SetupConnection reconnect;
  std::string remoteOffer;
  // Its tracks come only with makeTracks().
  bool tracksLate = false;
  // Counts WaitForTracks calls, including those that find the tracks already there.
  std::atomic<int> trackWaits{0};
  mutable base::PlainMutex tracksMu;
  std::map<std::string, std::shared_ptr<rtc::pc::TrackRemote>> remote GUARDED_BY(tracksMu);
  std::map<std::string, std::shared_ptr<FakeReader>> readers GUARDED_BY(tracksMu);

  // Builds one remote track and one reader per entry in tracks, keyed by Mid, and gives each
  // reader ctx. It must therefore run after ctx is set. Calling it again replaces both maps'
  // entries, and feed then reaches only the new readers.
  void makeTracks() {
    base::LockGuard g(tracksMu);
    for (auto& t : tracks) {
      auto r = std::make_shared<FakeReader>();
      r->ctx = ctx;
      rtc::pc::TrackRemote::Params p;
      p.id = t.Mid;
      p.reader = r;
      remote[t.Mid] = std::make_shared<rtc::pc::TrackRemote>(std::move(p));
      readers[t.Mid] = r;
    }
  }
  // at() throws std::out_of_range for a mid without a reader, for example before makeTracks on a
  // tracksLate connection. The push happens after tracksMu is released.
  void feed(const std::string& mid, uint16_t seq, uint32_t ts = 0) {
    std::shared_ptr<FakeReader> r;
    {
      base::LockGuard g(tracksMu);
      r = readers.at(mid);
    }
    r->q.TryPush(rtpBytes(seq, ts));
  }
  size_t AddedCount() {
    base::LockGuard g(mu);
    return added.size();
  }

  base::Status AddICECandidate(const rtc::pc::ICECandidateInit& c) override {
    base::LockGuard g(mu);
    added.push_back(c.candidate);
    return {};
  }
  rtc::pc::PeerConnectionState ConnectionState() const override { return state.load(); }
  base::ContextPtr Context() const override { return ctx; }
  base::Result<rtc::pc::SessionDescription> CreateAnswer(const rtc::pc::OfferAnswerOptions*) override {
    return rtc::pc::SessionDescription{rtc::pc::SDPType::kAnswer, "v=0 answer"};
  }
  WebRTCStats GetInternalStats() override { return WebRTCStats{}; }
  // Returns nullptr for an unknown mid, and for every mid until makeTracks has run.
  std::shared_ptr<rtc::pc::TrackRemote> GetRemoteTrackByMID(const std::string& mid) const override {
    base::LockGuard g(tracksMu);
    auto it = remote.find(mid);
    return it == remote.end() ? nullptr : it->second;
  }
  std::vector<connection::TrackType> GetTrackTypes() const override { return tracks; }
  peerconnection::CandidateQueuePtr ICECandidates() const override { return candidates; }
  void ResendWebRTCStatus() override {}
  base::Status SetLocalDescription(const rtc::pc::SessionDescription&) override { return {}; }
  void Wait() override {}
  // Both waits return connectResult at once. AwaitConnection ignores its timeout and counts calls
  // in awaits.
  base::Status WaitForConnection() override { return connectResult; }
  base::Status AwaitConnection(base::Duration) override {
    awaits++;
    return connectResult;
  }
  void Fail(const std::string& reason) override {
    base::LockGuard g(mu);
    failures.push_back(reason);
  }
  std::vector<std::string> Failures() {
    base::LockGuard g(mu);
    return failures;
  }
  std::atomic<int> awaits{0};
  // Like the wrapper's: a wait that ends without the tracks ends the peer connection.
  base::Status WaitForTracks() override {
    trackWaits++;
    base::LockGuard g(tracksMu);
    // Succeeds as soon as any track exists. With none, it does not wait: it cancels the connection
    // at once and fails.
    if (!remote.empty()) return {};
    cancel();
    return base::Fail("timed out waiting for remote tracks");
  }
  void Cancel() override { cancel(); }
  peerconnection::PeerConnection::InboundCount Inbound() const override { return {}; }
  bool Revive() override { return false; }
  peerconnection::PeerConnection::RoundTripCount RoundTrips() const override { return {}; }
};

// Each connection it makes is passed to MadeList through Add, so the test can reach the FakePCs
// the code under test created.
struct FakePCFactory : JanusPeerConnectionFactory, base::testing::MadeList<FakePC> {
  std::function<void(FakePC&)> prepare;
  std::function<void(const rtc::pc::API&)> inspectAPI;
  base::Result<std::shared_ptr<JanusPeerConnection>> NewPeerConnection(
      const peerconnection::PeerConnectionParams& p) override {
    // A missing API is recorded as a test failure, but a connection is still made; inspectAPI runs
    // only when an API is present.
    EXPECT_NE(p.api, nullptr);
    if (inspectAPI && p.api) inspectAPI(*p.api);
    auto pc = std::make_shared<FakePC>();
    // Context, reconnect callback and offer are set before prepare runs, so prepare can read or
    // override them. Tracks are built only after prepare, so its changes to tracks or tracksLate
    // take effect.
    std::tie(pc->ctx, pc->cancel) = base::WithCancel(p.parentCtx);
    pc->reconnect = p.setupConnection;
    if (p.offer) pc->remoteOffer = p.offer->sdp;
    if (prepare) prepare(*pc);
    if (!pc->tracksLate) pc->makeTracks();
    Add(pc);
    return std::shared_ptr<JanusPeerConnection>(pc);
  }
};

using base::testing::WaitUntil;

}  // namespace streamhop::connection::video::janus::testing
