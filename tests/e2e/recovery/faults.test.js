// Faults on wlan0 that are no reason to set it up again, and one that is, while the service
// carries an audio session and a video session over eth0 and wlan0 (recovery/world.js):
//
//   node faults.test.js loss        30 % loss both ways: a bad path that still delivers is kept
//   node faults.test.js pause       the SFU's source pauses on every path, the paths going quiet
//                                   hundreds of ms apart: a pause is nobody's failure
//   node faults.test.js stallloss   a stall of both sides that outlasts the far peers, lifted
//                                   into 30 % loss: the path is back within 8 s all the same
//   node faults.test.js silent      wlan0's SFU peers send nothing, ICE and DTLS kept: the
//                                   re-setups back off, and the path is back at once when they
//                                   send again
// Environment (durations in seconds): RECOVERY_LOSS "SECONDS:PERCENT" (default 60:30),
// RECOVERY_PAUSES "SECONDS:SPREAD_MS,..." (default 20:600,5:600), RECOVERY_STALL_LOSS
// "STALL:PERCENT:LOSS" (default 40:30:15), RECOVERY_SILENT_S (default 60), RECOVERY_OBSERVE_S
// (how long after the fault is watched; by default just long enough to tell a path back at the
// bound: 11 s, 6 s after a silence, 3 s after a stall's loss, which itself is watched).
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { requireRoot } = require('../lib');
const { requireBinary } = require('../lib/service');
const { fmt } = require('../stall/measure');
const { recoveryWorld, fateText, LOSSY_CONSENT_S } = require('./world');
const { healthyChecks, backChecks, spacingChecks, farGaveUpChecks, sessionFdsChecks, s1, PEER } = require('./checks');

requireRoot();
requireBinary();

const CASE = process.argv[2];
const env = (name, fallback) => process.env[name] || fallback;
const nums = (text) => text.split(':').map(Number);
const OBSERVE_MS = process.env.RECOVERY_OBSERVE_S ? Number(process.env.RECOVERY_OBSERVE_S) * 1000 : undefined;

// A path set up again and again without delivering backs off: no more setups than this in a
// minute (over a shorter silence, the same share of it).
const SETUPS_PER_MINUTE = 6;
// A path that never went away carries media again this soon after its peer sends again.
const RESUME_MS = 1000;

const setupsText = (k) => `${k.setupsDuring} during the fault, ${JSON.stringify(k.setups)}`;

// wlan0 is judged while its far peer worked: once one gave up on its own (its consent expired),
// a setup is right (measure.js, whileFarWorked). An audio setup whose path the world could not
// tell counts against wlan0, the faulted one.
function noSetups(kind, k) {
  const n = k.farWorked.setupsS.length + (k.unknownSetups || 0);
  return [`no ${kind} setup of wlan0 while its ${PEER[kind]} peer worked`, n === 0,
    `at ${JSON.stringify(k.farWorked.setupsS)} s${k.unknownSetups ? `, ${k.unknownSetups} of no known path` : ''}; all: ${JSON.stringify(k.setups)}; far peer ${fateText(k.far)}`];
}
function neverFailed(kind, k) {
  return [`wlan0's ${kind} connection never reported failed while its ${PEER[kind]} peer worked`, k.farWorked.failedS.length === 0,
    `failed at ${JSON.stringify(k.farWorked.failedS)} s; all: ${JSON.stringify(k.failedS)}; far peer ${fateText(k.far)}`];
}

// Each case: its faults (name, fault, run options) and the checks of one fault's figures.
const CASES = {
  loss() {
    const [seconds, percent] = nums(env('RECOVERY_LOSS', '60:30'));
    return {
      title: `${percent} % loss both ways on wlan0 for ${seconds} s`,
      faults: [[`${percent} % for ${seconds} s`, { kind: 'loss', seconds, percent }, { observeMs: OBSERVE_MS ?? 11000 }]],
      checks: (f) => [
        noSetups('audio', f.audio),
        noSetups('video', f.video),
        neverFailed('audio', f.audio),
        neverFailed('video', f.video),
        ...backChecks(f, { after: 'the loss\'s end' }),
      ],
    };
  },
  pause() {
    const pauses = env('RECOVERY_PAUSES', '20:600,5:600').split(',').map(nums);
    return {
      title: `the source paused on every path for ${pauses.map(([s, ms]) => `${s} s (${ms} ms spread)`).join(', then ')}`,
      faults: pauses.map(([seconds, spreadMs]) => [`${seconds} s pause, ${spreadMs} ms spread`, { kind: 'pause', seconds, spreadMs }, { observeMs: OBSERVE_MS ?? 11000 }]),
      checks: (f) => [
        noSetups('video', f.video),
        ['no video setup of eth0', f.video.healthySetups.count === 0, JSON.stringify(f.video.healthySetups)],
        noSetups('audio', f.audio),
        neverFailed('video', f.video),
        ['eth0\'s video connection never reported failed', f.video.healthyFailedS.length === 0, `failed at ${JSON.stringify(f.video.healthyFailedS)} s`],
        ...backChecks(f, { after: 'the source\'s resuming', kinds: ['video'] }),
      ],
    };
  },
  stallloss() {
    const [seconds, percent, lossS] = nums(env('RECOVERY_STALL_LOSS', '40:30:15'));
    return {
      title: `wlan0 stalled both ways for ${seconds} s, then ${percent} % loss both ways for ${lossS} s`,
      faults: [[`${seconds} s stall, ${percent} % loss`, { kind: 'stallThenLoss', seconds, percent, lossS }, { observeMs: OBSERVE_MS ?? 3000 }]],
      checks: (f) => [
        ...backChecks(f, { after: 'the stall\'s lift, under the loss' }),
        ...spacingChecks(f),
        ...farGaveUpChecks(f, seconds * 1000, 'the stall'),
      ],
    };
  },
  silent() {
    const seconds = Number(env('RECOVERY_SILENT_S', '60'));
    const bound = Math.ceil((SETUPS_PER_MINUTE * seconds) / 60);
    return {
      title: `wlan0's SFU peers silent for ${seconds} s`,
      faults: [[`silent ${seconds} s`, { kind: 'peerSilent', seconds }, { observeMs: OBSERVE_MS ?? 6000 }]],
      checks: (f) => [
        [`at most ${bound} video setups of wlan0 while it was silent`, f.video.setupsDuring <= bound, setupsText(f.video)],
        ...spacingChecks(f, ['video']),
        ...backChecks(f, { ms: RESUME_MS, after: 'its peer sending again', kinds: ['video'] }),
        noSetups('audio', f.audio),
        neverFailed('audio', f.audio),
        ['no ERROR line for a peer connection the service replaced itself', f.logs.endedErrors === 0, JSON.stringify(f.logs)],
      ],
    };
  },
};

if (!CASES[CASE]) throw new Error(`case must be one of ${Object.keys(CASES).join(', ')}, not ${CASE}`);
const c = CASES[CASE]();

test(`recovery: ${c.title}`, { timeout: 900000 }, async (t) => {
  const w = await recoveryWorld(t, { prefix: `e2e-rf-${CASE}`, farConsentS: LOSSY_CONSENT_S });
  t.after(() => w.net.stall('wlan0', false, 'both').catch(() => {}));
  t.after(() => w.net.loss('wlan0', 0).catch(() => {}));
  t.after(() => w.farCmd('plan', { path: 'wlan0', plan: {} }).catch(() => {}));
  const fds = [];
  for (const [name, fault, opts] of c.faults) {
    const f = await w.runFault(fault, opts);
    fds.push(f.fds);
    t.diagnostic(`${name}: before ${JSON.stringify(f.before)}; fds ${f.fds.before} -> ${f.fds.after}; lifts at ${JSON.stringify(f.liftsS)} s; ` +
      `service log ${JSON.stringify(f.logs)}${f.pause ? `; pause ${JSON.stringify(f.pause)}` : ''}`);
    for (const kind of ['audio', 'video']) {
      const k = f[kind];
      t.diagnostic(`${name} ${kind}: wlan0 back after ${s1(k.backMs[0])}; setups of wlan0 ${setupsText(k)} (while its far peer worked: at ${JSON.stringify(k.farWorked.setupsS)} s), ` +
        `of eth0 ${JSON.stringify(k.healthySetups)}; reported failed at ${JSON.stringify(k.failedS)} s (eth0 ${JSON.stringify(k.healthyFailedS)}), ${k.reported} at the end; ` +
        `far peer ${fateText(k.far)}; eth0 ${fmt(k.healthy)}`);
    }
    if (f.audio.unknownSetups) t.diagnostic(`${name}: ${f.audio.unknownSetups} audio setups of no known path`);
    const q = f.video.quietest;
    const wq = (e) => (e.ms ? `${e.ms} ms at most (from ${e.atS} s)` : 'never');
    t.diagnostic(`${name}: the service heard video over wlan0 ${q.ms ? `in every sample but for ${q.ms} ms at most (from ${q.atS} s)` : 'in every sample'} during the fault; ` +
      `wlan0's wire was quiet from the far end ${wq(f.wireQuiet.far)}, from the service ${wq(f.wireQuiet.service)}`);
    // Every check is its own subtest, so that one failing shows the others' verdicts too.
    for (const [what, ok, detail, opts2 = {}] of [...healthyChecks(f), ...c.checks(f)]) {
      await t.test(`${name}: ${what}`, opts2, () => assert.ok(ok, detail));
    }
  }
  for (const [what, ok, detail] of sessionFdsChecks(fds)) await t.test(what, () => assert.ok(ok, detail));
});
