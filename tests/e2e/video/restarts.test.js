// The source changes as real SFUs change it, in one session over eth0 and wlan0 from werift SFU
// peers to a werift client: a switch with no pause (numbers 20,000 on, the same SSRC, a new
// timestamp), a new SSRC after a 2 s pause with numbers ahead and behind, a pause with the
// numbers going on. The first packet after each reaches the client and at most 1 % of those
// after it are missing. Then eth0's peer forges numbers inside the windows for 20 s each (10 a
// second 1,500 ahead with the stream's timestamp; 20 a second just ahead, each timestamp 9.5 s
// on from the last): the client keeps at least 95 % of the honest packets.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { requireRoot } = require('../lib');
const { requireBinary } = require('../lib/service');
const { restartsWorld, sourceChange, forger } = require('./restarts');

requireRoot();
requireBinary();

const CHANGES = [
  { name: 'a switch with no pause, numbers +20,000, the same SSRC', by: 20000 },
  { name: 'a new SSRC after a 2 s pause, numbers ahead', pauseMs: 2000, by: 4000, newSsrc: true },
  { name: 'a new SSRC after a 2 s pause, numbers 5,000 behind', pauseMs: 2000, by: -5000, newSsrc: true },
  { name: 'a pause of 5 s, the numbers going on', pauseMs: 5000, continued: true },
];
const FORGERS = [
  { name: '10/s at the number +1,500 with the timestamp', mode: 'far', rate: 10 },
  { name: '20/s just ahead, timestamps 9.5 s on from the last', mode: 'ahead', rate: 20 },
];

test('video: the merge follows the source at once, and no single path', { timeout: 280000 }, async (t) => {
  const w = await restartsWorld(t, { prefix: 'e2e-vrst' });
  for (const c of CHANGES) {
    const f = await sourceChange(w, c);
    console.log(`source change: ${JSON.stringify(f)}`);
    assert.equal(f.firstPacket, 'received', JSON.stringify(f));
    assert.ok(f.missingShare <= 0.01, JSON.stringify(f));
    assert.equal(f.missingBefore, 0, JSON.stringify(f));
    assert.equal(f.repeated, 0, JSON.stringify(f));
  }
  for (const c of FORGERS) {
    const f = await forger(w, { ...c, ms: 20000 });
    console.log(`forger: ${JSON.stringify(f)}`);
    assert.ok(f.sent >= c.rate * 20 * 0.8, JSON.stringify(f));
    assert.ok(f.share >= 0.95, JSON.stringify(f));
    assert.equal(f.repeated, 0, JSON.stringify(f));
  }
  const watchdog = w.h.logs.concat(w.h.svc.stderrTail.split('\n')).filter((l) => l.includes('has run one handler or task for'));
  assert.deepEqual(watchdog, []);
});
