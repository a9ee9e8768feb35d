// An SFU peer that sends, under its own connection's SRTP keys, a burst of RTP under fresh
// random SSRCs with the video section's MID (2,000 packets a second for 6 s) beside the stream
// its offer announced. The path keeps delivering: its first arrivals go on after the burst
// (within a second), the other path is never affected, the client gets every packet, and the
// strays cost a bounded number of log lines.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { requireRoot } = require('../lib');
const { requireBinary } = require('../lib/service');
const { setup, until, sleep, missingOrRepeated } = require('./harness');
const { now } = require('../lib/clock');

requireRoot();
requireBinary();

const RATE = 2000;
const BURST_MS = 6000;

test('video: forged streams on one path', { timeout: 150000 }, async (t) => {
  const h = await setup(t, { prefix: 'e2e-vforge', midExtension: true });
  const { farCmd } = h;
  // Every line the service writes, standard error included.
  const errLines = [];
  let partial = '';
  h.svc.child.stderr.on('data', (d) => {
    const parts = (partial + d.toString()).split('\n');
    partial = parts.pop();
    errLines.push(...parts);
  });
  const lines = (text) => h.logs.concat(errLines).filter((l) => l.includes(text)).length;
  await h.switches({ eth0: true, wlan0: true });
  const client = await h.startClient();
  const req = { Id: 'vs-forge', TeamId: 'team-f', OrganisationId: 'org-f', EventId: 'ev-f', Type: 0, Height: 720 };
  await h.subscribeBoth(client, req);
  // eth0 late, so the forged path wlan0 carries the first copies.
  await farCmd('plan', { path: 'eth0', plan: { delayMs: 40 } });
  await sleep(1000);

  const mark = (await client.request('count')).n;
  const aus = 50 * 20; // 20 s at 50 access units a second
  const windowDone = farCmd('window', { aus }, 60000);
  const samples = [];
  const failedSamples = [];
  let sampling = true;
  const sampler = (async () => {
    while (sampling) {
      const b = await h.bonding(req.Id).catch((e) => ({ error: e }));
      const at = now();
      if (!b || b.error) {
        failedSamples.push({ at, error: b ? String(b.error.message).slice(-200) : 'no session' });
        await sleep(200);
        continue;
      }
      // What the far side sent each path so far (the forged packets not counted).
      const far = (await farCmd('stats')).stats;
      const sentOn = (name) => Object.values(far).filter((p) => p.path === name).reduce((n, p) => n + p.sent, 0);
      const of = (name) => ({ ...b.bonding.mids[0].paths.find((p) => p.path === name), sent: sentOn(name) });
      samples.push({ at, wlan0: of('wlan0'), eth0: of('eth0') });
      await sleep(200);
    }
  })();

  await sleep(4000);
  const burstStart = now();
  const { sent } = await farCmd('forge', { path: 'wlan0', rate: RATE, ms: BURST_MS }, 30000);
  const burstEnd = now();
  const win = await windowDone;
  await sleep(1500);
  sampling = false;
  await sampler;
  await farCmd('plan', { path: 'eth0', plan: {} });

  // Per span of the samples and path: packets sent by the far side, first arrivals, arrivals.
  // Counts against what was sent, so the verdict does not hang on how fast the machine is.
  const span = (from, to) => {
    const inSpan = samples.filter((x) => x.at >= from && x.at <= to);
    if (inSpan.length < 2) return null;
    const [a, b] = [inSpan[0], inSpan[inSpan.length - 1]];
    const d = (p, f) => f(b[p]) - f(a[p]);
    return {
      ms: b.at - a.at,
      wlan0: { sent: d('wlan0', (x) => x.sent), first: d('wlan0', (x) => x.accepted), all: d('wlan0', (x) => x.accepted + x.duplicate) },
      eth0: { sent: d('eth0', (x) => x.sent), all: d('eth0', (x) => x.accepted + x.duplicate) },
    };
  };
  const before = span(burstStart - 4000, burstStart);
  const during = span(burstStart, burstEnd);
  const after = span(burstEnd, burstEnd + 5000);
  const lastBefore = [...samples].reverse().find((x) => x.at <= burstEnd);
  const firstAfter = samples.find((x) => x.at > burstEnd && lastBefore && x.wlan0.accepted > lastBefore.wlan0.accepted);
  const dropped = lines('remote stream dropped');
  const readerErrors = lines('RTP reader error');
  const warnings = lines('remote streams that the remote description did not announce');
  const figures = {
    forged: sent, forgedPerSecond: Math.round(sent / (BURST_MS / 1000)), before, during, after,
    resumedAfterMs: firstAfter ? firstAfter.at - burstEnd : null, dropped, readerErrors, warnings,
    failedSamples: failedSamples.length, firstFailedAt: failedSamples.length ? failedSamples[0].at - burstStart : null,
  };
  console.log(`forged streams: ${JSON.stringify(figures)}`);

  assert.ok(sent > RATE * (BURST_MS / 1000) * 0.5, `${sent} forged packets sent`);
  assert.deepEqual(failedSamples, [], 'the session answers throughout');
  assert.ok(before && during && after, JSON.stringify(figures));
  // wlan0 delivers the first copies (eth0 is late) before, through and after the burst.
  for (const [name, x] of [['before', before], ['during', during], ['after', after]]) {
    assert.ok(x.wlan0.sent > 0 && x.wlan0.first >= x.wlan0.sent * 0.5, `wlan0 first arrivals ${name}: ${JSON.stringify(figures)}`);
    // The other path: every packet sent to it arrives.
    assert.ok(x.eth0.sent > 0 && x.eth0.all >= x.eth0.sent * 0.8, `eth0 arrivals ${name}: ${JSON.stringify(figures)}`);
  }
  // Within a second of the burst's end, or by the first look after it when the looks are
  // further apart.
  const firstLook = samples.find((x) => x.at > burstEnd);
  assert.ok(firstAfter && firstAfter.at - burstEnd <= Math.max(1000, firstLook.at - burstEnd), `wlan0's first arrivals resume: ${JSON.stringify(figures)}`);
  assert.deepEqual(missingOrRepeated(win, (await client.request('packets', { from: mark })).packets), { missing: [], repeated: [], wrong: [] });
  assert.equal(dropped, 0, 'no reader ends up on a dropped stream');
  assert.ok(warnings >= 1 && warnings <= 2, `${warnings} warnings about unannounced streams`);
  assert.equal((await h.call('DELETE', `/webrtc/webrtc-video/${req.Id}`)).status, 200);
  await until('the session ended', async () => (await h.call('GET', '/admin/bonding')).json.sessions.length === 0, 15000);
});
