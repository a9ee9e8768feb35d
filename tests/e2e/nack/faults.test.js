'use strict';
// The outgoing fault injectors of the synchroniser chain, measured where the packets land: a
// werift receiver counts what arrives at drop rate 0.25 and times each packet against the
// send time it carries at a delay of 100 ms.
const test = require('node:test');
const assert = require('node:assert/strict');
const { world, connect, poll, percentile, OPUS, RED } = require('./setup');

async function syncWorld(t, prefix) {
  const w = await world(t, { prefix, chain: 'sync', codecs: { audio: [RED, OPUS] } });
  await w.ours.request('addTrack', { kind: 'audio' });
  await connect(w.ours, w.werift);
  return w;
}

async function sendAndCollect(ours, werift, args, settleMs) {
  const before = (await werift.request('received', { kind: 'audio' })).packets.length;
  // Each send starts at its own number, which tells its sendDone from an earlier one.
  const sending = ours.waitEvent('sendDone', (e) => e.kind === 'audio' && e.sent && e.sent[0][0] === args.firstSeq, 30000);
  await ours.request('send', { kind: 'audio', record: true, ...args });
  const { sent, errors } = await sending;
  assert.equal(errors, 0, 'a dropped or queued write still reports success');
  await new Promise((r) => setTimeout(r, settleMs));
  const all = (await werift.request('received', { kind: 'audio' })).packets;
  const seqs = new Set(sent.map((s) => s[0]));
  return { sent, got: all.slice(before).filter((p) => seqs.has(p.seq)) };
}

test('drop rate 0.25 loses about a quarter of our packets at werift', async (t) => {
  const { werift, ours, detail } = await syncWorld(t, 'nk-drop');
  try {
    await ours.request('setDropRate', { rate: 0.25 });
    const { sent, got } = await sendAndCollect(ours, werift, { count: 800, intervalMs: 5, firstSeq: 100 }, 500);
    const fraction = got.length / sent.length;
    t.diagnostic(`received ${got.length} of ${sent.length} (${fraction.toFixed(3)})`);
    // Binomial spread at n = 800 is 0.015; four of it either way.
    assert.ok(Math.abs(fraction - 0.75) <= 0.06, `received fraction ${fraction}`);
    // What arrives is whole and in order; the losses are spread, not one block.
    const order = new Map(sent.map((s, i) => [s[0], i]));
    let last = -1;
    let longestRun = 0;
    for (const p of got) {
      const i = order.get(p.seq);
      assert.ok(i > last, `packet ${i} after ${last}`);
      longestRun = Math.max(longestRun, i - last - 1);
      last = i;
      assert.equal(p.blocks[p.blocks.length - 1].fnv, sent[i][3], `primary block of ${i}`);
    }
    assert.ok(longestRun < 20, `longest run of losses ${longestRun}`);
    // Dropped after RED encoding: a lost packet's payload still came in the next one.
    const arrived = new Map(got.map((p) => [order.get(p.seq), p]));
    let carried = 0;
    for (let i = 0; i + 1 < sent.length; i++) {
      const next = arrived.get(i + 1);
      if (arrived.has(i) || !next) continue;
      assert.equal(next.blocks.length, 2, `packet ${i + 1} carries the lost ${i}`);
      assert.equal(next.blocks[0].fnv, sent[i][3], `redundant block of ${i + 1}`);
      carried++;
    }
    assert.ok(carried >= 100, `${carried} lost packets rebuilt from the next`);

    // Back to 0: nothing lost.
    await ours.request('setDropRate', { rate: 0 });
    const again = await sendAndCollect(ours, werift, { count: 100, intervalMs: 5, firstSeq: 2000 }, 300);
    assert.equal(again.got.length, 100);
  } catch (err) {
    err.message += detail();
    throw err;
  }
});

test('a delay of 100 ms holds every packet back about 100 ms at werift, and loses none', async (t) => {
  const { werift, ours, detail } = await syncWorld(t, 'nk-delay');
  try {
    const delays = (got) => got.map((p) => {
      const primary = p.blocks[p.blocks.length - 1];
      return (p.atUs - primary.sentUs) / 1000;
    }).sort((a, b) => a - b);
    const base = await sendAndCollect(ours, werift, { count: 100, intervalMs: 10, firstSeq: 100 }, 300);
    assert.equal(base.got.length, 100);
    await ours.request('setDelay', { ms: 100 });
    const held = await sendAndCollect(ours, werift, { count: 200, intervalMs: 10, firstSeq: 1000 }, 600);
    assert.equal(held.got.length, 200, 'the delay queue loses nothing at this rate');
    const b = delays(base.got);
    const d = delays(held.got);
    const summary = { baseMedian: percentile(b, 0.5), min: d[0], median: percentile(d, 0.5), p95: percentile(d, 0.95) };
    t.diagnostic(JSON.stringify(summary));
    assert.ok(d[0] >= 99, `no packet before its 100 ms (${d[0]} ms)`);
    const added = summary.median - summary.baseMedian;
    assert.ok(added >= 98 && added <= 140, `median added delay ${added} ms`);
    assert.ok(summary.p95 <= 250, `p95 ${summary.p95} ms`);
    // In order: the delay keeps first-in first-out.
    for (let k = 1; k < held.got.length; k++) assert.equal((held.got[k].seq - held.got[k - 1].seq) & 0xffff, 1);
  } catch (err) {
    err.message += detail();
    throw err;
  }
});
