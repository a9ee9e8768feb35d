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
  // least `floor`, and so many arrivals that the silent path's own loss (its round trips over
  // `lossWindow` before the quiet) would have lost them all with a chance below `chance`.
  struct Silence {
    base::Duration floor = std::chrono::seconds(3);
    // A source that pauses goes quiet on every path, the paths' last packets up to this far
    // apart: what another path hears within it of the quiet one's last arrival is no evidence.
    base::Duration spread = std::chrono::seconds(1);
    double chance = 1e-5;
    base::Duration lossWindow = std::chrono::seconds(60);
    // What a path heard in a look is no sign of life when another path heard the stream more
    // than 1 / minShare times as often meanwhile: a stalled path's queue lets an old packet out
    // now and then.
    double minShare = 0.1;
    // How often the leg looks.
    base::Duration tick = std::chrono::milliseconds(500);
  } silence;

  // A setup's handshake, from the moment its path is known to carry packets again, must keep
  // advancing until connected: each round of it is given `round` on a clean path, more the
  // lossier the path's round trips were meanwhile; a setup that does not advance is stuck and
  // made again (the spacing kept). ICE probes a path whose setup has heard nothing of the peer
  // for `probeAfter`, and checks unanswered pairs again every `recheckInterval`.
  struct Handshake {
    base::Duration probeAfter = std::chrono::seconds(2);
    base::Duration recheckInterval = std::chrono::milliseconds(500);
    base::Duration round = std::chrono::seconds(1);
  } handshake;

  // The time every rule above is judged on and every arrival stamped on; the real clock when
  // null.
  base::ClockPtr clock;
};

}  // namespace streamhop::connection
