// The desktop client's stand-in: headless Chromium in the service's namespace opens a page on
// the service's own HTTPS origin, subscribes to the video through the routes, answers the
// service's offer and plays the merged H.264 stream. Its decoder must keep producing frames,
// also when one of the two paths goes silent, and when the SFU peer of one path sends random
// sequence numbers under its own SSRC: the merged stream never follows them.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { launchChromium, CHROMIUM, requireRoot } = require('../lib');
const { requireBinary } = require('../lib/service');
const { setup, until, sleep } = require('./harness');

requireRoot();
requireBinary();
if (!fs.existsSync(CHROMIUM)) {
  console.log(`# no ${CHROMIUM}: skipped`);
  process.exit(77);
}

// Runs in the page: the client's side of the subscription, up to the connection.
async function subscribe(req) {
  const log = [];
  const api = async (method, route, body) => {
    const r = await fetch(route, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await r.text();
    if (!r.ok) throw new Error(`${method} ${route}: ${r.status} ${text}`);
    return text ? JSON.parse(text) : null;
  };
  const base = `/webrtc/webrtc-video`;
  const offer = await api('POST', `${base}/subscribe-sfu/${req.EventId}`, req);
  const pc = new RTCPeerConnection({ iceServers: [] });
  const video = document.createElement('video');
  video.muted = true;
  video.autoplay = true;
  document.body.appendChild(video);
  pc.ontrack = (e) => {
    video.srcObject = new MediaStream([e.track]);
    video.play().catch((err) => log.push(`play: ${err.message}`));
  };
  window.session = { pc, video, log };
  const pending = [];
  let answered = false;
  const post = async (list) => {
    if (list.length) await api('POST', `${base}/candidates/${req.EventId}/${req.Id}`, { Candidates: list });
  };
  pc.onicecandidate = (e) => {
    if (!e.candidate || !e.candidate.candidate) return;
    const c = { candidate: e.candidate.candidate, sdpMid: e.candidate.sdpMid, sdpMLineIndex: e.candidate.sdpMLineIndex };
    if (answered) post([c]).catch((err) => log.push(`post: ${err.message}`));
    else pending.push(c);
  };
  await pc.setRemoteDescription({ type: 'offer', sdp: offer.SdpOffer });
  const answer = await pc.createAnswer();
  await pc.setLocalDescription(answer);
  const reply = await api('POST', `${base}/${req.EventId}/${req.Id}`, { ...req, SdpAnswer: answer.sdp });
  answered = true;
  await post(pending.splice(0));
  const end = performance.now() + 20000;
  while (pc.connectionState !== 'connected' && performance.now() < end) {
    const got = await api('GET', `${base}/candidates/${req.EventId}/${req.Id}`);
    for (const c of got.Candidates) await pc.addIceCandidate(c);
    await new Promise((r) => setTimeout(r, 100));
  }
  if (pc.connectionState !== 'connected') throw new Error(`not connected: ${pc.connectionState}; ${log.join('; ')}`);
  return { reply, answerSdp: answer.sdp };
}

// Runs in the page: the decoder's figures.
async function inbound() {
  const stats = await window.session.pc.getStats();
  let out = null;
  stats.forEach((s) => {
    if (s.type === 'inbound-rtp' && s.kind === 'video') {
      out = { framesDecoded: s.framesDecoded || 0, freezeCount: s.freezeCount || 0, packetsLost: s.packetsLost || 0, keyFramesDecoded: s.keyFramesDecoded || 0 };
    }
  });
  return out;
}

test('Chromium client: the merged video decodes, also with one path silent or forging', { timeout: 170000 }, async (t) => {
  const h = await setup(t, { prefix: 'e2e-vchr' });
  await h.switches({ eth0: true, wlan0: true });
  const { stdout: spki } = await h.net.exec('client', 'sh', ['-c',
    `openssl s_client -connect 127.0.0.1:${h.port} </dev/null 2>/dev/null | openssl x509 -pubkey -noout | ` +
    'openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64']);
  const browser = await launchChromium({ netns: h.net.client, loopback: true, spkiList: [spki.trim()] });
  t.after(() => browser.close());
  const page = await browser.newPage(`https://127.0.0.1:${h.port}/network/interfaces`);
  await page.evaluate((c) => { document.cookie = `${c}; path=/; secure`; }, h.cookie);
  const fail = (err) => new Error(`${err.message}\nconsole: ${page.console.join('\n')}\nstderr: ${browser.stderr.slice(-1500)}`);

  const req = { Id: 'vs-c', TeamId: 'team-c', OrganisationId: 'org-c', EventId: 'ev-c', Type: 0, Height: 240 };
  let started;
  try {
    started = await page.evaluate(subscribe, req);
  } catch (err) { throw fail(err); }
  assert.match(started.answerSdp, /a=rtpmap:\d+ H264\/90000/);
  await until('an SFU peer per path', () => new Set(h.events.filter((e) => e.event === 'sfuConnected').map((e) => e.path)).size === 2, 30000);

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
});
