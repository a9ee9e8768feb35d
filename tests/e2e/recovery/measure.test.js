// The recovery verdicts on made-up records: a burst of old packets at the lift is not a path
// that is back, current media that keeps coming is, and setups closer than the spacing break
// the rule.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { audioBack, videoBack, setupRule, whileFarWorked } = require('./measure');

// The client sends a packet every 20 ms from 0 to 20 s; the healthy path delivers each 5 ms later.
const sent = Array.from({ length: 1000 }, (_, i) => [i, i * 20]);
const healthy = sent.map(([seq, at]) => ({ seq, at: at + 5 }));
const LIFT = 10000;
// What the returning path delivered: a list of [first seq, last seq, arrival(at)].
const over = (...runs) => runs.flatMap(([a, b, at]) => sent.slice(a, b + 1).map(([seq, s]) => ({ seq, at: at(s) })));

test('audio: back at the first current copy that the next 2 s confirm', () => {
  const cases = [
    ['current from 1 s after the lift', over([550, 999, (s) => s + 30]), 1030],
    ['only the queue\'s old packets, all at the lift', over([0, 499, () => LIFT + 1]), null],
    ['the old burst, then current from 2 s on', over([0, 499, () => LIFT + 1], [600, 999, (s) => s + 40]), 2040],
    ['one stray current copy, then current from 3 s on', over([520, 520, (s) => s + 10], [650, 999, (s) => s + 10]), 3010],
    ['every packet 1 s late', over([500, 999, (s) => s + 1000]), null],
  ];
  for (const [name, back, want] of cases) {
    assert.equal(audioBack(sent, healthy, back, { after: LIFT, until: 20000 }), want, name);
  }
  // Not watched long enough to confirm.
  assert.equal(audioBack(sent, healthy, over([550, 999, (s) => s + 30]), { after: LIFT, until: 12000 }), null);
});

test('audio and video: a path under loss is judged by what the loss lets through', () => {
  // Seven packets of ten current from 1 s after the lift, as 30 % loss leaves them.
  const lossy = over([550, 999, (s) => s + 30]).filter(({ seq }) => seq % 10 < 7);
  assert.equal(audioBack(sent, healthy, lossy, { after: LIFT, until: 20000 }), null);
  assert.equal(audioBack(sent, healthy, lossy, { after: LIFT, until: 20000, delivered: 0.7 }), 1030);
  // Half of that would still be too little.
  const worse = lossy.filter(({ seq }) => seq % 2 === 0);
  assert.equal(audioBack(sent, healthy, worse, { after: LIFT, until: 20000, delivered: 0.7 }), null);
  // Video growing at 0.4 of the healthy rate from 1.5 s after the lift.
  const slow = samples((at) => (at < LIFT + 1500 ? 100 : 100 + ((at - LIFT - 1250) / 5) * 0.4));
  assert.equal(videoBack(slow, { path: 'wlan0', healthy: 'eth0', after: LIFT }), null);
  assert.equal(videoBack(slow, { path: 'wlan0', healthy: 'eth0', after: LIFT, delivered: 0.7 }), 1500);
});

// Samples every 250 ms; the healthy path gets 50 packets per sample.
function samples(wlan0) {
  return Array.from({ length: 80 }, (_, i) => ({ at: i * 250, eth0: 50 * i, wlan0: wlan0(i * 250) }));
}

test('video: back once its count grows with the healthy path\'s for 2 s, not at a one-off burst', () => {
  const cases = [
    ['steady from 1.5 s after the lift', (at) => (at < LIFT + 1500 ? 100 : 100 + (at - LIFT - 1250) / 5), 1500],
    ['a burst at the lift, then nothing', (at) => (at < LIFT + 250 ? 100 : 5100), null],
    ['a burst, then steady from 3 s', (at) => (at < LIFT + 250 ? 100 : at < LIFT + 3000 ? 5100 : 5100 + (at - LIFT - 2750) / 5), 3000],
    ['made again: the count restarts from zero and grows', (at) => (at < LIFT + 1000 ? 900 : (at - LIFT - 750) / 5), 1000],
    ['growing at a tenth of the healthy rate', (at) => (at < LIFT ? 0 : (at - LIFT) / 50), null],
  ];
  for (const [name, wlan0, want] of cases) {
    assert.equal(videoBack(samples(wlan0), { path: 'wlan0', healthy: 'eth0', after: LIFT }), want, name);
  }
});

test('setups: one per 5 s spacing at most', () => {
  const cases = [
    ['spaced 5 s', [1000, 6000, 11000], true],
    ['the backend saw two 4.9 s apart (an offer made in between)', [1000, 5900], true],
    ['two 3 s apart', [1000, 4000], false],
    ['more than the bound', [0, 5000, 10000, 15000], false],
  ];
  for (const [name, times, ok] of cases) {
    assert.equal(setupRule(times, { from: 0, to: 20000, bound: 3 }).ok, ok, name);
  }
  assert.deepEqual(setupRule([100, 5200, 30000], { from: 0, to: 20000 }), { count: 2, bound: 5, minGapMs: 5100, ok: true });
});

test('setups while the far peers worked: not those after a far peer gave up', () => {
  // Peer 1 connected, gave up at 30 s, was replaced by a setup at 33 s (peer 2, which the
  // far side connects at 34 s); peer 2 stays connected.
  const events = [
    { peer: 1, state: 'connected', at: 0 }, { peer: 1, state: 'failed', at: 30000 }, { peer: 1, state: 'closed', at: 33000 },
    { peer: 2, state: 'connecting', at: 33000 }, { peer: 2, state: 'connected', at: 34000 },
  ];
  assert.deepEqual(whileFarWorked([10000, 31000, 33000, 40000], events), [10000, 40000]);
  assert.deepEqual(whileFarWorked([10000], []), [10000]);
  // A peer the service replaced while it worked, left to fail on its own later, does not excuse
  // a setup of its successor's time.
  const replaced = [
    { peer: 1, state: 'connected', at: 0 }, { peer: 2, state: 'connecting', at: 10000 }, { peer: 2, state: 'connected', at: 11000 },
    { peer: 1, state: 'failed', at: 40000 },
  ];
  assert.deepEqual(whileFarWorked([10000, 45000], replaced), [10000, 45000]);
});
