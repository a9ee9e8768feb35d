'use strict';
// The verdicts the recovery cases share on one fault's figures (world.js runFault), each
// [what, ok, detail, options] for a subtest of its own.
const { fmt, keptPace } = require('../stall/measure');
const { fateText } = require('./world');

// Back within 8 s of the lift at worst: one spacing and one setup, when a timer phase forces it.
const BACK_WORST_MS = 8000;
// Consent expires after 30 s without answers: a fault 5 s longer outlasts the far peer.
const CONSENT_MS = 30000;
const FD_SLACK = 2;
const PEER = { audio: 'synchroniser', video: 'SFU' };

const s1 = (ms) => (ms === null ? 'not back' : `${(ms / 1000).toFixed(1)} s`);

// The healthy path untouched, no fds left behind.
function healthyChecks(f, fault = 'the fault') {
  return [
    [`both paths carried audio and video before ${fault}`, f.before.audio && f.before.video, JSON.stringify(f.before)],
    ['eth0 kept the audio pace', keptPace(f.audio.healthy), fmt(f.audio.healthy)],
    ['eth0 lost no audio', f.audio.healthy.received >= 0.95 * f.audio.healthy.expected, fmt(f.audio.healthy)],
    ['eth0 kept the video pace', keptPace(f.video.healthy), fmt(f.video.healthy)],
    ['the service\'s fds at the end are those at the start', Math.abs(f.fds.after - f.fds.before) <= FD_SLACK, `${f.fds.before} -> ${f.fds.after}`],
  ];
}

// wlan0 carried current media of each kind within ms of the (first) lift.
function backChecks(f, { ms = BACK_WORST_MS, after = 'the lift', kinds = ['audio', 'video'] } = {}) {
  return kinds.map((kind) => {
    const [back] = f[kind].backMs;
    return [`wlan0 carried current ${kind} within ${ms / 1000} s of ${after}`, back !== null && back <= ms, s1(back)];
  });
}

const spacingChecks = (f, kinds = ['audio', 'video']) => kinds.map((kind) => [`${kind} setups of wlan0 one per spacing at most`, f[kind].setups.ok, JSON.stringify(f[kind].setups)]);

// The fault did what it is for: the far peers connected when it began did not outlast it (they
// gave up when their consent expired, or a setup of the service replaced them first).
function farGaveUpChecks(f, faultMs, fault = 'the fault') {
  const long = faultMs > CONSENT_MS + 5000;
  return ['audio', 'video'].map((kind) => {
    const far = f[kind].far;
    const skip = (!long && `${fault} is shorter than consent takes to expire`) || (far.fate === 'none' && `none was connected when ${fault} began`);
    return [`wlan0's ${PEER[kind]} peer went failed or was replaced`, far.fate === 'failed' || far.fate === 'closed', fateText(far), { skip }];
  });
}

// What each fault of a session left behind adds up: the fds after the last against those
// before the first (fds: each fault's {before, after}).
function sessionFdsChecks(fds, fault = 'fault') {
  if (fds.length < 2) return [];
  const [first, last] = [fds[0].before, fds[fds.length - 1].after];
  return [[`the service's fds after every ${fault} are those before the first`, Math.abs(last - first) <= FD_SLACK, `${first} -> ${last}`]];
}

module.exports = { healthyChecks, backChecks, spacingChecks, farGaveUpChecks, sessionFdsChecks, s1, BACK_WORST_MS, PEER };
