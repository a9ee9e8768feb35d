#!/usr/bin/env node
// The far side of the service benchmark, run inside the far namespace: the fake backend on
// 0.0.0.0:PORT with
//  - one SFU peer per video subscription, all fed from one RTP stream as an SFU feeds every
//    subscriber of an event: the same sequence numbers, timestamps and payloads on every path,
//    RATE packets a second of PAYLOAD bytes each, one packet a millisecond at 1000/s; the peers
//    are our stack's (the sfu_peer program given as --sender) or, without it, werift's;
//  - one werift synchroniser peer per synchroniser connection, counting the audio it gets;
//  - audio starts whose AudioSessionId begins with "slow-" held unanswered until "release".
//
//   far.js --port N --addr A --host H --rate R --payload P --audio-session ID
//          [--sender SFU_PEER --path-addrs eth0=10.200.1.1,...]
//     our SFU peers gather on the far end of the path they serve: our ICE answers from the
//     address the kernel picks, which would not be A, an address on the far side's lo
// Prints {"listening":true,"senderPid":P} (P: the process that sends the video). Stdin
// commands (JSON lines), each answered {"reply":cmd,...}:
//   stats    video: per SFU connection {path, state, sent}; audio: packets per synchroniser
//            connection; stream: {sent, late, maxLateMs}: packets sent more than 2 ms after
//            their time, and the latest one: how steady the sender is
//   held     {held}: slow audio starts waiting
//   release  answers every held start with 503
//   reset    closes every peer and forgets the record (between runs of the service)
'use strict';
const path = require('node:path');
const readline = require('node:readline');
const { createRequire } = require('node:module');

const E2E = path.join(__dirname, '../../tests/e2e');
const werift = createRequire(path.join(E2E, 'package.json'))('werift');
const { createBackend } = require(path.join(E2E, 'fake-backend/server.js'));
const { emit, startRefusingStun } = require(path.join(E2E, 'lib/peer-runner.js'));
const { spawnGroup } = require(path.join(E2E, 'lib/proc.js'));
const { JsonLinesPeer } = require(path.join(E2E, 'lib/jsonlines-peer.js'));
const { waitGathered, weriftSynchroniser } = require(path.join(E2E, 'lib/werift-sync.js'));

const args = { port: '8080', addr: '127.0.0.1', host: '127.0.0.1', rate: '1000', payload: '1100', 'audio-session': 'as-bench', sender: '', 'path-addrs': '' };
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const RATE = Number(args.rate);
const PAYLOAD = Number(args.payload);
// Frames of 20 packets, 50 a second of stream time at 1000 packets/s.
const FRAME_PACKETS = 20;
const FRAME_TICKS = 1800;

// The service's H.264 form, with a retransmission stream as a real SFU offers.
const videoCodecs = () => [
  new werift.RTCRtpCodecParameters({
    mimeType: 'video/H264', clockRate: 90000, payloadType: 98,
    rtcpFeedback: [{ type: 'nack' }, { type: 'nack', parameter: 'pli' }, { type: 'goog-remb' }],
    parameters: 'level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f',
  }),
  new werift.RTCRtpCodecParameters({ mimeType: 'video/rtx', clockRate: 90000, payloadType: 99, parameters: 'apt=98' }),
];

// Slices of a non-IDR picture (NAL type 1), no zero byte, so no start code can appear in one.
function payloads(n, size) {
  const out = [];
  let x = 12345;
  for (let k = 0; k < n; k++) {
    const b = Buffer.alloc(size);
    b[0] = 0x41;
    for (let i = 1; i < size; i++) {
      x = (x * 1103515245 + 12345) >>> 0;
      b[i] = 1 + ((x >>> 16) % 255);
    }
    out.push(b);
  }
  return out;
}

// The werift SFU: one peer per connection, the stream paced by a 1 ms timer of this event loop
// (packet k is due at k / RATE s, so a late timer catches up and the rate holds).
function weriftSfu(iceServers) {
  const peers = new Map(); // conn -> {pc, sender, sent}
  const slices = payloads(64, PAYLOAD);
  const stream = { sent: 0, late: 0, maxLateMs: 0 };
  let seq = Math.floor(Math.random() * 65536);
  let ts = Math.floor(Math.random() * 2 ** 32);
  const t0 = performance.now();
  setInterval(() => {
    const now = performance.now();
    const due = Math.floor(((now - t0) * RATE) / 1000);
    for (; stream.sent < due; stream.sent++) {
      const k = stream.sent;
      const late = now - t0 - (k * 1000) / RATE;
      if (late > 2) stream.late++;
      if (late > stream.maxLateMs) stream.maxLateMs = late;
      const marker = k % FRAME_PACKETS === FRAME_PACKETS - 1;
      for (const p of peers.values()) {
        if (p.pc.connectionState !== 'connected') continue;
        const header = new werift.RtpHeader({ sequenceNumber: seq, timestamp: ts, payloadType: 98, marker });
        p.sender.sendRtp(new werift.RtpPacket(header, slices[k % slices.length])).catch(() => {});
        p.sent++;
      }
      seq = (seq + 1) & 0xffff;
      if (marker) ts = (ts + FRAME_TICKS) >>> 0;
    }
  }, 1);
  return {
    async offer(conn) {
      const old = peers.get(conn);
      if (old) old.pc.close().catch(() => {});
      const pc = new werift.RTCPeerConnection({ iceServers, iceInterfaceAddresses: { udp4: args.addr }, iceUseIpv6: false, codecs: { video: videoCodecs() } });
      const transceiver = pc.addTransceiver(new werift.MediaStreamTrack({ kind: 'video' }), { direction: 'sendonly' });
      peers.set(conn, { pc, sender: transceiver.sender, sent: 0 });
      await pc.setLocalDescription(await pc.createOffer());
      await waitGathered(pc);
      return pc.localDescription.sdp;
    },
    answer: (conn, sdp) => peers.get(conn).pc.setRemoteDescription({ type: 'answer', sdp }),
    addCandidate: (conn, c) => peers.get(conn).pc.addIceCandidate(c),
    async stats() {
      const out = {};
      for (const [conn, p] of peers) out[conn] = { state: p.pc.connectionState, sent: p.sent };
      return { peers: out, stream: { ...stream } };
    },
    async closeAll() {
      const list = [...peers.values()];
      peers.clear();
      await Promise.all(list.map((p) => p.pc.close().catch(() => {})));
    },
  };
}

// Our SFU: the sfu_peer program, one sending thread for every connection.
async function ourSfu(binary, pathAddrs) {
  const proc = spawnGroup(binary, [], { name: 'sfu_peer' });
  await proc.waitFor((m) => m && m.event === 'ready', 20000, 'sfu_peer ready');
  const peer = new JsonLinesPeer(proc, 'sfu_peer');
  await peer.request('start', { rate: RATE, payload: PAYLOAD });
  return {
    pid: proc.pid,
    offer: async (conn, iface) => (await peer.request('offer', { conn, address: pathAddrs.get(iface) || args.addr })).sdp,
    answer: (conn, sdp) => peer.request('answer', { conn, sdp }),
    addCandidate: (conn, c) => peer.request('addCandidate', { conn, ...c }),
    stats: () => peer.request('stats'),
    closeAll: () => peer.request('closeAll'),
  };
}

async function main() {
  const stunPort = await startRefusingStun();
  const iceServers = [{ urls: `stun:127.0.0.1:${stunPort}` }];
  const backend = createBackend({});
  const base = `http://${args.host}:${args.port}`;
  const asid = args['audio-session'];

  // Audio: one event; the uplink and the offsets sockets on this backend.
  const syncPeers = new Map(); // connectionId -> pc
  const audioCounts = {};
  backend.audio.events = [{ audioSessionId: asid, eventId: 'ev-a', teamId: 'team-a', apiUrl: base }];
  backend.audio.wsUrls = [`ws://${args.host}:${args.port}/offsets/${asid}?token=t`];
  backend.audio.statsUrl = `ws://${args.host}:${args.port}/stats`;
  // Both uplinks drain here, as the real backend takes them: an uplink with no far end keeps
  // its queue full (a thousand messages), which would read as growth in the soak.
  backend.video.statsUrl = `ws://${args.host}:${args.port}/stats`;
  backend.audio.sync = weriftSynchroniser({
    werift,
    iceServers,
    addr: args.addr,
    peers: syncPeers,
    counts: audioCounts,
  });
  // The uplink's messages are not looked at here; a long run would only pile them up.
  setInterval(() => { backend.audio.stats.messages.length = 0; }, 5000).unref();

  // Slow starts: held, so the service's request stays open until the release.
  const held = [];
  const start = backend.routes.find((r) => r.method === 'PUT' && r.match('/media-mixing/media-workflow'));
  backend.route('PUT', '/media-mixing/media-workflow', (req, res, p) => {
    const id = req.json && req.json.Body && req.json.Body.AudioSessionId;
    if (typeof id === 'string' && id.startsWith('slow-')) {
      held.push(res);
      res.on('close', () => {
        const i = held.indexOf(res);
        if (i >= 0) held.splice(i, 1);
      });
      return undefined;
    }
    return start.handler(req, res, p);
  });

  // Video: a peer per subscription, keyed by the service's connection id; either ours
  // (sfu_peer, one sending thread) or werift's (the stream paced by this event loop).
  const pathAddrs = new Map(args['path-addrs'].split(',').filter(Boolean).map((kv) => kv.split('=')));
  const sfu = args.sender ? await ourSfu(args.sender, pathAddrs) : weriftSfu(iceServers);
  const paths = new Map(); // connection id -> {id, path}
  const ofSession = (id, conns) => (conns || [...paths].filter(([, p]) => p.id === id).map(([c]) => c)).filter((c) => paths.has(c));
  backend.video.sfu = {
    async offer(params, body) {
      const conn = body.ConnectionId || body.Id;
      paths.set(conn, { id: body.Id, path: body.NetworkInterfaceId });
      return sfu.offer(conn, body.NetworkInterfaceId);
    },
    async answer(id, sdp, body) {
      const conn = (body && body.ConnectionId) || ofSession(id)[0];
      if (paths.has(conn)) await sfu.answer(conn, sdp);
    },
    async addCandidates(id, list, conns) {
      for (const conn of ofSession(id, conns)) {
        for (const c of list) {
          if (c && c.candidate) {
            await sfu.addCandidate(conn, { candidate: c.candidate, sdpMid: c.sdpMid, sdpMLineIndex: c.sdpMLineIndex })
              .catch((err) => process.stderr.write(`far: candidate for ${conn}: ${err.message}\n`));
          }
        }
      }
    },
    firstCandidates: () => [],
    candidates: () => [],
  };

  await backend.listen(Number(args.port), '0.0.0.0');
  // The SFU and synchroniser API base the answers name: the name the service resolves here.
  backend.url = base;
  emit({ listening: true, senderPid: sfu.pid || process.pid });

  const closeAll = async () => {
    const pcs = [...syncPeers.values()];
    syncPeers.clear();
    paths.clear();
    for (const k of Object.keys(audioCounts)) delete audioCounts[k];
    await Promise.all([sfu.closeAll().catch(() => {}), ...pcs.map((pc) => pc.close().catch(() => {}))]);
  };
  const release = () => {
    for (const res of held.splice(0)) {
      if (!res.writableEnded && !res.destroyed) res.text(503, 'start held back by the benchmark');
    }
  };
  readline.createInterface({ input: process.stdin }).on('line', async (line) => {
    let m;
    try {
      m = JSON.parse(line);
    } catch {
      return;
    }
    if (m.cmd === 'stats') {
      const s = await sfu.stats();
      const video = {};
      for (const [conn, p] of Object.entries(s.peers)) video[conn] = { ...p, path: paths.has(conn) ? paths.get(conn).path : '' };
      emit({ reply: 'stats', video, audio: { ...audioCounts }, stream: s.stream });
    } else if (m.cmd === 'held') {
      emit({ reply: 'held', held: held.length });
    } else if (m.cmd === 'release') {
      release();
      emit({ reply: 'release' });
    } else if (m.cmd === 'reset') {
      release();
      await closeAll();
      backend.clear();
      emit({ reply: 'reset' });
    }
  });
  for (const sig of ['SIGINT', 'SIGTERM']) {
    process.on(sig, () => {
      release();
      closeAll().finally(() => process.exit(0));
    });
  }
}

main().catch((err) => {
  process.stderr.write(`far: ${err.stack || err}\n`);
  process.exit(1);
});
