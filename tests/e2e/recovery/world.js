'use strict';
// The world of the recovery suites: one service in a two-path test network carrying an audio
// session (upload over eth0 and wlan0 to werift synchroniser peers) and a video session
// (download over both from werift SFU peers, merged for a werift client on loopback) at once;
// a fault on wlan0, and what each path did before, during and after it: when wlan0 carried
// current media again, the setups the backend saw for it, whether its far peers gave up, the
// service's open fds, and the healthy path's pace.
//
//   const w = await recoveryWorld(t, { prefix: 'e2e-rec' });
//   const f = await w.runFault({ kind: 'stall', seconds: 40, dir: 'out' }, { observeMs: 15000 });
//
// The faults (runFault's first argument), all on wlan0:
//   {kind: 'stall', seconds, dir, rate, lossIn}  the token bucket on one side or both
//   {kind: 'flap', times, downS, upS}            the link down and up again
//   {kind: 'loss', seconds, percent}             random loss both ways: bad, not dead
//   {kind: 'pause', seconds, spreadMs}           the SFU's source pauses on every path, wlan0's
//                                                last packet spreadMs before eth0's
//   {kind: 'stallThenLoss', seconds, percent, lossS, rate}  a stall of both sides whose lift
//                                                leaves percent loss both ways for lossS
//   {kind: 'peerSilent', seconds}                every SFU peer serving wlan0 sends nothing,
//                                                its ICE and DTLS kept
const fs = require('node:fs');
const path = require('node:path');
const { setup, until, sleep } = require('../video/harness');
const { startAudioClient } = require('../audio/world');
const { pace } = require('../stall/measure');
const { audioBack, videoBack, setupRule, whileFarWorked } = require('./measure');
const { now } = require('../lib/clock');

// The service's lines that tell why it set a path up again, and those it logs for each peer
// connection that ended (endedErrors: as a failure, at ERROR; closedByOwner: ended by the
// service itself), counted per fault.
const LOG_LINES = {
  endedErrors: (l) => l.includes(' level=ERROR msg="PeerConnection failed or closed, cancelling context"'),
  closedByOwner: (l) => l.includes('PeerConnection closed by its owner'),
  quiet: (l) => l.includes('Path carries nothing while another path does, setting it up again'),
  treatedFailed: (l) => l.includes('Peer connection treated as failed'),
};

const HEALTHY = 'eth0';
const FAULTED = 'wlan0';
const PATHS = [HEALTHY, FAULTED];
const AUDIO_SESSION = 'as-rec';
const VIDEO = { Id: 'vs-rec', TeamId: 'team-v', OrganisationId: 'org-v', EventId: 'ev-v', Type: 0, Height: 1080 };
// Access units a second the far side sends inside a window (video/far.js).
const WINDOW_AUS_PER_S = 50;
// The service's spacing between two setups of one path.
const SPACING_MS = 5000;
// A far peer's consent check interval that keeps its consent under 30 % loss both ways, so that
// the path is bad for both ends but dead for neither.
const LOSSY_CONSENT_S = 1;

// fn every everyMs in the background. pause() waits for the call in flight: each curl call is
// a connection the service accepts, so the service's fds are counted with none open.
function sampler(fn, everyMs) {
  let on = true;
  let paused = false;
  let inflight = Promise.resolve();
  (async () => {
    while (on) {
      if (!paused) {
        inflight = fn().catch(() => {});
        await inflight;
      }
      await sleep(everyMs);
    }
  })();
  return {
    async pause() { paused = true; await inflight; },
    resume() { paused = false; },
    async stop() { on = false; await inflight; },
  };
}

// What became, between from and to, of the far peers ([{peer, state, at}] of their state
// changes) that were connected at from: {fate, atMs} with fate "failed" (one gave up), "closed"
// (a setup of the service replaced it first), "connected" (all stayed) or "none" (none was
// connected at from); atMs after from.
function farFate(events, from, to) {
  const last = new Map();
  for (const e of events) if (e.at < from) last.set(e.peer, e.state);
  const live = new Set([...last].filter(([, st]) => st === 'connected').map(([peer]) => peer));
  if (!live.size) return { fate: 'none', atMs: null };
  for (const fate of ['failed', 'closed']) {
    const e = events.find((x) => live.has(x.peer) && x.state === fate && x.at >= from && x.at <= to);
    if (e) return { fate, atMs: e.at - from };
  }
  return { fate: 'connected', atMs: null };
}

function fateText({ fate, atMs }) {
  const at = atMs === null ? '' : ` ${(atMs / 1000).toFixed(1)} s in`;
  return { failed: `failed${at}`, closed: `replaced${at}`, connected: 'stayed connected', none: 'none connected at the start' }[fate];
}

// The process `ip netns exec` became (it execs the command, so normally the same pid).
function servicePid(pid) {
  const exe = (p) => { try { return path.basename(fs.readlinkSync(`/proc/${p}/exe`)); } catch { return ''; } };
  if (exe(pid) !== 'ip') return pid;
  const kids = fs.readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').trim().split(/\s+/).filter(Boolean);
  return Number(kids[0]);
}

// farConsentS: the far peers' consent check interval (far.js --consent-s), werift's 5 s unless
// given.
async function recoveryWorld(t, { prefix, farConsentS }) {
  const h = await setup(t, { prefix, farArgs: ['--audio-session', AUDIO_SESSION, ...(farConsentS ? ['--consent-s', String(farConsentS)] : [])] });
  const { net, call } = h;
  const sw = await call('PUT', '/network/interfaces', { Interfaces: PATHS.map((ID) => ({ ID, UploadEnabled: true, DownloadEnabled: true })) });
  if (sw.status !== 200) throw new Error(`switching the paths on: ${sw.status} ${sw.text}`);
  const pid = servicePid(h.svc.pid);
  const addrPath = new Map(net.info.paths.map((p) => [p.addr, p.name]));

  const { client: audio } = await startAudioClient({ net, call, defer: (fn) => t.after(fn) }, 'client-rec');
  const video = await h.startClient();
  await h.subscribe(video, VIDEO);

  // Audio connection id -> path: from the service's states and from the candidates it posts
  // (a path made again gets a new id, which may come and go between two samples).
  const audioPath = new Map();
  const states = []; // [{at, audio: {path: state}, video: {path: state}}]
  async function sampleStates() {
    const r = await call('GET', '/admin/connection-states', undefined, { maxTime: 5 });
    if (r.status !== 200 || !r.json) return;
    const s = { at: now(), audio: {}, video: {} };
    for (const c of r.json.connections) {
      const p = c.connection.networkInterface && c.connection.networkInterface.ID;
      if (c.connection.direction === 'send') {
        audioPath.set(c.connection.connectionID, p);
        s.audio[p] = c.connectionState;
      } else if (c.connection.eventId === VIDEO.EventId) s.video[p] = c.connectionState;
    }
    states.push(s);
  }
  async function requests() {
    const list = await h.requests();
    for (const q of list) {
      if (q.method !== 'POST' || !q.path.startsWith('/session/candidates/')) continue;
      const id = new URLSearchParams(q.query).get('connectionId');
      for (const c of (q.json && q.json.Candidates) || []) {
        const addr = String(c.candidate || '').split(' ')[4];
        if (id && addrPath.has(addr)) audioPath.set(id, addrPath.get(addr));
      }
    }
    return list;
  }
  const audioIds = (p) => [...audioPath].filter(([, x]) => x === p).map(([id]) => id);
  const arrivals = (p) => audioIds(p).flatMap((id) => h.rtp.get(id) || []);

  // The service's per-path video arrivals (first copies and duplicates), as its bonding
  // statistics count them.
  const bonding = []; // [{at, eth0, wlan0}]
  async function sampleBonding() {
    const r = await call('GET', '/admin/bonding', undefined, { maxTime: 5 });
    const at = now();
    const s = r.status === 200 && r.json && r.json.sessions.find((x) => x.sessionId === VIDEO.Id);
    if (!s) return;
    const row = { at };
    for (const m of s.bonding.mids) for (const p of m.paths) row[p.path] = (row[p.path] || 0) + p.accepted + p.duplicate;
    bonding.push(row);
  }
  // What each end put on wlan0's wire: the transmit packets of its veth end, from the
  // /proc/<pid>/net/dev of a process in that namespace ([{at, far, service}]). A stretch in which
  // an end sent next to nothing is the path dead at that end (its neighbour entry for the other
  // end failed under the loss, say), not the loss itself.
  const farPid = servicePid(h.far.pid);
  const txOf = (p, dev) => {
    const line = fs.readFileSync(`/proc/${p}/net/dev`, 'utf8').split('\n').find((l) => l.trim().startsWith(`${dev}:`));
    return line ? Number(line.split(':')[1].trim().split(/\s+/)[9]) : null;
  };
  const wire = [];
  async function sampleWire() {
    wire.push({ at: now(), far: txOf(farPid, `f-${FAULTED}`), service: txOf(pid, FAULTED) });
  }
  const samplers = [sampler(sampleBonding, 200), sampler(sampleStates, 1000), sampler(sampleWire, 100)];
  t.after(() => Promise.all(samplers.map((s) => s.stop())));

  const fdCount = () => fs.readdirSync(`/proc/${pid}/fd`).length;
  // The fewest over a few readings once no admin call of ours is open.
  async function quietFds() {
    await Promise.all(samplers.map((s) => s.pause()));
    await sleep(1500);
    let n = Infinity;
    for (let i = 0; i < 4; i++) {
      n = Math.min(n, fdCount());
      await sleep(250);
    }
    samplers.forEach((s) => s.resume());
    return n;
  }

  const sent = [];
  let sendsFrom = 0;
  async function sends() {
    const r = await audio.request('sends', { from: sendsFrom });
    sent.push(...r.sends);
    sendsFrom = r.next;
    return sent;
  }
  async function farHeld(since) {
    h.far.write(JSON.stringify({ cmd: 'held', since }));
    return (await h.far.waitFor((l) => l && l.reply === 'held', 10000, 'held')).held;
  }

  // Both paths carry audio (arrivals at the far side in the last second) and video (growing
  // counts over the last second).
  function carrying() {
    const t = now();
    const audioOn = PATHS.every((p) => arrivals(p).some((a) => a.at > t - 1000));
    const recent = bonding.filter((b) => b.at > t - 1500);
    const videoOn = recent.length > 1 && PATHS.every((p) => (recent[recent.length - 1][p] || 0) > (recent[0][p] || 0));
    return { audio: audioOn, video: videoOn };
  }
  async function waitCarrying(ms) {
    const start = now();
    let last = { audio: false, video: false };
    while (now() - start < ms) {
      last = carrying();
      if (last.audio && last.video) break;
      await sleep(250);
    }
    return { ...last, waitedMs: now() - start };
  }
  await until('both paths carrying audio and video', async () => {
    await sampleStates().catch(() => {});
    const c = carrying();
    return c.audio && c.video;
  }, 40000, 500);

  // Applies the fault, returns when it was lifted (one time per "up" of a flapping link) and
  // until when each lift was watched.
  async function apply(fault, observeMs) {
    const lifts = [];
    if (fault.kind === 'stall') {
      if (fault.lossIn) await net.loss(FAULTED, fault.lossIn, 'in');
      await net.stall(FAULTED, true, fault.dir, fault.rate);
      await sleep(fault.seconds * 1000);
      await net.stall(FAULTED, false, fault.dir);
      if (fault.lossIn) await net.loss(FAULTED, 0, 'in');
      // The stall ends once the command is back.
      lifts.push(now());
      await sleep(observeMs);
      return { lifts, untils: [now()] };
    }
    if (fault.kind === 'loss') {
      await net.loss(FAULTED, fault.percent, 'both');
      await sleep(fault.seconds * 1000);
      await net.loss(FAULTED, 0, 'both');
      lifts.push(now());
      await sleep(observeMs);
      return { lifts, untils: [now()] };
    }
    if (fault.kind === 'stallThenLoss') {
      await net.stall(FAULTED, true, 'both', fault.rate);
      await sleep(fault.seconds * 1000);
      // The loss is in place when the queues start moving again.
      await net.loss(FAULTED, fault.percent, 'both');
      await net.stall(FAULTED, false, 'both');
      lifts.push(now());
      await sleep(fault.lossS * 1000);
      await net.loss(FAULTED, 0, 'both');
      await sleep(observeMs);
      return { lifts, untils: [now()] };
    }
    if (fault.kind === 'pause') {
      const pause = await h.farCmd('pause', { ms: fault.seconds * 1000, spreadMs: fault.spreadMs, first: FAULTED }, fault.seconds * 1000 + fault.spreadMs + 30000);
      lifts.push(pause.resumedAt);
      await sleep(observeMs);
      return { lifts, untils: [now()], pause };
    }
    if (fault.kind === 'peerSilent') {
      await h.farCmd('plan', { path: FAULTED, plan: { silent: true } });
      await sleep(fault.seconds * 1000);
      await h.farCmd('plan', { path: FAULTED, plan: {} });
      lifts.push(now());
      await sleep(observeMs);
      return { lifts, untils: [now()] };
    }
    if (fault.kind === 'flap') {
      const untils = [];
      for (let i = 0; i < fault.times; i++) {
        if (i > 0) untils.push(now());
        await net.link(FAULTED, 'down');
        await sleep(fault.downS * 1000);
        await net.link(FAULTED, 'up');
        lifts.push(now());
        await sleep(fault.upS * 1000);
      }
      await sleep(Math.max(0, observeMs - fault.upS * 1000));
      untils.push(now());
      return { lifts, untils };
    }
    throw new Error(`unknown fault ${fault.kind}`);
  }
  const faultMs = (f) => {
    if (f.kind === 'flap') return f.times * (f.downS + f.upS) * 1000;
    if (f.kind === 'stallThenLoss') return (f.seconds + f.lossS) * 1000;
    if (f.kind === 'pause') return f.seconds * 1000 + f.spreadMs;
    return f.seconds * 1000;
  };
  // How long of the fault the source is quiet: the window of access units leaves it out.
  const pausedMs = (f) => (f.kind === 'pause' ? f.seconds * 1000 : 0);
  // The share of wlan0's packets that a loss in place at the lift lets through: a path back
  // under loss delivers no more than that.
  const deliveredAtLift = (f) => (f.kind === 'stallThenLoss' ? 1 - f.percent / 100 : 1);

  // One fault on wlan0 and its figures. preMs of calm first; after the (last) lift observeMs.
  async function runFault(fault, { observeMs = 15000, preMs = 3000 } = {}) {
    const before = await waitCarrying(45000);
    const fds0 = await quietFds();
    const mark = (await video.request('count')).n;
    // The SFU sends at full rate for the whole case, so that a path's arrivals have a pace.
    const aus = Math.ceil(((preMs + faultMs(fault) - pausedMs(fault) + observeMs) / 1000 + 3) * WINDOW_AUS_PER_S);
    const windowDone = h.farCmd('window', { aus }, aus * 100 + pausedMs(fault) + 60000);
    const t0 = now();
    await sleep(preMs);
    const t1 = now();
    const log0 = h.logs.length;
    const { lifts, untils, pause } = await apply(fault, observeMs);
    const log1 = h.logs.length;
    const tEnd = untils[untils.length - 1];
    const lastLift = lifts[lifts.length - 1];
    const fds1 = await quietFds();
    const w = await windowDone;
    const reqs = await requests();
    await sampleStates().catch(() => {});
    const sentNow = await sends();

    // Audio
    const delivered = deliveredAtLift(fault);
    const audioBackMs = lifts.map((lift, i) => audioBack(sentNow, arrivals(HEALTHY), arrivals(FAULTED), { after: lift, until: untils[i], delivered }));
    const heldFar = await farHeld(t0);
    const audioHealthy = pace(sentNow, arrivals(HEALTHY).map((a) => ({ key: a.seq, at: a.at })), { from: t1, to: tEnd - 1000, held: heldFar });
    const adds = reqs.filter((q) => q.method === 'POST' && q.path === '/media-mixing/add-network-connection');
    const addPath = (q) => audioPath.get(((q.json && q.json.SdpOffers) || [])[0]?.connectionID) || 'unknown';
    const audioSetups = adds.filter((q) => addPath(q) === FAULTED).map((q) => q.at);
    const audioHealthySetups = adds.filter((q) => addPath(q) === HEALTHY).map((q) => q.at);

    // Video
    const videoBackMs = lifts.map((lift, i) => videoBack(bonding, { path: FAULTED, healthy: HEALTHY, after: lift, until: untils[i], delivered }));
    // What wlan0 got in the first second after the (last) lift and afterwards: a queue's
    // burst, or a stream.
    const countAt = (x) => { const b = bonding.filter((r) => r.at <= x).pop(); return (b && b[FAULTED]) || 0; };
    const videoAfter = { firstS: countAt(lastLift + 1000) - countAt(lastLift), rest: countAt(tEnd) - countAt(lastLift + 1000) };
    // The longest the service heard no video over wlan0 during the fault ({ms, atS}: from the
    // last sample that grew to the next one that did): what 30 % loss alone leaves is a few
    // tenths of a second.
    const quiet = { ms: 0, atS: null };
    let grewAt = t1;
    const close = (to) => {
      if (to - grewAt > quiet.ms) Object.assign(quiet, { ms: Math.round(to - grewAt), atS: +((grewAt - t1) / 1000).toFixed(1) });
    };
    let closed = false;
    for (let i = 1; i < bonding.length && !closed; i++) {
      const [a, b] = [bonding[i - 1], bonding[i]];
      if (b.at < t1 || (b[FAULTED] || 0) === (a[FAULTED] || 0)) continue;
      close(Math.min(a.at, lastLift));
      closed = a.at >= lastLift;
      grewAt = b.at;
    }
    if (!closed) close(lastLift);
    const got = (await video.request('packets', { from: mark })).packets;
    const { held: heldClient } = await video.request('held', { since: t0 });
    const videoHealthy = pace(w.packets.map(([seq, , , at]) => [seq, at]), got.map(([seq, , , , at]) => ({ key: seq, at })), { from: t1, to: tEnd - 1000, held: heldClient });
    const subs = reqs.filter((q) => q.method === 'POST' && q.path.startsWith('/webrtc/webrtc-video/subscribe-sfu/') && q.json && q.json.Id !== undefined);
    const videoSetups = subs.filter((q) => q.json.NetworkInterfaceId === FAULTED).map((q) => q.at);
    const videoHealthySetups = subs.filter((q) => q.json.NetworkInterfaceId === HEALTHY).map((q) => q.at);

    // What became of the far peers of wlan0 that were connected when the fault began.
    const syncEvents = h.events.filter((e) => e.event === 'syncState' && audioPath.get(e.connectionId) === FAULTED);
    const sfuEvents = h.events.filter((e) => e.event === 'sfuState' && e.path === FAULTED);
    const syncFate = farFate(syncEvents, t1, lastLift);
    const sfuFate = farFate(sfuEvents, t1, lastLift);
    const lastStates = states[states.length - 1] || { audio: {}, video: {} };

    const secsIn = (times) => times.map((x) => +((x - t1) / 1000).toFixed(1));
    const rule = (times) => ({ ...setupRule(times, { from: t1, to: tEnd, spacingMs: SPACING_MS, bound: 1 + Math.floor(faultMs(fault) / SPACING_MS) }), atS: secsIn(times.filter((x) => x >= t1 && x <= tEnd)) });
    const during = (times) => times.filter((x) => x >= t1 && x <= lastLift).length;
    // Every state sample from the fault's start to the end that reported a path failed.
    const failedAt = (kind, p) => states.filter((s) => s.at >= t1 && s.at <= tEnd && s[kind][p] === 'failed').map((s) => s.at);
    // The longest stretch of the fault in which an end sent at most one packet a sample on wlan0.
    const wireQuiet = (end) => {
      const q = { ms: 0, atS: null };
      let from = null;
      for (let i = 1; i < wire.length; i++) {
        const [a, b] = [wire[i - 1], wire[i]];
        if (b.at < t1 || a.at > lastLift || a[end] === null || b[end] === null) continue;
        if (b[end] - a[end] <= 1) {
          if (from === null) from = a.at;
          if (b.at - from > q.ms) Object.assign(q, { ms: Math.round(b.at - from), atS: +((from - t1) / 1000).toFixed(1) });
        } else from = null;
      }
      return q;
    };
    // One kind's setups of either path and failed reports; farWorked: those of wlan0 while its
    // far peer still worked (see whileFarWorked).
    const judged = (kind, setups, healthySetups, events) => ({
      setups: rule(setups),
      setupsDuring: during(setups),
      healthySetups: rule(healthySetups),
      failedS: secsIn(failedAt(kind, FAULTED)),
      healthyFailedS: secsIn(failedAt(kind, HEALTHY)),
      farWorked: {
        setupsS: secsIn(whileFarWorked(setups.filter((x) => x >= t1 && x <= tEnd), events)),
        failedS: secsIn(whileFarWorked(failedAt(kind, FAULTED), events)),
      },
    });
    const lines = h.logs.slice(log0, log1);
    const logCounts = Object.fromEntries(Object.entries(LOG_LINES).map(([k, is]) => [k, lines.filter(is).length]));
    // The service's warnings and errors meanwhile, and the connections it closed itself (the
    // first 300), for the figures' record.
    const logLines = lines.filter((l) => / level=(WARN|ERROR) /.test(l) || LOG_LINES.closedByOwner(l)).slice(0, 300);
    return {
      fault,
      before,
      // When the fault began (lib/clock.js ms): every "s in" below counts from here.
      startAt: t1,
      liftsS: lifts.map((x) => +((x - t1) / 1000).toFixed(1)),
      fds: { before: fds0, after: fds1 },
      logs: logCounts,
      logLines,
      wireQuiet: { far: wireQuiet('far'), service: wireQuiet('service') },
      ...(pause ? { pause: { quietS: Object.fromEntries(Object.entries(pause.quiet).map(([p, at]) => [p, +((at - t1) / 1000).toFixed(2)])), resumedS: +((pause.resumedAt - t1) / 1000).toFixed(2) } } : {}),
      audio: {
        backMs: audioBackMs,
        ...judged('audio', audioSetups, audioHealthySetups, syncEvents),
        unknownSetups: adds.filter((q) => q.at >= t1 && addPath(q) === 'unknown').length,
        far: syncFate,
        reported: lastStates.audio[FAULTED] || 'absent',
        healthy: audioHealthy,
      },
      video: {
        backMs: videoBackMs,
        after: videoAfter,
        quietest: quiet,
        ...judged('video', videoSetups, videoHealthySetups, sfuEvents),
        far: sfuFate,
        reported: lastStates.video[FAULTED] || 'absent',
        healthy: videoHealthy,
      },
    };
  }

  return { ...h, audio, video, pid, runFault, waitCarrying, quietFds, audioPath };
}

module.exports = { recoveryWorld, fateText, HEALTHY, FAULTED, SPACING_MS, LOSSY_CONSENT_S };
