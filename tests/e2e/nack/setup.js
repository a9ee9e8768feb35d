'use strict';
// Shared set-up of the repair suites: a namespace with only lo up, our nackpeer driver (path in
// the script's first argument) and a werift peer (werift-peer.js) inside it, both loopback-only.
const fs = require('node:fs');
const path = require('node:path');
const { createNetwork, nodeInNs, WeriftPeer } = require('../lib');
const { startOurPeer, cleanupStack, poll, driverPath } = require('../rtcpeer/driver');
const { now } = require('../lib/clock');

const RUNNER = path.join(__dirname, 'werift-peer.js');

const WERIFT_LOOPBACK = {
  iceInterfaceAddresses: { udp4: '127.0.0.1' },
  iceAdditionalHostAddresses: ['127.0.0.1'],
  iceUseIpv6: false,
};

// The service's codecs as werift parameter objects.
const OPUS = { mimeType: 'audio/opus', clockRate: 48000, channels: 2, payloadType: 111 };
const RED = { mimeType: 'audio/red', clockRate: 48000, channels: 2, payloadType: 63, parameters: '111/111' };
const H264 = {
  mimeType: 'video/H264', clockRate: 90000, payloadType: 98,
  parameters: 'level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f',
  rtcpFeedback: [{ type: 'nack' }, { type: 'nack', parameter: 'pli' }],
};
const RTX = { mimeType: 'video/rtx', clockRate: 90000, payloadType: 99, parameters: 'apt=98' };

async function startWerift(ns, config) {
  const proc = nodeInNs(ns, RUNNER, [], { name: `werift@${ns}`, cwd: path.join(__dirname, '..') });
  await proc.waitFor((m) => m && m.event === 'ready', 30000, 'werift ready');
  const peer = new WeriftPeer(proc);
  await peer.request('create', { config: { ...WERIFT_LOOPBACK, ...config } });
  return peer;
}

// One namespace, our peer with the given chain and a werift peer with the given codecs.
async function world(t, { prefix, chain, codecs }) {
  const bin = driverPath();
  if (!fs.existsSync(bin)) {
    process.stdout.write(`skipped: no ${bin}\n`);
    process.exit(77);
  }
  const defer = cleanupStack(t);
  const net = await createNetwork({ paths: [], prefix });
  defer(() => net.down());
  const werift = await startWerift(net.client, { codecs });
  defer(() => werift.close());
  const ours = await startOurPeer(net.client, { chain });
  defer(() => ours.close());
  const detail = () => `\nwerift: ${werift.proc.stderrTail.slice(-1500)}\nours: ${ours.proc.stderrTail.slice(-3000)}`;
  return { net, werift, ours, defer, detail };
}

// Offer from one side, answer from the other, both connected.
async function connect(offerer, answerer, offerArgs = {}) {
  const offer = await offerer.request('offer', offerArgs);
  const answer = await answerer.request('answer', { sdp: offer.sdp });
  await offerer.request('setRemote', { type: 'answer', sdp: answer.sdp });
  const waitOne = (p) => (p instanceof WeriftPeer ? p.request('waitConnected', { timeoutMs: 20000 }) : p.request('waitState', { state: 'connected' }));
  await Promise.all([waitOne(offerer), waitOne(answerer)]);
  return { offer: offer.sdp, answer: answer.sdp };
}

// The only inbound-rtp or outbound-rtp entry of a kind in our report.
function rtpEntry(stats, type, kind) {
  const found = Object.values(stats.pc).filter((s) => s.type === type && s.kind === kind);
  if (found.length !== 1) throw new Error(`${found.length} ${type} ${kind} entries: ${JSON.stringify(stats.pc)}`);
  return found[0];
}

// Waits until key(f()) is the same twice in a row, some ms apart: counters settled. The
// default key leaves out the report's timestamps.
const untimed = (v) => JSON.stringify(v, (k, x) => (k === 'timestamp' ? undefined : x));
async function settled(f, timeoutMs = 5000, gapMs = 300, key = untimed) {
  let last = key(await f());
  const end = now() + timeoutMs;
  for (;;) {
    await new Promise((r) => setTimeout(r, gapMs));
    const v = await f();
    const s = key(v);
    if (s === last || now() > end) return v;
    last = s;
  }
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
}

module.exports = { world, connect, startWerift, rtpEntry, settled, percentile, poll, OPUS, RED, H264, RTX };
