'use strict';
// werift sends H.264 with RTX to our peer connection built like the SFU leg (dropper, delayer,
// statistics, NACK generator, reports, TWCC, retransmission-stream reader). Packets are lost,
// our generator asks for them, werift resends them on its RTX stream, and the track's reader
// hands every sequence number to the application with the payload werift sent; the
// inbound-rtp entry accounts for every request and retransmission.
const test = require('node:test');
const assert = require('node:assert/strict');
const { REPAIR_KEYS, sfuWorld, readsCoverSent, settledRepair, checkAccounting } = require('./repair');
const { poll } = require('./setup');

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

    const { e: stats, reads: after } = await settledRepair(ours);
    t.diagnostic(JSON.stringify(Object.fromEntries(REPAIR_KEYS.map((k) => [k, stats[k]]))));
    assert.equal(stats.rtxSsrc, rtxSsrc);
    assert.equal(stats.nackPacketsRequested, lose.length);
    assert.equal(stats.retransmittedPacketsRepaired, lose.length);
    assert.equal(stats.nackedPacketsReceivedOriginal, 0);
    assert.equal(stats.nackedPacketsUnrepaired, 0);
    checkAccounting(stats, after, sent);
    const ws = await werift.request('senderStats', { kind: 'video' });
    assert.ok(ws.retransmittedPacketsSent >= lose.length, JSON.stringify(ws));

    const closed = await ours.request('close');
    assert.equal(closed.repairRegistered, false, 'closing removes the generator\'s registration');
    assert.deepEqual({ readers: closed.readers, ended: closed.readersEnded }, { readers: 1, ended: 1 },
      'the reader blocked in the delayer ends with the connection');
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
    // The first number read starts the generator's log, so one dropped before it is never
    // asked for: drop only once something was read.
    await poll(async () => ({ done: (await ours.request('reads', { kind: 'video' })).reads.length > 0 }), 10000,
      'a first read');
    await ours.request('setDropRate', { rate: 0.2 });
    // The tail goes without loss, so the newest numbers are not left unseen at the end.
    await new Promise((r) => setTimeout(r, 2000));
    await ours.request('setDropRate', { rate: 0 });
    const { sent } = await sending;
    const reads = await readsCoverSent(ours, sent);
    const { e: stats, reads: after } = await settledRepair(ours);
    t.diagnostic(JSON.stringify(Object.fromEntries(REPAIR_KEYS.map((k) => [k, stats[k]]))));
    // About 250 packets passed the dropper at 0.2.
    assert.ok(stats.nackPacketsRequested >= 15 && stats.nackPacketsRequested <= 110, `requested ${stats.nackPacketsRequested}`);
    // A dropped first transmission never arrives later, so each request ends repaired.
    assert.equal(stats.retransmittedPacketsRepaired, stats.nackPacketsRequested);
    assert.equal(stats.nackedPacketsReceivedOriginal, 0);
    assert.equal(stats.nackedPacketsUnrepaired, 0);
    checkAccounting(stats, after, sent);
  } catch (err) {
    err.message += detail();
    throw err;
  }
});
