/*
 * Replays each scripted setup in 250 ms steps over a minute, rebuilding the progress snapshot at
 * every step, and records the first moment StuckHandshake names a reason.
 */
#include "peerconnection/handshake.h"

#include <gtest/gtest.h>

#include <vector>

namespace streamhop::peerconnection {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

// A setup's progress at each moment of its story, and the first moment it is judged stuck.
TEST(StuckHandshake, SlowIsNotStuck) {
  // Offset from the zero time point, which the code reads as "never happened".
  const auto t0 = base::Clock::time_point{} + 1000h;
  const connection::RecoveryOptions::Handshake o;  // heard within 2 s, then every 4 s
  struct Case {
    const char* name;
    std::optional<ms> pathAnswered, selected;
    std::vector<ms> peerChecks, peerRecords;
    bool done = false;
    std::optional<ms> stuckAt;  // none: never within the minute
    const char* why = "";
  } cases[] = {
      {"the path is still down: the stack's to judge", {}, {}, {}, {}, false, {}},
      {"the path came back to a far side that never reached it",
       3s,
       {},
       {},
       {},
       false,
       3s,
       "the path came back but the far side never reached it"},
      {"a far side heard before the outage must speak up",
       3s,
       {},
       {500ms},
       {},
       false,
       5s,
       "the path came back but the far side no longer checks"},
      {"a far side that checks again is heard out",
       3s,
       {},
       {500ms, 4s, 7s},
       {},
       false,
       11s,
       "the path came back but the far side no longer checks"},
      {"a pair answers but the far side runs no handshake",
       {},
       2s,
       {},
       {},
       false,
       4s,
       "the path is back but the far side runs no handshake"},
      {"a far side whose records keep coming under loss is slow",
       {},
       1s,
       {},
       {1500ms, 4500ms, 8s, 11500ms, 15s, 18s, 21s, 24s, 27s, 30s, 33s, 36s, 39s, 42s, 45s, 48s, 51s, 54s, 57s, 60s},
       false,
       {}},
      {"a far side that stops mid-handshake",
       {},
       1s,
       {},
       {1500ms, 3s},
       false,
       7s,
       "the far side stopped its part of the handshake"},
      {"a finished handshake is never stuck", {}, 1s, {}, {1500ms}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ms> stuck;
    std::string why;
    // Stops at the first stuck step, so stuckAt is the earliest moment on this 250 ms grid.
    for (ms t = 0ms; t <= 60s && !stuck; t += 250ms) {
      HandshakeProgress p;
      p.ice.checking_since = t0;
      // Each moment appears only once the step reaches it, as a live stack would report it.
      if (c.pathAnswered && t >= *c.pathAnswered) p.ice.path_answered = t0 + *c.pathAnswered;
      if (c.selected && t >= *c.selected) p.ice.selected = t0 + *c.selected;
      // Keeps the latest check at or before t. For checks at 0.5, 4 and 7 s with the path answered
      // at 3 s, the 4 s check resets the clock, the 7 s check resets it again, and 7 + 4 gives
      // stuck at 11 s.
      for (auto at : c.peerChecks)
        if (at <= t) p.ice.peer_checked = t0 + at;
      for (auto at : c.peerRecords)
        if (at <= t) p.dtls.last_peer_record = t0 + at;
      // The handshake can finish only after a pair is selected.
      p.dtls.done = c.done && c.selected && t >= *c.selected;
      if (auto w = StuckHandshake(p, t0 + t, o)) {
        stuck = t;
        why = *w;
      }
    }
    EXPECT_EQ(stuck, c.stuckAt);
    if (c.stuckAt) {
      EXPECT_EQ(why, c.why);
    }
  }
}

}  // namespace
}  // namespace streamhop::peerconnection
