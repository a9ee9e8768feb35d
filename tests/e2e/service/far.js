#!/usr/bin/env node
// The far side of the service scenario, run inside the far namespace: the fake backend on
// 0.0.0.0:PORT, and one werift SFU peer per video subscription (one per path), all sending
// the same H.264 packet stream, as a real SFU does for every subscriber of one event.
//
//   far.js --port N --addr A --host H   A: the far address the SFU peers gather on; H: the
//                                      backend's host name as the service knows it
// Prints {"listening":true,...}, then {"event":"sfuConnected","id":...} per connected peer.
// Stdin: {"cmd":"stats"} -> {"stats":{"<videoSessionId>":{"state":...,"sent":n}}}.
'use strict';
const path = require('node:path');
const dgram = require('node:dgram');
const readline = require('node:readline');
const werift = require('werift');
const { createBackend } = require(path.join(__dirname, '../fake-backend/server.js'));
const { parseRequest, buildAnswer } = require(path.join(__dirname, '../../net/stun-responder.js'));

const args = { port: 0, addr: '127.0.0.1', host: '127.0.0.1' };
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];

function emit(o) {
  process.stdout.write(JSON.stringify(o) + '\n');
}

// Refuses every request, so werift's gathering ends at once without a reflexive candidate.
function refusingStun() {
  const sock = dgram.createSocket('udp4');
  sock.on('message', (msg, r) => {
    const req = parseRequest(msg);
    if (req) sock.send(buildAnswer('error', req.txid, r.address, r.port), r.port, r.address);
  });
  return new Promise((resolve) => sock.bind(0, '127.0.0.1', () => resolve(sock.address().port)));
}

const H264 = () => new werift.RTCRtpCodecParameters({
  mimeType: 'video/H264',
  clockRate: 90000,
  payloadType: 98,
  rtcpFeedback: [{ type: 'nack' }, { type: 'nack', parameter: 'pli' }],
  parameters: 'level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f',
});

const peers = new Map(); // videoSessionId -> {pc, track, sent}

async function main() {
  const stunPort = await refusingStun();
  const backend = createBackend({});
  backend.video.sfu = {
    async offer(params, body) {
      const id = body.Id;
      const pc = new werift.RTCPeerConnection({
        iceServers: [{ urls: `stun:127.0.0.1:${stunPort}` }],
        iceInterfaceAddresses: { udp4: args.addr },
        iceUseIpv6: false,
        codecs: { video: [H264()] },
      });
      const track = new werift.MediaStreamTrack({ kind: 'video' });
      pc.addTransceiver(track, { direction: 'sendonly' });
      const peer = { pc, track, sent: 0 };
      peers.set(id, peer);
      pc.connectionStateChange.subscribe((s) => {
        emit({ event: 'sfuState', id, state: s });
        if (s === 'connected') emit({ event: 'sfuConnected', id });
      });
      pc.iceConnectionStateChange.subscribe((s) => emit({ event: 'sfuIce', id, state: s }));
      await pc.setLocalDescription(await pc.createOffer());
      await new Promise((resolve) => {
        if (pc.iceGatheringState === 'complete') return resolve();
        const t = setTimeout(resolve, 5000);
        pc.iceGatheringStateChange.subscribe((s) => {
          if (s === 'complete') {
            clearTimeout(t);
            resolve();
          }
        });
      });
      return pc.localDescription.sdp;
    },
    async answer(id, sdp) {
      const p = peers.get(id);
      if (p) await p.pc.setRemoteDescription({ type: 'answer', sdp });
    },
    async addCandidates(id, list) {
      const p = peers.get(id);
      if (!p) return;
      for (const c of list) {
        emit({ event: 'sfuRemoteCandidate', id, candidate: c && c.candidate });
        if (c && c.candidate) await p.pc.addIceCandidate(c).catch((e) => emit({ event: 'sfuCandidateError', error: String(e) }));
      }
    },
    firstCandidates: () => [],
    candidates: () => [],
  };

  // One stream for every subscriber: the same sequence numbers on every path.
  let seq = 1000;
  let ts = 0;
  setInterval(() => {
    const payload = Buffer.concat([Buffer.from([0x41]), Buffer.alloc(200, seq & 0xff)]);
    for (const p of peers.values()) {
      if (p.pc.connectionState !== 'connected') continue;
      const header = new werift.RtpHeader({ sequenceNumber: seq, timestamp: ts, payloadType: 98, marker: true });
      p.track.writeRtp(new werift.RtpPacket(header, payload));
      p.sent++;
    }
    seq = (seq + 1) & 0xffff;
    ts = (ts + 3000) >>> 0;
  }, 20);

  const { port } = await backend.listen(Number(args.port), '0.0.0.0');
  // The SFU API base the answers name: the name the service resolves to this namespace.
  backend.url = `http://${args.host}:${port}`;
  emit({ listening: true, port, url: backend.url });

  readline.createInterface({ input: process.stdin }).on('line', (line) => {
    let m;
    try {
      m = JSON.parse(line);
    } catch {
      return;
    }
    if (m.cmd === 'stats') {
      const out = {};
      for (const [id, p] of peers) out[id] = { state: p.pc.connectionState, sent: p.sent };
      emit({ stats: out });
    }
  });
  for (const sig of ['SIGINT', 'SIGTERM']) {
    process.on(sig, async () => {
      for (const p of peers.values()) await p.pc.close().catch(() => {});
      process.exit(0);
    });
  }
}

main().catch((err) => {
  process.stderr.write(`far: ${err.stack || err}\n`);
  process.exit(1);
});
