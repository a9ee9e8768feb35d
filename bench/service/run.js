#!/usr/bin/env node
// The whole-service benchmark (scripts/bench-service runs it). The release binary runs in a
// test network with four paths; SFU peers on the far side (our stack's sfu_peer, or werift)
// send one video stream, the same packets on every path, and werift synchroniser peers take
// the audio; werift clients on loopback receive the merged video and send audio at 50 packets
// a second. Only the service process is measured (procstat.js), per delivered video packet,
// and the bare pair of our own stack (two rtcpeer processes over one path, the same packet
// size and rate) in the same run.
//
// Phases: per path count, the bare pair then the service with video over that many paths and
// audio over two; 300 concurrent audio starts the backend holds back; a soak over two paths.
// Human-readable lines first; the last line of stdout is one JSON object with the figures.
//
//   run.js --binary B --rtcpeer R --exits E --sfu S [--network NAME]
// Environment: PATHS (1,2,4), RATE (1000 packets/s), PAYLOAD (1100 bytes), WARMUP_SECONDS (10),
// MEASURE_SECONDS (30), BARE_SECONDS (20), SLOW_REQUESTS (300), SOAK_SECONDS (600, 0: none),
// AUDIO (1; 0: the path runs and the soak without the audio session),
// SENDER (ours: the SFU peers are sfu_peer on our stack; werift), STREAMHOP_TEST_VERBOSE=1 for
// the children's output.
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const E2E = path.join(__dirname, '../../tests/e2e');
const { createNetwork, spawnInNs, nodeInNs, startWeriftPeer, requireRoot } = require(path.join(E2E, 'lib'));
const { SRC, sleep, until, stunHost, jwt, listeningPort } = require(path.join(E2E, 'lib/service'));
const { OurPeer } = require(path.join(E2E, 'rtcpeer/driver'));
const { ExitWatch, Window, usage, cpuSeconds } = require('./procstat');
const { now } = require(path.join(E2E, 'lib/clock'));

const VERBOSE = !!process.env.STREAMHOP_TEST_VERBOSE;
const num = (name, def) => {
  const v = process.env[name];
  if (v === undefined || v === '') return def;
  const n = Number(v);
  if (!Number.isFinite(n) || n < 0) throw new Error(`${name} must be a number, not ${v}`);
  return n;
};
const opt = {
  paths: (process.env.PATHS || '1,2,4').split(',').map(Number).filter((n) => n >= 1 && n <= 4),
  rate: num('RATE', 1000),
  payload: num('PAYLOAD', 1100),
  warmup: num('WARMUP_SECONDS', 10),
  measure: num('MEASURE_SECONDS', 30),
  bare: num('BARE_SECONDS', 20),
  slow: num('SLOW_REQUESTS', 300),
  soak: num('SOAK_SECONDS', 600),
  sender: process.env.SENDER || 'ours',
  audio: num('AUDIO', 1) !== 0,
};
if (!['ours', 'werift'].includes(opt.sender)) throw new Error(`SENDER must be ours or werift, not ${opt.sender}`);
const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
for (const k of ['binary', 'rtcpeer', 'exits', 'sfu']) {
  if (!args[k] || !fs.existsSync(args[k])) throw new Error(`--${k} names no file: ${args[k]}`);
  args[k] = path.resolve(args[k]);
}

const NET_PATHS = ['eth0', 'wlan0', 'usb0', 'eth1'];
const AUDIO_PATHS = opt.audio ? NET_PATHS.slice(0, 2) : [];
const H264 = {
  mimeType: 'video/H264', clockRate: 90000, payloadType: 98,
  rtcpFeedback: [{ type: 'nack' }, { type: 'nack', parameter: 'pli' }],
  parameters: 'level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f',
};
const LOOPBACK = { iceInterfaceAddresses: { udp4: '127.0.0.1' }, iceAdditionalHostAddresses: ['127.0.0.1'], iceUseIpv6: false };
const say = (line) => process.stdout.write(`${line}\n`);
const fixed = (x, d = 1) => (Number.isFinite(x) ? Number(x.toFixed(d)) : null);

// An Annex B stream for rtcpeer whose every access unit is one slice of the payload size, so
// it sends one packet per frame and the frame rate is the packet rate.
function writeClip(file, size) {
  const parts = [];
  let x = 777;
  for (let k = 0; k < 64; k++) {
    const nal = Buffer.alloc(size);
    nal[0] = 0x41;
    for (let i = 1; i < size; i++) {
      x = (x * 1103515245 + 12345) >>> 0;
      nal[i] = 1 + ((x >>> 16) % 255);
    }
    nal[1] |= 0x80; // first_mb_in_slice 0: a new picture
    parts.push(Buffer.from([0, 0, 0, 1]), nal);
  }
  fs.writeFileSync(file, Buffer.concat(parts));
}

class World {
  async up() {
    this.work = fs.mkdtempSync(path.join(os.tmpdir(), 'bench-service-'));
    this.net = await createNetwork({ name: args.network, paths: NET_PATHS, hosts: { [stunHost()]: null }, prefix: 'bench-svc' });
    const farAddr = this.net.info.farAddrs[0];
    this.stun = this.net.node('far', path.join(SRC, 'tests/net/stun-responder.js'), ['--addr', farAddr, '--port', '3478']);
    this.far = this.net.node('far', path.join(__dirname, 'far.js'),
      ['--port', '8080', '--addr', farAddr, '--host', 'api.streamhop.test', '--rate', String(opt.rate), '--payload', String(opt.payload),
        ...(opt.sender === 'ours' ? ['--sender', args.sfu, '--path-addrs', this.net.info.paths.map((p) => `${p.name}=${p.farAddr}`).join(',')] : [])],
      { name: 'far' });
    if (VERBOSE) this.far.onOutput((l) => { if (!(l && l.reply)) say(`[far] ${JSON.stringify(l)}`); });
    const ready = await this.far.waitFor((l) => l && l.listening, 20000, 'far side');
    // The process that sends the video: sfu_peer, or the far side itself with werift.
    this.senderPid = ready.senderPid || this.far.pid;
    this.clip = path.join(this.work, 'slices.h264');
    writeClip(this.clip, opt.payload);
    this.cookie = `JWT=${jwt({ sub: 'bench-user', ff: [] })}`;
    return this;
  }

  async farCmd(cmd, a = {}, ms = 20000) {
    this.far.write(JSON.stringify({ cmd, ...a }));
    return this.far.waitFor((l) => l && l.reply === cmd, ms, `far ${cmd}`);
  }

  async down() {
    for (const p of [this.far, this.stun]) if (p) await p.stop(1000).catch(() => {});
    if (this.net) await this.net.down().catch(() => {});
    if (this.work) fs.rmSync(this.work, { recursive: true, force: true });
  }
}

// The service in the client namespace, its local routes called with curl there.
class Service {
  constructor(world) {
    this.world = world;
    this.bodies = 0;
  }

  async start() {
    const w = this.world;
    this.proc = spawnInNs(w.net.client, args.binary, ['-port', '0', '-disable-log-upload'], {
      cwd: w.work, env: { ...process.env, API_URL: 'http://api.streamhop.test:8080' }, name: 'streamhop',
    });
    if (VERBOSE) this.proc.onOutput((l) => say(`[streamhop] ${typeof l === 'string' ? l : JSON.stringify(l)}`));
    this.port = await listeningPort(this.proc, 20000);
    // `ip netns exec` becomes the program, so this is the service's own process.
    this.pid = this.proc.pid;
    const exe = fs.readlinkSync(`/proc/${this.pid}/exe`);
    if (path.basename(exe) !== path.basename(args.binary)) throw new Error(`pid ${this.pid} runs ${exe}, not the service`);
    this.exits = await new ExitWatch(args.exits, [this.pid]).ready();
    await until('every path connected', async () => {
      const r = await this.call('GET', '/network/interfaces');
      return ((r.json && r.json.Interfaces) || []).filter((i) => NET_PATHS.includes(i.ID) && i.Status === 1).length === NET_PATHS.length;
    }, 30000, 300);
    return this;
  }

  async switches(down) {
    const r = await this.call('PUT', '/network/interfaces', {
      Interfaces: NET_PATHS.map((ID) => ({ ID, UploadEnabled: AUDIO_PATHS.includes(ID), DownloadEnabled: down.includes(ID) })),
    });
    if (r.status !== 200) throw new Error(`switches: ${r.status} ${r.text}`);
  }

  async call(method, route, body) {
    const w = this.world;
    const a = ['-sk', '--max-time', '60', '-X', method, '-o', '-', '-w', '\n%{http_code}',
      '-H', 'Origin: https://app.streamhop.test', '-H', `Cookie: ${w.cookie}`];
    let file;
    if (body !== undefined) {
      file = path.join(w.work, `body-${this.bodies++}.json`);
      fs.writeFileSync(file, JSON.stringify(body));
      a.push('-H', 'Content-Type: application/json', '--data-binary', `@${file}`);
    }
    a.push(`https://127.0.0.1:${this.port}${route}`);
    try {
      const { stdout } = await w.net.exec('client', 'curl', a);
      const i = stdout.lastIndexOf('\n');
      const text = stdout.slice(0, i).replace(/\n$/, '');
      let json;
      try { json = JSON.parse(text); } catch { /* plain text */ }
      return { status: Number(stdout.slice(i + 1)), text, json };
    } finally {
      if (file) fs.rmSync(file, { force: true });
    }
  }

  async stop() {
    if (this.exits) await this.exits.stop();
    if (this.proc) await this.proc.stop(6000);
  }
}

// An audio session from a werift client on loopback, relayed over the upload paths.
async function startAudio(svc) {
  const client = await startWeriftPeer(svc.world.net.client, { config: { ...LOOPBACK, codecs: { audio: ['opus'] } }, send: ['audio'] });
  const { sdp: offer } = await client.request('offer', { media: [{ kind: 'audio', direction: 'sendonly' }] });
  const start = await svc.call('PUT', '/media-mixing/media-workflow', {
    Body: {
      AudioSessionId: 'bench-audio', EventId: 'ev-a', TeamId: 'team-a', OrganisationId: 'org-1', SdpOffer: offer,
      SdpOffers: [{ connectionID: '', connectionGroup: 'grp', sdp: offer, type: 'offer' }],
    },
  });
  if (start.status !== 200) throw new Error(`audio start: ${start.status} ${start.text}`);
  await client.request('setRemote', { type: 'answer', sdp: start.json.SdpAnswer });
  await until('audio leg candidates', async () => {
    const c = await svc.call('GET', '/session/candidates/bench-audio');
    for (const cand of (c.json && c.json.Candidates) || []) await client.request('addCandidate', cand);
    return ((c.json && c.json.Candidates) || []).length > 0;
  });
  await client.request('waitConnected', { timeoutMs: 20000 }, 25000);
  await client.request('startAudio', { intervalMs: 20 });
  return client;
}

// A video session: the service subscribes once per download path and offers the merge to a
// werift client on loopback.
async function startVideo(svc) {
  const client = await startWeriftPeer(svc.world.net.client, { config: { ...LOOPBACK, codecs: { video: [H264] } } });
  const req = { Id: 'bench-video', TeamId: 'team-v', Type: 0, Height: 720, EventId: 'ev-v', OrganisationId: 'org-1' };
  const sub = await svc.call('POST', '/webrtc/webrtc-video/subscribe-sfu/ev-v', req);
  if (sub.status !== 200) throw new Error(`video subscribe: ${sub.status} ${sub.text}`);
  const { sdp } = await client.request('answer', { sdp: sub.json.SdpOffer });
  const ans = await svc.call('POST', '/webrtc/webrtc-video/ev-v/bench-video', { ...req, SdpAnswer: sdp });
  if (ans.status !== 200) throw new Error(`video answer: ${ans.status} ${ans.text}`);
  await until('video client connected', async () => {
    const c = await svc.call('GET', '/webrtc/webrtc-video/candidates/ev-v/bench-video');
    for (const cand of (c.json && c.json.Candidates) || []) await client.request('addCandidate', cand).catch(() => {});
    return (await client.request('stats')).connectionState === 'connected';
  }, 30000, 500);
  return client;
}

const delivered = async (client) => (await client.request('stats')).received.reduce((n, r) => n + r.packets, 0);

// The service streaming video over `paths` download paths and audio over two; after the
// warm-up, one window of `seconds`.
async function serviceRun(world, paths, seconds, sampleMs = 500) {
  await world.farCmd('reset');
  const svc = await new Service(world).start();
  let audio;
  let video;
  try {
    await svc.switches(NET_PATHS.slice(0, paths));
    if (AUDIO_PATHS.length) audio = await startAudio(svc);
    video = await startVideo(svc);
    await until(`${paths} SFU peers and ${AUDIO_PATHS.length} synchroniser peers with media`, async () => {
      const s = await world.farCmd('stats');
      const sfu = Object.values(s.video).filter((v) => v.state === 'connected').length;
      const sync = Object.values(s.audio).filter((n) => n > 0).length;
      return sfu === paths && sync === AUDIO_PATHS.length;
    }, 40000, 500);
    await until('video at the client', async () => (await delivered(video)) > opt.rate, 30000, 300);
    await sleep(opt.warmup * 1000);

    // The counts at both ends read together, just before the window's own snapshots.
    const [d0, f0] = await Promise.all([delivered(video), world.farCmd('stats')]);
    const senderCpu0 = cpuSeconds(world.senderPid);
    const win = new Window([svc.pid], svc.exits, { sampleMs });
    win.open();
    await sleep(seconds * 1000);
    const [d1, f1] = await Promise.all([delivered(video), world.farCmd('stats')]);
    const senderCpu = cpuSeconds(world.senderPid) - senderCpu0;
    const [r] = await win.close();
    const packets = d1 - d0;
    const audioCount = (f) => Object.values(f.audio).reduce((n, x) => n + x, 0);
    return {
      ...r,
      packets,
      audioPerPath: AUDIO_PATHS.length ? (audioCount(f1) - audioCount(f0)) / AUDIO_PATHS.length / r.seconds : 0,
      sent: f1.stream.sent - f0.stream.sent,
      late: f1.stream.late - f0.stream.late,
      maxLateMs: f1.stream.maxLateMs,
      senderCpuPercent: (100 * senderCpu) / r.seconds,
      overruns: svc.exits.overruns || 0,
      usPerPacket: (r.cpu * 1e6) / packets,
      switchesPerPacket: r.switches / packets,
      involuntaryPerPacket: r.involuntary / packets,
      cpuPercent: (100 * r.cpu) / r.seconds,
    };
  } finally {
    for (const c of [video, audio]) if (c) await c.close().catch(() => {});
    await svc.stop();
  }
}

// Our stack to our stack: rtcpeer in the far namespace sends the same packets at the same rate
// over eth0 to rtcpeer in the client namespace; both processes' CPU per packet received.
async function barePair(world, seconds) {
  const net = world.net;
  const p = net.path('eth0');
  const start = async (side, address) => {
    const proc = spawnInNs(net.ns(side), args.rtcpeer, [], { name: `rtcpeer@${side}` });
    await proc.waitFor((m) => m && m.event === 'ready', 30000, 'rtcpeer ready');
    const peer = new OurPeer(proc);
    await peer.request('create', { address, codecs: { video: ['h264'] } });
    return peer;
  };
  const farAddr = p.farAddr;
  const tx = await start('far', farAddr);
  const rx = await start('client', p.addr);
  let exits;
  try {
    await tx.request('addTrack', { kind: 'video' });
    const offer = await tx.request('offer', {});
    const answer = await rx.request('answer', { sdp: offer.sdp });
    await tx.request('setRemote', { type: 'answer', sdp: answer.sdp });
    await Promise.all([tx.request('waitState', { state: 'connected' }, 25000), rx.request('waitState', { state: 'connected' }, 25000)]);
    const pids = [tx.proc.pid, rx.proc.pid];
    exits = await new ExitWatch(args.exits, pids).ready();
    const frames = Math.ceil(opt.rate * (opt.warmup + seconds + 30));
    await tx.request('send', { kind: 'video', count: frames, fps: opt.rate, file: world.clip, maxPayload: 1200 });
    const received = async () => (await rx.request('stats')).tracks.reduce((n, t) => n + t.packets, 0);
    await until('packets at the bare receiver', async () => (await received()) > 0, 10000, 200);
    await sleep(opt.warmup * 1000);
    const r0 = await received();
    const win = new Window(pids, exits);
    win.open();
    await sleep(seconds * 1000);
    const r1 = await received();
    const [a, b] = await win.close();
    const packets = r1 - r0;
    return {
      packets,
      seconds: a.seconds,
      usPerPacket: ((a.cpu + b.cpu) * 1e6) / packets,
      switchesPerPacket: (a.switches + b.switches) / packets,
      sender: { cpuPercent: (100 * a.cpu) / a.seconds, threads: a.threads },
      receiver: { cpuPercent: (100 * b.cpu) / b.seconds, threads: b.threads },
    };
  } finally {
    if (exits) await exits.stop();
    await Promise.all([tx.close(), rx.close()]);
  }
}

// Many audio starts held open by the backend: the service's threads while they wait.
async function slowRequests(world, count) {
  await world.farCmd('reset');
  const svc = await new Service(world).start();
  let slow;
  try {
    await svc.switches([]);
    // A real client's offer without its candidates: the held sessions never try to connect.
    const peer = await startWeriftPeer(world.net.client, { config: { ...LOOPBACK, codecs: { audio: ['opus'] } }, send: ['audio'] });
    const { sdp } = await peer.request('offer', { media: [{ kind: 'audio', direction: 'sendonly' }] });
    await peer.close();
    const offer = path.join(world.work, 'slow-offer.sdp');
    fs.writeFileSync(offer, sdp.split('\r\n').filter((l) => !/^a=(candidate|end-of-candidates)/.test(l)).join('\r\n'));
    await sleep(2000);
    const idle = usage(svc.pid).threads;
    slow = nodeInNs(world.net.client, path.join(__dirname, 'slow.js'),
      ['--port', String(svc.port), '--count', String(count), '--cookie', world.cookie, '--offer', offer], { name: 'slow' });
    await slow.waitFor((l) => l && l.sent, 60000, 'slow requests sent');
    let peak = 0;
    let held = 0;
    const t0 = now();
    await until(`${count} held starts`, async () => {
      peak = Math.max(peak, usage(svc.pid).threads);
      held = (await world.farCmd('held')).held;
      return held >= count;
    }, 180000, 250).catch((err) => say(`slow requests: ${err.message}`));
    const heldAfter = (now() - t0) / 1000;
    // Held: the count while they all wait.
    for (let i = 0; i < 8; i++) {
      peak = Math.max(peak, usage(svc.pid).threads);
      await sleep(250);
    }
    await world.farCmd('release');
    const answered = await slow.waitFor((l) => l && l.answered !== undefined, 120000, 'slow answers');
    // Then until the count has stayed put for 3 s (at most 30 s).
    let after = usage(svc.pid).threads;
    for (let still = 0, i = 0; still < 3 && i < 30; i++) {
      await sleep(1000);
      const n = usage(svc.pid).threads;
      still = n === after ? still + 1 : 0;
      after = n;
    }
    return { count, held, heldAfterSeconds: heldAfter, idle, peak, after, statuses: answered.statuses };
  } finally {
    if (slow) await slow.stop(1000);
    await svc.stop();
  }
}

function pathLine(n, r, bare) {
  return `  ${n} path${n === 1 ? ' ' : 's'}: ${fixed(r.cpuPercent)} % of a core, ${fixed(r.usPerPacket)} us CPU and ` +
    `${fixed(r.switchesPerPacket, 2)} switches (${fixed(r.involuntaryPerPacket, 2)} involuntary) per delivered packet ` +
    `(${fixed(r.usPerPacket / bare, 2)}x the bare pair), ` +
    `${r.threads} threads, ${fixed(r.rssMb)} MB; delivered ${fixed(r.packets / r.seconds, 0)}/s of ${fixed(r.sent / r.seconds, 0)}/s sent, ` +
    `${r.endedThreads} threads ended (${fixed(r.endedSwitches / r.packets, 2)} of the switches per packet); audio ${fixed(r.audioPerPath, 0)}/s a path; sender ${fixed(r.senderCpuPercent)} % CPU, ` +
    `${r.late} packets sent over 2 ms late (at most ${fixed(r.maxLateMs)} ms)` +
    (r.overruns ? `; WARNING: ${r.overruns} exit-record overruns, switches undercounted` : '');
}

async function main() {
  requireRoot();
  say(`bench-service: ${args.binary}`);
  say(`  video ${opt.rate} packets/s of ${opt.payload} bytes per path, ${AUDIO_PATHS.length ? `audio 50/s over ${AUDIO_PATHS.join(' and ')}` : 'no audio'}; ` +
    `warm-up ${opt.warmup} s, windows ${opt.measure} s (bare pair ${opt.bare} s), soak ${opt.soak} s, ${opt.slow} slow requests`);
  const load = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).map(Number);
  // How busy the machine was: CPU time itself grows when it is.
  const out = { paths: {}, loadavg_start: load() };
  say(`  load average ${out.loadavg_start.join(' ')} on ${os.cpus().length} cores`);
  const world = await new World().up();
  let overruns = 0;
  try {
    const bares = [];
    const runs = {};
    for (const n of opt.paths) {
      const b = await barePair(world, opt.bare);
      bares.push(b);
      say(`  bare pair: ${fixed(b.usPerPacket)} us CPU and ${fixed(b.switchesPerPacket, 2)} switches per packet (both ends), ` +
        `${fixed(b.packets / b.seconds, 0)} packets/s; sender ${fixed(b.sender.cpuPercent)} %, receiver ${fixed(b.receiver.cpuPercent)} %`);
      runs[n] = await serviceRun(world, n, opt.measure);
      say(pathLine(n, runs[n], b.usPerPacket));
    }
    // One baseline for every ratio: the median of the bare windows, one before each run.
    const sorted = bares.map((b) => b.usPerPacket).sort((x, y) => x - y);
    const bare = sorted.length ? sorted[Math.floor(sorted.length / 2)] : NaN;
    out.bare_pair_us = fixed(bare, 2);
    out.bare_pair_switches_per_packet = fixed(bares.map((b) => b.switchesPerPacket).sort((x, y) => x - y)[Math.floor(bares.length / 2)], 3);
    for (const n of opt.paths) {
      const r = runs[n];
      out.paths[String(n)] = {
        us_per_packet: fixed(r.usPerPacket, 2),
        ratio: fixed(r.usPerPacket / bare, 2),
        switches_per_packet: fixed(r.switchesPerPacket, 3),
        involuntary_switches_per_packet: fixed(r.involuntaryPerPacket, 3),
        ended_thread_switches_per_packet: fixed(r.endedSwitches / r.packets, 3),
        threads: r.threads,
        cpu_percent: fixed(r.cpuPercent, 2),
        delivered_per_s: fixed(r.packets / r.seconds, 0),
        rss_mb: fixed(r.rssMb),
      };
      overruns += r.overruns;
    }

    if (opt.slow > 0) {
      const s = await slowRequests(world, opt.slow);
      say(`  ${s.count} slow requests: ${s.idle} threads idle, ${s.peak} while ${s.held} were held (all held after ${fixed(s.heldAfterSeconds)} s), ` +
        `${s.after} once their answers (${JSON.stringify(s.statuses)}) had settled`);
      out.slow_requests = s.count;
      out.slow_requests_held = s.held;
      out.slow_requests_threads = s.peak;
      out.slow_requests_threads_after = s.after;
      out.idle_threads = s.idle;
    }

    if (opt.soak > 0) {
      const r = await serviceRun(world, 2, opt.soak, 1000);
      say(`  soak ${opt.soak} s over 2 paths: threads ${r.start.threads} at warm-up end, peak ${r.threads}, ${r.end.threads} at the end ` +
        `(${r.idleThreads} never ran in the soak); RSS ${fixed(r.start.rssMb)} MB at warm-up end, ${fixed(r.end.rssMb)} MB at the end, ` +
        `peak ${fixed(r.rssMb)} MB; ${fixed(r.usPerPacket)} us CPU and ${fixed(r.switchesPerPacket, 2)} switches per delivered packet, ` +
        `delivered ${fixed(r.packets / r.seconds, 0)}/s, audio ${fixed(r.audioPerPath, 0)}/s a path`);
      out.soak_seconds = opt.soak;
      out.soak_threads = r.threads;
      out.soak_threads_start = r.start.threads;
      out.soak_idle_threads = r.idleThreads;
      out.rss_mb = fixed(r.end.rssMb);
      out.rss_mb_start = fixed(r.start.rssMb);
      out.soak_us_per_packet = fixed(r.usPerPacket, 2);
      out.soak_switches_per_packet = fixed(r.switchesPerPacket, 3);
      overruns += r.overruns;
    }
  } finally {
    await world.down();
  }
  if (overruns) out.exit_record_overruns = overruns;
  out.loadavg_end = load();
  say(`  load average ${out.loadavg_end.join(' ')} at the end`);
  // The agreed fields first, then the others.
  const { bare_pair_us: b, paths, soak_threads: st, rss_mb: rss, ...rest } = out;
  say(JSON.stringify({ bare_pair_us: b, paths, soak_threads: st, rss_mb: rss, ...rest, sender: opt.sender, audio_paths: AUDIO_PATHS.length }));
}

main().then(() => process.exit(0), (err) => {
  process.stderr.write(`bench-service: ${err.stack || err}\n`);
  process.exit(1);
});
