'use strict';
// A careless or hostile local client of the service's HTTPS port, driven by JSON lines on
// stdin ({"id":1,"cmd":"idle","count":300,"tls":false,...}); every command is answered by one
// line {"id":1,"result":...} or {"id":1,"error":"..."}. Run inside the test's namespace:
//   node attacker.js --port N [--host 127.0.0.1]
//
// Commands (times in ms; "closedAfter" is counted from the connect, or from the end of the
// handshake for TLS):
//   idle {count, tls}                      connections that send nothing; waits until the server
//                                          has closed each (or timeoutMs): {closedAfter[], neverReady}
//   loris {count, everyMs, origin}         a request head that never ends, one byte every everyMs:
//                                          {closedAfter[], statuses[], cors[]}
//   endless {count, bytes, origin}         up to `bytes` of a head that never ends, as fast as the
//                                          server takes it: {statuses[], cors[], sent[]}
//   raw {requests: [text...], concurrency} each request on a TLS connection of its own, answer read
//                                          until the server closes: {answers: [{status, headers, body}]};
//                                          {request, times} adds one request that many times, and
//                                          "{PAD}" in a request stands for `pad` bytes of "a"
//   abandon {request, count, afterMs}      `count` TLS connections at once send the request and,
//                                          unless answered, close after afterMs (close_notify, then
//                                          FIN) without waiting for the server: {answered, refused,
//                                          closedByServer}
const net = require('node:net');
const tls = require('node:tls');
const readline = require('node:readline');
const { now } = require('../lib/clock');

const args = process.argv.slice(2);
const opt = (name, def) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? args[i + 1] : def;
};
const PORT = Number(opt('port'));
const HOST = opt('host', '127.0.0.1');

function connect(useTLS) {
  return new Promise((resolve) => {
    const sock = useTLS
      ? tls.connect({ host: HOST, port: PORT, rejectUnauthorized: false, servername: 'shp.streamhop.test' })
      : net.connect({ host: HOST, port: PORT });
    const c = { sock, data: Buffer.alloc(0), closed: null, ready: null, error: null };
    c.closedP = new Promise((r) => sock.on('close', () => { c.closed = now(); r(); }));
    sock.on('data', (d) => { c.data = Buffer.concat([c.data, d]); });
    sock.on('error', (e) => { c.error = e.code || e.message; });
    const ready = () => { c.ready = now(); resolve(c); };
    sock.once(useTLS ? 'secureConnect' : 'connect', ready);
    sock.once('close', () => resolve(c));  // refused or closed before it was ready
  });
}

// Status line and headers of an answer (lower-case names).
function parseAnswer(buf) {
  const text = buf.toString('latin1');
  const end = text.indexOf('\r\n\r\n');
  const head = end >= 0 ? text.slice(0, end) : text;
  const lines = head.split('\r\n');
  const m = /^HTTP\/1\.1 (\d{3})/.exec(lines[0] || '');
  const headers = {};
  for (const l of lines.slice(1)) {
    const i = l.indexOf(':');
    if (i > 0) headers[l.slice(0, i).toLowerCase()] = l.slice(i + 1).trim();
  }
  return { status: m ? Number(m[1]) : 0, headers, body: end >= 0 ? text.slice(end + 4) : '' };
}

const PAD = '{PAD}';
const withTimeout = (p, ms) => Promise.race([p, new Promise((r) => setTimeout(r, ms))]);

async function idle({ count, tls: useTLS, timeoutMs = 30000 }) {
  const conns = await Promise.all(Array.from({ length: count }, () => connect(!!useTLS)));
  await withTimeout(Promise.all(conns.map((c) => c.closedP)), timeoutMs);
  // A TLS connection closed at once never finishes its handshake.
  const neverReady = conns.filter((c) => c.ready === null).length;
  const closedAfter = conns.filter((c) => c.ready !== null).map((c) => (c.closed === null ? null : c.closed - c.ready));
  for (const c of conns) c.sock.destroy();
  return { closedAfter, neverReady };
}

async function loris({ count, everyMs = 2000, origin = 'https://loris.test', timeoutMs = 30000 }) {
  const conns = await Promise.all(Array.from({ length: count }, () => connect(true)));
  const timers = [];
  for (const c of conns) {
    if (c.closed !== null) continue;
    c.sock.write(`GET /admin/bonding HTTP/1.1\r\nHost: x\r\nOrigin: ${origin}\r\nX-Slow: `);
    timers.push(setInterval(() => { if (c.closed === null) c.sock.write('a'); }, everyMs));
  }
  await withTimeout(Promise.all(conns.map((c) => c.closedP)), timeoutMs);
  timers.forEach(clearInterval);
  const answers = conns.map((c) => parseAnswer(c.data));
  for (const c of conns) c.sock.destroy();
  return {
    closedAfter: conns.map((c) => (c.closed === null || c.ready === null ? null : c.closed - c.ready)),
    statuses: answers.map((a) => a.status),
    cors: answers.map((a) => a.headers['access-control-allow-origin'] ?? null),
  };
}

async function endless({ count, bytes = 1 << 20, origin = 'https://endless.test', timeoutMs = 30000 }) {
  const chunk = Buffer.alloc(16384, 'a');
  const one = async () => {
    const c = await connect(true);
    let sent = 0;
    if (c.closed === null) {
      c.sock.write(`GET /admin/bonding HTTP/1.1\r\nHost: x\r\nOrigin: ${origin}\r\nX-Endless: `);
      while (sent < bytes && c.closed === null && c.data.length === 0) {
        const ok = c.sock.write(chunk);
        sent += chunk.length;
        if (!ok) await withTimeout(new Promise((r) => { c.sock.once('drain', r); c.sock.once('close', r); }), timeoutMs);
      }
    }
    await withTimeout(c.closedP, timeoutMs);
    const a = parseAnswer(c.data);
    c.sock.destroy();
    return { status: a.status, cors: a.headers['access-control-allow-origin'] ?? null, sent, closed: c.closed !== null };
  };
  const res = await Promise.all(Array.from({ length: count }, one));
  return {
    statuses: res.map((r) => r.status),
    cors: res.map((r) => r.cors),
    sent: res.map((r) => r.sent),
    closed: res.map((r) => r.closed),
  };
}

async function raw({ requests = [], request, times = 1, pad = 0, concurrency = 8, timeoutMs = 30000 }) {
  if (request !== undefined) requests = [...requests, ...Array(times).fill(request)];
  const filler = 'a'.repeat(pad);
  requests = requests.map((r) => r.replace(PAD, filler));
  const answers = new Array(requests.length);
  let next = 0;
  const worker = async () => {
    while (next < requests.length) {
      const i = next++;
      const c = await connect(true);
      if (c.closed === null) c.sock.write(Buffer.from(requests[i], 'latin1'));
      await withTimeout(c.closedP, timeoutMs);
      const a = parseAnswer(c.data);
      answers[i] = { status: a.status, headers: a.headers, body: a.body, closed: c.closed !== null };
      c.sock.destroy();
    }
  };
  await Promise.all(Array.from({ length: Math.min(concurrency, requests.length) }, worker));
  return { answers };
}

async function abandon({ request, count, afterMs = 1000 }) {
  const one = async () => {
    const c = await connect(true);
    if (c.closed !== null) return 'refused';
    c.sock.write(Buffer.from(request, 'latin1'));
    await withTimeout(c.closedP, afterMs);
    if (c.data.length > 0) {
      c.sock.destroy();
      return 'answered';
    }
    if (c.closed !== null) return 'closedByServer';
    c.sock.end();
    await withTimeout(c.closedP, 200);
    c.sock.destroy();
    return 'abandoned';
  };
  const res = await Promise.all(Array.from({ length: count }, one));
  const n = (what) => res.filter((r) => r === what).length;
  return { answered: n('answered'), refused: n('refused'), closedByServer: n('closedByServer') };
}

const commands = { idle, loris, endless, raw, abandon };

readline.createInterface({ input: process.stdin }).on('line', async (line) => {
  let msg;
  try { msg = JSON.parse(line); } catch { return; }
  const fn = commands[msg.cmd];
  try {
    if (!fn) throw new Error(`unknown command ${msg.cmd}`);
    const result = await fn(msg);
    process.stdout.write(`${JSON.stringify({ id: msg.id, result })}\n`);
  } catch (e) {
    process.stdout.write(`${JSON.stringify({ id: msg.id, error: e.message })}\n`);
  }
});
process.stdout.write(`${JSON.stringify({ ready: true })}\n`);
