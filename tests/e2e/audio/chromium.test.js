// The desktop client's stand-in: headless Chromium in the service's namespace opens a page on
// the service's own HTTPS origin, starts an audio session through the routes with its fake
// microphone, trickles candidates both ways over loopback and sends audio. Every packet it
// sends must reach the werift synchroniser peer of every enabled path (eth0 and wlan0).
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { launchChromium, CHROMIUM, requireRoot } = require('../lib');
const { audioWorld, until, sleep } = require('./world');

requireRoot();
if (!fs.existsSync(CHROMIUM)) {
  console.log(`# no ${CHROMIUM}: skipped`);
  process.exit(77);
}

// Runs in the page: the client's side of the session, up to the first media.
async function startSession(sessionId) {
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
  const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
  const pc = new RTCPeerConnection({ iceServers: [] });
  window.session = { pc, log };
  for (const track of stream.getAudioTracks()) pc.addTrack(track, stream);
  const pending = [];
  let answered = false;
  const post = async (list) => {
    if (list.length) await api('POST', `/session/candidates/${sessionId}`, { Candidates: list });
  };
  pc.onicecandidate = (e) => {
    if (!e.candidate || !e.candidate.candidate) return;
    const c = { candidate: e.candidate.candidate, sdpMid: e.candidate.sdpMid, sdpMLineIndex: e.candidate.sdpMLineIndex };
    log.push(`local ${c.candidate}`);
    if (answered) post([c]).catch((err) => log.push(`post: ${err.message}`));
    else pending.push(c);
  };
  const offer = await pc.createOffer();
  await pc.setLocalDescription(offer);
  const answer = await api('PUT', '/media-mixing/media-workflow', {
    Body: {
      AudioSessionId: sessionId, EventId: 'ev', TeamId: 'team', OrganisationId: 'org', SdpOffer: offer.sdp,
      SdpOffers: [{ connectionID: '', connectionGroup: 'grp', sdp: offer.sdp, type: 'offer' }],
    },
  });
  await pc.setRemoteDescription({ type: 'answer', sdp: answer.SdpAnswer });
  answered = true;
  await post(pending.splice(0));
  // The service's candidates, polled until the connection is up; the gather route answers
  // once it is.
  const gathered = api('GET', `/session/gather-candidates/${sessionId}`).then(() => true);
  let remote = 0;
  const end = performance.now() + 20000;
  while (pc.connectionState !== 'connected' && performance.now() < end) {
    const got = await api('GET', `/session/candidates/${sessionId}`);
    for (const c of got.Candidates) {
      remote++;
      log.push(`remote ${c.candidate}`);
      await pc.addIceCandidate(c);
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  if (pc.connectionState !== 'connected') throw new Error(`not connected: ${pc.connectionState}; ${log.join('; ')}`);
  await gathered;
  return { answer, remote, log };
}

// Runs in the page: the sender's and the selected pair's figures.
async function senderStats() {
  const stats = await window.session.pc.getStats();
  const out = { packetsSent: 0 };
  const byId = new Map();
  stats.forEach((s) => byId.set(s.id, s));
  stats.forEach((s) => {
    if (s.type === 'outbound-rtp' && s.kind === 'audio') out.packetsSent += s.packetsSent;
    if (s.type === 'transport' && s.selectedCandidatePairId) {
      const pair = byId.get(s.selectedCandidatePairId);
      out.local = byId.get(pair.localCandidateId)?.address;
      out.remote = byId.get(pair.remoteCandidateId)?.address;
    }
  });
  return out;
}

// Unwraps 16-bit sequence numbers in arrival order.
function unwrap(seqs) {
  const out = [];
  let last;
  for (const s of seqs) {
    if (last === undefined) out.push(s);
    else {
      let d = (s - (last & 0xffff) + 0x10000) % 0x10000;
      if (d > 0x8000) d -= 0x10000;
      out.push(last + d);
    }
    last = out[out.length - 1];
  }
  return out;
}

test('Chromium client: every packet over every enabled path', { timeout: 150000 }, async (t) => {
  const w = await audioWorld(t, { paths: ['eth0', 'wlan0'], prefix: 'e2e-audc', farArgs: ['--events', 'as-C'] });
  const { stdout: spki } = await w.net.exec('client', 'sh', ['-c',
    `openssl s_client -connect 127.0.0.1:${w.port} </dev/null 2>/dev/null | openssl x509 -pubkey -noout | ` +
    'openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64']);
  const browser = await launchChromium({ netns: w.net.client, loopback: true, spkiList: [spki.trim()] });
  w.defer(() => browser.close());
  // The page lives on the service's own origin, so the routes are same-origin calls that
  // carry the session cookie.
  const page = await browser.newPage(`https://127.0.0.1:${w.port}/network/interfaces`);
  await page.evaluate((c) => { document.cookie = `${c}; path=/; secure`; }, w.cookie);
  const fail = (err) => new Error(`${err.message}\nconsole: ${page.console.join('\n')}\nstderr: ${browser.stderr.slice(-1500)}`);

  let started;
  try {
    started = await page.evaluate(startSession, 'chromium-1');
  } catch (err) { throw fail(err); }
  assert.equal(started.answer.AudioSessionId, 'chromium-1');
  assert.deepEqual(started.answer.SdpAnswers.map((a) => [a.audioSessionId, a.connectionGroup]), [['as-C', 'grp']]);
  assert.ok(started.remote > 0);
  for (const line of started.log.filter((l) => l.startsWith('remote '))) assert.match(line, / 127\.0\.0\.1 \d+ typ host/);

  // Both synchroniser connections carry audio.
  await until('both paths carry audio', () => w.rtp.size === 2 && [...w.rtp.values()].every((l) => l.length > 100), 40000);
  const pair = await page.evaluate(senderStats);
  assert.equal(pair.local, '127.0.0.1', JSON.stringify(pair));
  assert.equal(pair.remote, '127.0.0.1', JSON.stringify(pair));
  assert.equal(new Set([...w.connected.values()].map((c) => c.remote)).size, 2, 'one source address per path');

  // The sender stops; what it counted as sent must have reached each path, none lost.
  await page.evaluate(() => window.session.pc.getSenders().forEach((s) => s.track.stop()));
  await sleep(1500);
  const sent = (await page.evaluate(senderStats)).packetsSent;
  const paths = [...w.rtp.values()].map((list) => {
    const seqs = unwrap(list.filter((p) => p.pt === 63).map((p) => p.seq));
    return { first: Math.min(...seqs), last: Math.max(...seqs), unique: new Set(seqs).size, ts0: list[0].ts };
  });
  t.diagnostic(`client sent ${sent}; per path ${JSON.stringify(paths)}`);
  for (const p of paths) {
    assert.equal(p.unique, p.last - p.first + 1, `a gap on a path: ${JSON.stringify(paths)}`);
    assert.ok(p.ts0 < 960 * 500, `timestamps start near 0: ${p.ts0}`);
  }
  assert.equal(paths[0].last, paths[1].last, 'the last packet reached both paths');
  // The first path is up before the client has its answer, so it carries every packet;
  // the second joins a moment later and carries every packet from then on.
  const most = Math.max(...paths.map((p) => p.unique));
  assert.ok(most >= sent - 2 && most <= sent, `client sent ${sent}, paths ${JSON.stringify(paths)}`);

  const r = await w.call('POST', '/session/stop/chromium-1');
  assert.equal(r.status, 200);
  await until('one stop request', async () => (await w.requests()).some((q) => q.path === '/session/stop/as-C'), 15000);
  await sleep(1000);
  assert.equal((await w.requests()).filter((q) => q.path.startsWith('/session/stop/')).length, 1);
  await page.close().catch(() => {});
});
