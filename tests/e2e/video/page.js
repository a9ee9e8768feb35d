'use strict';
// Headless Chromium as the desktop client of the video suites: a page on the service's own
// HTTPS origin subscribes through the routes, answers the service's offer and plays the merged
// H.264 stream; what its decoder reports, and how it fared across a change of the source.
//
//   const c = await chromiumWorld(t, { prefix: 'e2e-vchr', req });
//   const s = await c.page.evaluate(inbound);
//   const f = await framesAcross(c, { pauseMs: 2000, by: -5000, newSsrc: true });
const { launchChromium } = require('../lib');
const { setup, until, sleep } = require('./harness');
const { now } = require('../lib/clock');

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
      out = {
        framesDecoded: s.framesDecoded || 0, freezeCount: s.freezeCount || 0, packetsLost: s.packetsLost || 0,
        keyFramesDecoded: s.keyFramesDecoded || 0, totalFreezesDuration: s.totalFreezesDuration || 0,
        packetsReceived: s.packetsReceived || 0, framesDropped: s.framesDropped || 0,
      };
    }
  });
  return out;
}

// The service and its video test network, and Chromium in the service's namespace with a page
// subscribed to req, connected and an SFU peer per path; t.after() removes all of it.
async function chromiumWorld(t, { prefix, req, seq }) {
  // The peers write the MID header extension, which is what lets a new SSRC reach its track.
  const h = await setup(t, { prefix, seq, midExtension: true });
  await h.switches({ eth0: true, wlan0: true });
  const { stdout: spki } = await h.net.exec('client', 'sh', ['-c',
    `openssl s_client -connect 127.0.0.1:${h.port} </dev/null 2>/dev/null | openssl x509 -pubkey -noout | ` +
    'openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64']);
  const browser = await launchChromium({ netns: h.net.client, loopback: true, spkiList: [spki.trim()] });
  t.after(() => browser.close());
  const page = await browser.newPage(`https://127.0.0.1:${h.port}/network/interfaces`);
  await page.evaluate((c) => { document.cookie = `${c}; path=/; secure`; }, h.cookie);
  const fail = (err) => new Error(`${err.message}\nconsole: ${page.console.join('\n')}\nstderr: ${browser.stderr.slice(-1500)}`);
  let started;
  try {
    started = await page.evaluate(subscribe, req);
  } catch (err) { throw fail(err); }
  await until('an SFU peer per path', () => new Set(h.events.filter((e) => e.event === 'sfuConnected').map((e) => e.path)).size === 2, 30000);
  return { h, browser, page, fail, started };
}

// A change of the source (far.js "switch") 2 s into a window of full rate, with afterMs of it
// after: how many of the window's packets never reached Chromium, how long after the new
// source's first packet left the far side Chromium decoded a frame again, the longest time its
// decoded frames stood still from then on, and its freezes.
async function framesAcross({ h, page }, { pauseMs = 0, by = 0, newSsrc = false, continued = false, afterMs = 6000 }) {
  const start = await page.evaluate(inbound);
  const running = h.farCmd('window', { aus: Math.round((2000 + afterMs) / 20) }, 60000 + pauseMs);
  await sleep(2000);
  const before = await page.evaluate(inbound);
  const switched = h.farCmd('switch', { pauseMs, by, newSsrc, continued }, pauseMs + 30000);
  const samples = [];
  let sw = null;
  switched.then((r) => { sw = r; });
  while (!sw || now() < sw.at + afterMs) {
    samples.push({ at: now(), ...(await page.evaluate(inbound)) });
    await sleep(20);
  }
  const win = await running;
  await sleep(1000);
  const end = await page.evaluate(inbound);
  const after = samples.filter((s) => s.at >= sw.at);
  const base = after.length ? after[0].framesDecoded : before.framesDecoded;
  const next = after.find((s) => s.framesDecoded > base);
  let stillMs = 0;
  for (let i = 1, from = after[0]; i < after.length; i++) {
    if (after[i].framesDecoded > after[i - 1].framesDecoded) from = after[i];
    stillMs = Math.max(stillMs, after[i].at - from.at);
  }
  const last = samples[samples.length - 1];
  return {
    numbers: `${sw.lastSeq} -> ${sw.seq}`,
    timestamps: `${sw.lastTs} -> ${sw.ts}`,
    packetsMissing: win.packets.length - (end.packetsReceived - start.packetsReceived),
    firstFrameMs: next ? Math.round(next.at - sw.at) : null,
    stillMs: Math.round(stillMs),
    framesAfter: last.framesDecoded - base,
    freezes: last.freezeCount - before.freezeCount,
    freezesMs: Math.round((last.totalFreezesDuration - before.totalFreezesDuration) * 1000),
    framesDropped: end.framesDropped - start.framesDropped,
  };
}

module.exports = { subscribe, inbound, chromiumWorld, framesAcross };
