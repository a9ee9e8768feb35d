// One video path stalled with its carrier up while a session receives over eth0 and wlan0: first
// what the service sends over wlan0 (its RTCP and its NACKs, with 20 % of wlan0's packets lost
// so that NACKs fill its socket), then what the SFU sends over it (a token bucket on the far
// end). Either way the merged stream reaches the client at the SFU's pace and whole.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { requireRoot } = require('../lib');
const { requireBinary } = require('../lib/service');
const { setup, until, sleep, missingOrRepeated } = require('../video/harness');
const { pace, keptPace, fmt } = require('./measure');

requireRoot();
requireBinary();

// 12 s of video at 50 frames a second; each stall starts 4 s before its window, so that the
// stalled direction's queues are full when the window begins.
const AUS = 600;
const FILL_MS = 4000;
// The merged stream keeps the SFU's pace as keptPace (measure.js) judges it, its gaps cut by any
// time the client's process was held up itself.

// The statistics' count of sends discarded on a path of the video session.
async function discarded(call, pathName) {
  const r = await call('GET', '/admin/webrtc-stats', undefined, { maxTime: 5 });
  const entry = (r.json || []).find((s) => s.direction === 'receive' && s.interfaceID === pathName);
  const pairs = ((entry && entry.reports) || []).filter((e) => e.type === 'candidate-pair');
  return pairs.reduce((n, e) => n + (e.packetsDiscardedOnSend || 0), 0);
}

test('video: a stalled path holds back neither the merged stream nor its repairs', { timeout: 200000 }, async (t) => {
  const h = await setup(t, { prefix: 'e2e-vstall' });
  const { net, farCmd, call } = h;
  t.after(() => net.stall('wlan0', false, 'both').catch(() => {}));
  t.after(() => net.loss('wlan0', 0).catch(() => {}));
  await h.switches({ eth0: true, wlan0: true });
  const client = await h.startClient();
  await h.subscribe(client, { Id: 'vs-st', TeamId: 'team-st', OrganisationId: 'org-st', EventId: 'ev-st', Type: 0, Height: 1080 });
  await until('both paths delivering', async () => {
    const s = await h.bonding('vs-st');
    const paths = (s && s.bonding.mids[0].paths) || [];
    return paths.length === 2 && paths.every((p) => p.accepted + p.duplicate > 0);
  }, 40000);

  async function stalledWindow(name, fault, unfault) {
    await fault();
    await sleep(FILL_MS);
    const mark = (await client.request('count')).n;
    const w = await farCmd('window', { aus: AUS }, AUS * 100 + 20000);
    await sleep(1000);
    const disc = await discarded(call, 'wlan0');
    await unfault();
    const got = (await client.request('packets', { from: mark })).packets;
    const sent = w.packets.map(([seq, , , at]) => [seq, at]);
    const { held } = await client.request('held', { since: w.packets[0][3] });
    const merged = pace(sent, got.map(([seq, , , , at]) => ({ key: seq, at })), { held });
    const start = w.packets[0][3];
    t.diagnostic(`${name}: merged ${fmt(merged)}; wlan0 discarded ${disc}; largest excesses ` +
      `${merged.top.map((e) => `${e.excess} ms at ${((e.at - start) / 1000).toFixed(1)} s`).join(', ')} into the window`);
    assert.ok(keptPace(merged), `${name}: the merged stream held back: ${fmt(merged)}`);
    assert.deepEqual(missingOrRepeated(w, got), { missing: [], repeated: [], wrong: [] }, name);
    return disc;
  }

  // The service's sends first: wlan0 still hears the SFU, so its connection stays up and the
  // stall fills its socket. A path that hears nothing while eth0 does is set up again, which the
  // second window then rides out.
  const disc = await stalledWindow('the service\'s RTCP and NACKs over wlan0 stalled, 20 % loss',
    async () => {
      await net.loss('wlan0', 20, 'in');
      await net.stall('wlan0', true, 'out');
    },
    async () => {
      await net.stall('wlan0', false, 'out');
      await net.loss('wlan0', 0, 'in');
    });
  await sleep(2000);
  await stalledWindow('the SFU\'s sends over wlan0 stalled',
    () => net.stall('wlan0', true, 'in'), () => net.stall('wlan0', false, 'in'));
  // The stall did fill the socket: the service discarded what it could not send.
  assert.ok(disc > 0, `discarded sends on wlan0: ${disc}`);
});
