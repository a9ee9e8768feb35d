// The whole service end to end on a two-path test network (eth0 and wlan0), as a user runs
// it: an audio session relayed to werift synchroniser peers and a video session received from
// werift SFU peers, both over both paths at the same time; the administrative routes read
// (states, statistics, bonding) and used for fault injection on eth0 and for recording; then
// SIGTERM: exit 0 and every backend session stopped exactly once.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { createNetwork, spawnInNs, startWeriftPeer, requireRoot } = require('../lib');
const { SRC, sleep, until, stunHost, jwt, requireBinary, listeningPort } = require('../lib/service');
const { now } = require('../lib/clock');

requireRoot();
const binary = requireBinary();
const VERBOSE = !!process.env.STREAMHOP_TEST_VERBOSE;
const PATHS = ['eth0', 'wlan0'];

// A real H.264 clip (SPS, PPS, IDR every second, no slice above 1000 bytes) for the SFU peers,
// so that the recording can be checked by a decoder.
function makeClip(file) {
  const r = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=160x120:rate=25',
    '-t', '2', '-c:v', 'libx264', '-profile:v', 'baseline', '-pix_fmt', 'yuv420p',
    '-x264-params', 'keyint=25:min-keyint=25:scenecut=0:slice-max-size=1000', '-bsf:v', 'h264_mp4toannexb', '-f', 'h264', file], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
}

// The service's one H.264 form.
const H264 = {
  mimeType: 'video/H264', clockRate: 90000, payloadType: 98,
  rtcpFeedback: [{ type: 'nack' }, { type: 'nack', parameter: 'pli' }],
  parameters: 'level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f',
};

test('service: audio and video over two paths, admin routes, fault injection, recording, shutdown', { timeout: 300000 }, async (t) => {
  const net = await createNetwork({ paths: PATHS, hosts: { [stunHost()]: null }, prefix: 'e2e-svc' });
  t.after(() => net.down());
  const far = net.info.farAddrs[0];
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'svc-e2e-'));
  t.after(() => fs.rmSync(work, { recursive: true, force: true }));
  const clip = path.join(work, 'clip.h264');
  makeClip(clip);
  const rec = path.join(work, 'rec');
  fs.mkdirSync(rec);

  const stun = net.node('far', path.join(SRC, 'tests/net/stun-responder.js'), ['--addr', far, '--port', '3478']);
  t.after(() => stun.stop());
  const backend = net.node('far', path.join(__dirname, 'far.js'),
    ['--port', '8080', '--addr', far, '--host', 'api.streamhop.test', '--h264', clip, '--audio-session', 'as-svc']);
  t.after(() => backend.stop());
  if (VERBOSE) backend.onOutput((l) => console.log(`[far] ${JSON.stringify(l)}`));
  await backend.waitFor((l) => l && l.listening, 15000, 'backend');
  const apiURL = 'http://api.streamhop.test:8080';
  async function audioCounts() {
    backend.write(JSON.stringify({ cmd: 'audio' }));
    return (await backend.waitFor((l) => l && l.audio, 10000, 'audio counts')).audio;
  }

  const svc = spawnInNs(net.client, binary, ['-port', '0', '-disable-log-upload'], {
    cwd: rec, env: { ...process.env, API_URL: apiURL }, name: 'streamhop',
  });
  const lines = [];
  svc.onOutput((l) => {
    lines.push(typeof l === 'string' ? l : JSON.stringify(l));
    if (VERBOSE) console.log(`[streamhop] ${lines[lines.length - 1]}`);
  });
  t.after(() => svc.kill());
  const port = await listeningPort(svc, 15000);
  const cookie = `JWT=${jwt({ sub: 'user-1', ff: [] })}`;

  const bodyFile = path.join(work, 'body.json');
  async function call(method, route, body) {
    const args = ['-sk', '--max-time', '40', '-X', method, '-o', '-', '-w', '\n%{http_code}',
      '-H', 'Origin: https://app.streamhop.test', '-H', `Cookie: ${cookie}`];
    if (body !== undefined) {
      fs.writeFileSync(bodyFile, typeof body === 'string' ? body : JSON.stringify(body));
      args.push('-H', 'Content-Type: application/json', '--data-binary', `@${bodyFile}`);
    }
    args.push(`https://127.0.0.1:${port}${route}`);
    const { stdout } = await net.exec('client', 'curl', args);
    const i = stdout.lastIndexOf('\n');
    const text = stdout.slice(0, i).replace(/\n$/, '');
    let json;
    try { json = JSON.parse(text); } catch { /* plain text */ }
    return { status: Number(stdout.slice(i + 1)), text, json };
  }
  async function backendRequests() {
    const { stdout } = await net.exec('client', 'curl', ['-s', '--max-time', '10', `${apiURL}/__requests`]);
    return JSON.parse(stdout);
  }

  // Both paths learnt by the monitor, then switched on for both directions.
  await until('both paths connected', async () => {
    const r = await call('GET', '/network/interfaces');
    return (r.json.Interfaces || []).filter((i) => PATHS.includes(i.ID) && i.Status === 1).length === 2;
  });
  const sw = await call('PUT', '/network/interfaces', {
    Interfaces: PATHS.map((ID) => ({ ID, UploadEnabled: true, DownloadEnabled: true })),
  });
  assert.equal(sw.status, 200, sw.text);
  assert.equal(sw.json.Interfaces.filter((i) => i.DownloadEnabled && i.UploadEnabled).length, 2, sw.text);

  // Audio: a werift client offers on loopback; the service relays to one synchroniser peer per path.
  const audioClient = await startWeriftPeer(net.client, {
    config: { iceInterfaceAddresses: { udp4: '127.0.0.1' }, iceAdditionalHostAddresses: ['127.0.0.1'], iceUseIpv6: false, codecs: { audio: ['opus'] } },
    send: ['audio'],
  });
  t.after(() => audioClient.close());
  const { sdp: offer } = await audioClient.request('offer', { media: [{ kind: 'audio', direction: 'sendonly' }] });
  const start = await call('PUT', '/media-mixing/media-workflow', {
    Body: {
      AudioSessionId: 'client-as', EventId: 'ev-a', TeamId: 'team-a', OrganisationId: 'org-1', SdpOffer: offer,
      SdpOffers: [{ connectionID: '', connectionGroup: 'grp', sdp: offer, type: 'offer' }],
    },
  });
  assert.equal(start.status, 200, start.text);
  assert.equal(start.json.SdpAnswers[0].audioSessionId, 'as-svc');
  await audioClient.request('setRemote', { type: 'answer', sdp: start.json.SdpAnswer });
  await until('audio leg candidates', async () => {
    const c = await call('GET', '/session/candidates/client-as');
    for (const cand of (c.json && c.json.Candidates) || []) await audioClient.request('addCandidate', cand);
    return ((c.json && c.json.Candidates) || []).length > 0;
  });
  await audioClient.request('waitConnected', { timeoutMs: 20000 }, 25000);
  await audioClient.request('startAudio', { intervalMs: 20 });

  // Video at the same time: subscribe, answer the service's offer from a werift client on loopback.
  const videoClient = await startWeriftPeer(net.client, {
    config: { iceInterfaceAddresses: { udp4: '127.0.0.1' }, iceAdditionalHostAddresses: ['127.0.0.1'], iceUseIpv6: false, codecs: { video: [H264] } },
  });
  t.after(() => videoClient.close());
  const videoReq = { Id: 'vs-1', TeamId: 'team-v', Type: 0, Height: 720, EventId: 'ev-v', OrganisationId: 'org-1' };
  const sub = await call('POST', '/webrtc/webrtc-video/subscribe-sfu/ev-v', videoReq);
  assert.equal(sub.status, 200, sub.text);
  assert.ok(sub.json.SdpOffer, sub.text);
  const { sdp } = await videoClient.request('answer', { sdp: sub.json.SdpOffer });
  const ans = await call('POST', '/webrtc/webrtc-video/ev-v/vs-1', { ...videoReq, SdpAnswer: sdp });
  assert.equal(ans.status, 200, ans.text);
  let polling = true;
  const pollCandidates = (async () => {
    while (polling) {
      const c = await call('GET', '/webrtc/webrtc-video/candidates/ev-v/vs-1');
      for (const cand of (c.json && c.json.Candidates) || []) await videoClient.request('addCandidate', cand).catch(() => {});
      await sleep(500);
    }
  })();
  t.after(() => { polling = false; });
  await videoClient.request('waitConnected', { timeoutMs: 20000 }, 25000);
  polling = false;
  await pollCandidates;
  const videoAtClient = async () => (await videoClient.request('stats')).received.reduce((n, r) => n + r.packets, 0);
  await until('video at the client', async () => (await videoAtClient()) > 100, 30000);

  // Audio per path, named by the admin states: connection id -> interface.
  const audioPaths = await until('two audio connections with media', async () => {
    const s = await call('GET', '/admin/connection-states?eventId=ev-a');
    const counts = await audioCounts();
    const conns = s.json.connections.filter((c) => c.connection.direction === 'send');
    if (conns.length !== 2 || !conns.every((c) => (counts[c.connection.connectionID] || 0) > 50)) return null;
    return Object.fromEntries(conns.map((c) => [c.connection.networkInterface.ID, c.connection.connectionID]));
  }, 40000);
  assert.deepEqual(Object.keys(audioPaths).sort(), PATHS);
  const audioByPath = async () => {
    const c = await audioCounts();
    return Object.fromEntries(PATHS.map((p) => [p, c[audioPaths[p]] || 0]));
  };

  // Admin states: audio first, every connection connected, the filter by event exact.
  const all = await call('GET', '/admin/connection-states');
  assert.equal(all.status, 200, all.text);
  assert.deepEqual(all.json.connections.map((c) => c.connection.direction), ['send', 'send', 'receive', 'receive'], all.text);
  for (const c of all.json.connections) assert.equal(c.connectionState, 'connected', JSON.stringify(c));
  const videoStates = (await call('GET', '/admin/connection-states?eventId=ev-v')).json.connections;
  assert.deepEqual(videoStates.map((c) => c.connection.networkInterface.ID).sort(), PATHS);
  assert.ok(videoStates.every((c) => c.connection.direction === 'receive' && c.connection.eventId === 'ev-v'));
  assert.equal(new Set(videoStates.map((c) => c.connection.connectionID)).size, 2, 'one video session id per path');
  assert.deepEqual((await call('GET', '/admin/connection-states?eventId=no-such-event')).json, { connections: [] });

  // Statistics: a report per per-path peer connection with media counted on it (the loopback
  // legs report too).
  const stats = await call('GET', '/admin/webrtc-stats');
  assert.equal(stats.status, 200);
  const rtpCount = (s, type, key) => (s.reports || []).filter((r) => r.type === type).reduce((n, r) => n + (r[key] || 0), 0);
  for (const [direction, type, key] of [['send', 'outbound-rtp', 'packetsSent'], ['receive', 'inbound-rtp', 'packetsReceived']]) {
    const list = stats.json.filter((s) => s.direction === direction && PATHS.includes(s.interfaceID));
    assert.deepEqual(list.map((s) => s.interfaceID).sort(), PATHS, `${direction}: ${stats.text.slice(0, 2000)}`);
    for (const s of list) assert.ok(rtpCount(s, type, key) > 0, `${direction} on ${s.interfaceID}: ${JSON.stringify(s).slice(0, 2000)}`);
  }

  // Bonding: both paths deliver copies of the one stream.
  const videoByPath = async () => {
    const b = await call('GET', '/admin/bonding');
    assert.equal(b.status, 200, b.text);
    const s = b.json.sessions.find((x) => x.sessionId === 'vs-1');
    assert.ok(s, b.text);
    assert.equal(s.eventId, 'ev-v');
    const out = Object.fromEntries(PATHS.map((p) => [p, 0]));
    for (const m of s.bonding.mids) for (const p of m.paths) out[p.path] = (out[p.path] || 0) + p.accepted + p.duplicate;
    return out;
  };
  await until('both video paths delivering', async () => {
    const c = await videoByPath();
    return c.eth0 > 20 && c.wlan0 > 20;
  });

  // Fault injection: everything on eth0 dropped on both sides, the media keeps flowing over
  // wlan0, then eth0 comes back.
  const sides = { audio: audioByPath, video: videoByPath };
  for (const side of Object.keys(sides)) {
    const r = await call('PUT', `/admin/${side}-packet-drop-rate`, { connectionID: 'eth0', dropRate: 1 });
    assert.equal(r.status, 200, r.text);
    assert.deepEqual(r.json, { connectionID: 'eth0', dropRate: 1 });
  }
  await sleep(500);
  const before = { audio: await audioByPath(), video: await videoByPath() };
  const clientBefore = await videoAtClient();
  await sleep(2500);
  const during = { audio: await audioByPath(), video: await videoByPath() };
  for (const side of Object.keys(sides)) {
    const ctx = `${side}: ${JSON.stringify([before[side], during[side]])}`;
    assert.ok(during[side].eth0 - before[side].eth0 <= 3, `eth0 still delivers ${ctx}`);
    assert.ok(during[side].wlan0 - before[side].wlan0 > 30, `wlan0 stalled ${ctx}`);
  }
  assert.ok((await videoAtClient()) - clientBefore > 30, 'the video client lost the stream with one path down');
  for (const side of Object.keys(sides)) {
    const r = await call('PUT', `/admin/${side}-packet-drop-rate`, { connectionID: 'eth0', dropRate: 0 });
    assert.equal(r.status, 200, r.text);
  }
  for (const [side, counts] of Object.entries(sides)) {
    await until(`${side} on eth0 again`, async () => (await counts()).eth0 > during[side].eth0 + 20);
  }
  for (const c of (await call('GET', '/admin/connection-states')).json.connections) {
    assert.equal(c.connectionState, 'connected', `after the drop: ${JSON.stringify(c)}`);
  }

  // Delays and bad input through the real router.
  const delay = await call('PUT', '/admin/audio-packet-delay', { connectionID: 'wlan0', delay: 0.0015 });
  assert.equal(delay.status, 200, delay.text);
  assert.deepEqual(delay.json, { connectionID: 'wlan0', delay: 0.0015 });
  assert.equal((await call('PUT', '/admin/audio-packet-delay', { connectionID: 'wlan0', delay: 0 })).status, 200);
  const refused = [
    ['/admin/video-packet-drop-rate', { connectionID: 'usb7', dropRate: 1 }, 500, /no video connection uses interface "usb7"/],
    ['/admin/audio-packet-delay', { connectionID: 'usb7', delay: 0.1 }, 500, /no audio connection uses interface "usb7"/],
    ['/admin/video-packet-delay', { connectionID: 'wlan0', delay: 1e300 }, 500, /finite number of seconds/],
    ['/admin/audio-packet-delay', { connectionID: 'wlan0', delay: -1e12 }, 500, /finite number of seconds/],
    ['/admin/recording/video', '{not json', 400, /^Invalid JSON$/],
    ['/admin/audio-packet-drop-rate', '{"connectionID":"eth0","dropRate":"all"}', 400, /^Invalid JSON$/],
  ];
  for (const [route, body, status, text] of refused) {
    const r = await call('PUT', route, body);
    assert.equal(r.status, status, `${route} ${JSON.stringify(body)}: ${r.text}`);
    assert.match(r.text, text);
  }
  assert.equal((await call('GET', '/admin/send-webrtc-status')).json, 'OK');

  // Recording on and off on both sides: one file per track, accepted by the tools.
  for (const side of ['audio', 'video']) {
    const r = await call('PUT', `/admin/recording/${side}`, { enabled: true });
    assert.equal(r.status, 200, r.text);
    assert.deepEqual(r.json, { enabled: true });
  }
  await sleep(3000);
  for (const side of ['audio', 'video']) {
    const r = await call('PUT', `/admin/recording/${side}`, { enabled: false });
    assert.deepEqual(r.json, { enabled: false });
  }
  await sleep(1000);
  const files = fs.readdirSync(rec);
  const ogg = files.filter((f) => f.endsWith('.ogg'));
  const h264 = files.filter((f) => f.endsWith('.h264'));
  assert.equal(ogg.length, 1, `${files}`);
  assert.match(ogg[0], /^audio-client-as-.+-\d+\.ogg$/);
  assert.equal(h264.length, 1, `${files}`);
  assert.match(h264[0], /^video-vs-1-.+-\d+\.h264$/);
  const probe = (file, extra = []) => {
    const r = spawnSync('ffprobe', ['-v', 'error', ...extra, '-show_streams', '-of', 'json', path.join(rec, file)], { encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
    return JSON.parse(r.stdout).streams[0];
  };
  assert.equal(probe(ogg[0]).codec_name, 'opus');
  const info = spawnSync('opusinfo', [path.join(rec, ogg[0])], { encoding: 'utf8' });
  assert.equal(info.status, 0, info.stdout + info.stderr);
  const v = probe(h264[0], ['-count_frames']);
  assert.equal(v.codec_name, 'h264');
  assert.equal(v.width, 160);
  assert.equal(v.height, 120);
  assert.ok(Number(v.nb_read_frames) >= 25, `frames decoded: ${v.nb_read_frames}`);
  // Off means off: the files no longer grow.
  const sizes = files.map((f) => fs.statSync(path.join(rec, f)).size);
  await sleep(1000);
  assert.deepEqual(files.map((f) => fs.statSync(path.join(rec, f)).size), sizes);

  // Shutdown: exit 0, every backend session (one audio, one video per path) stopped once.
  const reqs = await backendRequests();
  const videoStarted = reqs.filter((r) => r.method === 'POST' && r.path.startsWith('/webrtc/webrtc-video/subscribe-sfu/')).map((r) => r.json.Id);
  assert.equal(new Set(videoStarted).size, 2, JSON.stringify(videoStarted));
  assert.deepEqual(reqs.filter((r) => r.path.startsWith('/session/stop/') || r.method === 'DELETE'), [], 'nothing stopped before the signal');
  process.kill(svc.pid, 'SIGTERM');
  const signalled = now();
  const { code } = await svc.exited;
  assert.equal(code, 0, lines.slice(-20).join('\n'));
  assert.ok(now() - signalled < 6000, `shutdown took ${now() - signalled} ms`);
  // The requests were sent before the process ended; the backend may still be reading one.
  const want = ['POST /session/stop/as-svc', ...videoStarted.map((id) => `DELETE /webrtc/webrtc-video/${id}`)].sort();
  const stopsSeen = async () => (await backendRequests()).filter((r) => r.path.startsWith('/session/stop/') || r.method === 'DELETE')
    .map((r) => `${r.method} ${decodeURIComponent(r.path)}`).sort();
  await until('every stop request', async () => (await stopsSeen()).length >= want.length, 2000).catch(() => {});
  await sleep(500);
  assert.deepEqual(await stopsSeen(), want);
});
