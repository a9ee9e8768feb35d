'use strict';
// Test networks from tests/net/testnet, and processes run inside their namespaces.
//
//   const net = await createNetwork({ paths: ['eth0', 'wlan0'], hosts: { 'x.test': null } });
//   net.info.paths[0].addr        // '10.200.1.2'
//   const p = net.node('far', script, args)   // a Proc running inside the far namespace
//   await net.link('wlan0', 'down'); await net.loss('eth0', 20);
//   await net.stall('wlan0', true); await net.refuse('wlan0', true);   // false lifts them
//   await net.down();             // also done when the process exits
//
// createNetwork({ paths: [] }) gives a client namespace with only lo up (plus the unused far
// one): the place for loopback-only Chromium and werift runs.
const { execFile, execFileSync } = require('node:child_process');
const path = require('node:path');
const crypto = require('node:crypto');
const { promisify } = require('node:util');
const { spawnGroup } = require('./proc');

const run = promisify(execFile);
const TESTNET = path.resolve(__dirname, '../../net/testnet');
const live = new Set();

process.on('exit', () => {
  for (const name of live) {
    try { execFileSync(TESTNET, ['down', name], { stdio: 'ignore' }); } catch { /* best effort */ }
  }
});
// Let the exit handlers run on a signal too.
for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.once(sig, () => process.exit(128 + (sig === 'SIGINT' ? 2 : sig === 'SIGTERM' ? 15 : 1)));
}

// Network namespaces need root; a test without it is skipped (CTest's code 77).
function requireRoot() {
  if (process.getuid && process.getuid() !== 0) {
    process.stdout.write('skipped: needs root for network namespaces\n');
    process.exit(77);
  }
}

function uniqueName(prefix) {
  const p = String(prefix || 'e2e').toLowerCase().replace(/[^a-z0-9-]/g, '-').slice(0, 16);
  return `${p}-${process.pid}-${crypto.randomBytes(2).toString('hex')}`;
}

// Runs cmd inside namespace ns as its own process group.
function spawnInNs(ns, cmd, args = [], opts = {}) {
  return spawnGroup('ip', ['netns', 'exec', ns, cmd, ...args], { name: opts.name || `${ns}:${path.basename(cmd)}`, ...opts });
}

function nodeInNs(ns, script, args = [], opts = {}) {
  return spawnInNs(ns, process.execPath, [script, ...args], { name: opts.name || `${ns}:${path.basename(script)}`, ...opts });
}

class Network {
  constructor(info) {
    this.info = info;
    this.name = info.name;
    this.client = info.client;
    this.far = info.far;
  }

  ns(side) {
    if (side === 'client') return this.client;
    if (side === 'far') return this.far;
    throw new Error(`side must be client or far, not ${side}`);
  }

  path(name) {
    const p = this.info.paths.find((x) => x.name === name);
    if (!p) throw new Error(`no path ${name}`);
    return p;
  }

  spawn(side, cmd, args, opts) { return spawnInNs(this.ns(side), cmd, args, opts); }

  node(side, script, args, opts) { return nodeInNs(this.ns(side), script, args, opts); }

  async exec(side, cmd, args = []) {
    return run('ip', ['netns', 'exec', this.ns(side), cmd, ...args]);
  }

  link(pathName, state) { return run(TESTNET, ['link', this.name, pathName, state]); }

  // dir: 'in' (towards the client), 'out' (from the client) or 'both'
  loss(pathName, percent, dir = 'both') {
    return run(TESTNET, ['loss', this.name, pathName, String(percent), dir]);
  }

  // A stalled queue with the carrier up; dir: 'out' (what the client sends, the default),
  // 'in' (what the far side sends towards it) or 'both'.
  stall(pathName, on, dir = 'out', rate) {
    return run(TESTNET, ['stall', this.name, pathName, on ? 'on' : 'off', dir, ...(rate ? [rate] : [])]);
  }

  // Sends out of the path refused (sendto fails); dir as for stall.
  refuse(pathName, on, dir = 'out') {
    return run(TESTNET, ['refuse', this.name, pathName, on ? 'on' : 'off', dir]);
  }

  async down() {
    live.delete(this.name);
    await run(TESTNET, ['down', this.name]);
  }
}

// createNetwork({paths, hosts: {name: addr|null}, domain, farCount, defaultPath, prefix})
async function createNetwork(opts = {}) {
  requireRoot();
  const name = opts.name || uniqueName(opts.prefix);
  const paths = opts.paths === undefined ? ['eth0', 'wlan0'] : opts.paths;
  const args = ['up', name, '--paths', paths.join(','), '--owner', String(process.pid)];
  for (const [host, addr] of Object.entries(opts.hosts || {})) {
    args.push('--host', addr ? `${host}=${addr}` : host);
  }
  if (opts.domain) args.push('--domain', opts.domain);
  if (opts.farCount) args.push('--far-count', String(opts.farCount));
  if (opts.defaultPath) args.push('--default', opts.defaultPath);
  live.add(name);
  try {
    const { stdout } = await run(TESTNET, args);
    return new Network(JSON.parse(stdout));
  } catch (err) {
    live.delete(name);
    throw new Error(`testnet up failed: ${err.stderr || err.message}`);
  }
}

module.exports = { createNetwork, spawnInNs, nodeInNs, requireRoot, uniqueName, Network, TESTNET };
