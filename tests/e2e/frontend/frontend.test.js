'use strict';
// The local HTTPS front end of the real service against careless and hostile local clients,
// in a namespace with only lo, with the service's real limits (10 s for a handshake or a
// request head, 512 open connections): big and endless heads, idle TCP and TLS connections,
// slow heads, the connection cap, chunked bodies, and bodies that fail to parse. After each
// the service's descriptors are back to what they were, and its log file holds no body text.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { createNetwork, spawnInNs, requireRoot } = require('../lib');
const { until, requireBinary, listeningPort } = require('../lib/service');
const { Attacker } = require('./client');

requireRoot();
const binary = requireBinary();
const VERBOSE = !!process.env.STREAMHOP_TEST_VERBOSE;
const ATTACKER = path.join(__dirname, 'attacker.js');
const LIMIT_MS = 10000;
const CAP = 512;

const fdCount = (pid) => fs.readdirSync(`/proc/${pid}/fd`).length;

// Closed by the server's deadline: not before it, and not long after it.
function assertClosedAtDeadline(closedAfter, what) {
  for (const ms of closedAfter) {
    assert.ok(ms !== null, `${what}: a connection was never closed`);
    assert.ok(ms >= LIMIT_MS - 500 && ms <= LIMIT_MS + 4000, `${what}: closed after ${ms} ms`);
  }
}

function chunked(method, route, chunks, origin = 'https://app.test') {
  const body = chunks.map((c) => `${Buffer.byteLength(c).toString(16)}\r\n${c}\r\n`).join('');
  return `${method} ${route} HTTP/1.1\r\nHost: x\r\nOrigin: ${origin}\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n${body}0\r\n\r\n`;
}

function withLength(method, route, body, origin = 'https://app.test') {
  return `${method} ${route} HTTP/1.1\r\nHost: x\r\nOrigin: ${origin}\r\nContent-Length: ${Buffer.byteLength(body)}\r\nConnection: close\r\n\r\n${body}`;
}

test('front end: careless and hostile clients', { timeout: 170000 }, async (t) => {
  const net = await createNetwork({ paths: [], prefix: 'e2e-front' });
  t.after(() => net.down());
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'front-e2e-'));
  t.after(() => fs.rmSync(work, { recursive: true, force: true }));
  const logFile = path.join(work, 'service.log');

  const svc = spawnInNs(net.client, binary, ['-port', '0', '-disable-log-upload', '-log-file', logFile], {
    cwd: work, env: { ...process.env, API_URL: 'https://api.streamhop.test' }, name: 'streamhop',
  });
  t.after(() => svc.kill());
  if (VERBOSE) svc.onOutput((l) => console.log(`[streamhop] ${typeof l === 'string' ? l : JSON.stringify(l)}`));
  const port = await listeningPort(svc, 15000);
  const pid = svc.pid;  // ip netns exec runs the binary in its own place
  assert.equal(fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim(), 'streamhop');

  const attacker = new Attacker(net.node('client', ATTACKER, ['--port', String(port)]));
  t.after(() => attacker.proc.stop());
  await attacker.proc.waitFor((l) => l && l.ready, 10000, 'attacker');

  const warm = await attacker.run('raw', { requests: [withLength('GET', '/admin/bonding', '')] });
  assert.equal(warm.answers[0].status, 200);
  const baseline = fdCount(pid);
  const backToBaseline = (what) => until(`${what}: descriptors back to ${baseline}`, () => fdCount(pid) <= baseline || false, 15000, 200);
  const logText = () => fs.readFileSync(logFile, 'utf8');

  await t.test('heads over the limit get 431 with CORS; a long field is served', async () => {
    const big = 'GET /admin/bonding HTTP/1.1\r\nHost: x\r\nOrigin: https://big.test\r\nX-Big: {PAD}\r\n\r\n';
    const long = `GET /admin/bonding HTTP/1.1\r\nHost: x\r\nOrigin: https://big.test\r\nX-Big: ${'a'.repeat(70000)}\r\nConnection: close\r\n\r\n`;
    const { answers } = await attacker.run('raw', { requests: Array(5).fill(long), request: big, times: 50, pad: 2 << 20, concurrency: 10 });
    answers.slice(5).forEach((a, i) => {
      assert.equal(a.status, 431, `big head ${i}`);
      assert.equal(a.headers['access-control-allow-origin'], 'https://big.test', `big head ${i}`);
      assert.equal(a.headers['access-control-allow-credentials'], 'true', `big head ${i}`);
      assert.ok(a.closed, `big head ${i} closed`);
    });
    answers.slice(0, 5).forEach((a, i) => {
      assert.equal(a.status, 200, `long field ${i}`);
      assert.equal(a.body, '{"sessions":[]}\n');
    });
    await backToBaseline('big heads');
  });

  await t.test('idle TCP connections are closed at the handshake deadline, those beyond the cap at once', async () => {
    const extra = 8;
    const r = await attacker.run('idle', { count: CAP + extra, tls: false, timeoutMs: 30000 });
    const early = r.closedAfter.filter((ms) => ms !== null && ms < 2000);
    assert.equal(early.length, extra, `closed at once: ${early.length}`);
    assertClosedAtDeadline(r.closedAfter.filter((ms) => ms === null || ms >= 2000), 'idle TCP');
    const warnings = logText().split('\n').filter((l) => l.includes('http: too many open connections; closing new ones'));
    assert.ok(warnings.length >= 1 && warnings.length < extra, `${warnings.length} cap warnings`);
    assert.equal(JSON.parse(warnings[0]).level, 'WARN');
    await backToBaseline('idle TCP');
  });

  await t.test('idle TLS connections and slow heads are closed at the head deadline', async () => {
    const [idle, loris] = await Promise.all([
      attacker.run('idle', { count: 100, tls: true, timeoutMs: 30000 }),
      attacker.run('loris', { count: 20, everyMs: 2000, timeoutMs: 30000 }),
    ]);
    assert.equal(idle.neverReady, 0);
    assertClosedAtDeadline(idle.closedAfter, 'idle TLS');
    assertClosedAtDeadline(loris.closedAfter, 'slow head');
    assert.deepEqual(loris.statuses, Array(20).fill(408));
    assert.deepEqual(loris.cors, Array(20).fill('https://loris.test'));
    await backToBaseline('idle TLS and slow heads');
  });

  await t.test('heads that never end are answered 431 and closed', async () => {
    const r = await attacker.run('endless', { count: 20, bytes: 4 << 20, timeoutMs: 30000 });
    assert.deepEqual(r.statuses, Array(20).fill(431));
    assert.deepEqual(r.cors, Array(20).fill('https://endless.test'));
    assert.deepEqual(r.closed, Array(20).fill(true));
    await backToBaseline('endless heads');
  });

  await t.test('chunked bodies are decoded like declared ones', async () => {
    const { answers } = await attacker.run('raw', {
      requests: [
        chunked('PUT', '/admin/recording/video', ['{"enabled":true}']),
        chunked('PUT', '/admin/recording/audio', ['{"enab', 'led":true}']),
        chunked('PUT', '/admin/recording/video', ['xxxxx']),
        chunked('PUT', '/admin/recording/audio', []),  // no body at all: the zero record
        withLength('PUT', '/admin/recording/video', '{"enabled":false}'),
      ],
      concurrency: 1,
    });
    assert.deepEqual(answers.map((a) => [a.status, a.body]), [
      [200, '{"enabled":true}\n'],
      [200, '{"enabled":true}\n'],
      [400, 'Invalid JSON\n'],
      [200, '{"enabled":false}\n'],
      [200, '{"enabled":false}\n'],
    ]);
    for (const a of answers) assert.equal(a.headers['access-control-allow-origin'], 'https://app.test');
  });

  await t.test('a body that fails to parse leaves no text of it in the log', async () => {
    const secret = 'Zq9SecretIcePwd';
    const { answers } = await attacker.run('raw', {
      requests: [
        withLength('PUT', '/admin/recording/audio', `{"enabled":true,"sdp":"v=0\\r\\na=ice-pwd:${secret}`),
        chunked('PUT', '/admin/audio-packet-delay', [`{"connectionID":"a=ice-pwd:${secret}`]),
      ],
    });
    assert.deepEqual(answers.map((a) => a.status), [400, 400]);
    const text = await until('the decode failures logged', () => {
      const l = logText();
      return l.split('\n').filter((x) => x.includes('Failed to decode request')).length >= 2 && l;
    }, 10000);
    assert.ok(!text.includes(secret), 'the body text reached the log');
    assert.ok(!text.includes('last read'), 'the parser quoted its input');
  });

  // Nothing the clients did keeps the service from a clean stop.
  const { code } = await svc.stop(10000);
  assert.equal(code, 0);
});
