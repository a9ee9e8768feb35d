// wlan0 stalled with its carrier up (the token bucket of tests/README.md) while the service
// carries an audio session and a video session over eth0 and wlan0, long enough that the far
// peers of wlan0 give up (werift's consent expires after 30 s and it stays failed). For each
// stall: eth0 keeps its pace, wlan0 carries current media again soon after the lift, the
// service holds no more fds than before, and the backend saw no more setups of wlan0 than one
// per spacing.
//
//   node stall.test.js out|both       the side of wlan0 stalled: the service's sends, or both
// Environment: RECOVERY_STALLS (seconds, in order, default "40,90"), RECOVERY_OBSERVE_S (how
// long each lift is watched, default 15), RECOVERY_RATE (the bucket's rate, default 1kbit).
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { requireRoot } = require('../lib');
const { requireBinary } = require('../lib/service');
const { fmt } = require('../stall/measure');
const { recoveryWorld, fateText } = require('./world');
const { healthyChecks, backChecks, spacingChecks, farGaveUpChecks, sessionFdsChecks, s1, BACK_WORST_MS } = require('./checks');

requireRoot();
requireBinary();

const DIR = process.argv[2] || 'out';
if (!['out', 'both'].includes(DIR)) throw new Error(`direction must be out or both, not ${DIR}`);
const STALLS = (process.env.RECOVERY_STALLS || '40,90').split(',').map(Number);
const OBSERVE_MS = Number(process.env.RECOVERY_OBSERVE_S || 15) * 1000;
const RATE = process.env.RECOVERY_RATE || undefined;

// Back within 3 s of the lift as a rule; 8 s at worst (checks.js).
const BACK_MS = 3000;

test(`recovery: wlan0 stalled (${DIR === 'out' ? 'the service\'s side' : 'both sides'}) for ${STALLS.join(' s, then ')} s`, { timeout: 600000 }, async (t) => {
  const w = await recoveryWorld(t, { prefix: `e2e-rec-${DIR}` });
  t.after(() => w.net.stall('wlan0', false, 'both').catch(() => {}));
  const backs = [];
  const fds = [];
  for (const seconds of STALLS) {
    const f = await w.runFault({ kind: 'stall', seconds, dir: DIR, rate: RATE }, { observeMs: OBSERVE_MS });
    const name = `${seconds} s`;
    const [audioMs] = f.audio.backMs;
    const [videoMs] = f.video.backMs;
    backs.push(`${name}: audio ${s1(audioMs)}, video ${s1(videoMs)}`);
    fds.push(f.fds);
    t.diagnostic(`${name}: before the stall ${JSON.stringify(f.before)}; fds ${f.fds.before} -> ${f.fds.after}`);
    for (const kind of ['audio', 'video']) {
      const k = f[kind];
      t.diagnostic(`${name} ${kind}: wlan0 back after ${s1(k.backMs[0])}; setups of wlan0 ${JSON.stringify(k.setups)}; ` +
        `far peer ${fateText(k.far)}; ` +
        `reported ${k.reported} at the end; eth0 ${fmt(k.healthy)}`);
    }
    if (f.audio.unknownSetups) t.diagnostic(`${name}: ${f.audio.unknownSetups} audio setups of no known path`);

    // Every check is its own subtest, so that one failing shows the others' verdicts too.
    const checks = [...healthyChecks(f, 'the stall'), ...backChecks(f), ...spacingChecks(f), ...farGaveUpChecks(f, seconds * 1000, 'the stall')];
    for (const [what, ok, detail, opts = {}] of checks) {
      await t.test(`${name}: ${what}`, opts, () => assert.ok(ok, detail));
    }
  }
  for (const [what, ok, detail] of sessionFdsChecks(fds, 'stall')) await t.test(what, () => assert.ok(ok, detail));
  // The distribution the 3 s rule is judged on: the worst case may need one spacing and a setup.
  t.diagnostic(`back after the lift (rule ${BACK_MS / 1000} s, worst ${BACK_WORST_MS / 1000} s): ${backs.join('; ')}`);
});
