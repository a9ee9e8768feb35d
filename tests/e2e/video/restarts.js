'use strict';
// The world of the restart suite and figures: one video session over eth0 and wlan0 from werift
// SFU peers, merged for a werift client on loopback, wlan0 40 ms late (so eth0 carries the
// first copies). In it the source changes as real SFUs change it (a switch with no pause, a
// new SSRC after a pause, a pause with the numbers going on) and eth0's peer forges numbers
// inside the windows a receiver keeps; each scenario answers what the client got of it.
//
//   const w = await restartsWorld(t, { prefix: 'e2e-vrst', seq: 30000 });  // seq: the first number
//   const f = await sourceChange(w, { name, pauseMs: 2000, by: -5000, newSsrc: true });
//   const g = await forger(w, { name, mode: 'far', rate: 10, ms: 20000 });
const { setup, sleep } = require('./harness');
const { now } = require('../lib/clock');

const REQ = { Id: 'vs-rst', TeamId: 'team-r', OrganisationId: 'org-r', EventId: 'ev-r', Type: 0, Height: 720 };
// Access units a second the far side sends inside a window (far.js).
const AUS_PER_S = 50;

async function restartsWorld(t, { prefix, seq }) {
  // The peers write the MID header extension, which is what lets a new SSRC reach its track.
  const h = await setup(t, { prefix, seq, midExtension: true });
  await h.switches({ eth0: true, wlan0: true });
  const client = await h.startClient();
  await h.subscribeBoth(client, REQ);
  await h.farCmd('plan', { path: 'wlan0', plan: { delayMs: 40 } });
  await sleep(1000);
  return { h, client };
}

const key = (p) => `${p[0]}:${p[2]}`;

// When each packet (number and payload) first reached the client.
function arrivals(packets) {
  const at = new Map();
  const seen = new Map();
  for (const p of packets) {
    if (!at.has(key(p))) at.set(key(p), p[4]);
    seen.set(key(p), (seen.get(key(p)) || 0) + 1);
  }
  return { at, repeated: [...seen.values()].filter((n) => n > 1).length };
}

// One change of the source inside a window: leadMs of the stream before it, then the switch
// (far.js "switch"), then afterMs of the new stream. What the client got of the new run: its
// first packet, how long after the switch anything of it arrived, how many of its packets were
// lost before the first that arrived and of those after the first.
async function sourceChange({ h, client }, { name, pauseMs = 0, by = 0, newSsrc = false, continued = false,
  leadMs = 1000, afterMs = 3000 }) {
  const mark = (await client.request('count')).n;
  const aus = Math.round(((leadMs + afterMs) * AUS_PER_S) / 1000);
  const windowDone = h.farCmd('window', { aus }, aus * 100 + pauseMs + 30000);
  await sleep(leadMs);
  const sw = await h.farCmd('switch', { pauseMs, by, newSsrc, continued }, pauseMs + 30000);
  const win = await windowDone;
  await sleep(1500);
  const { at, repeated } = arrivals((await client.request('packets', { from: mark })).packets);
  const before = win.packets.filter((p) => p[3] < sw.at);
  const after = win.packets.filter((p) => p[3] >= sw.at);
  const firstIn = after.findIndex((p) => at.has(key(p)));
  const missingAfter = after.slice(1).filter((p) => !at.has(key(p))).length;
  return {
    change: name,
    numbers: `${sw.lastSeq} -> ${sw.seq}`,
    firstPacket: after.length && at.has(key(after[0])) ? 'received' : 'lost',
    // From the first packet of the new run leaving the far side to the first of it at the client.
    nothingForMs: firstIn < 0 ? null : Math.round(at.get(key(after[firstIn])) - after[0][3]),
    lostBeforeFirst: firstIn < 0 ? after.length : firstIn,
    missingAfter,
    missingShare: after.length > 1 ? missingAfter / (after.length - 1) : 1,
    missingBefore: before.filter((p) => !at.has(key(p))).length,
    repeated,
  };
}

// eth0's peer forges for ms inside a window (far.js "steer"). What the client kept of the
// honest packets sent meanwhile, the fewest of them it got in any second, and how many forged
// packets reached it.
async function forger({ h, client }, { name, mode, rate, ms = 20000 }) {
  const mark = await client.request('count');
  const aus = Math.round(((ms + 4000) * AUS_PER_S) / 1000);
  const windowDone = h.farCmd('window', { aus }, aus * 100 + 30000);
  await sleep(2000);
  const from = now();
  const { sent } = await h.farCmd('steer', { path: 'eth0', rate, ms, mode }, ms + 30000);
  const to = now();
  const win = await windowDone;
  await sleep(1500);
  const count = await client.request('count');
  const packets = (await client.request('packets', { from: mark.n })).packets;
  const { at, repeated } = arrivals(packets);
  const during = win.packets.filter((p) => p[3] >= from && p[3] < to);
  const kept = during.filter((p) => at.has(key(p)));
  const perSecond = [];
  for (let s = from; s + 1000 <= to; s += 1000) perSecond.push(kept.filter((p) => at.get(key(p)) >= s && at.get(key(p)) < s + 1000).length);
  return {
    forger: name,
    sent,
    honest: during.length,
    kept: kept.length,
    share: during.length ? kept.length / during.length : 0,
    fewestHonestPerSecond: perSecond.length ? Math.min(...perSecond) : null,
    forgedAtClient: count.forged - mark.forged,
    repeated,
  };
}

module.exports = { restartsWorld, sourceChange, forger };
