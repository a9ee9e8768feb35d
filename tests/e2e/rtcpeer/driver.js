'use strict';
// Controller for the rtcpeer driver (rtcpeer.cpp): one of our peer connections in a
// namespace, driven by JSON lines like the werift runner.
//
//   const ours = await startOurPeer(ns, { loopback: true, srtpProfiles: ['SRTP_AEAD_AES_128_GCM'] });
//   const { sdp } = await ours.request('answer', { sdp: offer });
//   ours.on('candidate', (e) => ...);
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { spawnInNs } = require('../lib');
const { JsonLinesPeer } = require('../lib/jsonlines-peer');
const { now } = require('../lib/clock');

// The driver's path: first argument of the test script, else the usual build location.
function driverPath() {
  const arg = process.argv[2];
  if (arg) return arg;
  const build = process.env.STREAMHOP_BUILD_DIR;
  if (build) return path.join(build, 'tests/e2e/rtcpeer/rtcpeer');
  throw new Error('rtcpeer driver path not given');
}

class OurPeer extends JsonLinesPeer {
  constructor(proc) {
    super(proc, 'rtcpeer', { answer: 8000, exit: 2000 });
  }
}

async function startOurPeer(ns, options = {}) {
  const proc = spawnInNs(ns, driverPath(), [], { name: `rtcpeer@${ns}` });
  await proc.waitFor((m) => m && m.event === 'ready', 30000, 'rtcpeer ready');
  const peer = new OurPeer(proc);
  await peer.request('create', options);
  return peer;
}

// Candidates of one side handed to the other once its remote description is set; both sides'
// "candidate" events carry {candidate, sdpMid, sdpMLineIndex}.
class Trickle {
  constructor(add) {
    this.add = add;
    this.ready = false;
    this.pending = [];
    this.added = 0;
  }

  push(c) {
    if (!c || !c.candidate) return;
    if (this.ready) this.send(c); else this.pending.push(c);
  }

  send(c) {
    this.added++;
    this.add(c).catch((err) => process.stderr.write(`trickle: ${err.message}\n`));
  }

  open() {
    this.ready = true;
    for (const c of this.pending.splice(0)) this.send(c);
  }
}

// A short H.264 clip (Annex B, constrained baseline, an IDR with parameter sets every half
// second), encoded once per test run.
function makeH264Clip(dir) {
  const file = path.join(dir || fs.mkdtempSync(path.join(os.tmpdir(), 'shp-h264-')), 'clip.h264');
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i',
    'testsrc=size=320x240:rate=30', '-t', '2', '-c:v', 'libx264', '-profile:v', 'baseline',
    '-pix_fmt', 'yuv420p', '-tune', 'zerolatency', '-x264-params', 'keyint=15:min-keyint=15:repeat-headers=1:aud=1',
    '-bsf:v', 'h264_mp4toannexb', '-f', 'h264', file]);
  return file;
}

function requireTool(file) {
  if (!fs.existsSync(file)) {
    process.stdout.write(`skipped: no ${file}\n`);
    process.exit(77);
  }
}

// Records that the test calls in order after it: cleanups last-in first-out.
function cleanupStack(t) {
  const cleanups = [];
  t.after(async () => {
    for (const fn of cleanups.reverse()) {
      try { await fn(); } catch (err) { process.stderr.write(`cleanup: ${err.message}\n`); }
    }
  });
  return (fn) => cleanups.push(fn);
}

async function poll(check, timeoutMs, what) {
  const end = now() + timeoutMs;
  let last;
  for (;;) {
    last = await check();
    if (last && last.done) return last.value;
    if (now() > end) throw new Error(`timed out waiting for ${what}: ${JSON.stringify(last && last.value)}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Our inbound-rtp and outbound-rtp entries by kind from a stats reply.
function ourRtp(stats, type, kind) {
  return Object.values(stats.pc).filter((s) => s.type === type && s.kind === kind);
}

module.exports = { startOurPeer, OurPeer, Trickle, makeH264Clip, requireTool, cleanupStack, poll, ourRtp, driverPath };
