'use strict';
// When a path that came back from a fault carries current media again, from the records of the
// recovery suites; and the setups the backend saw for it. Times are ms of this machine's
// monotonic clock, which every process stamps with (lib/clock.js).
const { quantile } = require('../stall/measure');

// Audio: a copy that reaches the far side over the returning path within CURRENT_MS of the
// same packet's copy over the healthy path is current; what a queue held back arrives seconds
// late. The path is back at the first current copy after the lift from which on at least
// SUSTAIN_SHARE of the packets the client sent in the next SUSTAIN_MS arrive current too (one
// copy that slipped through is not a path that works).
const CURRENT_MS = 300;
const SUSTAIN_MS = 2000;
const SUSTAIN_SHARE = 0.8;

//   sent:    [[seq, sentAt], ...] the client's record
//   healthy: [{seq, at}] the healthy path's arrivals; back: the returning path's
// -> ms from `after` to the first sustained current copy, or null when none came by `until`.
// delivered: the share of packets the path can deliver at best (1 less the loss it is judged
// under), which the sustained share scales by.
function audioBack(sent, healthy, back, { after, until = Infinity, delivered = 1 }) {
  const order = new Map(sent.map(([seq], i) => [seq, i]));
  const firstOver = new Map();
  for (const p of healthy) if (!firstOver.has(p.seq) || p.at < firstOver.get(p.seq)) firstOver.set(p.seq, p.at);
  const current = new Map(); // seq -> arrival over the returning path
  for (const p of back) {
    const e = firstOver.get(p.seq);
    if (p.at >= after && e !== undefined && Math.abs(p.at - e) <= CURRENT_MS && !current.has(p.seq)) current.set(p.seq, p.at);
  }
  const candidates = [...current].filter(([seq]) => order.has(seq)).sort((a, b) => a[1] - b[1]);
  for (const [seq, at] of candidates) {
    const i = order.get(seq);
    const from = sent[i][1];
    // The sustain window must have been watched whole.
    if (at > until || from + SUSTAIN_MS + CURRENT_MS > until) break;
    let due = 0;
    let ok = 0;
    for (let j = i; j < sent.length && sent[j][1] < from + SUSTAIN_MS; j++) {
      due++;
      if (current.has(sent[j][0])) ok++;
    }
    if (ok >= SUSTAIN_SHARE * delivered * due) return at - after;
  }
  return null;
}

// Video: samples of the service's per-path arrival counts ([{at, eth0, wlan0}], `at` when the
// answer came). The returning path is back at the first sample from which on, for STEADY_MS,
// every interval between samples shows it growing by at least STEADY_SHARE of what the healthy
// path got meanwhile: the one-off burst a queue releases at the lift grows once and stops.
// A count that falls (the path's record was made again) counts from zero. delivered as for audio.
const STEADY_MS = 2000;
const STEADY_SHARE = 0.5;

function videoBack(samples, { path, healthy, after, until = Infinity, delivered = 1 }) {
  const steps = [];
  for (let i = 1; i < samples.length; i++) {
    const a = samples[i - 1];
    const b = samples[i];
    const grew = (x, y) => (y >= x ? y - x : y);
    steps.push({ from: a.at, at: b.at, got: grew(a[path] || 0, b[path] || 0), ref: grew(a[healthy] || 0, b[healthy] || 0) });
  }
  // An interval where the healthy path got nothing says nothing; the run as a whole must.
  const good = (s) => s.got >= STEADY_SHARE * delivered * s.ref;
  for (let k = 0; k < steps.length; k++) {
    if (steps[k].at <= after) continue;
    if (steps[k].at > until) break;
    let got = 0;
    let ref = 0;
    for (let j = k; j < steps.length && steps[j].at <= until && good(steps[j]); j++) {
      got += steps[j].got;
      ref += steps[j].ref;
      if (steps[j].at - steps[k].from >= STEADY_MS) {
        if (ref > 0 && got > 0) return steps[k].at - after;
        break;
      }
    }
  }
  return null;
}

// Setups of one path ([ms, ...]) within [from, to]: how many, the shortest spacing between two
// in a row, and whether they keep the rule: consecutive ones at least spacingMs apart (less
// `slackMs`: the service spaces when a setup starts, the backend stamps when its request
// arrives, after an offer made in between) and no more than `bound` (by default one per
// spacing over the window).
function setupRule(times, { from, to, spacingMs = 5000, slackMs = 250, bound = 1 + Math.floor((to - from) / spacingMs) }) {
  const within = times.filter((x) => x >= from && x <= to).sort((a, b) => a - b);
  let minGap = null;
  for (let i = 1; i < within.length; i++) {
    const g = within[i] - within[i - 1];
    if (minGap === null || g < minGap) minGap = g;
  }
  return {
    count: within.length,
    bound,
    minGapMs: minGap,
    ok: within.length <= bound && (minGap === null || minGap >= spacingMs - slackMs),
  };
}

// Of some times ([ms, ...]: setups of a path, samples that reported it failed), those at which
// the path's far peer had not given up: `events` are the state changes of the path's far peers
// ([{peer, state, at}], in order), the newest peer by then is the path's, and it had given up
// when its last state was "failed". A far peer's own consent may expire under loss (werift
// stops after 30 s without an answer to one of its checks); what the service does then is no
// misjudgement.
function whileFarWorked(times, events) {
  return times.filter((x) => {
    let newest;
    const last = new Map();
    for (const e of events) {
      if (e.at >= x) break;
      if (!last.has(e.peer)) newest = e.peer;
      last.set(e.peer, e.state);
    }
    return newest === undefined || last.get(newest) !== 'failed';
  });
}

// The distribution of a list of times (null: not back), for reports.
function spread(values) {
  const got = values.filter((v) => v !== null).sort((a, b) => a - b);
  return {
    n: values.length,
    missing: values.length - got.length,
    min: got.length ? got[0] : null,
    median: got.length ? quantile(got, 0.5) : null,
    max: got.length ? got[got.length - 1] : null,
  };
}

module.exports = { audioBack, videoBack, setupRule, whileFarWorked, spread, CURRENT_MS, SUSTAIN_MS, STEADY_MS };
