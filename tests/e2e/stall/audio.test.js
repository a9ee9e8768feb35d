// One upload path stalled with its carrier up (a token bucket at 1 kbit/s on the service's end of
// wlan0, so the service's sends to it stay charged to its socket until sends would block):
// eth0's synchroniser keeps receiving at the client's pace, the stalled path's discarded sends
// show in its statistics, no burst of old audio arrives once the stall ends, and switching the
// stalled path off takes effect at once.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { requireRoot } = require('../lib');
const { audioStallWorld, discarded, resent, switchOff, sleep } = require('./audio');
const { pace, stale, keptPace, fmt } = require('./measure');
const { now } = require('../lib/clock');

requireRoot();

// Slack, in the sender's own terms. The pace: see keptPace (measure.js); gaps are cut by any
// time the synchronisers' process was held up itself. Staleness: a packet that arrives when
// the client has already sent 10 newer ones (200 ms of audio) is old, and two may be (the
// bucket lets one out every ~0.7 s, and one may be on its way as it is lifted), against the
// hundreds a queue behind a blocked path releases. Packets the synchroniser asked for again
// (its NACKs for what the stall lost) are repairs, not a burst: the service's own count of
// them is allowed on top.
const STALE_LAG = 10;
const STALE_ALLOWED = 2;

test('audio: a stalled path holds back no other path', { timeout: 150000 }, async (t) => {
  const w = await audioStallWorld(t, { prefix: 'e2e-stall' });
  const { net, conns } = w;
  t.after(() => net.stall('wlan0', false).catch(() => {}));
  const stalledId = conns.get('wlan0');

  await sleep(2000);
  const t1 = now();
  await net.stall('wlan0', true);
  // Long enough for the socket to fill (a few seconds of audio) and to stay full a while.
  await sleep(12000);
  const d = await discarded(w, stalledId);
  await sleep(4000);
  await net.stall('wlan0', false);
  // The stall ends once the command is back: what the bucket lets out before is the stall's.
  const t2 = now();
  const ids = { eth0: conns.get('eth0'), wlan0: stalledId };
  const resentAt2 = { eth0: await resent(w, ids.eth0), wlan0: await resent(w, ids.wlan0) };
  await sleep(4000);
  const repairs = {};
  for (const p of ['eth0', 'wlan0']) repairs[p] = Math.max(0, ((await resent(w, ids[p])) ?? 0) - (resentAt2[p] ?? 0));

  // Stalled again, then switched off while its sends still cannot go.
  const t3 = now();
  await net.stall('wlan0', true);
  // The socket fills in about 5 s of audio.
  await sleep(8000);
  const off = await switchOff(w, 'wlan0', ['eth0'], 10000);
  await net.stall('wlan0', false);
  // eth0 goes on alone after the switch-off.
  await sleep(5000);
  const t4 = now() - 1000;

  const sent = await w.sends();
  const held = await w.held();
  const healthy = pace(sent, w.got('eth0'), { from: t1, to: t4, held });
  const after = Object.fromEntries(['eth0', 'wlan0'].map((p) => [p, stale(sent, w.got(p).filter((g) => g.at < t3), { after: t2, lagPackets: STALE_LAG })]));
  const resumed = pace(sent, w.got('wlan0'), { from: t2 + 1000, to: t3, held });
  t.diagnostic(`eth0 while wlan0 stalled: ${fmt(healthy)}`);
  t.diagnostic(`wlan0 discarded: ${JSON.stringify(d)}; switch-off: ${JSON.stringify(off)}`);
  t.diagnostic(`after the stall: ${JSON.stringify(after)}, repairs asked for ${JSON.stringify(repairs)}; wlan0 resumed: ${fmt(resumed)}`);

  assert.ok(keptPace(healthy), `eth0 held back: ${fmt(healthy)}`);
  // Nothing on a veth is lost but what the service itself drops.
  assert.ok(healthy.received >= 0.95 * healthy.expected, `eth0 lost audio: ${fmt(healthy)}`);
  assert.ok(d && d.packets > 0 && d.bytes > 0, `discarded sends of the stalled path in its statistics: ${JSON.stringify(d)}`);
  for (const [p, s] of Object.entries(after)) {
    assert.ok(s.count <= STALE_ALLOWED + repairs[p], `${p}: ${s.count} packets of old audio after the stall (lag up to ${s.maxLag} packets, ${repairs[p]} of them repairs)`);
  }
  // The stalled path resumes with current audio.
  assert.ok(resumed.received >= 0.9 * resumed.expected, `wlan0 after the stall: ${fmt(resumed)}`);
  assert.equal(off.status, 200);
  // Within 2 s of the route's answer: a few of the monitor's 500 ms interface checks.
  assert.ok(off.goneMs !== null && off.goneMs <= 2000, `the stalled path's connection still listed: ${JSON.stringify(off)}`);
});
