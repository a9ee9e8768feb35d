// An SFU peer that sends, beside its stream, RTP and a sender report from 1,000 new SSRCs a
// second for 60 s on one path: the service's memory stays within 4 MB of where it began, and
// the client's stream goes on from both paths.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { requireRoot } = require('../lib');
const { requireBinary, rssMB, unquarantined } = require('../lib/service');
const { setup, sleep, missingOrRepeated } = require('./harness');

requireRoot();
requireBinary();

const RATE = 1000;
const CHURN_MS = 60000;

test('video: churn of new SSRCs with sender reports', { timeout: 170000 }, async (t) => {
  const h = await setup(t, { prefix: 'e2e-vchurn', midExtension: true, serviceEnv: unquarantined() });
  const { farCmd } = h;
  assert.match(fs.readFileSync(`/proc/${h.svc.pid}/comm`, 'utf8'), /streamhop/);
  await h.switches({ eth0: true, wlan0: true });
  const client = await h.startClient();
  const req = { Id: 'vs-churn', TeamId: 'team-c', OrganisationId: 'org-c', EventId: 'ev-c', Type: 0, Height: 720 };
  await h.subscribeBoth(client, req);

  const mark = (await client.request('count')).n;
  const aus = 50 * ((CHURN_MS + 10000) / 1000);
  const windowDone = farCmd('window', { aus }, aus * 100 + 30000);
  await sleep(5000);
  const samples = [];
  const start = rssMB(h.svc.pid);
  const sampler = setInterval(() => samples.push(Math.round(rssMB(h.svc.pid) * 10) / 10), 5000);
  const { sent } = await farCmd('forge', { path: 'eth0', rate: RATE, ms: CHURN_MS, sr: true }, CHURN_MS + 30000);
  const end = rssMB(h.svc.pid);
  clearInterval(sampler);
  const win = await windowDone;
  await sleep(1500);
  const figures = { sent, rssStartMB: Math.round(start * 10) / 10, rssEndMB: Math.round(end * 10) / 10, samples };
  console.log(`churn: ${JSON.stringify(figures)}`);
  assert.ok(sent >= RATE * (CHURN_MS / 1000) * 0.8, `${sent} new SSRCs sent`);
  assert.ok(end - start <= 4, `RSS ${start.toFixed(1)} -> ${end.toFixed(1)} MB: ${JSON.stringify(figures)}`);
  const got = missingOrRepeated(win, (await client.request('packets', { from: mark })).packets);
  assert.ok(got.missing.length <= win.packets.length * 0.05, `missing ${got.missing.length} of ${win.packets.length}`);
  assert.deepEqual([got.repeated, got.wrong], [[], []]);
  assert.equal((await client.request('count')).forged, 0, 'no forged packet reaches the client');
});
