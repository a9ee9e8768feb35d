// Telling a setup that is slow from one that is stuck. Once its path is known to carry packets
// (a pair answered, or the path answered a probe while our checks went unanswered), a far side
// that is still in the handshake speaks up within `answerWithin` and keeps sending: its own
// checks while ICE looks for a pair, its records while DTLS runs. Loss only thins that out; a
// far side that gave up meanwhile (its consent expired, it still answers our checks) sends
// nothing of its own. A far side whose checks never reached us on this setup lost them while
// the path was down and does not send them again. So a setup is stuck when its far side did
// not speak up, never reached it, or then sent nothing of the current step for `stuckAfter`;
// one that keeps hearing its far side is slow, however long it takes.
#pragma once

#include <optional>
#include <string>

#include "base/park.h"
#include "connection/recovery.h"
#include "rtc/dtls/transport.h"
#include "rtc/ice/checklist.h"

namespace streamhop::peerconnection {

// How far a setup's handshake got with its far side, on the stack's clock.
struct HandshakeProgress {
  rtc::ice::Checklist::Progress ice;
  rtc::dtls::HandshakeProgress dtls;
};

// Why the setup is stuck at `now`, or none while it is not (or not known to be).
std::optional<std::string> StuckHandshake(const HandshakeProgress& p, base::Clock::time_point now,
                                          const connection::RecoveryOptions::Handshake& o);

}  // namespace streamhop::peerconnection
