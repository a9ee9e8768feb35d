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
const fs = require('node:fs');
const path = require('node:path');
const { setup, until, sleep } = require('../video/harness');
const { startAudioClient } = require('../audio/world');
const { pace } = require('../stall/measure');
const { audioBack, videoBack, setupRule } = require('./measure');
const { now } = require('../lib/clock');

const HEALTHY = 'eth0';
const FAULTED = 'wlan0';
const PATHS = [HEALTHY, FAULTED];
const AUDIO_SESSION = 'as-rec';
const VIDEO = { Id: 'vs-rec', TeamId: 'team-v', OrganisationId: 'org-v', EventId: 'ev-v', Type: 0, Height: 1080 };
// Access units a second the far side sends inside a window (video/far.js).
const WINDOW_AUS_PER_S = 50;
// The service's spacing between two setups of one path.
const SPACING_MS = 5000;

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

async function recoveryWorld(t, { prefix }) {
  const h = await setup(t, { prefix, farArgs: ['--audio-session', AUDIO_SESSION] });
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
  const samplers = [sampler(sampleBonding, 200), sampler(sampleStates, 1000)];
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
  const faultMs = (f) => (f.kind === 'stall' ? f.seconds * 1000 : f.times * (f.downS + f.upS) * 1000);

  // One fault on wlan0 and its figures. preMs of calm first; after the (last) lift observeMs.
  async function runFault(fault, { observeMs = 15000, preMs = 3000 } = {}) {
    const before = await waitCarrying(45000);
    const fds0 = await quietFds();
    const mark = (await video.request('count')).n;
    // The SFU sends at full rate for the whole case, so that a path's arrivals have a pace.
    const aus = Math.ceil(((preMs + faultMs(fault) + observeMs) / 1000 + 3) * WINDOW_AUS_PER_S);
    const windowDone = h.farCmd('window', { aus }, aus * 100 + 60000);
    const t0 = now();
    await sleep(preMs);
    const t1 = now();
    const { lifts, untils } = await apply(fault, observeMs);
    const tEnd = untils[untils.length - 1];
    const lastLift = lifts[lifts.length - 1];
    const fds1 = await quietFds();
    const w = await windowDone;
    const reqs = await requests();
    await sampleStates().catch(() => {});
    const sentNow = await sends();

    // Audio
    const audioBackMs = lifts.map((lift, i) => audioBack(sentNow, arrivals(HEALTHY), arrivals(FAULTED), { after: lift, until: untils[i] }));
    const heldFar = await farHeld(t0);
    const audioHealthy = pace(sentNow, arrivals(HEALTHY).map((a) => ({ key: a.seq, at: a.at })), { from: t1, to: tEnd - 1000, held: heldFar });
    const adds = reqs.filter((q) => q.method === 'POST' && q.path === '/media-mixing/add-network-connection');
    const addPath = (q) => audioPath.get(((q.json && q.json.SdpOffers) || [])[0]?.connectionID) || 'unknown';
    const audioSetups = adds.filter((q) => addPath(q) === FAULTED).map((q) => q.at);

    // Video
    const videoBackMs = lifts.map((lift, i) => videoBack(bonding, { path: FAULTED, healthy: HEALTHY, after: lift, until: untils[i] }));
    // What wlan0 got in the first second after the (last) lift and afterwards: a queue's
    // burst, or a stream.
    const countAt = (x) => { const b = bonding.filter((r) => r.at <= x).pop(); return (b && b[FAULTED]) || 0; };
    const videoAfter = { firstS: countAt(lastLift + 1000) - countAt(lastLift), rest: countAt(tEnd) - countAt(lastLift + 1000) };
    const got = (await video.request('packets', { from: mark })).packets;
    const { held: heldClient } = await video.request('held', { since: t0 });
    const videoHealthy = pace(w.packets.map(([seq, , , at]) => [seq, at]), got.map(([seq, , , , at]) => ({ key: seq, at })), { from: t1, to: tEnd - 1000, held: heldClient });
    const subs = reqs.filter((q) => q.method === 'POST' && q.path.startsWith('/webrtc/webrtc-video/subscribe-sfu/') && q.json && q.json.Id !== undefined);
    const videoSetups = subs.filter((q) => q.json.NetworkInterfaceId === FAULTED).map((q) => q.at);

    // What became of the far peers of wlan0 that were connected when the fault began.
    const syncFate = farFate(h.events.filter((e) => e.event === 'syncState' && audioPath.get(e.connectionId) === FAULTED), t1, lastLift);
    const sfuFate = farFate(h.events.filter((e) => e.event === 'sfuState' && e.path === FAULTED), t1, lastLift);
    const lastStates = states[states.length - 1] || { audio: {}, video: {} };

    const rule = (times) => ({ ...setupRule(times, { from: t1, to: tEnd, spacingMs: SPACING_MS, bound: 1 + Math.floor(faultMs(fault) / SPACING_MS) }), atS: times.filter((x) => x >= t1 && x <= tEnd).map((x) => +((x - t1) / 1000).toFixed(1)) });
    return {
      fault,
      before,
      liftsS: lifts.map((x) => +((x - t1) / 1000).toFixed(1)),
      fds: { before: fds0, after: fds1 },
      audio: {
        backMs: audioBackMs,
        setups: rule(audioSetups),
        unknownSetups: adds.filter((q) => q.at >= t1 && addPath(q) === 'unknown').length,
        far: syncFate,
        reported: lastStates.audio[FAULTED] || 'absent',
        healthy: audioHealthy,
      },
      video: {
        backMs: videoBackMs,
        after: videoAfter,
        setups: rule(videoSetups),
        far: sfuFate,
        reported: lastStates.video[FAULTED] || 'absent',
        healthy: videoHealthy,
      },
    };
  }

  return { ...h, audio, video, pid, runFault, waitCarrying, quietFds, audioPath };
}

module.exports = { recoveryWorld, fateText, HEALTHY, FAULTED, SPACING_MS };
