'use strict';
// Chromium offers fake audio, werift answers and sends audio back, both in one namespace
// that has nothing but lo.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loopbackWorld } = require('./setup');
const { startWeriftPeer } = require('../lib');

test('Chromium and werift exchange audio over 127.0.0.1', async (t) => {
  const { net, page, browser, defer } = await loopbackWorld(t, 'ia-cw');
  const peer = await startWeriftPeer(net.client, {
    config: {
      iceInterfaceAddresses: { udp4: '127.0.0.1' },
      iceAdditionalHostAddresses: ['127.0.0.1'],
      iceUseIpv6: false,
    },
    send: ['audio'],
  });
  defer(() => peer.close());
  const detail = () => `\nconsole: ${page.console.join('\n')}\nstderr: ${browser.stderr.slice(-1500)}\nwerift: ${peer.proc.stderrTail.slice(-1500)}`;
  try {
    const offer = await page.evaluate(() => makeOffer());
    assert.match(offer, / 127\.0\.0\.1 \d+ typ host/, 'Chromium offers a loopback candidate');
    const { sdp } = await peer.request('answer', { sdp: offer });
    assert.match(sdp, /a=candidate:.* 127\.0\.0\.1 \d+ typ host/, 'werift answers with a loopback candidate');
    await peer.request('startAudio', {});
    assert.equal(await page.evaluate((s) => applyAnswer(s), sdp), 'connected');
    await peer.request('waitConnected', { timeoutMs: 15000 });
    const browserSide = await page.evaluate(() => waitPackets(50, 50));
    assert.match(browserSide.local, /^127\.0\.0\.1:/);
    let st;
    for (let i = 0; i < 50; i++) {
      st = await peer.request('stats');
      if (st.received.some((r) => r.kind === 'audio' && r.packets >= 50)) break;
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.ok(st.received.some((r) => r.kind === 'audio' && r.packets >= 50), JSON.stringify(st));
  } catch (err) {
    err.message += detail();
    throw err;
  }
});
