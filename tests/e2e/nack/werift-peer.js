#!/usr/bin/env node
// A werift peer for the repair suites, driven by JSON lines like the nackpeer driver: commands
// on stdin ({"id":1,"cmd":"offer"}), answers and events on stdout. Run it inside a network
// namespace the test created (nack-lib.js does).
//
//   create {config}        RTCPeerConnection options; codecs as parameter objects
//   offer {media} / answer {sdp} / setRemote {type, sdp} / waitConnected {timeoutMs}
//   dropFirst {kind, offsets}   drops the first arrival of these packets of the received
//                          stream (offsets from its first sequence number) before werift sees them
//   sendVideo {count, intervalMs, sizeMin, sizeMax, firstSeq, lose, jumps, pauses}
//                          writes H.264 packets to the local video track; lose: indices whose
//                          first transmission never leaves (the sender keeps them for NACKs);
//                          jumps: {index: n}, n numbers left out before that index;
//                          pauses: {index: ms}, a longer wait after that index;
//                          resolves once written with [seq, length, fnv] per packet
//   sendNack {kind, seqs}  a generic NACK for the received stream of that kind
//   received {kind}        every RTP packet that reached werift's receiver, as it arrived
//   senderStats {kind}     werift's own counters of the sending side
//   close
//
// Payloads follow the nackpeer layout: a leading byte, the index (4 bytes), the send time in
// microseconds of the monotonic clock (8 bytes), then a pattern.
'use strict';
const path = require('node:path');
const werift = require('werift');
const { emit, startRefusingStun, serve } = require(path.join(__dirname, '../lib/peer-runner.js'));
const { micros: nowUs, now } = require('../lib/clock');

let pc = null;
const received = { audio: [], video: [] };
const dropSchedules = {}; // kind -> {offsets:Set, first:number|null, dropped:Set}
const localTracks = {};

function fnv(buf) {
  let h = 0x811c9dc5;
  for (const c of buf) h = Math.imul(h ^ c, 16777619) >>> 0;
  return h >>> 0;
}

// Index and send time of a payload in the shared layout, when it is long enough.
function stamp(payload) {
  if (payload.length < 13) return { index: -1, sentUs: 0 };
  return { index: payload.readUInt32BE(1), sentUs: Number(payload.readBigUInt64BE(5)) };
}

// RFC 2198 blocks by werift's own parser, each with its length and hash.
function redBlocks(payload) {
  const red = werift.Red.deSerialize(payload);
  return red.header.fields.map((f, i) => {
    const b = red.blocks[i] ? red.blocks[i].block : Buffer.alloc(0);
    return { f: f.fBit, pt: f.blockPT, tsOffset: f.timestampOffset ?? null, length: f.blockLength ?? null,
      size: b.length, fnv: fnv(b), ...(f.fBit ? {} : stamp(b)) };
  });
}

// Every received packet is recorded, and may be lost on purpose, before werift handles it.
const handleRTP = werift.RTCRtpReceiver.prototype.handleRTP;
werift.RTCRtpReceiver.prototype.handleRTP = function (packet, extensions, track) {
  const kind = this.kind || (track && track.kind);
  const { header, payload } = packet;
  const codec = this.codecs && this.codecs[header.payloadType];
  const name = codec ? codec.name.toLowerCase() : '';
  const drop = dropSchedules[kind];
  if (drop && name !== 'rtx') {
    if (drop.first === null) drop.first = header.sequenceNumber;
    const off = (header.sequenceNumber - drop.first) & 0xffff;
    if (drop.offsets.has(off) && !drop.dropped.has(off)) {
      drop.dropped.add(off);
      return undefined;
    }
  }
  if (received[kind]) {
    const r = { seq: header.sequenceNumber, pt: header.payloadType, ssrc: header.ssrc, ts: header.timestamp,
      marker: header.marker, size: payload.length, fnv: fnv(payload), atUs: nowUs(), codec: name };
    if (name === 'red') r.blocks = redBlocks(payload);
    else Object.assign(r, stamp(payload));
    received[kind].push(r);
  }
  return handleRTP.call(this, packet, extensions, track);
};

function waitFor(event, done, timeoutMs, what) {
  if (done()) return Promise.resolve();
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${what} not reached after ${timeoutMs} ms`)), timeoutMs);
    event.subscribe(() => {
      if (done()) {
        clearTimeout(timer);
        resolve();
      }
    });
  });
}

async function create({ config = {} }) {
  if (pc) throw new Error('already created');
  const cfg = { ...config };
  if (!cfg.iceServers || cfg.iceServers.length === 0) cfg.iceServers = [{ urls: `stun:127.0.0.1:${await startRefusingStun()}` }];
  if (cfg.codecs) {
    const codecs = {};
    for (const [kind, list] of Object.entries(cfg.codecs)) codecs[kind] = list.map((c) => new werift.RTCRtpCodecParameters(c));
    cfg.codecs = codecs;
  }
  pc = new werift.RTCPeerConnection(cfg);
  pc.connectionStateChange.subscribe((state) => emit({ event: 'connectionState', state }));
  pc.onTransceiverAdded.subscribe((t) => {
    t.onTrack.subscribe((track) => emit({ event: 'track', kind: track.kind, mid: t.mid }));
  });
  return { created: true };
}

function transceiverOf(kind) {
  const t = pc.getTransceivers().find((x) => x.kind === kind);
  if (!t) throw new Error(`no ${kind} transceiver`);
  return t;
}

async function describe() {
  await waitFor(pc.iceGatheringStateChange, () => pc.iceGatheringState === 'complete', 5000, 'gathering').catch(() => {});
  return { type: pc.localDescription.type, sdp: pc.localDescription.sdp };
}

async function offer({ media }) {
  for (const m of media) {
    const sends = m.direction === 'sendonly' || m.direction === 'sendrecv';
    if (sends) localTracks[m.kind] = new werift.MediaStreamTrack({ kind: m.kind });
    pc.addTransceiver(sends ? localTracks[m.kind] : m.kind, { direction: m.direction });
  }
  await pc.setLocalDescription(await pc.createOffer());
  return describe();
}

async function answer({ sdp }) {
  await pc.setRemoteDescription({ type: 'offer', sdp });
  await pc.setLocalDescription(await pc.createAnswer());
  return describe();
}

function payloadOf(i, size) {
  const p = Buffer.alloc(size);
  p[0] = 0x41;
  p.writeUInt32BE(i, 1);
  p.writeBigUInt64BE(BigInt(nowUs()), 5);
  for (let k = 13; k < size; k++) p[k] = (i * 31 + k) & 0xff;
  return p;
}

async function sendVideo({ count = 100, intervalMs = 10, sizeMin = 600, sizeMax = 1100, firstSeq = 1000, lose = [], jumps = {}, pauses = {} }) {
  const track = localTracks.video;
  if (!track) throw new Error('no local video track');
  const sender = transceiverOf('video').sender;
  if (sender.rtxPayloadType === undefined) throw new Error('RTX was not negotiated');
  // First transmissions of the chosen packets never reach the transport.
  // Sequence number of each index: jumps add numbers never written before an index.
  const seqs = [];
  for (let i = 0, skip = 0; i < count; i++) {
    skip += Number(jumps[i] || 0);
    seqs.push((firstSeq + i + skip) & 0xffff);
  }
  const loseSeqs = new Set(lose.map((i) => seqs[i]));
  const dtls = sender.dtlsTransport;
  if (!dtls.nackSuiteOriginalSend) {
    dtls.nackSuiteOriginalSend = dtls.sendRtp.bind(dtls);
    dtls.sendRtp = (payload, header) => {
      if (header.ssrc === sender.ssrc && dtls.nackSuiteLose && dtls.nackSuiteLose.delete(header.sequenceNumber)) return Promise.resolve(0);
      return dtls.nackSuiteOriginalSend(payload, header);
    };
  }
  dtls.nackSuiteLose = loseSeqs;
  const sent = [];
  let ts = 90000;
  const start = now();
  let pause = 0;
  for (let i = 0; i < count; i++) {
    const size = sizeMin + ((i * 37) % (sizeMax - sizeMin + 1));
    const payload = payloadOf(i, size);
    const seq = seqs[i];
    const header = new werift.RtpHeader({ sequenceNumber: seq, timestamp: ts, payloadType: 98, marker: true });
    track.writeRtp(new werift.RtpPacket(header, payload));
    sent.push([seq, size, fnv(payload)]);
    ts = (ts + 3000) >>> 0;
    pause += Number(pauses[i] || 0);
    const wait = start + (i + 1) * intervalMs + pause - now();
    if (wait > 0) await new Promise((r) => setTimeout(r, wait));
  }
  return { sent, ssrc: sender.ssrc, rtxSsrc: sender.rtxSsrc, notSent: loseSeqs.size };
}

async function sendNack({ kind, seqs }) {
  const r = transceiverOf(kind).receiver;
  const media = received[kind].find((p) => p.codec !== 'rtx');
  if (!media) throw new Error(`nothing received on ${kind}`);
  const nack = new werift.GenericNack({ senderSsrc: r.rtcpSsrc, mediaSourceSsrc: media.ssrc, lost: seqs });
  await r.dtlsTransport.sendRtcp([new werift.RtcpTransportLayerFeedback({ feedback: nack })]);
  return { mediaSsrc: media.ssrc };
}

function senderStats({ kind }) {
  const s = transceiverOf(kind).sender;
  return { ssrc: s.ssrc, rtxSsrc: s.rtxSsrc, rtxPayloadType: s.rtxPayloadType ?? null,
    retransmittedPacketsSent: s.retransmittedPacketsSent, nackCount: s.nackCount };
}

const handlers = {
  create,
  offer,
  answer,
  setRemote: ({ type, sdp }) => pc.setRemoteDescription({ type, sdp }).then(() => ({})),
  waitConnected: ({ timeoutMs = 20000 }) =>
    waitFor(pc.connectionStateChange, () => pc.connectionState === 'connected', timeoutMs, 'connected').then(() => ({})),
  dropFirst: ({ kind, offsets }) => {
    dropSchedules[kind] = { offsets: new Set(offsets), first: null, dropped: new Set() };
    return {};
  },
  dropped: ({ kind }) => ({ dropped: [...(dropSchedules[kind] ? dropSchedules[kind].dropped : [])] }),
  sendVideo,
  sendNack,
  received: ({ kind }) => ({ packets: received[kind] || [] }),
  senderStats,
  close: async () => {
    if (pc) await pc.close();
    return { closed: true };
  },
};

serve(handlers, { created: () => pc !== null, onEnd: () => pc && pc.close() });
