'use strict';
// Checks the STUN responder's answers with an independent decoder, over loopback.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const dgram = require('node:dgram');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const crypto = require('node:crypto');
const { crc32 } = require('./stun-responder.js');

const MAGIC = 0x2112a442;

function bindingRequest(txid) {
  const b = Buffer.alloc(20);
  b.writeUInt16BE(0x0001, 0);
  b.writeUInt32BE(MAGIC, 4);
  txid.copy(b, 8);
  return b;
}

function decode(buf) {
  assert.ok(buf.length >= 20, 'short message');
  const len = buf.readUInt16BE(2);
  assert.equal(len + 20, buf.length, 'length field');
  assert.equal(buf.readUInt32BE(4), MAGIC);
  const out = { type: buf.readUInt16BE(0), txid: buf.subarray(8, 20), attrs: new Map() };
  let off = 20;
  while (off < buf.length) {
    const type = buf.readUInt16BE(off);
    const vlen = buf.readUInt16BE(off + 2);
    const value = buf.subarray(off + 4, off + 4 + vlen);
    if (type === 0x8028) {
      assert.equal(off + 8, buf.length, 'FINGERPRINT is last');
      const want = (crc32(buf.subarray(0, off)) ^ 0x5354554e) >>> 0;
      assert.equal(value.readUInt32BE(0), want, 'FINGERPRINT value');
    }
    out.attrs.set(type, value);
    off += 4 + Math.ceil(vlen / 4) * 4;
  }
  return out;
}

function address(value, xor) {
  assert.equal(value[1], 0x01, 'IPv4 family');
  let port = value.readUInt16BE(2);
  let ip = value.readUInt32BE(4);
  if (xor) {
    port ^= MAGIC >>> 16;
    ip = (ip ^ MAGIC) >>> 0;
  }
  return `${ip >>> 24}.${(ip >>> 16) & 255}.${(ip >>> 8) & 255}.${ip & 255}:${port}`;
}

async function startResponder(t, mode, logFile) {
  const child = spawn(process.execPath, [path.join(__dirname, 'stun-responder.js'),
    '--addr', '127.0.0.1', '--port', '0', '--mode', mode, '--log', logFile],
  { stdio: ['pipe', 'pipe', 'inherit'] });
  t.after(() => child.kill('SIGKILL'));
  const lines = readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const ready = JSON.parse((await lines.next()).value);
  assert.equal(ready.ready, true);
  const port = Number(ready.addrs[0].split(':')[1]);
  const control = async (cmd) => {
    child.stdin.write(JSON.stringify(cmd) + '\n');
    return JSON.parse((await lines.next()).value);
  };
  return { port, control };
}

// Sends one datagram and returns the answer, or null after waitMs.
function exchange(port, payload, waitMs = 5000) {
  return new Promise((resolve, reject) => {
    const sock = dgram.createSocket('udp4');
    const timer = setTimeout(() => { sock.close(); resolve(null); }, waitMs);
    sock.on('error', reject);
    sock.on('message', (msg) => {
      clearTimeout(timer);
      const local = sock.address();
      sock.close();
      resolve({ msg, local: `127.0.0.1:${local.port}` });
    });
    sock.bind(0, '127.0.0.1', () => sock.send(payload, port, '127.0.0.1'));
  });
}

// The log's records once it holds at least n (the responder may lag behind a silent mode).
async function logRecords(file, n) {
  let recs = [];
  for (let i = 0; i < 100; i++) {
    const text = fs.readFileSync(file, 'utf8').trim();
    recs = text ? text.split('\n').map((l) => JSON.parse(l)) : [];
    if (recs.length >= n) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  return recs;
}

function tmpLog() {
  return path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'stun-test-')), 'requests.jsonl');
}

test('each mode answers as described', async (t) => {
  const cases = [
    { mode: 'answer', check: (m, local, txid) => {
      assert.equal(m.type, 0x0101);
      assert.ok(m.txid.equals(txid));
      assert.equal(address(m.attrs.get(0x0020), true), local);
      assert.ok(!m.attrs.has(0x0001));
    } },
    { mode: 'legacy', check: (m, local, txid) => {
      assert.equal(m.type, 0x0101);
      assert.ok(m.txid.equals(txid));
      assert.equal(address(m.attrs.get(0x0001), false), local);
      assert.ok(!m.attrs.has(0x0020));
    } },
    { mode: 'wrong-txid', check: (m, local, txid) => {
      assert.equal(m.type, 0x0101);
      assert.ok(!m.txid.equals(txid));
    } },
    { mode: 'error', check: (m, local, txid) => {
      assert.equal(m.type, 0x0111);
      assert.ok(m.txid.equals(txid));
      const ec = m.attrs.get(0x0009);
      assert.equal(ec[2] * 100 + ec[3], 400);
      assert.ok(!m.attrs.has(0x0020));
    } },
    { mode: 'silent', check: null },
  ];
  for (const c of cases) {
    await t.test(c.mode, async (t) => {
      const log = tmpLog();
      const { port } = await startResponder(t, c.mode, log);
      const txid = crypto.randomBytes(12);
      const got = await exchange(port, bindingRequest(txid), c.check === null ? 300 : 5000);
      if (c.check === null) {
        assert.equal(got, null, 'silent mode must not answer');
      } else {
        assert.ok(got, 'no answer');
        c.check(decode(got.msg), got.local, txid);
      }
      const recs = await logRecords(log, 1);
      assert.equal(recs.length, 1);
      assert.equal(recs[0].txid, txid.toString('hex'));
      assert.equal(recs[0].mode, c.mode);
      assert.match(recs[0].from, /^127\.0\.0\.1:\d+$/);
    });
  }
});

test('non-binding datagrams are ignored and not logged', async (t) => {
  const log = tmpLog();
  const { port } = await startResponder(t, 'answer', log);
  const notStun = Buffer.from('hello, this is not a STUN message');
  const indication = bindingRequest(crypto.randomBytes(12));
  indication.writeUInt16BE(0x0011, 0); // Binding indication
  const badLength = Buffer.concat([bindingRequest(crypto.randomBytes(12)), Buffer.alloc(4)]);
  for (const payload of [notStun, indication, badLength]) {
    assert.equal(await exchange(port, payload, 150), null);
  }
  // A real request behind them: once it is answered, the others have been seen too.
  const txid = crypto.randomBytes(12);
  assert.ok(await exchange(port, bindingRequest(txid)));
  const recs = await logRecords(log, 1);
  assert.deepEqual(recs.map((r) => r.txid), [txid.toString('hex')]);
});

test('control lines switch modes globally and per source, and override the mapped address', async (t) => {
  const { port, control } = await startResponder(t, 'answer', tmpLog());
  assert.deepEqual(await control({ mode: 'silent' }), { ok: true });
  assert.equal(await exchange(port, bindingRequest(crypto.randomBytes(12)), 300), null);

  assert.deepEqual(await control({ from: '127.0.0.1', mode: 'answer', mapped: '203.0.113.9' }), { ok: true });
  const got = await exchange(port, bindingRequest(crypto.randomBytes(12)));
  const m = decode(got.msg);
  assert.equal(address(m.attrs.get(0x0020), true).split(':')[0], '203.0.113.9');

  assert.deepEqual(await control({ from: '127.0.0.1', clear: true }), { ok: true });
  assert.equal(await exchange(port, bindingRequest(crypto.randomBytes(12)), 300), null);

  const bad = await control({ mode: 'nonsense' });
  assert.equal(bad.ok, false);
});
