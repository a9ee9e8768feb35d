// Sends refused on one upload path (an output rule rejects what leaves by wlan0, so every send
// fails at once): eth0 keeps the client's pace, and the failures are logged a few times a
// second at most, each line with the number of failures it stands for, on standard output and
// in the log uploaded to the backend alike.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { requireRoot } = require('../lib');
const { audioStallWorld, sleep } = require('./audio');
const { pace, keptPace, fmt } = require('./measure');
const { FAILURE, failureLines, maxInWindow } = require('./logs');
const { now } = require('../lib/clock');

requireRoot();

const REFUSE_MS = 10000;
// About one line a second per session and leg; a sliding second may hold two of them, and one
// more slack for a line written as the rule went on. Against ~50 a second, one per packet.
const MAX_LINES_PER_SECOND = 3;

test('audio: refused sends on one path are logged in short, counted lines', { timeout: 150000 }, async (t) => {
  const w = await audioStallWorld(t, { prefix: 'e2e-refuse', logUpload: true });
  const { net } = w;
  t.after(() => net.refuse('wlan0', false).catch(() => {}));
  const lines = [];
  w.svc.onOutput((l) => lines.push({ at: now(), text: typeof l === 'string' ? l : JSON.stringify(l) }));

  await sleep(2000);
  const t1 = now();
  await net.refuse('wlan0', true);
  await sleep(REFUSE_MS);
  await net.refuse('wlan0', false);
  const t2 = now();
  // The uploader's tick (10 s) takes what the refusal logged.
  await sleep(11000);

  const sent = await w.sends();
  const held = await w.held();
  const healthy = pace(sent, w.got('eth0'), { from: t1, to: t2, held });
  t.diagnostic(`eth0 while wlan0 refused sends: ${fmt(healthy)}`);
  assert.ok(keptPace(healthy), `eth0 held back: ${fmt(healthy)}`);

  const out = failureLines(lines.filter((l) => l.at >= t1 && l.at < t2 + 1000));
  const busiest = maxInWindow(out.map((l) => l.at), 1000);
  const total = out.reduce((n, l) => n + l.count, 0);
  const uploaded = (await w.requests()).filter((q) => q.method === 'POST' && q.path === '/log')
    .flatMap((q) => (Array.isArray(q.json) ? q.json : []))
    .filter((row) => row.Message === FAILURE && row.Level === 'ERROR');
  const seconds = REFUSE_MS / 1000;
  t.diagnostic(`stdout: ${out.length} lines in ${seconds} s, ${busiest} in the busiest second, standing for ${total} failures; ` +
    `uploaded: ${uploaded.length} rows${out.length ? `; first line: ${out[0].text}` : ''}`);

  assert.ok(out.length > 0, 'the failures are reported');
  assert.ok(busiest <= MAX_LINES_PER_SECOND && out.length <= seconds * 2 + 2, `${out.length} lines in ${seconds} s, ${busiest} in one second`);
  // Each line says how many failures it stands for, and together they stand for the packets
  // the path could not take (50 a second, less what went before the rule and after it).
  assert.ok(out.every((l) => l.counted), `lines without a count: ${out.filter((l) => !l.counted).slice(0, 3).map((l) => l.text).join('\n')}`);
  assert.ok(total >= 0.5 * 50 * seconds, `the counts add up to ${total}`);
  assert.ok(uploaded.length > 0 && uploaded.length <= out.length + 2, `${uploaded.length} uploaded rows for ${out.length} lines`);
});
