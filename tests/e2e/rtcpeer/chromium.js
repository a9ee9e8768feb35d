'use strict';
// Our peer connection against headless Chromium (real libwebrtc): Chromium sends its fake
// microphone, we send a real H.264 clip, and both statistics reports must agree.
const fs = require('node:fs');
const path = require('node:path');
const assert = require('node:assert/strict');
const { createNetwork, nodeInNs, launchChromium, CHROMIUM } = require('../lib');
const { startOurPeer, makeH264Clip, cleanupStack, poll, ourRtp } = require('./driver');

const CIPHERS = { SRTP_AEAD_AES_128_GCM: 'SRTP_AEAD_AES_128_GCM', SRTP_AES128_CM_SHA1_80: 'SRTP_AES128_CM_HMAC_SHA1_80' };

function requireChromium() {
  if (!fs.existsSync(CHROMIUM)) {
    process.stdout.write(`skipped: no ${CHROMIUM}\n`);
    process.exit(77);
  }
}

// A network, the page server and one browser in chromiumSide, and a clip to send.
// loopback: only lo in the client namespace and everything on 127.0.0.1; otherwise Chromium
// runs in the far namespace and we sit on the client end of the eth0 veth path.
async function chromiumWorld(t, { loopback, prefix }) {
  requireChromium();
  const defer = cleanupStack(t);
  const net = await createNetwork({ paths: loopback ? [] : ['eth0'], prefix });
  defer(() => net.down());
  const ns = loopback ? net.client : net.far;
  const server = nodeInNs(ns, path.join(__dirname, '../lib/static-server.js'), ['--dir', path.join(__dirname, 'pages')]);
  defer(() => server.kill());
  const { port } = await server.waitFor((m) => m && m.ready, 30000, 'page server');
  const browser = await launchChromium({ netns: ns, loopback });
  defer(() => browser.close());
  const clip = makeH264Clip();
  defer(() => fs.rmSync(path.dirname(clip), { recursive: true, force: true }));
  const ourOptions = loopback ? { loopback: true } : { address: net.info.paths[0].addr };
  return { net, browser, url: `http://127.0.0.1:${port}/stack.html`, clip, ourOptions, defer };
}

// One call: who offers, which SRTP profile we allow; checks media both ways and the stats.
async function chromiumCall(w, { chromiumOffers, profile, expectAddress }) {
  const page = await w.browser.newPage(w.url);
  const ours = await startOurPeer(w.net.client, { ...w.ourOptions, srtpProfiles: [profile] });
  const detail = () => `\nconsole: ${page.console.join('\n')}\nchromium: ${w.browser.stderr.slice(-1500)}\nours: ${ours.proc.stderrTail.slice(-1500)}`;
  try {
    if (chromiumOffers) {
      const offer = await page.evaluate(() => chromeOffer());
      const answer = await ours.request('answer', { sdp: offer, tracks: ['video'] });
      await page.evaluate((s) => applyAnswer(s), answer.sdp);
    } else {
      await ours.request('addTransceiver', { kind: 'audio', direction: 'recvonly' });
      await ours.request('addTrack', { kind: 'video' });
      const offer = await ours.request('offer', {});
      const answer = await page.evaluate((s) => chromeAnswer(s), offer.sdp);
      await ours.request('setRemote', { type: 'answer', sdp: answer });
    }
    await Promise.all([ours.request('waitState', { state: 'connected' }), page.evaluate(() => connected())]);
    // Chromium sends from the end of its own handshake, which may come before ours: what it
    // sent until we were connected may be lost, as for any receiver. The counts must agree
    // from here on.
    const sentBefore = (await page.evaluate(() => summary())).audioSent;

    // Chromium's audio reaches our reader.
    const track = await ours.waitEvent('track', (e) => e.kind === 'audio');
    assert.equal(track.mimeType.toLowerCase(), 'audio/opus');
    await ours.request('send', { kind: 'video', count: 60, fps: 30, file: w.clip });
    const sendDone = await ours.waitEvent('sendDone', (e) => e.kind === 'video', 20000);
    assert.equal(sendDone.errors, 0);
    await poll(async () => {
      const s = await ours.request('stats');
      const a = s.tracks.find((x) => x.kind === 'audio');
      return { done: a && a.packets >= 50, value: a };
    }, 10000, '50 audio packets');
    await page.evaluate(() => stopAudio());

    // Once both sides are quiet, the two reports count the same packets.
    const agreed = await poll(async () => {
      const c = await page.evaluate(() => summary());
      const s = await ours.request('stats');
      const ourAudio = s.tracks.find((x) => x.kind === 'audio');
      const inbound = ourRtp(s, 'inbound-rtp', 'audio')[0];
      const outbound = ourRtp(s, 'outbound-rtp', 'video')[0];
      const done = c.audioSent > sentBefore && ourAudio.packets === inbound.packetsReceived &&
        ourAudio.packets >= c.audioSent - sentBefore && ourAudio.packets <= c.audioSent &&
        c.videoReceived === sendDone.packets && outbound.packetsSent === sendDone.packets && c.framesDecoded >= 30;
      return { done, value: { chromium: c, sentBefore, ours: { reader: ourAudio, inbound: inbound.packetsReceived, outbound: outbound.packetsSent, sent: sendDone } } };
    }, 10000, 'matching packet counts');
    const c = agreed.chromium;
    assert.ok(c.keyFramesDecoded >= 1, JSON.stringify(c));
    assert.equal(c.videoCodec, 'video/H264');
    assert.equal(c.audioCodec, 'audio/opus');
    assert.equal(agreed.ours.reader.missing, 0);
    assert.equal(c.srtpCipher, CIPHERS[profile]);
    // Chromium's DTLS role is the other one of ours: the answerer takes active (client).
    assert.equal(c.dtlsRole, chromiumOffers ? 'server' : 'client');
    const s = await ours.request('stats');
    assert.equal(s.pc.iceTransport.srtpCipher, profile);
    assert.match(c.local, new RegExp(`^${expectAddress.chromium.replace(/\./g, '\\.')}:`));
    assert.match(c.remote, new RegExp(`^${expectAddress.ours.replace(/\./g, '\\.')}:`));

    const closed = await ours.request('close');
    assert.equal(closed.readersEnded, closed.readers);
    return agreed;
  } catch (err) {
    err.message += detail();
    throw err;
  } finally {
    await ours.close();
    await page.evaluate(() => close()).catch(() => {});
    await page.close().catch(() => {});
  }
}

module.exports = { chromiumWorld, chromiumCall };
