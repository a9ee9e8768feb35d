'use strict';
// Our peer connection built like the synchroniser leg sends Opus as RED (RFC 2198) to werift,
// which parses every packet with its own RED parser; each block is checked against what we
// wrote: the previous payload as the redundant block with its timestamp offset and length,
// then the packet's own payload, and the cases that carry no redundancy or go unencoded.
const test = require('node:test');
const assert = require('node:assert/strict');
const { world, connect, poll, OPUS, RED } = require('./setup');

test('RED packets carry the previous payload block by block', async (t) => {
  const { werift, ours, detail } = await world(t, { prefix: 'nk-red', chain: 'sync', codecs: { audio: [RED, OPUS] } });
  try {
    await ours.request('addTrack', { kind: 'audio' });
    const { answer } = await connect(ours, werift);
    assert.match(answer, /a=rtpmap:63 red\/48000\/2/i, 'werift accepts RED');

    const COUNT = 120;
    const GAP = 40; // the number before it is never written
    const BIG = 60; // 1100 bytes: too long for a redundant block
    const JUMP = 80; // 1920 ticks more than the usual 960
    const sending = ours.waitEvent('sendDone', (e) => e.kind === 'audio', 20000);
    await ours.request('send', { kind: 'audio', count: COUNT, intervalMs: 10, sizeMin: 20, sizeMax: 300,
      sizes: { [BIG]: 1100 }, skip: [GAP], tsExtra: { [JUMP]: 1920 }, record: true });
    const { sent, errors } = await sending;
    assert.equal(errors, 0);
    const got = await poll(async () => {
      const r = await werift.request('received', { kind: 'audio' });
      return { done: r.packets.length >= COUNT, value: r.packets };
    }, 10000, `${COUNT} packets at werift`);
    assert.equal(got.length, COUNT, 'nothing more than we sent');

    const primary = (i) => ({ f: 0, pt: 111, size: sent[i][2], fnv: sent[i][3] });
    const redundant = (i) => ({ f: 1, pt: 111, tsOffset: (sent[i][1] - sent[i - 1][1]) >>> 0, length: sent[i - 1][2],
      size: sent[i - 1][2], fnv: sent[i - 1][3] });
    const shape = (b) => (b.f ? { f: b.f, pt: b.pt, tsOffset: b.tsOffset, length: b.length, size: b.size, fnv: b.fnv }
      : { f: b.f, pt: b.pt, size: b.size, fnv: b.fnv });
    for (let i = 0; i < COUNT; i++) {
      const p = got[i];
      const [seq, ts] = sent[i];
      assert.deepEqual({ seq: p.seq, ts: p.ts }, { seq, ts }, `packet ${i} in order with our numbers`);
      if (i === BIG + 1) {
        // Sent unencoded, with its own payload type and payload.
        assert.deepEqual({ pt: p.pt, size: p.size, fnv: p.fnv }, { pt: 111, size: sent[i][2], fnv: sent[i][3] }, `packet ${i}`);
        continue;
      }
      assert.equal(p.pt, 63, `packet ${i} is RED`);
      const want = i === 0 || i === GAP ? [primary(i)] : [redundant(i), primary(i)];
      assert.deepEqual(p.blocks.map(shape), want, `blocks of packet ${i}`);
    }
    assert.equal(got[JUMP].blocks[0].tsOffset, 2880, 'the offset follows the timestamps');
    assert.equal(got[BIG + 2].blocks[0].size, sent[BIG + 1][2], 'the unencoded packet is carried by the next');
  } catch (err) {
    err.message += detail();
    throw err;
  }
});
