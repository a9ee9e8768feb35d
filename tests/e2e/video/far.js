#!/usr/bin/env node
// The far side of the video suites, run inside the far namespace: the fake backend on
// 0.0.0.0:PORT and one werift SFU peer per subscription (keyed by the service's connection id),
// all fed from one H.264 stream as a real SFU feeds every subscriber of an event: the same
// sequence numbers, timestamps and payloads on every path. Each peer offers H.264 with an RTX
// stream and answers NACKs with retransmissions. Per path a plan shapes what it sends.
//
//   far.js --port N --addr A --host H --h264 FILE --seq S [--mid 1] [--no-ssrc 1] [--audio-session ID]
//     A: the far address the peers gather on; H: the backend's host name as the service knows
//     it; FILE: an Annex B stream with access-unit delimiters; S: the first sequence number;
//     --mid 1: the peers offer the MID header extension and write it on every packet;
//     --no-ssrc 1: their offers carry no a=ssrc or a=ssrc-group lines;
//     --audio-session ID: the backend also starts audio sessions (one event, ID) and answers
//     each synchroniser connection with a werift synchroniser peer (lib/werift-sync.js)
//     --consent-s S: every werift peer checks consent every S seconds (give or take a fifth)
//     instead of 5; consent still expires 30 s after the last answer
// Prints {"listening":true}, then {"event":"sfuConnected","conn","path","id","at"} per connected
// peer and {"event":"sfuState","conn","path","id","peer","state","at"} on every state change
// (peer: a serial number, as a re-setup of a connection gets a new peer; at: lib/clock.js ms).
// With --audio-session also {"event":"syncState","connectionId","peer","state","at"} and per
// received audio packet {"event":"rtp","connectionId","seq","at"}.
// Stdin commands (JSON lines), each answered with one line {"reply":cmd,...}:
//   plan {path, plan}   plan: {delayMs, drop: {mod, rem}, lose: {mod, rem}, silent, newSsrc}; drop:
//                       not sent and not kept; lose: not sent but kept for a NACK; silent:
//                       nothing; newSsrc: every packet under an SSRC never used before
//   window {aus, wrapAfter} sends aus access units at 50 per second (otherwise 2 per second) and
//                       answers {first, last, packets: [[seq, ts, hash, sent], ...]} once all are
//                       out (sent: when the packet went to every peer, lib/clock.js);
//                       with wrapAfter the numbers first jump ahead so that they wrap that many
//                       packets into the window
//   stats               per connection: path, id, state, sent, dropped, lost, nacks, rtx
//   requests            the backend's record (method, path, json, time)
//   backend {fail, stall} sets backend.video.fail/stall entries: {op: status} / {op: true};
//                       an object {key: value} keys by the request's EventId (or teamId)
//   close {conn}        closes that peer
//   held {since}        -> {held: [[from, to], ...]}: when this process's event loop was held up
//   forge {path, rate, ms, mode, sr} for ms milliseconds, rate packets a second on that path's
//                       peers, under the peer's own SRTP keys, with the section's MID and a
//                       payload that begins with the bytes ff 46 52 47 (no NAL unit does);
//                       mode "ssrc" (the default): each under a fresh random SSRC the offer
//                       never announced, with a random sequence number and timestamp; "random":
//                       under the peer's own SSRC, with random sequence numbers and timestamps;
//                       "jump": under its own SSRC, a run of numbers 20000 ahead of the
//                       stream's, with its timestamps; sr: each also with a sender report from
//                       its SSRC; answers {sent} once done
//   restart {pauseMs, seq, newSsrc} the source restarts, as an SFU's does when its publisher
//                       comes back: nothing is sent for pauseMs, then the numbers go on from seq
//                       with a new timestamp base, under a new SSRC on every peer with newSsrc;
//                       answers {seq, ts, at} once its first packet is out
//   switch {pauseMs, by, newSsrc, continued} the SFU switches to another source or its
//                       publisher comes back: nothing is sent for pauseMs, then the stream goes on
//                       from the next key frame with its numbers `by` on from where they were
//                       (negative: behind; 0: continuing) and a new timestamp base (continued: the
//                       old one advanced by the pause), under a new SSRC on every peer with
//                       newSsrc; answers {seq, ts, at, lastSeq, lastTs} once its first packet is
//                       out (lastSeq, lastTs: the last number and timestamp before it). Keep the
//                       jump off 0: werift's SRTP counts a roll-over only near the wrap, so after
//                       a jump across it the receiver's index no longer matches
//   steer {path, rate, ms, mode} for ms milliseconds, rate packets a second on that path's peers,
//                       under each peer's own SSRC and keys, with the section's MID and forge's
//                       marked payload, inside the windows a receiver keeps: mode "far" numbers
//                       1,500 ahead of the stream's with its timestamp; "ahead": numbers 50 ahead
//                       of the stream's, each timestamp 9.5 s on from the one before (the first
//                       9.5 s on from the stream's); answers {sent} once done
//   pause {ms, spreadMs, first} the source pauses on every path, its paths going quiet
//                       spreadMs apart: path `first` gets nothing from now on, the others spreadMs
//                       longer; then nothing is sent for ms, and the stream goes on where it was,
//                       the next sequence number and timestamps advanced by the pause; answers
//                       {quiet: {path: at}, resumedAt, seq} once its first packet is out
'use strict';
const path = require('node:path');
const fs = require('node:fs');
const crypto = require('node:crypto');
const readline = require('node:readline');
const werift = require('werift');
const { createBackend } = require(path.join(__dirname, '../fake-backend/server.js'));
const { emit, startRefusingStun: refusingStun } = require(path.join(__dirname, '../lib/peer-runner.js'));
const { sendForged, randomHeader, paced } = require(path.join(__dirname, '../lib/forge.js'));
const { weriftSynchroniser } = require(path.join(__dirname, '../lib/werift-sync.js'));
const { watchLoop } = require(path.join(__dirname, '../lib/loop-hold.js'));
const { now } = require('../lib/clock');

// Audio arrivals are stamped by this loop: when it was held up tells a stamp's own delay.
const loop = watchLoop();

const args = { port: 0, addr: '127.0.0.1', host: '127.0.0.1', h264: '', seq: '1000' };
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const hash = (b) => crypto.createHash('sha1').update(b).digest('hex').slice(0, 12);

// Access units of the file: lists of NAL units, the delimiters left out.
function accessUnits(file) {
  const b = fs.readFileSync(file);
  const starts = [];
  for (let i = 0; i + 3 <= b.length; i++) {
    if (b[i] === 0 && b[i + 1] === 0 && b[i + 2] === 1) {
      starts.push(i + 3);
      i += 2;
    }
  }
  const aus = [];
  let cur = null;
  starts.forEach((s, k) => {
    let e = k + 1 < starts.length ? starts[k + 1] - 3 : b.length;
    while (e > s && b[e - 1] === 0) e--;
    const nal = b.subarray(s, e);
    if ((nal[0] & 0x1f) === 9) {
      cur = [];
      aus.push(cur);
    } else if (cur) cur.push(nal);
  });
  return aus.filter((a) => a.length > 0);
}

const codecs = () => ({
  video: [
    new werift.RTCRtpCodecParameters({
      mimeType: 'video/H264', clockRate: 90000, payloadType: 98,
      rtcpFeedback: [{ type: 'nack' }, { type: 'nack', parameter: 'pli' }, { type: 'goog-remb' }],
      parameters: 'level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f',
    }),
    new werift.RTCRtpCodecParameters({ mimeType: 'video/rtx', clockRate: 90000, payloadType: 99, parameters: 'apt=98' }),
  ],
});

const hits = (rule, seq) => rule && seq % rule.mod === rule.rem;

// werift sends one consent check every 4-6 s and resends none, so under 30 % loss both ways
// (half the checks unanswered) its consent expires now and then; a browser checks more often.
function consentEvery(seconds) {
  const iceBase = require(path.join(path.dirname(require.resolve('werift')), '../../ice/src/iceBase.js'));
  iceBase.CONSENT_INTERVAL = seconds;
}

async function main() {
  if (args['consent-s']) consentEvery(Number(args['consent-s']));
  const stunPort = await refusingStun();
  const aus = accessUnits(args.h264);
  if (!aus.length) throw new Error(`no access units in ${args.h264}`);
  const backend = createBackend();
  const v = backend.video;
  const peers = new Map(); // connection id -> peer
  const plans = new Map(); // path -> plan
  let peerSerial = 0;
  if (args['audio-session']) {
    const base = `http://${args.host}:${args.port}`;
    const asid = args['audio-session'];
    backend.audio.events = [{ audioSessionId: asid, eventId: 'ev-a', teamId: 'team-a', apiUrl: base }];
    backend.audio.wsUrls = [`ws://${args.host}:${args.port}/offsets/${asid}?token=t`];
    backend.audio.statsUrl = `ws://${args.host}:${args.port}/stats`;
    backend.audio.sync = weriftSynchroniser({
      werift,
      iceServers: [{ urls: `stun:127.0.0.1:${stunPort}` }],
      addr: args.addr,
      gatherMs: 2000,
      created(pc, _, connectionId) {
        const peer = ++peerSerial;
        pc.connectionStateChange.subscribe((state) => emit({ event: 'syncState', connectionId, peer, state, at: now() }));
      },
      packet(r, packet, _, connectionId) {
        emit({ event: 'rtp', connectionId, seq: packet.header.sequenceNumber, at: now() });
        return true;
      },
    });
  }

  const candidatesFor = (ids) => ids.map((id) => peers.get(id)).filter(Boolean);
  v.sfu = {
    async offer(params, body) {
      const conn = body.ConnectionId || body.Id;
      const old = peers.get(conn);
      if (old) old.pc.close().catch(() => {});
      const pc = new werift.RTCPeerConnection({
        iceServers: [{ urls: `stun:127.0.0.1:${stunPort}` }],
        iceInterfaceAddresses: { udp4: args.addr },
        iceUseIpv6: false,
        codecs: codecs(),
        ...(args.mid ? { headerExtensions: { video: [werift.useSdesMid()] } } : {}),
      });
      const track = new werift.MediaStreamTrack({ kind: 'video' });
      const transceiver = pc.addTransceiver(track, { direction: 'sendonly' });
      const peer = { conn, pc, sender: transceiver.sender, path: body.NetworkInterfaceId, id: body.Id, sent: 0, dropped: 0, lost: 0 };
      peers.set(conn, peer);
      const serial = ++peerSerial;
      pc.connectionStateChange.subscribe((s) => {
        const at = now();
        emit({ event: 'sfuState', conn, path: peer.path, id: peer.id, peer: serial, state: s, at });
        if (s === 'connected') emit({ event: 'sfuConnected', conn, path: peer.path, id: peer.id, at });
      });
      await pc.setLocalDescription(await pc.createOffer());
      for (let i = 0; i < 250 && pc.iceGatheringState !== 'complete'; i++) await new Promise((r) => setTimeout(r, 20));
      const sdp = pc.localDescription.sdp;
      return args['no-ssrc'] ? sdp.split('\r\n').filter((l) => !l.startsWith('a=ssrc')).join('\r\n') : sdp;
    },
    async answer(id, sdp, body) {
      const p = peers.get(body.ConnectionId || id);
      if (p) await p.pc.setRemoteDescription({ type: 'answer', sdp });
    },
    async addCandidates(id, list, conns) {
      // The SFU API names the video session only: every connection of it gets the candidates.
      for (const p of candidatesFor(conns)) {
        for (const c of list) {
          if (c && c.candidate) await p.pc.addIceCandidate({ candidate: c.candidate, sdpMid: c.sdpMid, sdpMLineIndex: c.sdpMLineIndex }).catch(() => {});
        }
      }
    },
    firstCandidates: () => [],
    candidates: () => [],
  };

  // One stream for every subscriber.
  let nextSsrc = 0x70000000;
  let seq = Number(args.seq) & 0xffff;
  let ts = 90000;
  let au = 0;
  let window = null; // {left, first, last, packets, done}
  let restart = null; // {until, seq, newSsrc}: the restart to make once the pause is over
  let switching = null; // {until, by, newSsrc, continued, pauseMs}: the switch to make after its pause
  let hold = null; // the source's pause: {first, firstPlan, from, until, quiet}

  function deliver(peer, pkt) {
    const plan = plans.get(peer.path) || {};
    if (plan.silent || hits(plan.drop, pkt.seq)) {
      peer.dropped++;
      return;
    }
    const header = new werift.RtpHeader({ sequenceNumber: pkt.seq, timestamp: pkt.ts, payloadType: 98, marker: pkt.marker });
    const rtp = new werift.RtpPacket(header, pkt.payload);
    if (hits(plan.lose, pkt.seq)) {
      // Kept where the sender looks up NACKed packets, as if it had been sent and lost.
      header.ssrc = peer.sender.ssrc;
      peer.sender.rtpCache[pkt.seq % 128] = rtp;
      peer.lost++;
      return;
    }
    if (plan.newSsrc) peer.sender.ssrc = nextSsrc++;
    const send = () => {
      peer.sent++;
      peer.sender.sendRtp(rtp).catch(() => {});
    };
    if (plan.delayMs > 0) setTimeout(send, plan.delayMs);
    else send();
  }

  function tick() {
    const t = now();
    if (switching && t < switching.until) {
      setTimeout(tick, 20);
      return;
    }
    if (switching) switchSource(t);
    if (restart && t < restart.until) {
      setTimeout(tick, 20);
      return;
    }
    if (holding(t)) {
      setTimeout(tick, 20);
      return;
    }
    if (restart) {
      seq = restart.seq & 0xffff;
      ts = crypto.randomBytes(4).readUInt32BE(0);
      if (restart.newSsrc) for (const peer of peers.values()) peer.sender.ssrc = nextSsrc++;
      emit({ reply: 'restart', seq, ts, at: t });
      restart = null;
    }
    const nals = aus[au % aus.length];
    au++;
    const list = nals.map((payload, i) => {
      const p = { seq, ts, payload, marker: i === nals.length - 1 };
      seq = (seq + 1) & 0xffff;
      return p;
    });
    ts = (ts + 1800) >>> 0;
    for (const peer of peers.values()) {
      if (peer.pc.connectionState !== 'connected') continue;
      for (const p of list) deliver(peer, p);
    }
    if (window) {
      for (const p of list) {
        if (window.first === undefined) window.first = p.seq;
        window.last = p.seq;
        window.packets.push([p.seq, p.ts, hash(p.payload), t]);
      }
      if (--window.left === 0) {
        const w = window;
        window = null;
        emit({ reply: 'window', first: w.first, last: w.last, packets: w.packets });
      }
    }
    setTimeout(tick, window ? 20 : 500);
  }
  setTimeout(tick, 500);

  // A pause of the source (the pause command): true while nothing may be sent. At the end the
  // timestamps jump by the time it lasted, as an encoder's clock runs on meanwhile.
  function pauseSource({ ms = 0, spreadMs = 0, first }) {
    const t = now();
    const quiet = {};
    for (const peer of peers.values()) quiet[peer.path] = peer.path === first ? t : t + spreadMs;
    hold = { first, firstPlan: plans.get(first), from: t + spreadMs, until: t + spreadMs + ms, quiet };
    plans.set(first, { ...(hold.firstPlan || {}), silent: true });
  }
  function holding(t) {
    if (!hold || t < hold.from) return false;
    if (t < hold.until) return true;
    ts = (ts + Math.round((t - hold.from) * 90)) >>> 0;
    if (hold.firstPlan) plans.set(hold.first, hold.firstPlan);
    else plans.delete(hold.first);
    emit({ reply: 'pause', quiet: hold.quiet, resumedAt: t, seq });
    hold = null;
    return false;
  }

  // Packets from a peer that holds the connection's keys, as a broken or hostile SFU sends them.
  function forge({ path: on, rate, ms, mode = 'ssrc', sr = false }) {
    let run = 0;
    return paced(rate, ms, (n) => {
      for (const peer of peers.values()) {
        if (peer.path !== on || peer.pc.connectionState !== 'connected') continue;
        const ext = peer.sender.headerExtensions.find((e) => e.uri === werift.RTP_EXTENSION_URI.sdesMid);
        for (let i = 0; i < n; i++) {
          const h = randomHeader();
          if (mode !== 'ssrc') h.ssrc = peer.sender.ssrc;
          if (mode === 'jump') {
            h.sequenceNumber = (seq + 20000 + run++) & 0xffff;
            h.timestamp = ts;
          }
          sendForged(werift, peer.sender.dtlsTransport, {
            ...h, payloadType: 98, mid: ext && { id: ext.id, value: peer.sender.mid }, sr,
          });
        }
      }
    });
  }

  // The access units that begin a key frame (an IDR slice).
  const keyFrames = aus.map((nals, i) => (nals.some((n) => (n[0] & 0x1f) === 5) ? i : -1)).filter((i) => i >= 0);
  function switchSource(t) {
    const sw = switching;
    switching = null;
    const lastSeq = (seq - 1) & 0xffff;
    const lastTs = ts;
    seq = (seq + sw.by) & 0xffff;
    ts = sw.continued ? (ts + Math.round(sw.pauseMs * 90)) >>> 0 : crypto.randomBytes(4).readUInt32BE(0);
    if (sw.newSsrc) for (const peer of peers.values()) peer.sender.ssrc = nextSsrc++;
    const at = au % aus.length;
    const next = keyFrames.find((k) => k >= at);
    au += (next === undefined ? aus.length + keyFrames[0] : next) - at;
    emit({ reply: 'switch', seq, ts, at: t, lastSeq, lastTs });
  }

  // Forged packets inside the windows, under a peer's own SSRC (see steer above).
  function steer({ path: on, rate, ms, mode }) {
    let forgedTs = null;
    return paced(rate, ms, (n) => {
      for (let i = 0; i < n; i++) {
        let h;
        if (mode === 'far') {
          h = { sequenceNumber: (seq + 1500) & 0xffff, timestamp: ts };
        } else {
          forgedTs = ((forgedTs === null ? ts : forgedTs) + 855000) >>> 0;
          h = { sequenceNumber: (seq + 50) & 0xffff, timestamp: forgedTs };
        }
        for (const peer of peers.values()) {
          if (peer.path !== on || peer.pc.connectionState !== 'connected') continue;
          const ext = peer.sender.headerExtensions.find((e) => e.uri === werift.RTP_EXTENSION_URI.sdesMid);
          sendForged(werift, peer.sender.dtlsTransport, {
            ...h, ssrc: peer.sender.ssrc, payloadType: 98, mid: ext && { id: ext.id, value: peer.sender.mid },
          });
        }
      }
    });
  }

  const keyed = (table) => (p, body) => {
    const key = (body && body.EventId) || p.teamId || '';
    return table[key];
  };
  await backend.listen(Number(args.port), '0.0.0.0');
  backend.url = `http://${args.host}:${args.port}`;
  emit({ listening: true, port: backend.port });

  readline.createInterface({ input: process.stdin }).on('line', (line) => {
    let m;
    try { m = JSON.parse(line); } catch { return; }
    if (m.cmd === 'plan') {
      plans.set(m.path, m.plan || {});
      emit({ reply: 'plan', path: m.path });
    } else if (m.cmd === 'window') {
      // wrapAfter: the sequence numbers wrap that many packets into the window (a jump ahead).
      if (m.wrapAfter && ((65536 - seq) & 0xffff) > m.wrapAfter) seq = 65536 - m.wrapAfter;
      window = { left: m.aus, packets: [] };
    } else if (m.cmd === 'stats') {
      const out = {};
      for (const [conn, p] of peers) {
        out[conn] = {
          path: p.path, id: p.id, state: p.pc.connectionState, sent: p.sent, dropped: p.dropped, lost: p.lost,
          nacks: p.sender.nackCount || 0, rtx: p.sender.retransmittedPacketsSent || 0,
        };
      }
      emit({ reply: 'stats', stats: out });
    } else if (m.cmd === 'requests') {
      emit({ reply: 'requests', requests: backend.requests().map((r) => ({ method: r.method, path: r.path, query: r.query, json: r.json, time: r.time, at: r.at })) });
    } else if (m.cmd === 'backend') {
      for (const [op, x] of Object.entries(m.fail || {})) v.fail[op] = typeof x === 'object' ? keyed(x) : x;
      for (const [op, x] of Object.entries(m.stall || {})) v.stall[op] = typeof x === 'object' ? keyed(x) : x;
      emit({ reply: 'backend' });
    } else if (m.cmd === 'forge') {
      forge(m).then((sent) => emit({ reply: 'forge', sent }));
    } else if (m.cmd === 'held') {
      emit({ reply: 'held', held: loop.held(m.since || 0) });
    } else if (m.cmd === 'switch') {
      switching = { until: now() + (m.pauseMs || 0), by: m.by || 0, newSsrc: !!m.newSsrc, continued: !!m.continued, pauseMs: m.pauseMs || 0 };
    } else if (m.cmd === 'steer') {
      steer(m).then((sent) => emit({ reply: 'steer', sent }));
    } else if (m.cmd === 'restart') {
      restart = { until: now() + (m.pauseMs || 0), seq: m.seq, newSsrc: !!m.newSsrc };
    } else if (m.cmd === 'pause') {
      pauseSource(m);
    } else if (m.cmd === 'close') {
      const p = peers.get(m.conn);
      if (p) p.pc.close().catch(() => {});
      emit({ reply: 'close' });
    }
  });
  for (const sig of ['SIGINT', 'SIGTERM']) {
    process.on(sig, () => {
      v.releaseHeld();
      for (const p of peers.values()) p.pc.close().catch(() => {});
      setTimeout(() => process.exit(0), 200);
    });
  }
}

main().catch((e) => {
  process.stderr.write(`far: ${e.stack || e}\n`);
  process.exit(1);
});
