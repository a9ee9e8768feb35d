// Two of our peer connections connected over loopback, for tests and benchmarks: settings
// that keep them to the IPv4 loopback candidate, candidates trickled both ways, and the offer
// and answer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/lock.h"
#include "base/sync.h"
#include "base/testing/wait.h"
#include "rtc/pc/api.h"
#include "rtc/pc/peer_connection.h"

namespace streamhop::rtc::pc::testing {

// A setting engine whose peer connections gather only the IPv4 loopback candidate.
inline SettingEngine LoopbackSettingEngine() {
  SettingEngine se;
  se.SetIncludeLoopbackCandidate(true);
  se.SetIPFilter([](const net::Addr& a) { return a.IsV4() && a.IsLoopback(); });
  return se;
}

struct ConnectOptions {
  // Edits the offer the answerer gets.
  std::function<std::string(std::string)> munge;
  // How long both sides have to report connected.
  base::Duration limit = std::chrono::seconds(10);
};

namespace detail {

// The first candidate the far side refused, kept past Connect: candidates go on arriving.
struct Refusals {
  base::PlainMutex mu;
  std::optional<base::Error> first GUARDED_BY(mu);
};

// Hands every candidate of from to to once ready is set, that is once to holds from's
// description.
inline void Trickle(const std::shared_ptr<PeerConnection>& from, const std::shared_ptr<PeerConnection>& to,
                    std::shared_ptr<base::Event> ready, std::shared_ptr<Refusals> refused) {
  std::weak_ptr<PeerConnection> wto = to;
  from->OnICECandidate([=](std::optional<ICECandidate> c) {
    if (!c) return;
    (void)ready->Wait(base::Background(), std::chrono::seconds(5));
    auto t = wto.lock();
    if (!t) return;
    if (auto st = t->AddICECandidate(c->ToJSON()); !st) {
      base::LockGuard g(refused->mu);
      if (!refused->first) refused->first = st.error();
    }
  });
}

}  // namespace detail

// Offer from offerer, answer from answerer, candidates both ways; returns once both are
// connected. The error names the step that failed, a refused candidate, or the states reached.
inline base::Status Connect(const std::shared_ptr<PeerConnection>& offerer,
                            const std::shared_ptr<PeerConnection>& answerer, ConnectOptions opts = {}) {
  auto offerReady = std::make_shared<base::Event>();
  auto answerReady = std::make_shared<base::Event>();
  auto refused = std::make_shared<detail::Refusals>();
  detail::Trickle(offerer, answerer, offerReady, refused);
  detail::Trickle(answerer, offerer, answerReady, refused);
  auto offer = offerer->CreateOffer();
  if (!offer) return base::FailWrap("create offer", offer.error());
  if (auto st = offerer->SetLocalDescription(*offer); !st) return base::FailWrap("set local offer", st.error());
  if (opts.munge) offer->sdp = opts.munge(offer->sdp);
  if (auto st = answerer->SetRemoteDescription(*offer); !st) return base::FailWrap("set remote offer", st.error());
  offerReady->Set();
  auto answer = answerer->CreateAnswer();
  if (!answer) return base::FailWrap("create answer", answer.error());
  if (auto st = answerer->SetLocalDescription(*answer); !st) return base::FailWrap("set local answer", st.error());
  if (auto st = offerer->SetRemoteDescription(*answer); !st) return base::FailWrap("set remote answer", st.error());
  answerReady->Set();
  const bool up = base::testing::WaitUntil(
      [&] {
        return offerer->ConnectionState() == PeerConnectionState::kConnected &&
               answerer->ConnectionState() == PeerConnectionState::kConnected;
      },
      opts.limit);
  base::LockGuard g(refused->mu);
  if (refused->first) return base::FailWrap("candidate refused", *refused->first);
  if (!up)
    return base::Fail("not connected: " + std::string(Name(offerer->ConnectionState())) + " / " +
                      std::string(Name(answerer->ConnectionState())));
  return {};
}

}  // namespace streamhop::rtc::pc::testing
