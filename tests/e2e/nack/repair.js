'use strict';
// What the SFU-chain suites share: the world with werift sending H.264 with RTX to our
// peer, the reader's coverage of what werift sent, and the identities between the repair keys
// of the inbound-rtp entry and what the reader saw.
const assert = require('node:assert/strict');
const { world, connect, poll, rtpEntry, settled, H264, RTX } = require('./setup');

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
  checkReads(got, sent);
  return got;
}

// Every read, repairs and duplicates included, is a packet werift sent, as it sent it.
function checkReads(got, sent) {
  const bySeq = new Map(sent.map(([seq, size, fnv]) => [seq, { size, fnv }]));
  for (const [seq, pt, ssrc, len, fnv] of got.reads) {
    const want = bySeq.get(seq);
    assert.ok(want, `read ${seq}, which werift never sent`);
    assert.deepEqual({ seq, pt, ssrc, len, fnv }, { seq, pt: 98, ssrc: got.ssrc, len: want.size, fnv: want.fnv });
  }
}

// The inbound-rtp entry and the reader's list once both stopped changing.
async function settledRepair(ours, timeoutMs = 5000) {
  return settled(async () => ({
    e: rtpEntry(await ours.request('stats'), 'inbound-rtp', 'video'),
    reads: await ours.request('reads', { kind: 'video' }),
  }), timeoutMs, 400);
}

// The identities between the repair keys and what the reader saw, whatever the loss pattern.
function checkAccounting(e, reads, sent, { inJump = 0 } = {}) {
  checkReads(reads, sent);
  for (const k of REPAIR_KEYS) assert.equal(typeof e[k], 'number', `${k} in ${JSON.stringify(e)}`);
  const viaRtx = reads.reads.filter((x) => x[5] >= 0);
  assert.equal(e.retransmittedPacketsReceived, viaRtx.length, 'every retransmission counted reached the reader');
  assert.equal(e.retransmittedBytesReceived, viaRtx.reduce((n, x) => n + x[3], 0), 'payload bytes after the 2-byte number');
  assert.equal(e.retransmittedPacketsReceived,
    e.retransmittedPacketsRepaired + e.retransmittedPacketsDuplicate + e.retransmittedPacketsTooLate);
  assert.equal(e.retransmittedPacketsDroppedQueueFull, 0);
  assert.equal(e.nackPacketsRequestedInJump, inJump);
  assert.ok(e.nackRequestsSent >= e.nackPacketsRequested, 'a number is asked for once or more');
  assert.equal(e.repairDelayCount, e.retransmittedPacketsRepaired);
  assert.equal(e.repairsUnder200ms + e.repairs200To500ms + e.repairs500To1000ms + e.repairsOver1000ms, e.repairDelayCount);
  // How long a repair takes depends on how busy the machine is: the suites bound it only from
  // below, where a delay is set.
  assert.ok(e.totalRepairDelay > 0, `total repair delay ${e.totalRepairDelay} s`);
  assert.ok(e.nackCount >= 1, 'the statistics interceptor saw NACKs go out');
}

module.exports = { REPAIR_KEYS, sfuWorld, readsCoverSent, settledRepair, checkAccounting };
