/*
 * Applies the stuck-or-slow rule to one snapshot of handshake progress and returns the reason, or
 * nothing while the setup is finished, not yet judgeable, or still within its allowance.
 */
#include "peerconnection/handshake.h"

#include <algorithm>

namespace streamhop::peerconnection {

std::optional<std::string> StuckHandshake(const HandshakeProgress& p, base::Clock::time_point now,
                                          const connection::RecoveryOptions::Handshake& o) {
  // A default time point marks a step not yet reached.
  const base::Clock::time_point none{};
  if (p.dtls.done) return std::nullopt;
  if (p.ice.selected != none) {
    if (!p.dtls.last_peer_record) {
      if (now - p.ice.selected < o.answerWithin) return std::nullopt;
      return "the path is back but the far side runs no handshake";
    }
    if (now - *p.dtls.last_peer_record < o.stuckAfter) return std::nullopt;
    return "the far side stopped its part of the handshake";
  }
  // Without a selected pair or an answered probe, the path is not known to carry packets, so
  // nothing is judged.
  if (p.ice.path_answered == none) return std::nullopt;
  // Its checks were lost while the path was down, and it does not send them again.
  if (p.ice.peer_checked == none) return "the path came back but the far side never reached it";
  // A check after the path answered means the far side spoke up, so it is timed from its latest
  // check. Otherwise it has answerWithin from the answer: checked at 0.5 s and answered at 3 s
  // gives stuck at 5 s with the defaults.
  if (p.ice.peer_checked > p.ice.path_answered) {
    if (now - p.ice.peer_checked < o.stuckAfter) return std::nullopt;
  } else if (now - p.ice.path_answered < o.answerWithin) {
    return std::nullopt;
  }
  return "the path came back but the far side no longer checks";
}

}  // namespace streamhop::peerconnection
