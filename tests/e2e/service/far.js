#!/usr/bin/env node
// The far side of the service scenario, run inside the far namespace: the fake backend on
// 0.0.0.0:PORT with
//  - one werift synchroniser peer per synchroniser connection (keyed by connection id), which
//    answers the service's audio offer with RED first and counts what arrives;
//  - one werift SFU peer per video subscription (keyed by connection id), all sending the
//    same H.264 stream with the same sequence numbers, as a real SFU does for every subscriber
//    of one event.
//
//   far.js --port N --addr A --host H --h264 FILE --audio-session ID
//     A: the far address the peers gather on; H: the backend's host name as the service knows
//     it; FILE: an Annex B clip sent in a loop at 25 frames a second, one NAL unit a packet.
// Prints {"listening":true,...}. Stdin: {"cmd":"audio"} -> {"audio":{"<connectionId>":n}}
// (packets received per synchroniser connection), {"cmd":"video"} ->
// {"video":{"<connectionId>":{id,path,state,sent}}}.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const werift = require('werift');
const { createBackend } = require(path.join(__dirname, '../fake-backend/server.js'));
const { emit, startRefusingStun: refusingStun } = require(path.join(__dirname, '../lib/peer-runner.js'));
const { waitGathered, weriftSynchroniser } = require(path.join(__dirname, '../lib/werift-sync.js'));

const args = { port: 0, addr: '127.0.0.1', host: '127.0.0.1', h264: '', 'audio-session': 'as-1' };
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];

// Access units of an Annex B stream, each a list of NAL units (SEI left out: x264 writes its
// settings there, more than one packet holds in packetization mode 0).
function accessUnits(buf) {
  const nals = [];
  let start = -1;
  for (let i = 0; i + 2 < buf.length; i++) {
    if (buf[i] === 0 && buf[i + 1] === 0 && buf[i + 2] === 1) {
      if (start >= 0) nals.push(buf.subarray(start, i - (i > 0 && buf[i - 1] === 0 ? 1 : 0)));
      start = i + 3;
      i += 2;
    }
  }
  if (start >= 0) nals.push(buf.subarray(start));
  const units = [];
  let cur = [];
  let sawSlice = false;
  for (const n of nals) {
    const type = n[0] & 0x1f;
    if (type === 6 || n.length === 0) continue;
    const isSlice = type === 1 || type === 5;
    // A slice whose first_mb_in_slice is 0 (its first bit set) or a parameter set after a
    // slice begins the next access unit.
    if (sawSlice && ((isSlice && (n[1] & 0x80)) || type === 7 || type === 8 || type === 9)) {
      units.push(cur);
      cur = [];
      sawSlice = false;
    }
    cur.push(n);
    if (isSlice) sawSlice = true;
  }
  if (cur.length) units.push(cur);
  return units;
}

const H264 = () => new werift.RTCRtpCodecParameters({
  mimeType: 'video/H264',
  clockRate: 90000,
  payloadType: 98,
  rtcpFeedback: [{ type: 'nack' }, { type: 'nack', parameter: 'pli' }],
  parameters: 'level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f',
});

async function main() {
  const stunPort = await refusingStun();
  const iceServers = [{ urls: `stun:127.0.0.1:${stunPort}` }];
  const backend = createBackend({});
  const base = `http://${args.host}:${args.port}`;

  // Audio: one event, the uplink on this backend.
  const syncPeers = new Map(); // connectionId -> pc
  const audioCounts = {}; // connectionId -> packets
  backend.audio.events = [{ audioSessionId: args['audio-session'], eventId: 'ev-a', teamId: 'team-a', apiUrl: base }];
  backend.audio.wsUrls = [`ws://${args.host}:${args.port}/offsets/${args['audio-session']}?token=t`];
  backend.audio.statsUrl = `ws://${args.host}:${args.port}/stats`;
  backend.audio.sync = weriftSynchroniser({
    werift,
    iceServers,
    addr: args.addr,
    peers: syncPeers,
    counts: audioCounts,
    created(pc, asid, connectionId) {
      pc.connectionStateChange.subscribe((s) => emit({ event: 'syncState', connectionId, state: s }));
    },
  });

  // Video: a peer per subscription, keyed by the service's connection id (two paths of one
  // session are two connections; the SFU API names only the video session).
  const sfuPeers = new Map(); // connectionId -> {pc, track, id, path, sent}
  const ofSession = (id, conns) => (conns ? conns.map((c) => sfuPeers.get(c)) : [...sfuPeers.values()].filter((p) => p.id === id)).filter(Boolean);
  backend.video.sfu = {
    async offer(params, body) {
      const conn = body.ConnectionId || body.Id;
      const old = sfuPeers.get(conn);
      if (old) old.pc.close().catch(() => {});
      const pc = new werift.RTCPeerConnection({ iceServers, iceInterfaceAddresses: { udp4: args.addr }, iceUseIpv6: false, codecs: { video: [H264()] } });
      const track = new werift.MediaStreamTrack({ kind: 'video' });
      pc.addTransceiver(track, { direction: 'sendonly' });
      sfuPeers.set(conn, { pc, track, id: body.Id, path: body.NetworkInterfaceId, sent: 0 });
      pc.connectionStateChange.subscribe((s) => emit({ event: 'sfuState', conn, id: body.Id, path: body.NetworkInterfaceId, state: s }));
      await pc.setLocalDescription(await pc.createOffer());
      await waitGathered(pc);
      return pc.localDescription.sdp;
    },
    async answer(id, sdp, body) {
      const p = sfuPeers.get((body && body.ConnectionId) || id) || ofSession(id)[0];
      if (p) await p.pc.setRemoteDescription({ type: 'answer', sdp });
    },
    async addCandidates(id, list, conns) {
      for (const p of ofSession(id, conns)) {
        for (const c of list) {
          if (c && c.candidate) await p.pc.addIceCandidate({ candidate: c.candidate, sdpMid: c.sdpMid, sdpMLineIndex: c.sdpMLineIndex }).catch(() => {});
        }
      }
    },
    firstCandidates: () => [],
    candidates: () => [],
  };

  const units = accessUnits(fs.readFileSync(args.h264));
  if (!units.length) throw new Error(`no H.264 access units in ${args.h264}`);
  let seq = 1000;
  let ts = 0;
  let frame = 0;
  setInterval(() => {
    const nals = units[frame % units.length];
    frame++;
    for (let i = 0; i < nals.length; i++) {
      const header = new werift.RtpHeader({ sequenceNumber: seq, timestamp: ts, payloadType: 98, marker: i === nals.length - 1 });
      for (const p of sfuPeers.values()) {
        if (p.pc.connectionState !== 'connected') continue;
        p.track.writeRtp(new werift.RtpPacket(header, Buffer.from(nals[i])));
        p.sent++;
      }
      seq = (seq + 1) & 0xffff;
    }
    ts = (ts + 3600) >>> 0;
  }, 40);

  const { port } = await backend.listen(Number(args.port), '0.0.0.0');
  // The SFU and synchroniser API base the answers name: the name the service resolves here.
  backend.url = base;
  emit({ listening: true, port, url: backend.url });

  readline.createInterface({ input: process.stdin }).on('line', (line) => {
    let m;
    try {
      m = JSON.parse(line);
    } catch {
      return;
    }
    if (m.cmd === 'audio') emit({ audio: { ...audioCounts } });
    if (m.cmd === 'video') {
      const out = {};
      for (const [conn, p] of sfuPeers) out[conn] = { id: p.id, path: p.path, state: p.pc.connectionState, sent: p.sent };
      emit({ video: out });
    }
  });
  for (const sig of ['SIGINT', 'SIGTERM']) {
    process.on(sig, async () => {
      for (const pc of [...syncPeers.values(), ...[...sfuPeers.values()].map((p) => p.pc)]) await pc.close().catch(() => {});
      process.exit(0);
    });
  }
}

main().catch((err) => {
  process.stderr.write(`far: ${err.stack || err}\n`);
  process.exit(1);
});
