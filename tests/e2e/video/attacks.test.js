// An SFU peer whose offers carry no a=ssrc lines misbehaves on one path (wlan0) under its own
// connection's SRTP keys, phase after phase in one session: a small burst of strays under the
// video MID, a sequence rollover and big bursts of strays, an honest restart of its stream (a new
// sequence base; then a new SSRC after a pause, back to numbers already used), random sequence
// numbers and a run far ahead under its own SSRC. In each phase the client keeps at least 95 %
// of the honest packets (after a restart, from a second on), the other path (eth0) delivers
// every packet sent to it, no forged packet reaches the client, and a restart is followed within
// a second. eth0 is 40 ms late, so wlan0 carries the first copies while it is well.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { requireRoot } = require('../lib');
const { requireBinary } = require('../lib/service');
const { setup, until, sleep } = require('./harness');
const { now } = require('../lib/clock');

requireRoot();
requireBinary();

// Which honest packets of a window (those `counted` takes) the client got, matched by number and
// payload (a restart may use numbers again), and whether any came twice.
function received(win, packets, counted = () => true) {
  const got = new Map();
  for (const [seq, , h] of packets) got.set(`${seq}:${h}`, (got.get(`${seq}:${h}`) || 0) + 1);
  const honest = win.packets.filter(counted);
  const missing = honest.filter(([seq, , h]) => !got.has(`${seq}:${h}`)).length;
  const repeated = honest.filter(([seq, , h]) => got.get(`${seq}:${h}`) > 1).length;
  return { honest: honest.length, share: honest.length ? 1 - missing / honest.length : 0, missing, repeated };
}

// Packets a second at the client, per whole second from `from` on.
function perSecond(packets, from, to) {
  const out = [];
  for (let t = from; t + 1000 <= to; t += 1000) out.push(packets.filter((p) => p[4] >= t && p[4] < t + 1000).length);
  return out;
}

test('video: a misbehaving SFU peer costs only its own packets', { timeout: 220000 }, async (t) => {
  const h = await setup(t, { prefix: 'e2e-vatk', seq: 65536 - 3000, midExtension: true, noSsrc: true });
  const { farCmd } = h;
  const lines = (text) => h.logs.concat(h.svc.stderrTail.split('\n')).filter((l) => l.includes(text)).length;
  await h.switches({ eth0: true, wlan0: true });
  const client = await h.startClient();
  const req = { Id: 'vs-atk', TeamId: 'team-a', OrganisationId: 'org-a', EventId: 'ev-a', Type: 0, Height: 720 };
  await h.subscribeBoth(client, req);
  await farCmd('plan', { path: 'eth0', plan: { delayMs: 40 } });
  await sleep(1000);

  const sentOn = async (name) => Object.values((await farCmd('stats')).stats).filter((p) => p.path === name).reduce((n, p) => n + p.sent, 0);
  const pathOf = async (name) => (await h.bonding(req.Id)).bonding.mids[0].paths.find((p) => p.path === name);

  // One phase: a window of `aus` access units; `act` runs 2 s into it. Its figures, printed.
  async function phase(name, aus, act, { extra = {}, resumeAfter = 0 } = {}) {
    const mark = await client.request('count');
    const eth0Before = { sent: await sentOn('eth0'), path: await pathOf('eth0') };
    const wlan0Before = await pathOf('wlan0');
    const windowDone = farCmd('window', { aus, ...extra }, aus * 100 + 30000);
    await sleep(2000);
    const actStart = now();
    const acted = await act();
    const actEnd = now();
    const win = await windowDone;
    await sleep(1500);
    const count = await client.request('count');
    const packets = (await client.request('packets', { from: mark.n })).packets;
    const eth0 = { sent: (await sentOn('eth0')) - eth0Before.sent, path: await pathOf('eth0') };
    const wlan0 = await pathOf('wlan0');
    // After a restart, what it sent in the next resumeAfter ms may be lost.
    const counted = (p) => !(acted && acted.at) || p[3] < acted.at || p[3] >= acted.at + resumeAfter;
    const f = {
      phase: name,
      acted,
      honest: received(win, packets, counted),
      forgedAtClient: count.forged - mark.forged,
      eth0: { sent: eth0.sent, arrived: eth0.path.accepted + eth0.path.duplicate - eth0Before.path.accepted - eth0Before.path.duplicate },
      wlan0First: wlan0.accepted - wlan0Before.accepted,
      clientPerSecond: {
        before: perSecond(packets, actStart - 2000, actStart),
        during: perSecond(packets, actStart, Math.max(actEnd, actStart + 1000)),
        after: perSecond(packets, actEnd, actEnd + 3000),
      },
      ms: { act: actEnd - actStart },
    };
    if (acted && acted.at) {
      // The first packet of the new run at the client.
      const run = new Set(win.packets.filter((w) => w[3] >= acted.at).map((w) => `${w[0]}:${w[2]}`));
      const next = packets.find((p) => run.has(`${p[0]}:${p[2]}`));
      f.ms.followedAfter = next ? next[4] - acted.at : null;
      f.lastBefore = win.packets.filter((w) => w[3] < acted.at).map((w) => w[0]).pop();
    }
    console.log(`attack phase: ${JSON.stringify(f)}`);
    assert.ok(f.honest.share >= 0.95, `${name}: the client's share of the honest packets: ${JSON.stringify(f)}`);
    assert.equal(f.honest.repeated, 0, `${name}: no packet twice`);
    assert.equal(f.forgedAtClient, 0, `${name}: no forged packet reaches the client`);
    assert.ok(f.eth0.sent > 0 && f.eth0.arrived >= f.eth0.sent * 0.95, `${name}: the other path: ${JSON.stringify(f)}`);
    return f;
  }

  const forge = (a) => async () => farCmd('forge', a, a.ms + 30000);
  const all = [];
  // Strays before the first rollover: wlan0's first copies go on.
  let f = await phase('strays, 100/s for 1 s', 250, forge({ path: 'wlan0', rate: 100, ms: 1000 }));
  assert.ok(f.wlan0First > 0, 'wlan0 keeps delivering first copies');
  all.push(f);
  // After the stream's first rollover (its numbers wrap 200 packets into the window), bursts
  // of strays at 2,000/s and 8,000/s.
  f = await phase('strays after the rollover, 2,000/s then 8,000/s, 3 s each', 550, async () => {
    const a = await farCmd('forge', { path: 'wlan0', rate: 2000, ms: 3000 }, 40000);
    const b = await farCmd('forge', { path: 'wlan0', rate: 8000, ms: 3000 }, 40000);
    return { sent: a.sent + b.sent };
  }, { extra: { wrapAfter: 200 } });
  assert.ok(f.wlan0First > 0, 'wlan0 keeps delivering first copies');
  all.push(f);
  // Honest restarts, followed within a second: a new sequence base at once, then a new SSRC
  // after a pause longer than the hold, going back to the numbers the first restart began with
  // (those the receive log saw last).
  const base = ((await farCmd('window', { aus: 1 })).last + 10000) & 0xffff;
  f = await phase('restart: a new sequence base', 500, async () => farCmd('restart', { seq: base }), { resumeAfter: 1000 });
  all.push(f);
  f = await phase('restart: a new SSRC after 1.5 s, numbers used before', 400, async () => farCmd('restart', { seq: base, newSsrc: true, pauseMs: 1500 }), { resumeAfter: 1000 });
  // Back by more than the misorder window, into numbers the merge had passed on.
  assert.ok(((f.lastBefore - base) & 0xffff) > 1000, JSON.stringify(f));
  all.push(f);
  for (const x of all.slice(2)) assert.ok(x.ms.followedAfter !== null && x.ms.followedAfter <= 1000, `${x.phase}: followed after ${x.ms.followedAfter} ms`);
  // Under its own SSRC: random numbers, then a run of numbers far ahead. wlan0's own copies
  // may be lost to its SRTP replay window; the merged stream must not move.
  all.push(await phase('random numbers on its own SSRC, 2,000/s for 6 s', 500, forge({ path: 'wlan0', rate: 2000, ms: 6000, mode: 'random' })));
  all.push(await phase('a run 20,000 ahead on its own SSRC, 2,000/s for 3 s', 300, forge({ path: 'wlan0', rate: 2000, ms: 3000, mode: 'jump' })));

  const bad = {
    srtpIndex: lines('SRTP index out of range'),
    writeFailures: lines('Failed to write RTP packet to output track'),
    watchdog: lines('has run one handler or task for'),
  };
  console.log(`attack logs: ${JSON.stringify(bad)}`);
  assert.deepEqual(bad, { srtpIndex: 0, writeFailures: 0, watchdog: 0 });
  assert.equal((await h.call('DELETE', `/webrtc/webrtc-video/${req.Id}`)).status, 200);
  await until('the session ended', async () => (await h.call('GET', '/admin/bonding')).json.sessions.length === 0, 15000);
});
