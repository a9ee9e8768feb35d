'use strict';
// The fake backend over loopback: the command line start, recording, "/log", wildcard routes.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { createBackend, compilePattern } = require('./server');

async function call(base, method, p, body, headers = {}) {
  const res = await fetch(base + p, { method, body, headers });
  const text = await res.text();
  return { status: res.status, text, json: text ? JSON.parse(text) : undefined };
}

test('started from the command line it prints its port, answers /log and records everything', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'fake-backend-'));
  const recordFile = path.join(dir, 'requests.jsonl');
  const child = spawn(process.execPath, [path.join(__dirname, 'server.js'), '--port', '0', '--record', recordFile],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  t.after(() => child.kill('SIGKILL'));
  const first = await readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]().next();
  const ready = JSON.parse(first.value);
  assert.equal(ready.listening, true);
  assert.equal(ready.url, `http://127.0.0.1:${ready.port}`);
  const base = ready.url;

  const logBody = JSON.stringify([{ msg: 'hello', level: 'INFO' }]);
  const r = await call(base, 'POST', '/log', logBody, { 'content-type': 'application/json', cookie: 'JWT=abc' });
  assert.equal(r.status, 200);
  const missing = await call(base, 'GET', '/no/such/route?x=1');
  assert.equal(missing.status, 404);

  const { json: recs } = await call(base, 'GET', '/__requests');
  assert.equal(recs.length, 2, 'the record itself is not recorded');
  assert.equal(recs[0].method, 'POST');
  assert.equal(recs[0].path, '/log');
  assert.equal(recs[0].headers.cookie, 'JWT=abc');
  assert.equal(recs[0].body, logBody);
  assert.deepEqual(recs[0].json, [{ msg: 'hello', level: 'INFO' }]);
  assert.equal(recs[1].path, '/no/such/route');
  assert.equal(recs[1].query, 'x=1');
  assert.equal(recs[1].json, undefined);

  const { json: newer } = await call(base, 'GET', `/__requests?since=${recs[0].seq}`);
  assert.deepEqual(newer.map((x) => x.path), ['/no/such/route']);

  const lines = fs.readFileSync(recordFile, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
  assert.deepEqual(lines.map((l) => l.path), ['/log', '/no/such/route']);

  assert.equal((await call(base, 'DELETE', '/__requests')).status, 200);
  assert.deepEqual((await call(base, 'GET', '/__requests')).json, []);
});

test('routes with wildcards get their parameters; later routes win; a throwing route answers 500', async (t) => {
  const backend = createBackend({ routes: false });
  backend.route('POST', '/session/stop/{audioSessionId}', (req, res, params) => res.json(200, { stopped: params.audioSessionId, body: req.json }));
  backend.route('GET', '/boom', () => { throw new Error('boom'); });
  backend.route('GET', '/twice', (req, res) => res.json(200, { which: 'first' }));
  backend.route('GET', '/twice', (req, res) => res.json(200, { which: 'second' }));
  const { url } = await backend.listen(0, '127.0.0.1');
  t.after(() => backend.close());

  const r = await call(url, 'POST', '/session/stop/a%20b', '{}');
  assert.deepEqual(r.json, { stopped: 'a b', body: {} });
  assert.equal((await call(url, 'POST', '/session/stop/a/b', '{}')).status, 404);
  assert.equal((await call(url, 'POST', '/session/stop/', '{}')).status, 404);
  assert.equal((await call(url, 'GET', '/session/stop/x')).status, 404, 'method is part of the route');
  assert.equal((await call(url, 'GET', '/boom')).status, 500);
  assert.equal((await call(url, 'GET', '/twice')).json.which, 'second');
  assert.equal(backend.requests().length, 6);
});

test('pattern matching', () => {
  const cases = [
    ['/a/{x}', '/a/1', { x: '1' }],
    ['/a/{x}/b/{y}', '/a/1/b/2', { x: '1', y: '2' }],
    ['/a/{x}', '/a/1/', null],
    ['/a.b', '/aXb', null],
    ['/webrtc/webrtc-video/healthcheck/{id}', '/webrtc/webrtc-video/healthcheck/v1', { id: 'v1' }],
  ];
  for (const [pattern, p, want] of cases) assert.deepEqual(compilePattern(pattern)(p), want, `${pattern} ~ ${p}`);
});
