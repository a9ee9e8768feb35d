'use strict';
// Repair from werift's RTX stream when our incoming delayer holds media and retransmissions
// back (every repair takes longer than the delay, and the generator asks again meanwhile), and
// across a forward step of the sequence numbers larger than the receive log (numbers never
// sent are asked for as in a jump, up to the per-number cap, and counted apart).
const test = require('node:test');
const assert = require('node:assert/strict');
const { REPAIR_KEYS, sfuWorld, readsCoverSent, settledRepair, checkAccounting } = require('./repair');

const summary = (e) => JSON.stringify(Object.fromEntries(REPAIR_KEYS.map((k) => [k, e[k]])));

test('incoming delay of 250 ms: repairs take longer than it, re-requests bring duplicates', async (t) => {
  const { werift, ours, detail } = await sfuWorld(t, 'nk-rdel');
  try {
    await ours.request('setDelay', { ms: 250 });
    const lose = [30, 80, 81, 150, 200];
    const { sent } = await werift.request('sendVideo', { count: 250, intervalMs: 8, firstSeq: 7000, lose });
    await readsCoverSent(ours, sent);
    // Duplicates answered after the last media packet reach the application without more media.
    const { e, reads: after } = await settledRepair(ours);
    t.diagnostic(summary(e));
    assert.equal(e.nackPacketsRequested, lose.length);
    assert.equal(e.retransmittedPacketsRepaired, lose.length);
    assert.equal(e.nackedPacketsUnrepaired, 0);
    // The retransmissions pass the delayer too, so none comes back within 200 ms. Only lower
    // bounds on time: a busy machine makes repairs slower, never faster.
    assert.equal(e.repairsUnder200ms, 0, 'retransmissions are delayed like media');
    const mean = e.totalRepairDelay / e.repairDelayCount;
    assert.ok(mean >= 0.25, `mean repair delay ${mean} s`);
    // Asked for again on the 20 ms ticks while the first answer is held back: a dozen ticks
    // fall in each of the five 250 ms holds on a calm machine; a busy one may run fewer of
    // them (missed ticks are not made up), but not none in all five.
    assert.ok(e.nackRequestsSent > e.nackPacketsRequested, `${e.nackRequestsSent} requests`);
    assert.ok(e.retransmittedPacketsDuplicate >= 1, `${e.retransmittedPacketsDuplicate} duplicates`);
    checkAccounting(e, after, sent);
  } catch (err) {
    err.message += detail();
    throw err;
  }
});

test('a forward step of 600 numbers: the 511 before it asked for as a jump, capped, never unrepaired', async (t) => {
  const { werift, ours, detail } = await sfuWorld(t, 'nk-jump');
  try {
    const JUMP = 200;
    const lose = [40, 120, 230, 260];
    const { sent } = await werift.request('sendVideo', { count: 300, intervalMs: 8, firstSeq: 12000, lose,
      jumps: { [JUMP]: 599 }, pauses: { [JUMP]: 150 } });
    assert.equal((sent[JUMP][0] - sent[JUMP - 1][0]) & 0xffff, 600);
    const reads = await readsCoverSent(ours, sent);
    // The cap (50 ticks of 20 ms) ends the requests for what never comes.
    await new Promise((r) => setTimeout(r, 1200));
    const { e, reads: after } = await settledRepair(ours);
    t.diagnostic(summary(e));
    // 511 when a tick comes before the next packet (the pause); each packet that beats the
    // tick moves the log's window on by one. On a calm machine the tick falls in the 150 ms
    // pause; on a busy one the packets after the step may all be read first, and there are
    // 99 of them.
    const afterStep = 300 - JUMP - 1;
    assert.ok(e.nackPacketsRequestedInJump >= 511 - afterStep && e.nackPacketsRequestedInJump <= 511, `${e.nackPacketsRequestedInJump} in the jump`);
    assert.equal(e.nackPacketsRequested, lose.length, 'the real losses, before and after the step');
    assert.equal(e.retransmittedPacketsRepaired, lose.length);
    assert.equal(e.nackedPacketsUnrepaired, 0, 'numbers of the jump never count as unrepaired');
    assert.equal(e.nackedPacketsReceivedOriginal, 0);
    assert.ok(e.nackRequestsSent <= 50 * (511 + lose.length), `${e.nackRequestsSent} requests: at most 50 per number`);
    checkAccounting(e, after, sent, { inJump: e.nackPacketsRequestedInJump });
  } catch (err) {
    err.message += detail();
    throw err;
  }
});
