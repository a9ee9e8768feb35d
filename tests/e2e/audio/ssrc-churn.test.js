// A synchroniser whose answer says sendrecv without a=ssrc lines and that sends, on one path
// under that connection's keys, Opus packets and sender reports from 1,000 new SSRCs a second
// for 20 s: the service keeps nothing for them (once the session's own buffers have filled, its
// memory grows by at most 2 MB over the churn) and both paths' audio keeps its pace.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { requireRoot } = require('../lib');
const { rssMB, unquarantined } = require('../lib/service');
const { audioWorld, startAudioClient, tallyingPaths, tallyRate, sleep } = require('./world');

requireRoot();

const RATE = 1000;
const CHURN_MS = 20000;
const REF_MS = 3000;

test('audio: a synchroniser sending from ever new SSRCs', { timeout: 180000 }, async (t) => {
  const w = await audioWorld(t, {
    paths: ['eth0', 'wlan0'], prefix: 'e2e-ach', farArgs: ['--events', 'as-C', '--tally', '1', '--sendrecv', '1'],
    env: unquarantined(),
  });
  const { far, svc, svcLog } = w;
  await startAudioClient(w, 'client-ch');
  const { ask, eth0: churned, wlan0: healthy } = await tallyingPaths(w);

  const samples = [];
  const sampler = setInterval(() => samples.push(Math.round(rssMB(svc.pid) * 10) / 10), 2000);
  // A new session's buffers fill over its first half minute or so: the churn starts once the
  // service's memory has settled (or after a minute, whichever comes first).
  const rssBase = rssMB(svc.pid);
  const settled = [];
  for (let i = 0; i < 30; i++) {
    await sleep(2000);
    settled.push(rssMB(svc.pid));
    if (settled.length >= 4 && settled.at(-1) - settled.at(-4) < 0.3) break;
  }
  const rssStart = rssMB(svc.pid);
  far.write(JSON.stringify({ cmd: 'churn', connectionId: churned, rate: RATE, ms: CHURN_MS }));
  const { at: start } = await far.waitFor((l) => l && (l.churnStarted || l.churnFailed), 10000, 'churn start');
  assert.ok(start, 'the churn started');
  const done = await far.waitFor((l) => l && l.churnDone, CHURN_MS + 30000, 'churn end');
  const rssEnd = rssMB(svc.pid);
  clearInterval(sampler);
  await sleep(1500);
  const { tally } = await ask('tally', 'tally');

  const windows = { reference: [start - REF_MS, start], churn: [start, done.at], after: [done.at, done.at + 1000] };
  const figures = {};
  for (const [name, [from, to]] of Object.entries(windows)) {
    figures[name] = { healthy: tallyRate(tally, healthy, from, to).first, churned: tallyRate(tally, churned, from, to).first };
  }
  const watchdog = svcLog.filter((l) => /has run one handler or task for/.test(typeof l === 'string' ? l : JSON.stringify(l)));
  const round = (x) => Math.round(x * 10) / 10;
  console.log(`audio churn: ${JSON.stringify({
    sent: done.sent, mid: done.mid, rssMB: [rssBase, rssStart, rssEnd].map(round), samples, figures, watchdog: watchdog.length,
  })}`);

  assert.ok(done.sent >= 0.8 * RATE * (CHURN_MS / 1000), `${done.sent} new SSRCs sent`);
  assert.ok(rssEnd - rssStart <= 2, `RSS ${rssStart.toFixed(1)} -> ${rssEnd.toFixed(1)} MB over the churn`);
  // Each path against its own pace just before, in the same run (20 % slack for window edges
  // on a busy machine, as the NACK flood case measures it).
  for (const side of ['healthy', 'churned']) {
    assert.ok(figures.reference[side] >= 25, `${side} path before the churn: ${figures.reference[side]}/s`);
    assert.ok(figures.churn[side] >= 0.8 * figures.reference[side], `${side} path during the churn: ${JSON.stringify(figures)}`);
  }
  assert.deepEqual(watchdog, [], 'no worker held for the watchdog');
});
