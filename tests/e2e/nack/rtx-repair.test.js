'use strict';
// werift sends H.264 with RTX to our peer connection built like the SFU leg (dropper, delayer,
// statistics, NACK generator, reports, TWCC, retransmission-stream reader). Packets are lost,
// our generator asks for them, werift resends them on its RTX stream, and the track's reader
// hands every sequence number to the application with the payload werift sent; the
// inbound-rtp entry accounts for every request and retransmission.
const test = require('node:test');
const assert = require('node:assert/strict');
const { world, connect, rtpEntry, settled, poll, H264, RTX } = require('./setup');

const REPAIR_KEYS = ['nackRequestsSent', 'nackPacketsRequested', 'nackPacketsRequestedInJump',
  'retransmittedPacketsRepaired', 'retransmittedPacketsDuplicate', 'retransmittedPacketsTooLate',
  'retransmittedPacketsDroppedQueueFull', 'nackedPacketsReceivedOriginal', 'nackedPacketsUnrepaired',
  'totalRepairDelay', 'repairDelayCount', 'repairsUnder200ms', 'repairs200To500ms', 'repairs500To1000ms',
  'repairsOver1000ms'];

async function sfuWorld(t, prefix) {
  const w = await world(t, { prefix, chain: 'sfu', codecs: { video: [H264, RTX] } });
  const { offer } = await connect(w.werift, w.ours, { media: [{ kind: 'video', direction: 'sendonly' }] });
  assert.match(offer, /a=ssrc-group:FID \d+ \d+/, 'werift declares its RTX stream');
  return w;
}

// Waits until the reader has every sent number, then checks each payload against werift's.
async function readsCoverSent(ours, sent) {
  const bySeq = new Map(sent.map(([seq, size, fnv]) => [seq, { size, fnv }]));
  const got = await poll(async () => {
    const r = await ours.request('reads', { kind: 'video' });
    const seqs = new Set(r.reads.map((x) => x[0]));
    return { done: [...bySeq.keys()].every((s) => seqs.has(s)), value: r };
  }, 10000, `all ${sent.length} sequence numbers read`);
  for (const [seq, pt, ssrc, len, fnv] of got.reads) {
    const want = bySeq.get(seq);
    assert.ok(want, `read ${seq}, which werift never sent`);
    assert.deepEqual({ seq, pt, ssrc, len, fnv }, { seq, pt: 98, ssrc: got.ssrc, len: want.size, fnv: want.fnv });
  }
  return got;
}

// The identities between the repair keys and what the reader saw, whatever the loss pattern.
function checkAccounting(e, reads) {
  for (const k of REPAIR_KEYS) assert.equal(typeof e[k], 'number', `${k} in ${JSON.stringify(e)}`);
  const viaRtx = reads.reads.filter((x) => x[5] >= 0);
  assert.equal(e.retransmittedPacketsReceived, viaRtx.length, 'every retransmission counted reached the reader');
  assert.equal(e.retransmittedBytesReceived, viaRtx.reduce((n, x) => n + x[3], 0), 'payload bytes after the 2-byte number');
  assert.equal(e.retransmittedPacketsReceived,
    e.retransmittedPacketsRepaired + e.retransmittedPacketsDuplicate + e.retransmittedPacketsTooLate);
  assert.equal(e.retransmittedPacketsDroppedQueueFull, 0);
  assert.equal(e.nackPacketsRequestedInJump, 0);
  assert.ok(e.nackRequestsSent >= e.nackPacketsRequested, 'a number is asked for once or more');
  assert.equal(e.repairDelayCount, e.retransmittedPacketsRepaired);
  assert.equal(e.repairsUnder200ms + e.repairs200To500ms + e.repairs500To1000ms + e.repairsOver1000ms, e.repairDelayCount);
  assert.ok(e.totalRepairDelay > 0 && e.totalRepairDelay / e.repairDelayCount < 0.5,
    `mean repair delay ${e.totalRepairDelay / e.repairDelayCount} s`);
  assert.ok(e.nackCount >= 1, 'the statistics interceptor saw NACKs go out');
}

test('losses on werift\'s side, across the sequence wrap: each lost number asked for and repaired once', async (t) => {
  const { werift, ours, detail } = await sfuWorld(t, 'nk-rtx');
  try {
    // Indices 136.. cross 65535 -> 0; a run of three and single losses.
    const lose = [20, 21, 22, 60, 130, 135, 136, 137, 200, 250];
    const firstSeq = 65400;
    const { sent, rtxSsrc, notSent } = await werift.request('sendVideo', { count: 300, intervalMs: 8, firstSeq, lose });
    assert.equal(notSent, 0, 'every chosen first transmission was held back');
    const reads = await readsCoverSent(ours, sent);
    const lostSeqs = new Set(lose.map((i) => (firstSeq + i) & 0xffff));
    // The lost numbers came only through the RTX stream, the others only as first transmissions.
    for (const [seq, , , , , rtxSeq] of reads.reads) {
      if (!lostSeqs.has(seq)) assert.equal(rtxSeq, -1, `${seq} was not lost but came as a retransmission`);
    }
    for (const seq of lostSeqs) assert.ok(reads.reads.some((x) => x[0] === seq && x[5] >= 0), `${seq} repaired via RTX`);
    assert.equal(reads.rtxSsrc, rtxSsrc, 'the track knows werift\'s RTX SSRC');

    const stats = await settled(async () => rtpEntry(await ours.request('stats'), 'inbound-rtp', 'video'));
    t.diagnostic(JSON.stringify(Object.fromEntries(REPAIR_KEYS.map((k) => [k, stats[k]]))));
    assert.equal(stats.rtxSsrc, rtxSsrc);
    assert.equal(stats.nackPacketsRequested, lose.length);
    assert.equal(stats.retransmittedPacketsRepaired, lose.length);
    assert.equal(stats.nackedPacketsReceivedOriginal, 0);
    assert.equal(stats.nackedPacketsUnrepaired, 0);
    checkAccounting(stats, reads);
    const ws = await werift.request('senderStats', { kind: 'video' });
    assert.ok(ws.retransmittedPacketsSent >= lose.length, JSON.stringify(ws));

    const closed = await ours.request('close');
    assert.equal(closed.repairRegistered, false, 'closing removes the generator\'s registration');
  } catch (err) {
    err.message += detail();
    throw err;
  }
});

test('our incoming dropper at 0.2 loses first transmissions and retransmissions alike: all repaired', async (t) => {
  const { werift, ours, detail } = await sfuWorld(t, 'nk-drop');
  try {
    const sending = werift.request('sendVideo', { count: 400, intervalMs: 8, firstSeq: 3000 });
    await ours.waitEvent('track', (e) => e.kind === 'video', 10000);
    await ours.request('setDropRate', { rate: 0.2 });
    // The tail goes without loss, so the newest numbers are not left unseen at the end.
    await new Promise((r) => setTimeout(r, 2000));
    await ours.request('setDropRate', { rate: 0 });
    const { sent } = await sending;
    const reads = await readsCoverSent(ours, sent);
    const stats = await settled(async () => rtpEntry(await ours.request('stats'), 'inbound-rtp', 'video'));
    t.diagnostic(JSON.stringify(Object.fromEntries(REPAIR_KEYS.map((k) => [k, stats[k]]))));
    // About 250 packets passed the dropper at 0.2.
    assert.ok(stats.nackPacketsRequested >= 15 && stats.nackPacketsRequested <= 110, `requested ${stats.nackPacketsRequested}`);
    // A dropped first transmission never arrives later, so each request ends repaired.
    assert.equal(stats.retransmittedPacketsRepaired, stats.nackPacketsRequested);
    assert.equal(stats.nackedPacketsReceivedOriginal, 0);
    assert.equal(stats.nackedPacketsUnrepaired, 0);
    checkAccounting(stats, reads);
  } catch (err) {
    err.message += detail();
    throw err;
  }
});
