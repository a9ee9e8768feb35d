// Test doubles the audio and video connection tests share.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "peerconnection/peerconnection.h"

namespace streamhop::connection::common::testing {

// Polls cond every 5 ms for up to limit.
inline bool Eventually(const std::function<bool()>& cond, base::Duration limit = std::chrono::seconds(5)) {
  auto until = base::Clock::now() + limit;
  while (base::Clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// What the fake per-path peer connections of both directions do alike: remote candidates are
// recorded, the state is whatever the test sets, local candidates come from a queue the test fills.
template <class PeerConnection>
class FakePeerConnection : public PeerConnection {
 public:
  explicit FakePeerConnection(rtc::pc::PeerConnectionState initial) : state(initial) {}

  base::Status AddICECandidate(const rtc::pc::ICECandidateInit& c) override {
    std::lock_guard g(mu);
    added.push_back(c.candidate);
    return {};
  }
  rtc::pc::PeerConnectionState ConnectionState() const override { return state.load(); }
  base::ContextPtr Context() const override { return ctx; }
  peerconnection::WebRTCStats GetInternalStats() override { return peerconnection::WebRTCStats{}; }
  peerconnection::CandidateQueuePtr ICECandidates() const override { return candidates; }
  base::Status SetLocalDescription(const rtc::pc::SessionDescription&) override { return {}; }
  void Wait() override {}
  void Cancel() override { cancel(); }

  base::ContextPtr ctx;
  base::CancelFunc cancel;
  std::atomic<rtc::pc::PeerConnectionState> state;
  peerconnection::CandidateQueuePtr candidates = std::make_shared<peerconnection::CandidateQueue>(32);
  std::mutex mu;
  std::vector<std::string> added;
};

}  // namespace streamhop::connection::common::testing
