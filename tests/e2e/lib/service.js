'use strict';
// What the suites that run the service in a test network share: the source tree, waiting for
// a condition, the host of the service's default STUN server (the test network maps it to the
// far side), session tokens, the port the service listens on, and its resident memory.
const fs = require('node:fs');
const path = require('node:path');
const { now } = require('./clock');

const SRC = process.env.STREAMHOP_SOURCE_DIR || path.resolve(__dirname, '../../..');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Resolves with fn's first truthy result, tried every `every` ms for at most ms.
async function until(what, fn, ms = 30000, every = 200) {
  const end = now() + ms;
  let last;
  while (now() < end) {
    last = await fn();
    if (last) return last;
    await sleep(every);
  }
  // The last falsy answer (0, null, '') can tell how far it got.
  throw new Error(`timed out waiting for ${what}${last !== undefined && last !== false ? `: ${JSON.stringify(last)}` : ''}`);
}

function stunHost() {
  const text = fs.readFileSync(path.join(SRC, 'src/constants/constants.h'), 'utf8');
  const m = /STUNServers\s*=\s*\{"stun:([^":]+):3478"\}/.exec(text);
  if (!m) throw new Error('default STUN server not found in constants.h');
  return m[1];
}

// An unsigned token: the service reads its claims only.
function jwt(claims) {
  const b = (o) => Buffer.from(JSON.stringify(o)).toString('base64url');
  return `${b({ alg: 'none', typ: 'JWT' })}.${b(claims)}.sig`;
}

// The service binary the build made; without one the suite is skipped (exit 77).
function requireBinary() {
  const binary = process.env.STREAMHOP_BINARY;
  if (!binary || !fs.existsSync(binary)) {
    console.log('# STREAMHOP_BINARY is not built: skipped');
    process.exit(77);
  }
  return binary;
}

// The port of a service process once it says it listens.
async function listeningPort(proc, timeoutMs) {
  const line = await proc.waitFor((l) => typeof l === 'string' && /^Listening on port \d+$/.test(l), timeoutMs, 'port');
  return Number(/(\d+)$/.exec(line)[1]);
}

// Resident memory of a process in MB, from the kernel's view of it.
function rssMB(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) / 1024 : NaN;
}

// The service's environment for a test of its memory: under AddressSanitizer freed memory is
// held back for reuse checks, and without that quarantine the resident size shows what the
// service keeps.
function unquarantined() {
  const asan = process.env.ASAN_OPTIONS;
  return { ASAN_OPTIONS: `${asan ? `${asan}:` : ''}quarantine_size_mb=0` };
}

module.exports = { SRC, sleep, until, stunHost, jwt, requireBinary, listeningPort, rssMB, unquarantined };
