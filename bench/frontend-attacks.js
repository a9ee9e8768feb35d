'use strict';
// Driven by bench/frontend-attacks (which raises the descriptor limit first). The attacking
// client is the e2e suite's (tests/e2e/frontend/attacker.js); see its header for the commands.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const SRC = path.resolve(__dirname, '..');
const { createNetwork, spawnInNs, nodeInNs } = require(path.join(SRC, 'tests/e2e/lib'));
const { until, listeningPort, sleep } = require(path.join(SRC, 'tests/e2e/lib/service'));
const ATTACKER = path.join(SRC, 'tests/e2e/frontend/attacker.js');
const ATTACKERS = 4;

const argv = process.argv.slice(2);
const opt = (name, def) => {
  const i = argv.indexOf(`--${name}`);
  return i >= 0 ? argv[i + 1] : def;
};
const BINARY = path.resolve(opt('binary', path.join(SRC, 'build/release/streamhop')));
const ONLY = opt('only', '') ? opt('only').split(',') : null;
// --env K=V (repeatable): extra environment for the service, e.g. allocator tunables to compare.
const EXTRA_ENV = Object.fromEntries(argv.flatMap((a, i) => (a === '--env' ? [argv[i + 1].split(/=(.*)/s).slice(0, 2)] : [])));

// The service's descriptors, threads and resident memory.
function sample(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status)[1]);
  return { fds: fs.readdirSync(`/proc/${pid}/fd`).length, threads: field('Threads'), rssKiB: field('VmRSS') };
}

class Attacker {
  constructor(proc) {
    this.proc = proc;
    this.next = 1;
  }
  async run(cmd, args = {}, timeoutMs = 300000) {
    const id = this.next++;
    this.proc.write(JSON.stringify({ id, cmd, ...args }));
    const reply = await this.proc.waitFor((l) => l && l.id === id, timeoutMs, cmd);
    if (reply.error) throw new Error(`${cmd}: ${reply.error}`);
    return reply.result;
  }
}

const count = (list, pred) => list.filter(pred).length;
const tally = (list) => Object.entries(list.reduce((m, v) => ({ ...m, [v]: (m[v] || 0) + 1 }), {}))
  .map(([k, n]) => `${k}×${n}`).join(' ');

// The router's rows. Each run(ctx) attacks and returns a one-line summary of what the clients
// saw; ctx = { attacker, spread, port, pid, net }: spread(cmd, count, args) shares count
// connections among all attacking processes (one process may not hold 20,000 descriptors) and
// joins their results.
const ROUTER_ATTACKS = [
  {
    name: 'header-value-70000',
    what: '1,000 requests, each with one 70,000-byte header value (50 at a time)',
    async run({ attacker }) {
      const request = 'GET /admin/bonding HTTP/1.1\r\nHost: x\r\nOrigin: https://o.test\r\nX-Big: {PAD}\r\nConnection: close\r\n\r\n';
      const { answers } = await attacker.run('raw', { request, times: 1000, pad: 70000, concurrency: 50 });
      return `statuses ${tally(answers.map((a) => a.status))}`;
    },
  },
  {
    name: 'header-2MiB',
    what: '1,000 requests, each with a 2 MiB header (50 at a time)',
    async run({ attacker }) {
      const request = 'GET /admin/bonding HTTP/1.1\r\nHost: x\r\nOrigin: https://o.test\r\nX-Big: {PAD}\r\n\r\n';
      const { answers } = await attacker.run('raw', { request, times: 1000, pad: 2 << 20, concurrency: 50 });
      return `statuses ${tally(answers.map((a) => a.status))}, CORS echoed ${count(answers, (a) => a.headers['access-control-allow-origin'] === 'https://o.test')}`;
    },
  },
  {
    name: 'idle-tcp-20000',
    what: '20,000 TCP connections that send nothing, held until the server closes them',
    async run({ spread }) {
      const r = await spread('idle', 20000, { tls: false, timeoutMs: 60000 });
      const at = r.closedAfter.filter((ms) => ms !== null);
      return `closed at once ${count(at, (ms) => ms < 2000)}, at the deadline ${count(at, (ms) => ms >= 2000)} ` +
        `(latest ${Math.max(...at)} ms), never ${count(r.closedAfter, (ms) => ms === null)}`;
    },
  },
  {
    name: 'idle-tls-2000',
    what: '2,000 TLS connections that send no request, held up to 30 s',
    async run({ spread }) {
      const r = await spread('idle', 2000, { tls: true, timeoutMs: 30000 });
      const at = r.closedAfter.filter((ms) => ms !== null);
      return `refused in the handshake ${r.neverReady}, closed at the deadline ${at.length} ` +
        `(latest ${Math.max(...at)} ms), still open after 30 s ${count(r.closedAfter, (ms) => ms === null)}`;
    },
  },
  {
    name: 'slow-loris-200',
    what: '200 connections sending a header byte every 5 s',
    async run({ attacker }) {
      const r = await attacker.run('loris', { count: 200, everyMs: 5000, timeoutMs: 60000 });
      const at = r.closedAfter.filter((ms) => ms !== null);
      return `statuses ${tally(r.statuses)}, closed after ${Math.min(...at)}..${Math.max(...at)} ms, never ${count(r.closedAfter, (ms) => ms === null)}`;
    },
  },
  {
    name: 'endless-header-300x1MB',
    what: '300 connections each sending a header that never ends, up to 1 MB and more',
    async run({ attacker }) {
      const r = await attacker.run('endless', { count: 300, bytes: (1 << 20) + (64 << 10), timeoutMs: 60000 });
      return `statuses ${tally(r.statuses)}, closed ${count(r.closed, Boolean)}`;
    },
  },
];

// The session rows (a reused AudioSessionId, an SSRC flood, a candidate flood, a long session
// id) go here, in the same form as ROUTER_ATTACKS. They need the fake backend and media peers:
// start them inside run() from ctx.net (see tests/e2e/audio for the audio road) and pass the
// backend's URL to the service with --api-url, which sets its API_URL.
const SESSION_ATTACKS = [];

async function measure(attack, ctx) {
  const { pid } = ctx;
  const before = sample(pid);
  let peak = { ...before };
  const timer = setInterval(() => {
    try {
      const s = sample(pid);
      for (const k of Object.keys(peak)) peak[k] = Math.max(peak[k], s[k]);
    } catch { /* the service is gone: reported below */ }
  }, 100);
  const t0 = Date.now();
  let summary;
  try {
    summary = await attack.run(ctx);
  } finally {
    clearInterval(timer);
  }
  const took = Date.now() - t0;
  // After: once the descriptors are back and the service has had a moment to give memory back.
  await until('descriptors back', () => sample(pid).fds <= before.fds, 60000, 200).catch(() => {});
  await sleep(3000);
  const after = sample(pid);
  return { before, peak, after, took, summary };
}

function row(name, m) {
  const mb = (k) => (k / 1024).toFixed(1);
  const three = (k, f = (x) => x) => `${f(m.before[k])} / ${f(m.peak[k])} / ${f(m.after[k])}`;
  return `${name.padEnd(24)} fds ${three('fds').padEnd(22)} threads ${three('threads').padEnd(14)} RSS MB ${three('rssKiB', mb)}`;
}

async function main() {
  if (!fs.existsSync(BINARY)) {
    console.error(`frontend-attacks: ${BINARY} is missing; 'make build-release' builds it`);
    process.exit(1);
  }
  const net = await createNetwork({ paths: [], prefix: 'bench-front' });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'bench-front-'));
  const svc = spawnInNs(net.client, BINARY, ['-port', '0', '-disable-log-upload', '-log-file', path.join(work, 'service.log')], {
    cwd: work, env: { ...process.env, API_URL: opt('api-url', 'https://api.streamhop.test'), ...EXTRA_ENV }, name: 'streamhop',
  });
  const attackerProcs = [];
  try {
    const port = await listeningPort(svc, 15000);
    for (let i = 0; i < ATTACKERS; i++) {
      const proc = nodeInNs(net.client, ATTACKER, ['--port', String(port)]);
      attackerProcs.push(proc);
      await proc.waitFor((l) => l && l.ready, 10000, 'attacker');
    }
    const attackers = attackerProcs.map((p) => new Attacker(p));
    const spread = async (cmd, n, args) => {
      const parts = await Promise.all(attackers.map((a, i) => {
        const share = Math.floor(n / attackers.length) + (i < n % attackers.length ? 1 : 0);
        return a.run(cmd, { ...args, count: share });
      }));
      const joined = {};
      for (const p of parts) {
        for (const [k, v] of Object.entries(p)) joined[k] = Array.isArray(v) ? [...(joined[k] || []), ...v] : (joined[k] || 0) + v;
      }
      return joined;
    };
    const ctx = { attacker: attackers[0], spread, port, pid: svc.pid, net };
    await ctx.attacker.run('raw', { requests: ['GET /admin/bonding HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n'] });
    console.log(`streamhop ${BINARY} (pid ${svc.pid}); figures are before / peak during / after`);
    for (const attack of [...ROUTER_ATTACKS, ...SESSION_ATTACKS]) {
      if (ONLY && !ONLY.includes(attack.name)) continue;
      const m = await measure(attack, ctx);
      console.log(row(attack.name, m));
      console.log(`  ${attack.what}: ${m.summary}; ${(m.took / 1000).toFixed(1)} s`);
    }
  } finally {
    await Promise.all(attackerProcs.map((p) => p.stop()));
    await svc.stop(10000);
    await net.down();
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e.stack || e.message);
  process.exit(1);
});
