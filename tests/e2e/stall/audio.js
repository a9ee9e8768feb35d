'use strict';
// The audio side of the stalled-path suites: an audio session of a werift client on loopback
// relayed over every path of audio/world.js, with what each path's synchroniser received and
// what the client sent, and the service's own view of its connections.
const { audioWorld, startAudioClient, until, sleep } = require('../audio/world');
const { now } = require('../lib/clock');

// The world with one running session: the client sends a packet every 20 ms and every path's
// synchroniser receives them.
async function audioStallWorld(t, opts = {}) {
  const w = await audioWorld(t, { paths: ['eth0', 'wlan0'], farArgs: ['--events', 'as-A'], ...opts });
  const { client } = await startAudioClient(w, 'client-s1');

  // Each path's synchroniser connection, as the service names them.
  const conns = await until('a synchroniser connection per path with media', async () => {
    const m = await sendConnections(w);
    return m.size === 2 && [...m.values()].every((id) => (w.rtp.get(id) || []).length > 25) && m;
  }, 40000);

  let sendsFrom = 0;
  const sent = [];
  // The client's record of what it sent, [seq, sentAt], kept whole.
  async function sends() {
    const r = await client.request('sends', { from: sendsFrom });
    sent.push(...r.sends);
    sendsFrom = r.next;
    return sent;
  }
  // What path's synchroniser got, [{key: seq, at}], as it arrived.
  const got = (pathName) => (w.rtp.get(conns.get(pathName)) || []).map((p) => ({ key: p.seq, at: p.at }));
  // When the synchronisers' process was held up itself.
  async function held() {
    w.far.write(JSON.stringify({ cmd: 'held' }));
    return (await w.far.waitFor((l) => l && l.held, 10000, 'held')).held;
  }
  return { ...w, client, conns, sends, got, held };
}

// The service's audio connections by path: interface ID -> connection id.
async function sendConnections(w, maxTime = 5) {
  const r = await w.call('GET', '/admin/connection-states', undefined, { maxTime });
  if (r.status !== 200) return null;
  const m = new Map();
  for (const c of r.json.connections) {
    if (c.connection.direction === 'send') m.set(c.connection.networkInterface.ID, c.connection.connectionID);
  }
  return m;
}

// What the statistics say a connection discarded on send: the sums over its candidate pairs
// (absent counters count as 0; null when the connection is not listed at all).
async function discarded(w, connectionId) {
  const r = await w.call('GET', '/admin/webrtc-stats', undefined, { maxTime: 5 });
  if (r.status !== 200) return null;
  const entry = r.json.find((s) => s.connectionID === connectionId);
  if (!entry) return null;
  const pairs = (entry.reports || []).filter((e) => e.type === 'candidate-pair');
  return {
    packets: pairs.reduce((n, e) => n + (e.packetsDiscardedOnSend || 0), 0),
    bytes: pairs.reduce((n, e) => n + (e.bytesDiscardedOnSend || 0), 0),
    pairs: pairs.length,
  };
}

// Packets the service resent on one connection in answer to its synchroniser's NACKs
// (outbound-rtp retransmittedPacketsSent), or null when its statistics are not there.
async function resent(w, connectionId) {
  const r = await w.call('GET', '/admin/webrtc-stats', undefined, { maxTime: 5 });
  if (r.status !== 200) return null;
  const entry = r.json.find((s) => s.connectionID === connectionId);
  if (!entry) return null;
  return (entry.reports || []).filter((e) => e.type === 'outbound-rtp').reduce((n, e) => n + (e.retransmittedPacketsSent || 0), 0);
}

// Switches a path's upload off and measures how long after the route's answer its connection
// is gone from the service's list: {status, answerMs, goneMs} (goneMs null when it did not go
// within waitMs). goneMs is when the first poll that found it gone began, so the time a busy
// machine takes to start curl does not count against the service.
async function switchOff(w, pathName, others, waitMs) {
  const start = now();
  const r = await w.call('PUT', '/network/interfaces', {
    Interfaces: [...others.map((ID) => ({ ID, UploadEnabled: true })), { ID: pathName, UploadEnabled: false }],
  }, { maxTime: Math.ceil(waitMs / 1000) + 5 });
  const answered = now();
  let goneMs = null;
  while (now() - answered < waitMs) {
    const polled = now();
    const m = await sendConnections(w, 2);
    if (m && !m.has(pathName)) {
      goneMs = polled - answered;
      break;
    }
    await sleep(100);
  }
  return { status: r.status, answerMs: answered - start, goneMs };
}

module.exports = { audioStallWorld, sendConnections, discarded, resent, switchOff, until, sleep };
