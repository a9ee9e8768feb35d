'use strict';
// werift as the receiver asks for lost packets and our NACK responder resends them: H.264 to a
// werift receiver that negotiated "nack" and loses chosen packets on its side (werift's own
// NACK logic asks), and RED audio from the synchroniser chain to a werift receiver that sends
// a generic NACK itself, where the resend passes the RED encoder again.
const test = require('node:test');
const assert = require('node:assert/strict');
const { world, connect, rtpEntry, settled, poll, OPUS, RED, H264 } = require('./setup');

test('werift loses H.264 packets on its side, NACKs them and gets every one from us', async (t) => {
  const { werift, ours, detail } = await world(t, { prefix: 'nk-resp', chain: 'video', codecs: { video: [H264] } });
  try {
    await ours.request('addTrack', { kind: 'video' });
    const lose = [10, 11, 40, 41, 42, 90];
    await werift.request('dropFirst', { kind: 'video', offsets: lose });
    const { answer } = await connect(ours, werift);
    assert.match(answer, /a=rtcp-fb:98 nack\r?\n/, 'werift asks for NACK feedback');

    const sending = ours.waitEvent('sendDone', (e) => e.kind === 'video', 20000);
    await ours.request('send', { kind: 'video', count: 150, intervalMs: 8, firstSeq: 20000, sizeMin: 400, sizeMax: 1100, record: true });
    const { sent } = await sending;
    const got = await poll(async () => {
      const r = await werift.request('received', { kind: 'video' });
      const seqs = new Set(r.packets.map((p) => p.seq));
      return { done: sent.every(([seq]) => seqs.has(seq)), value: r.packets };
    }, 10000, 'every packet at werift');
    const { dropped } = await werift.request('dropped', { kind: 'video' });
    assert.deepEqual(dropped.sort((a, b) => a - b), lose, 'werift lost what it was told to');
    // Each lost number arrived after the next packet that was not lost: a resend, with the
    // payload first sent.
    const bySeq = new Map(sent.map(([seq, , size, fnv]) => [seq, { size, fnv }]));
    for (const p of got) assert.deepEqual({ size: p.size, fnv: p.fnv }, bySeq.get(p.seq), `payload of ${p.seq}`);
    const at = (seq) => got.findIndex((p) => p.seq === seq);
    for (const i of lose) {
      let next = i + 1;
      while (lose.includes(next)) next++;
      assert.ok(at(sent[i][0]) > at(sent[next][0]), `${sent[i][0]} came as a resend`);
    }

    const out = await settled(async () => rtpEntry(await ours.request('stats'), 'outbound-rtp', 'video'));
    t.diagnostic(JSON.stringify({ nackCount: out.nackCount, retransmittedPacketsSent: out.retransmittedPacketsSent }));
    assert.ok(out.nackCount >= 1, 'the NACKs reached our statistics');
    assert.ok(out.retransmittedPacketsSent >= lose.length, `resent ${out.retransmittedPacketsSent}`);
    const resentBytes = lose.reduce((n, i) => n + sent[i][2], 0);
    assert.ok(out.retransmittedBytesSent >= resentBytes, `${out.retransmittedBytesSent} bytes resent`);
  } catch (err) {
    err.message += detail();
    throw err;
  }
});

test('a werift NACK for RED audio: resent as RED with the packet before it; unknown numbers ignored', async (t) => {
  const { werift, ours, detail } = await world(t, { prefix: 'nk-rred', chain: 'sync', codecs: { audio: [RED, OPUS] } });
  try {
    await ours.request('addTrack', { kind: 'audio' });
    await connect(ours, werift);
    const COUNT = 50;
    const sending = ours.waitEvent('sendDone', (e) => e.kind === 'audio', 20000);
    await ours.request('send', { kind: 'audio', count: COUNT, intervalMs: 10, firstSeq: 40000, sizeMin: 30, sizeMax: 200, record: true });
    const { sent } = await sending;
    await poll(async () => {
      const r = await werift.request('received', { kind: 'audio' });
      return { done: r.packets.length >= COUNT, value: r.packets.length };
    }, 10000, 'the first transmissions');

    const asked = [10, 11, 30];
    // Numbers never sent (long before and after the stream's) get no answer.
    const unknown = [(sent[0][0] - 3000) & 0xffff, (sent[COUNT - 1][0] + 500) & 0xffff];
    await werift.request('sendNack', { kind: 'audio', seqs: [...asked.map((i) => sent[i][0]), ...unknown] });
    const got = await poll(async () => {
      const r = await werift.request('received', { kind: 'audio' });
      return { done: r.packets.length >= COUNT + asked.length, value: r.packets };
    }, 5000, 'the resends');
    await new Promise((r) => setTimeout(r, 300));
    const all = (await werift.request('received', { kind: 'audio' })).packets;
    assert.equal(all.length, COUNT + asked.length, 'one resend per known number, none for the unknown ones');
    const resent = got.slice(COUNT).sort((a, b) => ((a.seq - sent[0][0]) & 0xffff) - ((b.seq - sent[0][0]) & 0xffff));
    for (const [k, i] of asked.entries()) {
      const p = resent[k];
      assert.deepEqual({ seq: p.seq, ts: p.ts, pt: p.pt }, { seq: sent[i][0], ts: sent[i][1], pt: 63 }, `resend of ${i}`);
      const blocks = p.blocks.map((b) => ({ f: b.f, tsOffset: b.tsOffset, size: b.size, fnv: b.fnv }));
      assert.deepEqual(blocks, [
        { f: 1, tsOffset: 960, size: sent[i - 1][2], fnv: sent[i - 1][3] },
        { f: 0, tsOffset: null, size: sent[i][2], fnv: sent[i][3] },
      ], `resend of ${i} carries ${i - 1} and itself`);
    }
    const out = await settled(async () => rtpEntry(await ours.request('stats'), 'outbound-rtp', 'audio'));
    assert.equal(out.retransmittedPacketsSent, asked.length);
    assert.equal(out.nackCount, 1);
  } catch (err) {
    err.message += detail();
    throw err;
  }
});
