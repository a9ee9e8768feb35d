// How a per-path connection of either remote leg comes back from a fault: one set of values,
// kept by the leg for each of its paths and handed down to the path's peer connections and
// their ICE agent. A path is set up again only when it is dead, not merely bad: loss, a source
// that pauses and a handshake that takes its time under loss are no failure.
#pragma once

#include <chrono>

#include "base/clock.h"
#include "base/park.h"

namespace streamhop::connection {

struct RecoveryOptions {
  // Setups of one path are at least `spacing` apart. A path set up again and again without
  // delivering media waits twice as long before each further setup, up to `maxSpacing`, and
  // `spacing` again once it delivers.
  base::Duration spacing = std::chrono::seconds(5);
  base::Duration maxSpacing = std::chrono::seconds(60);
  // A path whose connection ended on its own, its interface still wanting it, is made again
  // this long after the end.
  base::Duration retryDelay = std::chrono::seconds(5);

  // A registered path that hears nothing of a stream is silent only on evidence its own loss
  // cannot explain: another path of the session kept hearing the stream all along, for at
  // least `floor`, and so many arrivals that the silent path's own loss (what it took in of
  // what was sent on it over `lossWindow` before the quiet, or what its round trips lose in the
  // quiet when that is worse) would have lost them all with a chance below `chance`.
  struct Silence {
    base::Duration floor = std::chrono::seconds(3);
    // A source that pauses goes quiet on every path, the paths' last packets up to this far
    // apart: what another path hears within it of the quiet one's last arrival is no evidence.
    base::Duration spread = std::chrono::seconds(1);
    double chance = 1e-5;
    base::Duration lossWindow = std::chrono::seconds(60);
    // Our checks on the path over this much before the quiet, and in it, tell the loss it has
    // now: a loss that has just begun is not on its record yet.
    base::Duration roundTripWindow = std::chrono::seconds(10);
    // What a path heard in a look is no sign of life when another path heard the stream more
    // than 1 / minShare times as often meanwhile: a stalled path's queue lets an old packet out
    // now and then.
    double minShare = 0.1;
    // How often the leg looks.
    base::Duration tick = std::chrono::milliseconds(500);
  } silence;

  // A setup whose path is known to carry packets (a pair answered, or a probe of the path) is
  // stuck when its far side never reached it on this setup, did not speak up (a check of its
  // own, its first handshake record) within `answerWithin`, or then sent nothing of the
  // handshake's current step for `stuckAfter`: a far side that gave up still answers our
  // checks, but neither checks nor handshakes. It is then made again, the spacing kept. A far side that keeps sending
  // is slow under loss, not stuck, however long it takes. ICE checks unanswered pairs again every `recheckInterval` and
  // probes the path after `probeAfter` without a word from the far side.
  struct Handshake {
    base::Duration probeAfter = std::chrono::seconds(2);
    base::Duration recheckInterval = std::chrono::milliseconds(500);
    base::Duration answerWithin = std::chrono::seconds(2);
    base::Duration stuckAfter = std::chrono::seconds(4);
    // How often a setup's progress is looked at.
    base::Duration tick = std::chrono::milliseconds(250);
  } handshake;

  // The time every rule above is judged on and every arrival stamped on; the real clock when
  // null. The stack stamps a handshake's progress on the real clock: only tests of the rules
  // without a stack hand in another.
  base::ClockPtr clock;
};

}  // namespace streamhop::connection
