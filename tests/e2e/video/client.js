#!/usr/bin/env node
// The desktop client's stand-in for the video suites: one werift peer on loopback that answers
// the service's offer and records every RTP packet it receives. Run inside a namespace.
// Stdin commands (JSON lines) {id, cmd, ...}, answered {id, ok, result}:
//   answer {sdp}        -> {sdp} (gathered, no trickle needed by the service)
//   addCandidate {candidate, sdpMid, sdpMLineIndex}
//   waitConnected {timeoutMs}
//   count               -> {n, forged}: packets received so far, and those among them whose
//                          payload begins with the forged packets' mark (ff 46 52 47)
//   packets {from}      -> {packets: [[seq, ts, hash, ssrc, at], ...]} from that index on (at: its
//                          arrival, lib/clock.js ms)
//   state               -> {connectionState}
//   held {since}        -> {held: [[from, to], ...]}: when this process's event loop was held up
'use strict';
const path = require('node:path');
const crypto = require('node:crypto');
const readline = require('node:readline');
const werift = require('werift');
const { emit, startRefusingStun: refusingStun } = require(path.join(__dirname, '../lib/peer-runner.js'));

const { watchLoop } = require(path.join(__dirname, '../lib/loop-hold.js'));
const { MARK } = require(path.join(__dirname, '../lib/forge.js'));
const { now } = require('../lib/clock');

const loop = watchLoop();
const hash = (b) => crypto.createHash('sha1').update(b).digest('hex').slice(0, 12);

let pc;
const packets = [];
let forged = 0;

async function create() {
  pc = new werift.RTCPeerConnection({
    iceServers: [{ urls: `stun:127.0.0.1:${await refusingStun()}` }],
    iceInterfaceAddresses: { udp4: '127.0.0.1' },
    iceAdditionalHostAddresses: ['127.0.0.1'],
    iceUseIpv6: false,
    codecs: {
      video: [new werift.RTCRtpCodecParameters({
        mimeType: 'video/H264', clockRate: 90000, payloadType: 98,
        parameters: 'level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f',
      })],
    },
  });
  pc.onTransceiverAdded.subscribe((t) => {
    t.onTrack.subscribe((track) => {
      track.onReceiveRtp.subscribe((rtp) => {
        packets.push([rtp.header.sequenceNumber, rtp.header.timestamp, hash(rtp.payload), rtp.header.ssrc, now()]);
        if (rtp.payload.subarray(0, 4).equals(MARK)) forged++;
      });
    });
  });
}

function waitConnected(timeoutMs = 20000) {
  if (pc.connectionState === 'connected') return Promise.resolve();
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`not connected after ${timeoutMs} ms (${pc.connectionState})`)), timeoutMs);
    pc.connectionStateChange.subscribe((s) => {
      if (s === 'connected') { clearTimeout(timer); resolve(); }
      if (s === 'failed' || s === 'closed') { clearTimeout(timer); reject(new Error(`connection ${s}`)); }
    });
  });
}

const handlers = {
  async answer({ sdp }) {
    await pc.setRemoteDescription({ type: 'offer', sdp });
    await pc.setLocalDescription(await pc.createAnswer());
    for (let i = 0; i < 250 && pc.iceGatheringState !== 'complete'; i++) await new Promise((r) => setTimeout(r, 20));
    return { sdp: pc.localDescription.sdp };
  },
  addCandidate: (c) => pc.addIceCandidate(c).then(() => ({})),
  waitConnected: ({ timeoutMs }) => waitConnected(timeoutMs).then(() => ({})),
  count: () => ({ n: packets.length, forged }),
  packets: ({ from = 0 }) => ({ packets: packets.slice(from) }),
  state: () => ({ connectionState: pc.connectionState }),
  held: ({ since = 0 }) => ({ held: loop.held(since) }),
};

create().then(() => {
  readline.createInterface({ input: process.stdin }).on('line', async (line) => {
    let m;
    try { m = JSON.parse(line); } catch { return; }
    const { id, cmd, ...a } = m;
    try {
      emit({ id, ok: true, result: await handlers[cmd](a) });
    } catch (e) {
      emit({ id, ok: false, error: String(e && e.message || e) });
    }
  }).on('close', () => pc.close().finally(() => process.exit(0)));
  emit({ event: 'ready' });
});
