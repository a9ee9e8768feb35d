#!/usr/bin/env node
// One werift RTCPeerConnection, driven by JSON lines: commands on stdin
// ({"id":1,"cmd":"answer","sdp":"..."}), answers ({"id":1,"ok":true,"result":...}) and events
// ({"event":"connectionState","state":"connected"}) on stdout. Run it inside a network
// namespace (lib/werift.js does); never in the root namespace, where it would reach out to
// public STUN and multicast.
//
// Commands:
//   create {config, send}   config: RTCPeerConnection options (codecs given by name, see
//                           makeCodecs; without iceServers a local STUN server that refuses
//                           every request is used); send: kinds to send, e.g. ["audio"]
//   offer {media, trickle}  media: [{kind, direction}], default [{kind:"audio"}]; returns sdp
//   answer {sdp, trickle}   applies a remote offer and returns the answer's sdp
//   setRemote {type, sdp}   applies a remote answer (or offer)
//   addCandidate {candidate, sdpMid, sdpMLineIndex}
//   waitConnected {timeoutMs}
//   startAudio {intervalMs} writes fake Opus frames to every local audio track (once connected)
//   stopAudio               stops them; returns how many were written
//   sends {from}            [seq, lib/clock.js ms] of every audio packet written, from that index on
//   stats                   received/sent counters per track, the connection states and,
//                           once connected, the selected pair's addresses
//   close
'use strict';
const path = require('node:path');
const werift = require('werift');
const { emit, startRefusingStun, serve } = require(path.join(__dirname, 'peer-runner.js'));
const { now } = require('./clock');

let pc = null;
let sendKinds = new Set();
const localTracks = []; // {kind, track}
const received = new Map(); // key -> {kind, mid, ssrc, packets, bytes, firstSeq, lastSeq}
let audioTimer = null;
let audioSent = 0;
// When each audio packet was written, so that a far side can compare its arrival gaps with
// the sender's own; bounded, older entries are shifted out.
const sendLog = [];
let sendLogBase = 0;

// Codec lists arrive by name ("opus", "pcmu", "vp8", "vp9", "h264") or as parameter objects.
function makeCodecs(lists) {
  const named = {
    opus: () => werift.useOPUS(),
    pcmu: () => werift.usePCMU(),
    vp8: () => werift.useVP8(),
    vp9: () => werift.useVP9(),
    h264: () => werift.useH264(),
  };
  const out = {};
  for (const kind of Object.keys(lists)) {
    out[kind] = lists[kind].map((c) => {
      if (typeof c === 'string') {
        const f = named[c.toLowerCase()];
        if (!f) throw new Error(`unknown codec ${c}`);
        return f();
      }
      return new werift.RTCRtpCodecParameters(c);
    });
  }
  return out;
}

function trackLocal(kind) {
  const track = new werift.MediaStreamTrack({ kind });
  localTracks.push({ kind, track });
  return track;
}

function waitGathered(timeoutMs = 5000) {
  if (pc.iceGatheringState === 'complete') return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, timeoutMs);
    pc.iceGatheringStateChange.subscribe((state) => {
      if (state === 'complete') {
        clearTimeout(timer);
        resolve();
      }
    });
  });
}

function waitConnected(timeoutMs = 20000) {
  if (pc.connectionState === 'connected') return Promise.resolve('connected');
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`not connected after ${timeoutMs} ms (${pc.connectionState})`)), timeoutMs);
    pc.connectionStateChange.subscribe((state) => {
      if (state === 'connected') {
        clearTimeout(timer);
        resolve(state);
      } else if (state === 'failed' || state === 'closed') {
        clearTimeout(timer);
        reject(new Error(`connection ${state}`));
      }
    });
  });
}

async function create({ config = {}, send = [] } = {}) {
  if (pc) throw new Error('already created');
  const cfg = { ...config };
  if (!cfg.iceServers || cfg.iceServers.length === 0) {
    cfg.iceServers = [{ urls: `stun:127.0.0.1:${await startRefusingStun()}` }];
  }
  if (cfg.codecs) cfg.codecs = makeCodecs(cfg.codecs);
  pc = new werift.RTCPeerConnection(cfg);
  sendKinds = new Set(send);
  pc.connectionStateChange.subscribe((state) => emit({ event: 'connectionState', state }));
  pc.iceConnectionStateChange.subscribe((state) => emit({ event: 'iceConnectionState', state }));
  pc.onIceCandidate.subscribe((c) => {
    if (c) emit({ event: 'candidate', candidate: c.toJSON ? c.toJSON() : c });
  });
  pc.onTransceiverAdded.subscribe((transceiver) => {
    transceiver.onTrack.subscribe((track) => {
      emit({ event: 'track', kind: track.kind, mid: transceiver.mid });
      track.onReceiveRtp.subscribe((rtp) => {
        const key = `${transceiver.mid}/${rtp.header.ssrc}`;
        let r = received.get(key);
        if (!r) {
          r = { kind: track.kind, mid: transceiver.mid, ssrc: rtp.header.ssrc, payloadType: rtp.header.payloadType, packets: 0, bytes: 0, firstSeq: rtp.header.sequenceNumber, lastSeq: 0 };
          received.set(key, r);
        }
        r.packets++;
        r.bytes += rtp.payload.length;
        r.lastSeq = rtp.header.sequenceNumber;
      });
    });
  });
  return { created: true };
}

async function offer({ media = [{ kind: 'audio' }], trickle = false } = {}) {
  for (const m of media) {
    const direction = m.direction || (sendKinds.has(m.kind) ? 'sendrecv' : 'recvonly');
    const sends = direction === 'sendrecv' || direction === 'sendonly';
    pc.addTransceiver(sends ? trackLocal(m.kind) : m.kind, { direction });
  }
  await pc.setLocalDescription(await pc.createOffer());
  if (!trickle) await waitGathered();
  return { type: 'offer', sdp: pc.localDescription.sdp };
}

async function answer({ sdp, trickle = false }) {
  await pc.setRemoteDescription({ type: 'offer', sdp });
  for (const t of pc.getTransceivers()) {
    if (!sendKinds.has(t.kind)) continue;
    await t.sender.replaceTrack(trackLocal(t.kind));
    t.setDirection(t.direction === 'recvonly' || t.direction === 'inactive' ? 'sendrecv' : t.direction);
  }
  await pc.setLocalDescription(await pc.createAnswer());
  if (!trickle) await waitGathered();
  return { type: 'answer', sdp: pc.localDescription.sdp };
}

// 20 ms Opus silence frames (TOC 0xf8: CELT fullband 20 ms, mono), timestamps stepping by 960.
function startAudio({ intervalMs = 20 } = {}) {
  if (audioTimer) return { started: false };
  let seq = Math.floor(Math.random() * 65536);
  let ts = Math.floor(Math.random() * 2 ** 32);
  audioTimer = setInterval(() => {
    if (pc.connectionState !== 'connected') return;
    for (const { kind, track } of localTracks) {
      if (kind !== 'audio') continue;
      const header = new werift.RtpHeader({ sequenceNumber: seq, timestamp: ts, payloadType: 111, marker: false });
      track.writeRtp(new werift.RtpPacket(header, Buffer.from([0xf8, 0xff, 0xfe])));
      audioSent++;
      sendLog.push([seq, now()]);
      if (sendLog.length > 100000) {
        sendLog.shift();
        sendLogBase++;
      }
    }
    seq = (seq + 1) & 0xffff;
    ts = (ts + 960) >>> 0;
  }, intervalMs);
  return { started: true };
}

function stopAudio() {
  if (audioTimer) clearInterval(audioTimer);
  audioTimer = null;
  return { audioSent };
}

// The addresses of the pair werift selected, from its W3C-shaped report.
async function selectedPair() {
  const report = await pc.getStats();
  const byId = new Map();
  report.forEach((s) => byId.set(s.id, s));
  let pair = null;
  report.forEach((s) => {
    if (s.type === 'transport' && s.selectedCandidatePairId) pair = byId.get(s.selectedCandidatePairId) || pair;
  });
  if (!pair) {
    report.forEach((s) => {
      if (!pair && s.type === 'candidate-pair' && s.nominated && s.state === 'succeeded') pair = s;
    });
  }
  const addr = (id) => {
    const c = id && byId.get(id);
    return c ? `${c.address ?? c.ip}:${c.port}` : null;
  };
  return pair ? { localAddress: addr(pair.localCandidateId), remoteAddress: addr(pair.remoteCandidateId) } : {};
}

async function stats() {
  return {
    connectionState: pc.connectionState,
    iceConnectionState: pc.iceConnectionState,
    ...(pc.connectionState === 'connected' ? await selectedPair() : {}),
    received: [...received.values()],
    audioSent,
  };
}

async function close() {
  if (audioTimer) clearInterval(audioTimer);
  audioTimer = null;
  if (pc) await pc.close();
  return { closed: true };
}

const handlers = {
  create,
  offer,
  answer,
  setRemote: ({ type, sdp }) => pc.setRemoteDescription({ type, sdp }).then(() => ({})),
  addCandidate: (c) => pc.addIceCandidate(c).then(() => ({})),
  waitConnected: ({ timeoutMs } = {}) => waitConnected(timeoutMs).then((state) => ({ state })),
  startAudio,
  stopAudio,
  sends: ({ from = 0 } = {}) => ({ from: Math.max(from, sendLogBase), sends: sendLog.slice(Math.max(0, from - sendLogBase)), next: sendLogBase + sendLog.length }),
  stats,
  close,
};

serve(handlers, { created: () => pc !== null, onEnd: close });
