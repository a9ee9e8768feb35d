'use strict';
// Real libwebrtc on both ends: two peer connections in one headless Chromium page, with fake
// audio, connected over loopback inside a namespace that has nothing but lo.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loopbackWorld } = require('./setup');

test('two Chromium peer connections exchange audio over 127.0.0.1', async (t) => {
  const { page, browser } = await loopbackWorld(t, 'ia-cc');
  let r;
  try {
    r = await page.evaluate((n) => loopbackPair(n), 50);
  } catch (err) {
    throw new Error(`${err.message}\nconsole: ${page.console.join('\n')}\nstderr: ${browser.stderr.slice(-2000)}`);
  }
  assert.ok(r.receiver.packetsReceived >= 50, JSON.stringify(r));
  assert.ok(r.sender.packetsSent >= r.receiver.packetsReceived);
  assert.ok(r.candidates.some((c) => / 127\.0\.0\.1 \d+ typ host/.test(c)), `no loopback candidate: ${r.candidates}`);
  assert.match(r.receiver.local, /^127\.0\.0\.1:\d+ host$/);
  assert.match(r.receiver.remote, /^127\.0\.0\.1:\d+ host$/);
});
