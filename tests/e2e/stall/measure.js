'use strict';
// Arrival figures of a packet stream against its sender's own record, for the stalled-path
// suites. Every verdict compares gaps: a receiver gap is judged against the gap the sender
// itself left between the same two packets, so a sender slowed down by a busy machine does not
// count against the path; staleness is counted in packets of the sender's own sequence.
//
//   sent: [[key, sentAt], ...] in sending order (key: a sequence number)
//   got:  [{key, at}, ...] as they arrived (at: ms of the machine's monotonic clock, which
//         sender and receiver share, lib/clock.js)
//   held: [[from, to], ...] when the receiver's own event loop was held up (lib/loop-hold.js):
//         a gap is first cut by the time the receiver itself was not looking

// The order of each key in the sender's record (the latest sending of a key wins: sequence
// numbers repeat only after 65536 packets, far beyond any window here).
function sendIndex(sent) {
  const index = new Map();
  sent.forEach(([key], i) => index.set(key, i));
  return index;
}

function quantile(sorted, q) {
  if (!sorted.length) return 0;
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

// How much of [a, b] the intervals cover.
function overlap(held, a, b) {
  let n = 0;
  for (const [x, y] of held) n += Math.max(0, Math.min(b, y) - Math.max(a, x));
  return n;
}

// The pace of what arrived of the packets sent in [from, to): how many, the arrival gaps (p99,
// max) and the worst excess of an arrival gap (less the receiver's own holds) over the
// sender's gap between the same packets.
function pace(sent, got, { from = -Infinity, to = Infinity, held = [] } = {}) {
  const index = sendIndex(sent);
  const seen = new Set();
  const arrivals = [];
  for (const g of got) {
    const i = index.get(g.key);
    if (i === undefined || seen.has(i)) continue;
    const sentAt = sent[i][1];
    if (sentAt < from || sentAt >= to) continue;
    seen.add(i);
    arrivals.push({ i, at: g.at, sentAt });
  }
  arrivals.sort((a, b) => a.at - b.at);
  const expected = sent.filter(([, at]) => at >= from && at < to).length;
  const gaps = [];
  const excesses = [];
  let worst = { excess: 0 };
  for (let k = 1; k < arrivals.length; k++) {
    const a = arrivals[k - 1];
    const b = arrivals[k];
    const gap = b.at - a.at;
    const own = overlap(held, a.at, b.at);
    const excess = gap - own - (b.sentAt - a.sentAt);
    gaps.push(gap);
    excesses.push({ excess, at: b.at });
    if (excess > worst.excess) worst = { excess, gap, own, sendGap: b.sentAt - a.sentAt, at: b.at, key: sent[b.i][0] };
  }
  gaps.sort((x, y) => x - y);
  const span = arrivals.length > 1 ? arrivals[arrivals.length - 1].at - arrivals[0].at : 0;
  return {
    expected,
    received: arrivals.length,
    perSecond: span > 0 ? (arrivals.length - 1) / (span / 1000) : 0,
    p99Gap: quantile(gaps, 0.99),
    maxGap: gaps.length ? gaps[gaps.length - 1] : 0,
    maxExcess: worst.excess,
    worst,
    // The five largest excesses and when they ended, to tell a hold-up from a drift.
    top: excesses.sort((x, y) => y.excess - x.excess).slice(0, 5),
    over: (ms) => excesses.filter((e) => e.excess > ms).length,
  };
}

// Packets that arrived at or after `after` although the sender had already sent more than
// `lagPackets` newer ones when they arrived: the burst of old packets a stall must not leave.
function stale(sent, got, { after, lagPackets }) {
  const index = sendIndex(sent);
  const times = sent.map(([, at]) => at);
  // The index of the newest packet sent at or before t.
  const newestAt = (t) => {
    let lo = 0;
    let hi = times.length - 1;
    if (hi < 0 || times[0] > t) return -1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (times[mid] <= t) lo = mid;
      else hi = mid - 1;
    }
    return lo;
  };
  let count = 0;
  let maxLag = 0;
  for (const g of got) {
    if (g.at < after) continue;
    const i = index.get(g.key);
    if (i === undefined) continue;
    const lag = newestAt(g.at) - i;
    if (lag > maxLag) maxLag = lag;
    if (lag > lagPackets) count++;
  }
  return { count, maxLag };
}

// The verdict on a stream that must keep its sender's pace: no arrival gap more than `ms` beyond
// the sender's own, but for a few single ones (1 % of the gaps, at least 2) below `hardMs`. A
// machine as busy as this one (eight builds beside the suites) now and then delays a process
// for a single gap of a tenth of a second or two; a path held back by another repeats with
// every blocked send, or lasts seconds.
function keptPace(r, { ms = 100, hardMs = 300 } = {}) {
  return r.maxExcess < hardMs && r.over(ms) <= Math.max(2, Math.ceil(0.01 * r.received));
}

const fmt = (r) => `${r.received}/${r.expected} packets, ${r.perSecond.toFixed(1)}/s, gaps p99 ${r.p99Gap} ms max ${r.maxGap} ms, ` +
  `${r.over(100)} over 100 ms beyond the sender's, worst excess ${r.maxExcess} ms${r.worst.at ? ` (gap ${r.worst.gap} ms, ${r.worst.own} ms of it the receiver's own, where the sender left ${r.worst.sendGap} ms)` : ''}`;

module.exports = { pace, stale, keptPace, fmt, quantile };
