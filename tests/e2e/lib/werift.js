'use strict';
// Controller for lib/werift-runner.js: one werift peer connection in a namespace.
//
//   const peer = await startWeriftPeer(ns, { config: { iceAdditionalHostAddresses: ['127.0.0.1'] },
//                                            send: ['audio'] });
//   const { sdp } = await peer.request('answer', { sdp: offer });
//   peer.on('connectionState', (e) => ...);
const path = require('node:path');
const { nodeInNs } = require('./netns');

const RUNNER = path.join(__dirname, 'werift-runner.js');

class WeriftPeer {
  constructor(proc) {
    this.proc = proc;
    this.nextId = 1;
    this.handlers = new Map();
    proc.onOutput((msg) => {
      if (msg && typeof msg === 'object' && msg.event) {
        for (const fn of this.handlers.get(msg.event) || []) fn(msg);
      }
    });
  }

  on(event, fn) {
    if (!this.handlers.has(event)) this.handlers.set(event, []);
    this.handlers.get(event).push(fn);
  }

  async request(cmd, args = {}, timeoutMs = 30000) {
    const id = this.nextId++;
    this.proc.write(JSON.stringify({ id, cmd, ...args }));
    const reply = await this.proc.waitFor((m) => m && m.id === id, timeoutMs, `answer to ${cmd}`);
    if (!reply.ok) throw new Error(`werift ${cmd}: ${reply.error}`);
    return reply.result;
  }

  async close() {
    try { await this.request('close', {}, 3000); } catch { /* stopped below anyway */ }
    await this.proc.stop(1000);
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
