'use strict';
// Clients that give up and backends that answer hugely, against the real service in a namespace
// with only lo, the fake backend beside it. A desktop client that starts audio sessions and
// closes its connection after 1 s while the backend holds every start: within a few seconds of
// each batch leaving, the service's descriptors, its CLOSE-WAIT sockets and its backend
// connections are back where they were, the administrative routes answer throughout, and no
// Error line is logged per abandoned request. Then backend answers of 100 MB (declared, chunked)
// and a gzip bomb: each start is refused with the size limit in its text.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { createNetwork, spawnInNs, requireRoot } = require('../lib');
const { SRC, until, sleep, jwt, requireBinary, listeningPort } = require('../lib/service');
const { Attacker } = require('./client');
const { now } = require('../lib/clock');

requireRoot();
const binary = requireBinary();
const VERBOSE = !!process.env.STREAMHOP_TEST_VERBOSE;
const ATTACKER = path.join(__dirname, 'attacker.js');
const BACKEND = path.join(SRC, 'tests/e2e/fake-backend/server.js');
const API_HOST = 'api.abandon.test';
const START = 'PUT /media-mixing/media-workflow';

// A client's audio offer as the client leg takes it; no connection is ever made with it.
const OFFER = [
  'v=0', 'o=- 4611731400430051336 2 IN IP4 127.0.0.1', 's=-', 't=0 0', 'a=group:BUNDLE 0', 'a=msid-semantic: WMS s',
  'm=audio 9 UDP/TLS/RTP/SAVPF 111', 'c=IN IP4 0.0.0.0', 'a=rtcp:9 IN IP4 0.0.0.0',
  'a=ice-ufrag:aBcD', 'a=ice-pwd:aaaaaaaaaaaaaaaaaaaaaaaa', 'a=ice-options:trickle',
  `a=fingerprint:sha-256 ${Array(32).fill('AB').join(':')}`, 'a=setup:actpass', 'a=mid:0', 'a=sendonly',
  'a=msid:s t', 'a=rtcp-mux', 'a=rtpmap:111 opus/48000/2', 'a=fmtp:111 minptime=10;useinbandfec=1',
  'a=ssrc:1111 cname:c', '',
].join('\r\n');

let nextSession = 0;
function startRequest() {
  const id = `ab-${nextSession++}`;
  const body = JSON.stringify({
    Body: { AudioSessionId: id, EventId: 'ev', TeamId: 'team', OrganisationId: 'org', SdpOffer: OFFER,
      SdpOffers: [{ connectionID: '', connectionGroup: 'grp', sdp: OFFER, type: 'offer' }] },
  });
  return `PUT /media-mixing/media-workflow HTTP/1.1\r\nHost: shp.abandon.test\r\nOrigin: https://app.abandon.test\r\n` +
    `Cookie: JWT=${jwt({ sub: 'user-1', ff: [] })}\r\nContent-Type: application/json\r\n` +
    `Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`;
}

const fdCount = (pid) => fs.readdirSync(`/proc/${pid}/fd`).length;

// Sockets of the service's port in CLOSE-WAIT, as its namespace's /proc/<pid>/net/tcp lists them.
function closeWait(pid, port) {
  const hex = port.toString(16).toUpperCase().padStart(4, '0');
  let n = 0;
  for (const f of ['tcp', 'tcp6']) {
    let text = '';
    try { text = fs.readFileSync(`/proc/${pid}/net/${f}`, 'utf8'); } catch { continue; }
    for (const line of text.split('\n').slice(1)) {
      const cols = line.trim().split(/\s+/);
      if (cols.length > 3 && cols[1].endsWith(`:${hex}`) && cols[3] === '08') n++;
    }
  }
  return n;
}

test('front end: clients that give up, backends that answer hugely', { timeout: 170000 }, async (t) => {
  const net = await createNetwork({ paths: [], prefix: 'e2e-aban', hosts: { [API_HOST]: '127.0.0.1' } });
  t.after(() => net.down());
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'aban-e2e-'));
  t.after(() => fs.rmSync(work, { recursive: true, force: true }));
  const logFile = path.join(work, 'service.log');

  const backend = net.node('client', BACKEND, ['--port', '0']);
  t.after(() => backend.stop());
  const { port: bport } = await backend.waitFor((l) => l && l.listening, 10000, 'fake backend');
  const backendCall = async (method, route, body) => {
    const args = ['-s', '--max-time', '5', '-X', method, `http://127.0.0.1:${bport}${route}`];
    if (body !== undefined) args.push('-H', 'Content-Type: application/json', '--data-binary', JSON.stringify(body));
    const { stdout } = await net.exec('client', 'curl', args);
    return JSON.parse(stdout);
  };
  const backendOpen = async () => (await backendCall('GET', '/__connections')).open;
  const mode = (m) => backendCall('PUT', '/__mode', { route: START, mode: m });

  const svc = spawnInNs(net.client, binary, ['-port', '0', '-disable-log-upload', '-log-file', logFile], {
    cwd: work, env: { ...process.env, API_URL: `http://${API_HOST}:${bport}` }, name: 'streamhop',
  });
  t.after(() => svc.kill());
  if (VERBOSE) svc.onOutput((l) => console.log(`[streamhop] ${typeof l === 'string' ? l : JSON.stringify(l)}`));
  const port = await listeningPort(svc, 15000);
  const pid = svc.pid;
  assert.equal(fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim(), 'streamhop');

  const attacker = new Attacker(net.node('client', ATTACKER, ['--port', String(port)]));
  t.after(() => attacker.proc.stop());
  await attacker.proc.waitFor((l) => l && l.ready, 10000, 'attacker');
  const admin = async () => {
    const { answers } = await attacker.run('raw', {
      requests: ['GET /admin/connection-states HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n'],
    });
    return answers[0].status;
  };
  const errorLines = () => fs.readFileSync(logFile, 'utf8').split('\n').filter((l) => l.includes('"level":"ERROR"'));

  // Abandons `count` starts in batches (one session id per batch: none of them gets far enough
  // for the id to matter), asking the administrative route all along; resolves with the admin
  // statuses seen.
  const abandonInBatches = async (count, batch) => {
    const statuses = [];
    let done = false;
    const poller = (async () => {
      while (!done) {
        statuses.push(await admin());
        await sleep(250);
      }
    })();
    try {
      for (let left = count; left > 0; left -= batch) {
        const n = Math.min(batch, left);
        const r = await attacker.run('abandon', { request: startRequest(), count: n, afterMs: 1000 });
        assert.deepEqual(r, { answered: 0, refused: 0, closedByServer: 0 }, 'every start is held until its client leaves');
      }
    } finally {
      done = true;
      await poller;
    }
    return statuses;
  };

  await mode('stall');
  assert.equal(await admin(), 200);
  // A few starts first, so that what the first backend calls set up for good (curl's handles on
  // the workers) is in the baseline.
  await attacker.run('abandon', { request: startRequest(), count: 16, afterMs: 1000 });
  await until('the warm-up starts let go of the backend', async () => (await backendOpen()) === 0 || null, 15000, 200);
  await sleep(500);
  const baseline = fdCount(pid);
  const errorsBefore = errorLines().length;

  const settled = async (what) => {
    const t0 = now();
    const last = await until(`${what}: descriptors, CLOSE-WAIT sockets and backend connections back to the baseline`, async () => {
      const cur = { fds: fdCount(pid), closeWait: closeWait(pid, port), backend: await backendOpen() };
      return (cur.fds <= baseline && cur.closeWait === 0 && cur.backend === 0) ? cur : false;
    }, 5000, 200);
    t.diagnostic(`${what}: back to ${last.fds} fds (baseline ${baseline}) within ${now() - t0} ms of the last client leaving`);
  };

  await t.test('100 abandoned starts leave nothing behind', async () => {
    const statuses = await abandonInBatches(100, 100);
    assert.ok(statuses.length > 0 && statuses.every((s) => s === 200), `admin answers: ${statuses}`);
    await settled('100 abandoned');
  });

  await t.test('600 abandoned starts in batches: the local API stays up', async () => {
    const statuses = await abandonInBatches(600, 150);
    assert.ok(statuses.length > 0 && statuses.every((s) => s === 200), `admin answers: ${statuses}`);
    await settled('600 abandoned');
    assert.equal(await admin(), 200);
  });

  await t.test('no Error line per abandoned request', () => {
    // The peer-connection wrapper's line as each session's client leg closes is every ended
    // session's, not the request's.
    const lines = errorLines().slice(errorsBefore).filter((l) => !l.includes('PeerConnection failed or closed'));
    assert.ok(lines.length < 10, `${lines.length} Error lines, first: ${lines[0]}`);
  });

  await t.test('huge answers and gzip bombs are refused with the limit', async () => {
    for (const m of ['huge-length', 'huge-chunked', 'gzip-bomb']) {
      await mode(m);
      const { answers } = await attacker.run('raw', { requests: [startRequest().replace('\r\n\r\n', '\r\nConnection: close\r\n\r\n')] });
      assert.equal(answers[0].status, 500, m);
      assert.match(answers[0].body, /failed to read response body: response body exceeds 16777216 bytes\n$/, m);
    }
    await mode('');
    await until('the backend connections of the refused answers closed', async () => (await backendOpen()) === 0 || null, 5000, 200);
  });

  // Sessions that ended in their start make the stop slower than an idle service's.
  const { code } = await svc.stop(20000);
  assert.equal(code, 0);
});
