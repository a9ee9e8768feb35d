'use strict';
// Controller for lib/werift-runner.js: one werift peer connection in a namespace.
//
//   const peer = await startWeriftPeer(ns, { config: { iceAdditionalHostAddresses: ['127.0.0.1'] },
//                                            send: ['audio'] });
//   const { sdp } = await peer.request('answer', { sdp: offer });
//   peer.on('connectionState', (e) => ...);
const path = require('node:path');
const { nodeInNs } = require('./netns');
const { JsonLinesPeer } = require('./jsonlines-peer');

const RUNNER = path.join(__dirname, 'werift-runner.js');

class WeriftPeer extends JsonLinesPeer {
  constructor(proc) {
    super(proc, 'werift', { answer: 3000, exit: 1000 });
  }
}

// config: werift RTCPeerConnection options (without iceServers the runner points werift at a
// local STUN server that refuses at once: an empty list would mean a public server, and an
// unanswered one holds gathering for 5 s); send: kinds this peer sends.
async function startWeriftPeer(ns, { config = {}, send = [] } = {}) {
  const proc = nodeInNs(ns, RUNNER, [], { name: `werift@${ns}`, cwd: path.join(__dirname, '..') });
  await proc.waitFor((m) => m && m.event === 'ready', 30000, 'werift ready');
  const peer = new WeriftPeer(proc);
  await peer.request('create', { config, send });
  return peer;
}

module.exports = { startWeriftPeer, WeriftPeer };
