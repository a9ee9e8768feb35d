#!/usr/bin/env node
// The far side of the audio scenario, run inside the far namespace: the fake backend on
// 0.0.0.0:PORT and one werift synchroniser peer per synchroniser connection (keyed by its
// connection id), each answering the service's offer with RED first, receiving its audio and
// sending receiver reports and NACKs (werift's defaults for a receiving audio track).
//
//   far.js --port N --addr A --host H --events a1,a2
//   far.js ... --per-session 1   every start request gets its own event, "bk-<n>" in the order of
//                                the start requests (a client session id started twice gets two)
// Prints {"listening":true,...}; then per connection {"event":"syncNegotiated","asid","connectionId","codecs"}
// (werift's negotiated audio codec parameters, taken from the service's offer) and
// {"event":"syncConnected","asid","connectionId","remote"}, and per received packet
// {"event":"rtp","connectionId","pt","seq","ts","payload":hex,"at":its arrival, lib/clock.js ms}.
// Stdin: {"cmd":"requests"} -> {"requests":[...]} ; {"cmd":"kill","connectionId":...} closes that peer;
// {"cmd":"rule","kind":"fail"|"stall","op":"start"|"add"|...,"session":clientId,"status":N} makes that
// backend call fail (or never answer) for one client session (with --per-session);
// {"cmd":"held","since":ms} -> {"held":[[from, to], ...]}: when this process's event loop was held up;
// {"cmd":"ids"} -> {"ids":{clientId: latest backendId}, "all":{clientId: [backendId, ...]}};
// {"cmd":"nackNext","connectionId":...} loses the next packet of that connection before werift
// sees it ({"event":"lost","connectionId","seq"}) and, when the packet after it arrives, sends
// a generic NACK for it ({"event":"nacked","connectionId","seq"}).
//
//   far.js ... --tally 1   no rtp lines; each connection's arrivals are counted instead, per
//                          100 ms of this process's monotonic clock, as first copies or repeats
//                          of a sequence number already seen
//   far.js ... --sendrecv 1  the answers the service gets say sendrecv and carry no a=ssrc lines,
//                          as a synchroniser's that sends media of its own would
// {"cmd":"now"} -> {"now":ms}; {"cmd":"tally"} -> {"tally":{connectionId:[[slot, first, repeats], ...]}}
// (slot: ms / 100); {"cmd":"flood","connectionId","rate","fci","ms"} sends that connection's
// sender `rate` generic NACKs a second for `ms`, each with `fci` FCI entries with every bit set,
// naming the newest 17 x fci packets received: {"floodStarted","at"}, then {"floodDone","at","sent"};
// {"cmd":"churn","connectionId","rate","ms"} sends on that connection, under its SRTP keys, `rate`
// Opus packets a second for `ms`, each from a fresh random SSRC under the audio MID and with a
// sender report from it: {"churnStarted","at"}, then {"churnDone","at","sent"}.
'use strict';
const path = require('node:path');
const readline = require('node:readline');
const werift = require('werift');
const { createBackend } = require(path.join(__dirname, '../fake-backend/server.js'));
const { emit, startRefusingStun: refusingStun } = require(path.join(__dirname, '../lib/peer-runner.js'));
const { weriftSynchroniser } = require(path.join(__dirname, '../lib/werift-sync.js'));
const { performance } = require('node:perf_hooks');
const { watchLoop } = require(path.join(__dirname, '../lib/loop-hold.js'));
const { sendForged, randomHeader, paced } = require(path.join(__dirname, '../lib/forge.js'));
const { now } = require('../lib/clock');

const loop = watchLoop();

const args = { port: 0, addr: '127.0.0.1', host: '127.0.0.1', events: 'a1' };
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];

async function main() {
  const stunPort = await refusingStun();
  const backend = createBackend();
  const base = `http://${args.host}:${args.port}`;
  const peers = new Map();
  const nackPlans = new Map(); // connectionId -> {lost: seq | null}
  const tallies = new Map(); // connectionId -> {seen, slots: Map(slot -> [first, repeats]), receiver, ssrc, last}
  const ids = new Map(); // client session id -> its latest backend audio session id
  const clients = new Map(); // backend audio session id -> client session id
  const rules = { fail: new Map(), stall: new Map() }; // `${op} ${clientId}` -> status | true
  if (args['per-session']) {
    backend.audio.events = (body) => {
      const id = `bk-${clients.size}`;
      ids.set(body.AudioSessionId, id);
      clients.set(id, body.AudioSessionId);
      return [{ audioSessionId: id, eventId: 'event-0', teamId: 'team-0', apiUrl: base }];
    };
    backend.audio.wsUrls = null;
    backend.audio.wsUrl = `ws://${args.host}:${args.port}/offsets/any?token=t`;
    const clientOf = (backendId) => clients.get(backendId);
    for (const kind of ['fail', 'stall']) {
      for (const op of ['start', 'add', 'stop', 'gather', 'candidatesPost', 'candidatesGet']) {
        backend.audio[kind][op] = (req, p) => {
          let client;
          if (op === 'start') client = req.json?.Body?.AudioSessionId;
          else if (op === 'add') client = clientOf(req.json?.AudioSessionId);
          else client = clientOf(p.audioSessionId);
          return rules[kind].get(`${op} ${client}`);
        };
      }
    }
  } else {
    backend.audio.events = args.events.split(',').map((id, i) => ({ audioSessionId: id, eventId: `event-${i}`, teamId: `team-${i}`, apiUrl: base }));
    backend.audio.wsUrls = backend.audio.events.map((e) => `ws://${args.host}:${args.port}/offsets/${e.audioSessionId}?token=t`);
  }
  backend.audio.statsUrl = `ws://${args.host}:${args.port}/stats`;
  backend.audio.sync = weriftSynchroniser({
    werift,
    iceServers: [{ urls: `stun:127.0.0.1:${stunPort}` }],
    addr: args.addr,
    peers,
    gatherMs: 2000,
    created(pc, asid, connectionId) {
      pc.connectionStateChange.subscribe((state) => {
        if (state === 'connected') {
          const pair = pc.iceTransports?.[0]?.connection?.nominated;
          emit({ event: 'syncConnected', asid, connectionId, remote: pair ? `${pair.remoteCandidate.host}` : '' });
        }
      });
    },
    negotiated(pc, asid, connectionId) {
      const codecs = pc.getTransceivers().filter((t) => t.kind === 'audio').flatMap((t) => t.codecs).map((c) => ({
        mimeType: c.mimeType, payloadType: c.payloadType, parameters: c.parameters ?? null,
        rtcpFeedback: (c.rtcpFeedback || []).map((f) => ({ type: f.type, parameter: f.parameter ?? null })),
      }));
      emit({ event: 'syncNegotiated', asid, connectionId, codecs });
    },
    // werift unpacks RED before its track events: the packets are taken as they arrived.
    packet(r, packet, asid, connectionId) {
      const { sequenceNumber: seq, ssrc } = packet.header;
      const plan = nackPlans.get(connectionId);
      if (plan && plan.lost === null) {
        plan.lost = seq;
        emit({ event: 'lost', asid, connectionId, seq });
        return false;
      }
      if (plan && seq !== plan.lost) {
        // The gap is seen: ask for the lost packet as a receiver would.
        nackPlans.delete(connectionId);
        const nack = new werift.GenericNack({ senderSsrc: r.rtcpSsrc, mediaSourceSsrc: ssrc, lost: [plan.lost] });
        r.dtlsTransport.sendRtcp([new werift.RtcpTransportLayerFeedback({ feedback: nack })])
          .then(() => emit({ event: 'nacked', asid, connectionId, seq: plan.lost }))
          .catch((err) => emit({ event: 'nackFailed', asid, connectionId, error: String(err) }));
      }
      if (args.tally) {
        let c = tallies.get(connectionId);
        if (!c) tallies.set(connectionId, (c = { seen: new Uint8Array(65536), slots: new Map() }));
        c.receiver = r;
        c.ssrc = ssrc;
        const slot = Math.floor(performance.now() / 100);
        const counts = c.slots.get(slot) || [0, 0];
        if (c.seen[seq]) counts[1]++;
        else {
          c.seen[seq] = 1;
          counts[0]++;
          c.last = seq;
        }
        c.slots.set(slot, counts);
        return true;
      }
      emit({ event: 'rtp', asid, connectionId, pt: packet.header.payloadType, seq, ts: packet.header.timestamp, payload: packet.payload.toString('hex'), at: now() });
      return true;
    },
  });
  if (args.sendrecv) {
    const answer = backend.audio.sync.answer;
    backend.audio.sync.answer = async (...a) => (await answer(...a)).split('\r\n')
      .filter((l) => !l.startsWith('a=ssrc'))
      .map((l) => (/^a=(recvonly|inactive)$/.test(l) ? 'a=sendrecv' : l))
      .join('\r\n');
  }
  await backend.listen(Number(args.port), '0.0.0.0');
  emit({ listening: true, port: backend.port });
  const rl = readline.createInterface({ input: process.stdin });
  rl.on('line', (line) => {
    let m;
    try { m = JSON.parse(line); } catch { return; }
    if (m.cmd === 'requests') emit({ requests: backend.requests().map((r) => ({ method: r.method, path: r.path, query: r.query, json: r.json })) });
    if (m.cmd === 'held') emit({ held: loop.held(m.since || 0) });
    if (m.cmd === 'stats') emit({ stats: backend.audio.stats.messages });
    if (m.cmd === 'offsets') emit({ offsets: backend.audio.offsets.sockets.map((o) => ({ asid: o.asid, query: o.query, messages: o.messages })) });
    if (m.cmd === 'offsetsSend') backend.audio.offsets.send(m.asid, m.text);
    if (m.cmd === 'rule') {
      rules[m.kind].set(`${m.op} ${m.session}`, m.kind === 'stall' ? true : m.status);
      emit({ ruled: `${m.kind} ${m.op} ${m.session}` });
    }
    if (m.cmd === 'ids') {
      const all = {};
      for (const [b, c] of clients) (all[c] = all[c] || []).push(b);
      emit({ ids: Object.fromEntries(ids), all });
    }
    if (m.cmd === 'nackNext') {
      nackPlans.set(m.connectionId, { lost: null });
      emit({ nackArmed: m.connectionId });
    }
    if (m.cmd === 'now') emit({ now: performance.now() });
    if (m.cmd === 'tally') {
      const out = {};
      for (const [id, c] of tallies) out[id] = [...c.slots].map(([slot, [first, repeats]]) => [slot, first, repeats]);
      emit({ tally: out });
    }
    if (m.cmd === 'flood') flood(tallies.get(m.connectionId), m);
    if (m.cmd === 'churn') churn(peers.get(m.connectionId), tallies.get(m.connectionId), m);
    if (m.cmd === 'kill') {
      const pc = peers.get(m.connectionId);
      if (pc) pc.close().catch(() => {});
      emit({ killed: m.connectionId });
    }
  });
}

// Generic NACKs at a steady rate: each tick sends what the rate owes since the start, so a late
// tick catches up instead of lowering the rate.
function flood(c, { rate = 2000, fci = 50, ms = 4000 }) {
  if (!c) return emit({ floodFailed: 'no packets on that connection yet' });
  const start = performance.now();
  let sent = 0;
  emit({ floodStarted: true, at: start });
  const nack = () => {
    const b = Buffer.alloc(12 + 4 * fci);
    b[0] = 0x81; // version 2, FMT 1: generic NACK
    b[1] = 205;
    b.writeUInt16BE(2 + fci, 2);
    b.writeUInt32BE(c.receiver.rtcpSsrc >>> 0, 4);
    b.writeUInt32BE(c.ssrc >>> 0, 8);
    const first = (c.last - 17 * fci + 1) & 0xffff;
    for (let i = 0; i < fci; i++) {
      b.writeUInt16BE((first + 17 * i) & 0xffff, 12 + 4 * i);
      b.writeUInt16BE(0xffff, 14 + 4 * i);
    }
    return { serialize: () => b };
  };
  const timer = setInterval(() => {
    const now = performance.now();
    const due = Math.min(ms, now - start) * rate / 1000;
    const batch = [];
    while (sent < due) {
      batch.push(nack());
      sent++;
    }
    for (const p of batch) c.receiver.dtlsTransport.sendRtcp([p]).catch(() => {});
    if (now - start >= ms) {
      clearInterval(timer);
      emit({ floodDone: true, at: now, sent });
    }
  }, 5);
}

// Strays under the connection's own keys: what a synchroniser that sends from ever new SSRCs
// costs the service.
async function churn(pc, c, { rate = 1000, ms = 20000 }) {
  if (!pc || !c) return emit({ churnFailed: 'no packets on that connection yet' });
  const tr = pc.getTransceivers().find((t) => t.receiver === c.receiver);
  const ext = (tr?.sender?.headerExtensions || []).find((e) => e.uri === werift.RTP_EXTENSION_URI.sdesMid);
  const mid = ext && tr.mid ? { id: ext.id, value: tr.mid } : undefined;
  emit({ churnStarted: true, at: performance.now() });
  const sent = await paced(rate, ms, (n) => {
    for (let i = 0; i < n; i++) sendForged(werift, c.receiver.dtlsTransport, { ...randomHeader(), payloadType: 111, mid, sr: true });
  });
  emit({ churnDone: true, at: performance.now(), sent, mid: !!mid });
}

main().catch((e) => { process.stderr.write(`far: ${e.stack}\n`); process.exit(1); });
