// The desktop client's stand-in: headless Chromium in the service's namespace opens a page on
// the service's own HTTPS origin, subscribes to the video through the routes, answers the
// service's offer and plays the merged H.264 stream. Its decoder must keep producing frames,
// also when one of the two paths goes silent, when the SFU peer of one path sends random
// sequence numbers under its own SSRC (the merged stream never follows them), and when the
// source switches, with no pause or to a new SSRC after one: every packet of the new source
// reaches the browser.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { CHROMIUM, requireRoot } = require('../lib');
const { requireBinary } = require('../lib/service');
const { until, sleep } = require('./harness');
const { inbound, chromiumWorld, framesAcross } = require('./page');

requireRoot();
requireBinary();
if (!fs.existsSync(CHROMIUM)) {
  console.log(`# no ${CHROMIUM}: skipped`);
  process.exit(77);
}

test('Chromium client: the merged video decodes, also with one path silent or forging', { timeout: 220000 }, async (t) => {
  const req = { Id: 'vs-c', TeamId: 'team-c', OrganisationId: 'org-c', EventId: 'ev-c', Type: 0, Height: 240 };
  const w = await chromiumWorld(t, { prefix: 'e2e-vchr', req });
  const { h, page, fail, started } = w;
  assert.match(started.answerSdp, /a=rtpmap:\d+ H264\/90000/);

  // Full rate for 12 s: frames decode; halfway, wlan0 goes silent and eth0 alone carries on.
  const running = h.farCmd('window', { aus: 600 }, 60000);
  let a;
  try {
    a = await until('frames decoded', async () => {
      const s = await page.evaluate(inbound);
      return s && s.framesDecoded > 100 && s;
    }, 15000, 250);
  } catch (err) { throw fail(err); }
  await h.farCmd('plan', { path: 'wlan0', plan: { silent: true } });
  await sleep(3000);
  const b = await page.evaluate(inbound);
  await running;
  t.diagnostic(`before ${JSON.stringify(a)}, with wlan0 silent ${JSON.stringify(b)}`);
  assert.ok(b.framesDecoded - a.framesDecoded > 75, `decoding stalled: ${JSON.stringify([a, b])}`);
  assert.equal(b.freezeCount, a.freezeCount, `a freeze when wlan0 went silent: ${JSON.stringify([a, b])}`);
  assert.ok(b.keyFramesDecoded > 0);

  // wlan0 back, then 4 s of random numbers under its own SSRC (2,000 a second) within 8 s of
  // full rate: the frames go on decoding through it and after it.
  await h.farCmd('plan', { path: 'wlan0', plan: {} });
  const forging = h.farCmd('window', { aus: 400 }, 60000);
  await sleep(2000);
  const c = await page.evaluate(inbound);
  const { sent } = await h.farCmd('forge', { path: 'wlan0', rate: 2000, ms: 4000, mode: 'random' }, 40000);
  const d = await page.evaluate(inbound);
  await forging;
  await sleep(1000);
  const e = await page.evaluate(inbound);
  t.diagnostic(`random numbers on wlan0 (${sent} sent): before ${JSON.stringify(c)}, after the burst ${JSON.stringify(d)}, at the end ${JSON.stringify(e)}`);
  assert.ok(sent > 4000, `${sent} forged packets`);
  assert.ok(d.framesDecoded - c.framesDecoded > 100, `decoding stalled during the burst: ${JSON.stringify([c, d])}`);
  assert.ok(e.framesDecoded - d.framesDecoded > 50, `decoding stalled after the burst: ${JSON.stringify([d, e])}`);

  // The source switches, from a key frame: with no pause (numbers 20,000 on, the same SSRC, a
  // new timestamp), then to a new SSRC after a 2 s pause with numbers ahead. Every packet
  // reaches the browser and it decodes the new source. (A new run behind the old numbers
  // would reach the browser on the same SSRC as before, whose replay check drops it.)
  for (const change of [{ by: 20000 }, { pauseMs: 2000, by: 4000, newSsrc: true }]) {
    const f = await framesAcross(w, change);
    t.diagnostic(`${JSON.stringify(change)}: ${JSON.stringify(f)}`);
    assert.ok(f.packetsMissing <= 0, JSON.stringify(f));
    assert.ok(f.firstFrameMs !== null && f.framesAfter > 100, JSON.stringify(f));
  }
});
