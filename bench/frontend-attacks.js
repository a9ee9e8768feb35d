'use strict';
// Driven by bench/frontend-attacks (which raises the descriptor limit first). Two parts:
// the router rows attack one service in a namespace with only lo, with the e2e suite's
// attacking client (tests/e2e/frontend/attacker.js; see its header for the commands); the
// session rows run each on a fresh service in an e2e world (paths, fake backend, media peers).
// The router's service is started only when a router row is selected.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const SRC = path.resolve(__dirname, '..');
const { createNetwork, spawnInNs, nodeInNs } = require(path.join(SRC, 'tests/e2e/lib'));
const { until, listeningPort, sleep } = require(path.join(SRC, 'tests/e2e/lib/service'));
const { Attacker } = require(path.join(SRC, 'tests/e2e/frontend/client'));
const ATTACKER = path.join(SRC, 'tests/e2e/frontend/attacker.js');
const { startWeriftPeer } = require(path.join(SRC, 'tests/e2e/lib'));
const { audioWorld } = require(path.join(SRC, 'tests/e2e/audio/world'));
const { setup: videoWorld } = require(path.join(SRC, 'tests/e2e/video/harness'));
const { now } = require(path.join(SRC, 'tests/e2e/lib/clock'));
const ATTACKERS = 4;
const BACKEND = path.join(SRC, 'tests/e2e/fake-backend/server.js');
const API_HOST = 'api.bench-front.test';

const argv = process.argv.slice(2);
const opt = (name, def) => {
  const i = argv.indexOf(`--${name}`);
  return i >= 0 ? argv[i + 1] : def;
};
const BINARY = path.resolve(opt('binary', path.join(SRC, 'build/release/streamhop')));
// The e2e worlds of the session rows start the binary named here.
process.env.STREAMHOP_BINARY = BINARY;
const ONLY = opt('only', '') ? opt('only').split(',') : null;
// --env K=V (repeatable): extra environment for the service, e.g. allocator tunables to compare.
const EXTRA_ENV = Object.fromEntries(argv.flatMap((a, i) => (a === '--env' ? [argv[i + 1].split(/=(.*)/s).slice(0, 2)] : [])));

// The service's descriptors, threads and resident memory.
function sample(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status)[1]);
  return { fds: fs.readdirSync(`/proc/${pid}/fd`).length, threads: field('Threads'), rssKiB: field('VmRSS'), anonKiB: field('RssAnon') };
}

// What the descriptors point at and what the threads are called, by kind, so what stayed
// after an attack can be named.
function kinds(pid) {
  const m = {};
  const add = (k) => { m[k] = (m[k] || 0) + 1; };
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    try { add(`fd ${fs.readlinkSync(`/proc/${pid}/fd/${fd}`).replace(/:\[\d+\]$/, '').replace(/^\/.*/, 'file')}`); } catch { /* closed meanwhile */ }
  }
  for (const t of fs.readdirSync(`/proc/${pid}/task`)) {
    try { add(`thread ${fs.readFileSync(`/proc/${pid}/task/${t}/comm`, 'utf8').trim()}`); } catch { /* ended meanwhile */ }
  }
  return m;
}

function kindsDiff(before, after) {
  return Object.keys({ ...before, ...after }).sort()
    .map((k) => [k, (after[k] || 0) - (before[k] || 0)]).filter(([, d]) => d !== 0)
    .map(([k, d]) => `${k} ${d > 0 ? '+' : ''}${d}`).join(', ');
}

// Growth of a churn row from its tenth session to its last, per session: one-time costs of
// the first sessions (pools, workers, caches) stay out of it.
async function churn(pid, n, one) {
  let at10;
  for (let i = 0; i < n; i++) {
    await one(i);
    if (i === 9) {
      await sleep(2000);
      at10 = sample(pid);
    }
  }
  await sleep(2000);
  const last = sample(pid);
  const mb = (k) => (k / 1024).toFixed(1);
  const per = (k) => ((last[k] - at10[k]) / (n - 10)).toFixed(1);
  // Anonymous memory apart: the rest of RSS is mostly code and libraries paged in once.
  return `${n} sessions; after the 10th / the last: fds ${at10.fds} / ${last.fds}, threads ${at10.threads} / ${last.threads}, ` +
    `RSS MB ${mb(at10.rssKiB)} / ${mb(last.rssKiB)} (${per('rssKiB')} KiB a session), ` +
    `anonymous ${mb(at10.anonKiB)} / ${mb(last.anonKiB)} (${per('anonKiB')} KiB a session)`;
}

const count = (list, pred) => list.filter(pred).length;
const tally = (list) => Object.entries(list.reduce((m, v) => ({ ...m, [v]: (m[v] || 0) + 1 }), {}))
  .map(([k, n]) => `${k}×${n}`).join(' ');

// An audio start as the desktop client sends it, with an offer the client leg takes; no
// connection is ever made with it.
function audioStart(id) {
  const offer = [
    'v=0', 'o=- 4611731400430051336 2 IN IP4 127.0.0.1', 's=-', 't=0 0', 'a=group:BUNDLE 0', 'a=msid-semantic: WMS s',
    'm=audio 9 UDP/TLS/RTP/SAVPF 111', 'c=IN IP4 0.0.0.0', 'a=rtcp:9 IN IP4 0.0.0.0', 'a=ice-ufrag:aBcD',
    'a=ice-pwd:aaaaaaaaaaaaaaaaaaaaaaaa', `a=fingerprint:sha-256 ${Array(32).fill('AB').join(':')}`, 'a=setup:actpass',
    'a=mid:0', 'a=sendonly', 'a=msid:s t', 'a=rtcp-mux', 'a=rtpmap:111 opus/48000/2', 'a=ssrc:1111 cname:c', '',
  ].join('\r\n');
  const body = JSON.stringify({ Body: { AudioSessionId: id, EventId: 'ev', TeamId: 'team', OrganisationId: 'org', SdpOffer: offer,
    SdpOffers: [{ connectionID: '', connectionGroup: 'grp', sdp: offer, type: 'offer' }] } });
  const token = `${Buffer.from('{"alg":"none"}').toString('base64url')}.${Buffer.from('{"sub":"u"}').toString('base64url')}.s`;
  return `PUT /media-mixing/media-workflow HTTP/1.1\r\nHost: x\r\nOrigin: https://app.test\r\nCookie: JWT=${token}\r\n` +
    `Content-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`;
}

// Sockets of the service's port in CLOSE-WAIT, from its namespace's view.
function closeWait(pid, port) {
  const hex = `:${port.toString(16).toUpperCase().padStart(4, '0')}`;
  return ['tcp', 'tcp6'].flatMap((f) => {
    try { return fs.readFileSync(`/proc/${pid}/net/${f}`, 'utf8').split('\n').slice(1); } catch { return []; }
  }).map((l) => l.trim().split(/\s+/)).filter((c) => c.length > 3 && c[1].endsWith(hex) && c[3] === '08').length;
}

// The router's rows. Each run(ctx) attacks and returns a one-line summary of what the clients
// saw; ctx = { attacker, spread, port, pid, net, backend }: spread(cmd, count, args) shares
// count connections among all attacking processes (one process may not hold 20,000
// descriptors) and joins their results; backend is the fake backend beside the service
// (tests/e2e/fake-backend: mode(m) sets how it answers the audio start, open() counts its
// connections).
const ROUTER_ATTACKS = [
  {
    name: 'header-value-70000',
    what: '1,000 requests, each with one 70,000-byte header value (50 at a time)',
    async run({ attacker }) {
      const request = 'GET /admin/bonding HTTP/1.1\r\nHost: x\r\nOrigin: https://o.test\r\nX-Big: {PAD}\r\nConnection: close\r\n\r\n';
      const { answers } = await attacker.run('raw', { request, times: 1000, pad: 70000, concurrency: 50 });
      return `statuses ${tally(answers.map((a) => a.status))}`;
    },
  },
  {
    name: 'header-2MiB',
    what: '1,000 requests, each with a 2 MiB header (50 at a time)',
    async run({ attacker }) {
      const request = 'GET /admin/bonding HTTP/1.1\r\nHost: x\r\nOrigin: https://o.test\r\nX-Big: {PAD}\r\n\r\n';
      const { answers } = await attacker.run('raw', { request, times: 1000, pad: 2 << 20, concurrency: 50 });
      return `statuses ${tally(answers.map((a) => a.status))}, CORS echoed ${count(answers, (a) => a.headers['access-control-allow-origin'] === 'https://o.test')}`;
    },
  },
  {
    name: 'idle-tcp-20000',
    what: '20,000 TCP connections that send nothing, held until the server closes them',
    async run({ spread }) {
      const r = await spread('idle', 20000, { tls: false, timeoutMs: 60000 });
      const at = r.closedAfter.filter((ms) => ms !== null);
      return `closed at once ${count(at, (ms) => ms < 2000)}, at the deadline ${count(at, (ms) => ms >= 2000)} ` +
        `(latest ${Math.max(...at)} ms), never ${count(r.closedAfter, (ms) => ms === null)}`;
    },
  },
  {
    name: 'idle-tls-2000',
    what: '2,000 TLS connections that send no request, held up to 30 s',
    async run({ spread }) {
      const r = await spread('idle', 2000, { tls: true, timeoutMs: 30000 });
      const at = r.closedAfter.filter((ms) => ms !== null);
      return `refused in the handshake ${r.neverReady}, closed at the deadline ${at.length} ` +
        `(latest ${Math.max(...at)} ms), still open after 30 s ${count(r.closedAfter, (ms) => ms === null)}`;
    },
  },
  {
    name: 'slow-loris-200',
    what: '200 connections sending a header byte every 5 s',
    async run({ attacker }) {
      const r = await attacker.run('loris', { count: 200, everyMs: 5000, timeoutMs: 60000 });
      const at = r.closedAfter.filter((ms) => ms !== null);
      return `statuses ${tally(r.statuses)}, closed after ${Math.min(...at)}..${Math.max(...at)} ms, never ${count(r.closedAfter, (ms) => ms === null)}`;
    },
  },
  {
    name: 'abandoned-starts-600',
    what: '600 audio starts the backend holds, each client leaving after 1 s (150 at a time)',
    async run({ attacker, backend, port, pid }) {
      await backend.mode('stall');
      const admin = [];
      let done = false;
      const poller = (async () => {
        while (!done) {
          const { answers } = await attacker.run('raw', { requests: ['GET /admin/connection-states HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n'] });
          admin.push(answers[0].status);
          await sleep(250);
        }
      })();
      const seen = { answered: 0, refused: 0, closedByServer: 0 };
      try {
        for (let i = 0; i < 4; i++) {
          const r = await attacker.run('abandon', { request: audioStart(`abandoned-${i}`), count: 150, afterMs: 1000 });
          for (const k of Object.keys(seen)) seen[k] += r[k];
        }
      } finally {
        done = true;
        await poller;
      }
      await sleep(5000);
      const held = await backend.open();
      await backend.mode('');
      return `answered ${seen.answered}, refused ${seen.refused}, closed by the service ${seen.closedByServer}; ` +
        `admin route while it ran ${tally(admin)}; 5 s later: backend connections ${held}, CLOSE-WAIT sockets ${closeWait(pid, port)}`;
    },
  },
  {
    name: 'huge-answers-90',
    what: '90 audio starts answered with 100 MB (declared, chunked) or a gzip bomb (30 each, 10 at a time)',
    async run({ attacker, backend }) {
      const texts = [];
      for (const m of ['huge-length', 'huge-chunked', 'gzip-bomb']) {
        await backend.mode(m);
        const request = audioStart(`huge-${m}`).replace('\r\n\r\n', '\r\nConnection: close\r\n\r\n');
        const { answers } = await attacker.run('raw', { request, times: 30, concurrency: 10 });
        texts.push(...answers.map((a) => `${a.status} ${/exceeds \d+ bytes/.test(a.body) ? 'over the limit' : a.body.trim().slice(-60)}`));
      }
      await backend.mode('');
      return `answers ${tally(texts)}`;
    },
  },
  {
    name: 'endless-header-300x1MB',
    what: '300 connections each sending a header that never ends, up to 1 MB and more',
    async run({ attacker }) {
      const r = await attacker.run('endless', { count: 300, bytes: (1 << 20) + (64 << 10), timeoutMs: 60000 });
      return `statuses ${tally(r.statuses)}, closed ${count(r.closed, Boolean)}`;
    },
  },
];

// The session rows need network paths, the fake backend and media peers: each one starts a
// fresh service in its world (the e2e suites', tests/e2e/audio/world.js and
// tests/e2e/video/harness.js) and run(ctx) gets that world's helpers, ctx.pid its service.
// The audio world: a one-path network, the far side with one backend session per start, and
// werift clients on loopback.
async function audio(t) {
  const w = await audioWorld(t, { paths: ['eth0'], prefix: 'bench-sess', farArgs: ['--per-session', '1'] });
  const ids = async () => {
    w.control({ cmd: 'ids' });
    return w.far.waitFor((l) => l && l.ids, 10000, 'ids');
  };
  const stops = async () => (await w.requests()).filter((q) => q.path.startsWith('/session/stop/')).map((q) => q.path.split('/').pop());
  const gone = async (id) => (await w.call('GET', `/session/candidates/${encodeURIComponent(id)}`)).text === 'connection is not initialized';
  const packetsOf = (asid) => [...w.rtp.values()].filter((l) => l.length && l[l.length - 1].asid === asid).reduce((n, l) => n + l.length, 0);
  // A session with a werift client that sends audio; resolves once media reaches the far side.
  async function session(id) {
    const c = await startWeriftPeer(w.net.client, {
      config: { iceInterfaceAddresses: { udp4: '127.0.0.1' }, iceAdditionalHostAddresses: ['127.0.0.1'], iceUseIpv6: false, codecs: { audio: ['opus'] } },
      send: ['audio'],
    });
    const sdp = (await c.request('offer', { media: [{ kind: 'audio', direction: 'sendonly' }] })).sdp;
    const body = { Body: { AudioSessionId: id, EventId: 'ev', TeamId: 'team', OrganisationId: 'org', SdpOffer: sdp, SdpOffers: [{ connectionID: '', connectionGroup: 'grp', sdp, type: 'offer' }] } };
    const r = await w.call('PUT', '/media-mixing/media-workflow', body);
    if (r.status !== 200) throw new Error(`start ${id}: ${r.status} ${r.text}`);
    await c.request('setRemote', { type: 'answer', sdp: r.json.SdpAnswer });
    await until('service candidates', async () => {
      const q = await w.call('GET', `/session/candidates/${encodeURIComponent(id)}`);
      for (const cand of q.json?.Candidates || []) await c.request('addCandidate', cand);
      return (q.json?.Candidates || []).length > 0;
    });
    await c.request('waitConnected', { timeoutMs: 20000 });
    await c.request('startAudio', { intervalMs: 20 });
    const asid = (await ids()).ids[id];
    await until('media at the far side', () => packetsOf(asid) > 10, 20000, 100);
    return { client: c, asid };
  }
  async function end(id, s) {
    await w.call('POST', `/session/stop/${encodeURIComponent(id)}`);
    await until('session gone', () => gone(id), 15000);
    await s.client.close();
  }
  return { w, pid: w.svc.pid, ids, stops, session, end, packetsOf };
}

// The video world: two paths, SFU peers that write the MID header extension, one werift
// client per session.
async function video(t) {
  const h = await videoWorld(t, { prefix: 'bench-sessv', midExtension: true });
  await h.switches({ eth0: true, wlan0: true });
  const base = { TeamId: 'team', OrganisationId: 'org', EventId: 'ev', Type: 0, Height: 720 };
  async function session(id) {
    const client = await h.startClient();
    await h.subscribe(client, { ...base, Id: id });
    return { client };
  }
  async function end(id, s) {
    await h.call('DELETE', `/webrtc/webrtc-video/${encodeURIComponent(id)}`);
    await until('session gone', async () => !(await h.bonding(id)), 15000);
    await s.client.proc.stop(1000);
  }
  return { h, pid: h.svc.pid, session, end };
}

const SESSION_ATTACKS = [
  {
    name: 'reused-audio-session-id',
    what: '50 starts of one AudioSessionId, each with a client sending audio',
    world: audio,
    async run({ stops, session, end, ids }) {
      let s;
      for (let i = 0; i < 50; i++) {
        const prev = s;
        s = await session('reused');
        if (prev) await prev.client.close();
      }
      const all = (await ids()).all.reused;
      const early = (await stops()).filter((id) => all.includes(id)).length;
      await end('reused', s);
      await sleep(1000);
      const stopped = await stops();
      const once = all.filter((id) => stopped.filter((x) => x === id).length === 1).length;
      return `backend sessions ${all.length}, stopped before the session that replaced them started ${early}, ` +
        `stopped exactly once ${once}`;
    },
  },
  {
    name: 'candidate-flood-100000',
    what: '100,000 loopback candidates posted to one running audio session, 1,000 per request',
    world: audio,
    async run({ w, session, end, packetsOf }) {
      const s = await session('flood');
      let refused = 0;
      for (let b = 0; b < 100; b++) {
        const list = [];
        for (let i = 0; i < 1000; i++) {
          const n = b * 1000 + i;
          list.push({ candidate: `candidate:7 1 udp 2130706431 127.0.0.${1 + (n >> 16)} ${1024 + (n & 0xffff) % 64000} typ host`, sdpMid: '0', sdpMLineIndex: 0 });
        }
        const r = await w.call('POST', '/session/candidates/flood', { Candidates: list });
        if (r.status !== 200) refused++;
      }
      const stats = (await w.call('GET', '/admin/webrtc-stats')).json || [];
      const kept = Math.max(...stats.map((e) => (e.reports || []).filter((x) => x.type === 'remote-candidate').length));
      const n = packetsOf(s.asid);
      await sleep(2000);
      const flowing = packetsOf(s.asid) > n;
      await end('flood', s);
      return `requests refused ${refused}, remote candidates kept ${kept}, media still flowing ${flowing ? 'yes' : 'no'}`;
    },
  },
  {
    name: 'long-id-recording-30s',
    what: 'a 300-byte AudioSessionId with recording on for 30 s',
    world: audio,
    async run({ w, session, end }) {
      const id = `long-${'x'.repeat(295)}`;
      const s = await session(id);
      const count = (msg) => w.svcLog.filter((l) => typeof l === 'string' && l.includes(`msg="${msg}"`) && l.includes(id)).length;
      await w.call('PUT', '/admin/recording/audio', { enabled: true });
      await sleep(30000);
      await w.call('PUT', '/admin/recording/audio', { enabled: false });
      const attempts = count('Creating OGG writer');
      const errors = count('Failed to create OGG writer');
      await end(id, s);
      return `file attempts ${attempts}, error lines ${errors}`;
    },
  },
  {
    name: 'audio-churn-100',
    what: '100 audio sessions one after another (start, a second of audio, stop)',
    world: audio,
    async run({ pid, session, end }) {
      return churn(pid, 100, async (i) => {
        const s = await session(`churn-${i}`);
        await sleep(1000);
        await end(`churn-${i}`, s);
      });
    },
  },
  {
    name: 'ssrc-flood-60s',
    what: 'for 60 s an SFU path sends every video packet under a new SSRC (MID extension set)',
    world: video,
    async run({ h, pid }) {
      const viewer = await h.startClient();
      await h.subscribe(viewer, { Id: 'ssrc', TeamId: 'team', OrganisationId: 'org', EventId: 'ev', Type: 0, Height: 720 });
      // Counted over the whole of stderr: the process keeps only its last 16 KiB.
      let warnings = 0;
      let carry = '';
      const onStderr = (d) => {
        const lines = (carry + d).split('\n');
        carry = lines.pop();
        warnings += lines.filter((l) => l.includes('did not announce')).length;
      };
      h.svc.child.stderr.on('data', onStderr);
      await h.farCmd('plan', { path: 'wlan0', plan: { newSsrc: true } });
      let maxInbound = 0;
      const n0 = (await viewer.request('count')).n;
      const sent0 = Object.values((await h.farCmd('stats')).stats).filter((p) => p.path === 'wlan0').reduce((n, p) => n + p.sent, 0);
      // Memory after the first window and after the last: a flood that grows the service
      // shows between the two.
      let first;
      let last;
      for (let i = 0; i < 12; i++) {
        await h.farCmd('window', { aus: 250 }, 30000);
        const stats = (await h.call('GET', '/admin/webrtc-stats')).json || [];
        for (const e of stats) maxInbound = Math.max(maxInbound, (e.reports || []).filter((x) => x.type === 'inbound-rtp').length);
        if (i === 0) first = sample(pid);
        last = sample(pid);
      }
      const sent = Object.values((await h.farCmd('stats')).stats).filter((p) => p.path === 'wlan0').reduce((n, p) => n + p.sent, 0) - sent0;
      await h.farCmd('plan', { path: 'wlan0', plan: {} });
      const delivered = (await viewer.request('count')).n - n0;
      h.svc.child.stderr.off('data', onStderr);
      await h.call('DELETE', '/webrtc/webrtc-video/ssrc');
      await until('session gone', async () => !(await h.bonding('ssrc')), 15000);
      await viewer.proc.stop(1000);
      const mb = (k) => (k / 1024).toFixed(1);
      return `new SSRCs sent ${sent}, most inbound streams of one connection ${maxInbound}, ` +
        `packets delivered to the client ${delivered}, warning lines ${warnings}; after the first window / the last: ` +
        `RSS MB ${mb(first.rssKiB)} / ${mb(last.rssKiB)}, anonymous ${mb(first.anonKiB)} / ${mb(last.anonKiB)}`;
    },
  },
  {
    name: 'video-churn-50',
    what: '50 video sessions over two paths one after another (subscribe, 2 s of video, delete)',
    world: video,
    async run({ pid, session, end }) {
      return churn(pid, 50, async (i) => {
        const s = await session(`vchurn-${i}`);
        await sleep(2000);
        await end(`vchurn-${i}`, s);
      });
    },
  },
];

async function measure(attack, ctx) {
  const { pid } = ctx;
  const before = sample(pid);
  const kindsBefore = kinds(pid);
  let peak = { ...before };
  const timer = setInterval(() => {
    try {
      const s = sample(pid);
      for (const k of Object.keys(peak)) peak[k] = Math.max(peak[k], s[k]);
    } catch { /* the service is gone: reported below */ }
  }, 100);
  const t0 = now();
  let summary;
  try {
    summary = await attack.run(ctx);
  } finally {
    clearInterval(timer);
  }
  const took = now() - t0;
  // After: once the descriptors are back (or have stopped falling for 5 s) and the service
  // has had a moment to give memory back.
  let last = { fds: Infinity, at: now() };
  await until('descriptors back', () => {
    const { fds } = sample(pid);
    if (fds !== last.fds) last = { fds, at: now() };
    return fds <= before.fds || now() - last.at >= 5000;
  }, 60000, 200).catch(() => {});
  await sleep(3000);
  const after = sample(pid);
  const kept = kindsDiff(kindsBefore, kinds(pid));
  return { before, peak, after, took, summary, kept };
}

function row(name, m) {
  const mb = (k) => (k / 1024).toFixed(1);
  const three = (k, f = (x) => x) => `${f(m.before[k])} / ${f(m.peak[k])} / ${f(m.after[k])}`;
  return `${name.padEnd(24)} fds ${three('fds').padEnd(22)} threads ${three('threads').padEnd(14)} RSS MB ${three('rssKiB', mb)}`;
}

function report(attack, m) {
  console.log(row(attack.name, m));
  console.log(`  ${attack.what}: ${m.summary}; ${(m.took / 1000).toFixed(1)} s`);
  if (m.kept) console.log(`  after against before: ${m.kept}`);
}

async function main() {
  if (!fs.existsSync(BINARY)) {
    console.error(`frontend-attacks: ${BINARY} is missing; 'make build-release' builds it`);
    process.exit(1);
  }
  console.log(`streamhop ${BINARY}; figures are before / peak during / after`);
  if (!ONLY || ROUTER_ATTACKS.some((a) => ONLY.includes(a.name))) await routerRows();
  await sessionRows();
}

async function routerRows() {
  const net = await createNetwork({ paths: [], prefix: 'bench-front', hosts: { [API_HOST]: '127.0.0.1' } });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'bench-front-'));
  const backendProc = nodeInNs(net.client, BACKEND, ['--port', '0']);
  const { port: bport } = await backendProc.waitFor((l) => l && l.listening, 10000, 'fake backend');
  const backendCall = async (method, route, body) => {
    const args = ['-s', '--max-time', '5', '-X', method, `http://127.0.0.1:${bport}${route}`];
    if (body !== undefined) args.push('-H', 'Content-Type: application/json', '--data-binary', JSON.stringify(body));
    return JSON.parse((await net.exec('client', 'curl', args)).stdout);
  };
  const backend = {
    mode: (m) => backendCall('PUT', '/__mode', { route: 'PUT /media-mixing/media-workflow', mode: m }),
    open: async () => (await backendCall('GET', '/__connections')).open,
  };
  const svc = spawnInNs(net.client, BINARY, ['-port', '0', '-disable-log-upload', '-log-file', path.join(work, 'service.log')], {
    cwd: work, env: { ...process.env, API_URL: opt('api-url', `http://${API_HOST}:${bport}`), ...EXTRA_ENV }, name: 'streamhop',
  });
  const attackerProcs = [];
  try {
    const port = await listeningPort(svc, 15000);
    for (let i = 0; i < ATTACKERS; i++) {
      const proc = nodeInNs(net.client, ATTACKER, ['--port', String(port)]);
      attackerProcs.push(proc);
      await proc.waitFor((l) => l && l.ready, 10000, 'attacker');
    }
    const attackers = attackerProcs.map((p) => new Attacker(p, 300000));
    const spread = async (cmd, n, args) => {
      const parts = await Promise.all(attackers.map((a, i) => {
        const share = Math.floor(n / attackers.length) + (i < n % attackers.length ? 1 : 0);
        return a.run(cmd, { ...args, count: share });
      }));
      const joined = {};
      for (const p of parts) {
        for (const [k, v] of Object.entries(p)) joined[k] = Array.isArray(v) ? [...(joined[k] || []), ...v] : (joined[k] || 0) + v;
      }
      return joined;
    };
    const ctx = { attacker: attackers[0], spread, port, pid: svc.pid, net, backend };
    await ctx.attacker.run('raw', { requests: ['GET /admin/bonding HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n'] });
    console.log(`router rows: one service (pid ${svc.pid})`);
    for (const attack of ROUTER_ATTACKS) {
      if (ONLY && !ONLY.includes(attack.name)) continue;
      const m = await measure(attack, ctx);
      report(attack, m);
    }
  } finally {
    await Promise.all(attackerProcs.map((p) => p.stop()));
    await svc.stop(10000);
    await backendProc.stop();
    await net.down();
    fs.rmSync(work, { recursive: true, force: true });
  }
}

async function sessionRows() {
  Object.assign(process.env, EXTRA_ENV);
  for (const attack of SESSION_ATTACKS) {
    if (ONLY && !ONLY.includes(attack.name)) continue;
    const cleanups = [];
    const t = { after: (fn) => cleanups.push(fn) };
    try {
      const ctx = await attack.world(t);
      await sleep(2000);
      const m = await measure(attack, ctx);
      report(attack, m);
    } catch (e) {
      console.log(`${attack.name.padEnd(24)} failed: ${e.message}`);
    } finally {
      for (const fn of cleanups.reverse()) {
        try { await fn(); } catch (e) { process.stderr.write(`cleanup: ${e.message}\n`); }
      }
    }
  }
}

main().catch((e) => {
  console.error(e.stack || e.message);
  process.exit(1);
});
