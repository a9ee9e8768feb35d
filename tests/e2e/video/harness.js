'use strict';
// What the video suites share: a two-path test network with the STUN responder and the far side
// (fake backend and werift SFU peers, far.js), the real service in the client namespace, its
// local routes called with curl, and the werift client of client.js on loopback.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { createNetwork, spawnInNs, nodeInNs } = require('../lib');
const { SRC, sleep, until, stunHost, jwt, listeningPort } = require('../lib/service');
const { JsonLinesPeer } = require('../lib/jsonlines-peer');
const { now } = require('../lib/clock');

const VERBOSE = !!process.env.STREAMHOP_TEST_VERBOSE;

// A baseline H.264 clip in small slices (one NAL unit per packet), a key frame every 25.
function makeClip(file) {
  const r = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=50',
    '-t', '6', '-c:v', 'libx264', '-profile:v', 'baseline', '-level', '3.1', '-pix_fmt', 'yuv420p', '-b:v', '600k',
    '-x264-params', 'slice-max-size=400:keyint=25:min-keyint=25:scenecut=0:aud=1:bframes=0', '-f', 'h264', file], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`ffmpeg: ${r.stderr}`);
}

// The service and everything around it; t.after() removes all of it.
// midExtension: the SFU peers negotiate the MID header extension; noSsrc: their offers carry no
// a=ssrc lines; serviceEnv: added to the service's environment; farArgs: more arguments of
// far.js (its audio arrivals, with --audio-session, are kept in `rtp`, not in `events`).
async function setup(t, { prefix, seq = 1000, midExtension = false, noSsrc = false, serviceEnv = {}, farArgs = [] }) {
  const net = await createNetwork({ paths: ['eth0', 'wlan0'], hosts: { [stunHost()]: null }, prefix });
  t.after(() => net.down());
  const work = fs.mkdtempSync(path.join(os.tmpdir(), `${prefix}-`));
  t.after(() => fs.rmSync(work, { recursive: true, force: true }));
  const clip = path.join(work, 'clip.h264');
  makeClip(clip);
  const farAddr = net.info.farAddrs[0];

  const stun = net.node('far', path.join(SRC, 'tests/net/stun-responder.js'), ['--addr', farAddr, '--port', '3478']);
  t.after(() => stun.stop());
  const far = net.node('far', path.join(__dirname, 'far.js'),
    ['--port', '8080', '--addr', farAddr, '--host', 'api.streamhop.test', '--h264', clip, '--seq', String(seq),
      ...(midExtension ? ['--mid', '1'] : []), ...(noSsrc ? ['--no-ssrc', '1'] : []), ...farArgs]);
  t.after(() => far.stop());
  const events = [];
  const rtp = new Map(); // connection id -> [{seq, at}]
  far.onOutput((l) => {
    if (l && l.event === 'rtp') {
      if (!rtp.has(l.connectionId)) rtp.set(l.connectionId, []);
      rtp.get(l.connectionId).push({ seq: l.seq, at: l.at });
      return;
    }
    if (l && l.event) events.push(l);
    if (VERBOSE && !(l && l.reply)) console.log(`[far] ${JSON.stringify(l)}`);
  });
  await far.waitFor((l) => l && l.listening, 20000, 'far side');
  const farCmd = async (cmd, a = {}, ms = 30000) => {
    far.write(JSON.stringify({ cmd, ...a }));
    return far.waitFor((l) => l && l.reply === cmd, ms, `far ${cmd}`);
  };
  const apiURL = 'http://api.streamhop.test:8080';

  const svc = spawnInNs(net.client, process.env.STREAMHOP_BINARY, ['-port', '0', '-disable-log-upload'], {
    cwd: work, env: { ...process.env, API_URL: apiURL, ...serviceEnv }, name: 'streamhop',
  });
  const logs = [];
  svc.onOutput((l) => {
    const s = typeof l === 'string' ? l : JSON.stringify(l);
    logs.push(s);
    if (VERBOSE) console.log(`[streamhop] ${s}`);
  });
  t.after(() => svc.kill());
  const port = await listeningPort(svc, 20000);
  const cookie = `JWT=${jwt({ sub: 'user-1', ff: [] })}`;

  let bodies = 0;
  async function call(method, route, body, { withCookie = true, maxTime = 40 } = {}) {
    const a = ['-sk', '--max-time', String(maxTime), '-X', method, '-o', '-', '-w', '\n%{http_code}', '-H', 'Origin: https://app.streamhop.test'];
    if (withCookie) a.push('-H', `Cookie: ${cookie}`);
    if (body !== undefined) {
      const f = path.join(work, `body-${bodies++}.json`);
      fs.writeFileSync(f, typeof body === 'string' ? body : JSON.stringify(body));
      a.push('-H', 'Content-Type: application/json', '--data-binary', `@${f}`);
    }
    a.push(`https://127.0.0.1:${port}${route}`);
    const { stdout } = await net.exec('client', 'curl', a);
    const i = stdout.lastIndexOf('\n');
    const text = stdout.slice(0, i).replace(/\n$/, '');
    let json;
    try { json = JSON.parse(text); } catch { /* plain text */ }
    return { status: Number(stdout.slice(i + 1)), text, json };
  }
  const requests = async () => (await farCmd('requests')).requests;

  // Both paths known to the monitor, then switched on for download.
  await until('both paths connected', async () => {
    const r = await call('GET', '/network/interfaces');
    return ((r.json && r.json.Interfaces) || []).filter((i) => ['eth0', 'wlan0'].includes(i.ID) && i.Status === 1).length === 2;
  });
  async function switches(down) {
    const r = await call('PUT', '/network/interfaces', {
      Interfaces: Object.entries(down).map(([ID, on]) => ({ ID, UploadEnabled: false, DownloadEnabled: on })),
    });
    if (r.status !== 200) throw new Error(`switches: ${r.status} ${r.text}`);
  }

  async function startClient() {
    const proc = nodeInNs(net.client, path.join(__dirname, 'client.js'), [], { name: 'video-client', cwd: path.join(__dirname, '..') });
    t.after(() => proc.stop(1000));
    await proc.waitFor((m) => m && m.event === 'ready', 30000, 'client ready');
    return new JsonLinesPeer(proc, 'client');
  }

  // Subscribe, answer the offer, exchange candidates until connected.
  async function subscribe(client, req) {
    const ev = encodeURIComponent(req.EventId);
    const id = encodeURIComponent(req.Id);
    const sub = await call('POST', `/webrtc/webrtc-video/subscribe-sfu/${ev}`, req);
    if (sub.status !== 200) throw new Error(`subscribe: ${sub.status} ${sub.text}`);
    const subscribedAt = now();
    const { sdp } = await client.request('answer', { sdp: sub.json.SdpOffer });
    const ans = await call('POST', `/webrtc/webrtc-video/${ev}/${id}`, { ...req, SdpAnswer: sdp });
    if (ans.status !== 200) throw new Error(`answer: ${ans.status} ${ans.text}`);
    let connected = false;
    const gather = call('GET', `/webrtc/webrtc-video/gather-candidates/${ev}/${id}`);
    await until('client connected', async () => {
      const c = await call('GET', `/webrtc/webrtc-video/candidates/${ev}/${id}`);
      for (const cand of (c.json && c.json.Candidates) || []) await client.request('addCandidate', cand).catch(() => {});
      connected = (await client.request('state')).connectionState === 'connected';
      return connected;
    }, 25000, 300);
    const g = await gather;
    return { offer: sub.json, answer: ans.json, gather: g, subscribedAt };
  }

  async function bonding(id) {
    const b = await call('GET', '/admin/bonding');
    if (b.status !== 200) throw new Error(`bonding: ${b.status} ${b.text}`);
    return b.json.sessions.find((s) => s.sessionId === id);
  }

  // subscribe, then wait until both paths' copies arrive.
  async function subscribeBoth(client, req) {
    const s = await subscribe(client, req);
    await until('both paths delivering', async () => {
      const b = await bonding(req.Id);
      return b && b.bonding.mids[0].paths.filter((p) => p.accepted + p.duplicate > 0).length === 2;
    }, 30000);
    return s;
  }

  return { net, work, far, farCmd, events, rtp, svc, logs, call, requests, switches, startClient, subscribe, subscribeBoth, bonding, port, cookie };
}

// Checks that the client got every packet of a window exactly once, with its payload.
function missingOrRepeated(window, received) {
  const got = new Map();
  for (const [seq, , h] of received) {
    const e = got.get(seq) || { n: 0, h };
    e.n++;
    got.set(seq, e);
  }
  const missing = [];
  const repeated = [];
  const wrong = [];
  for (const [seq, , h] of window.packets) {
    const e = got.get(seq);
    if (!e) missing.push(seq);
    else if (e.n > 1) repeated.push(seq);
    else if (e.h !== h) wrong.push(seq);
  }
  return { missing, repeated, wrong };
}

// The backend requests that subscribe a path, and the id at the end of a request's path.
const isSub = (r) => r.method === 'POST' && r.path.startsWith('/webrtc/webrtc-video/subscribe-sfu/');
const lastId = (r) => decodeURIComponent(r.path.split('?')[0].split('/').pop());

module.exports = { setup, until, sleep, missingOrRepeated, isSub, lastId, SRC };
