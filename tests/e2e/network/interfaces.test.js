'use strict';
// The interface routes, end to end: the service runs in a client namespace with eth0, wlan0,
// usb0 and an interface whose name is full of shell metacharacters; a STUN responder in the
// far namespace answers under the name the service's default STUN server has there. Read and
// changed over HTTPS with curl: names and types, addresses, public addresses (a success, an
// answer with another transaction id, an error answer), switches, a lost path, and the cache
// file (mode, atomic replacement, restarts, key changes, corrupted and planted files).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { createNetwork, spawnInNs, nodeInNs } = require('../lib');
const service = require('../lib/service');
const { now } = require('../lib/clock');

const { SRC, sleep, stunHost, listeningPort } = service;
const RESPONDER = path.join(SRC, 'tests/net/stun-responder.js');
const ODD = 'eth$(id);`x`|&';  // a valid Linux interface name that a shell would run
const BINARY = service.requireBinary();

// The service itself, in the client namespace.
async function startServer(net, cwd, args) {
  const proc = spawnInNs(net.client, BINARY, ['--port', '0', '--disable-log-upload', ...args], {
    cwd, env: { ...process.env, API_URL: 'https://api.streamhop.test' }, name: 'streamhop',
  });
  const lines = [];
  proc.onOutput((l) => lines.push(typeof l === 'string' ? l : JSON.stringify(l)));
  return { proc, lines, port: await listeningPort(proc, 15000) };
}

const bodyDir = fs.mkdtempSync(path.join(os.tmpdir(), 'netmon-bodies-'));
process.on('exit', () => fs.rmSync(bodyDir, { recursive: true, force: true }));
let bodies = 0;

async function request(net, server, method, body) {
  const args = ['-sk', '--max-time', '10', '-X', method, '-o', '-', '-w', '\n%{http_code}',
    `https://127.0.0.1:${server.port}/network/interfaces`];
  if (body !== undefined) {
    // From a file, so that any byte can be sent.
    const f = path.join(bodyDir, String(bodies++));
    fs.writeFileSync(f, body, 'latin1');
    args.push('-H', 'Content-Type: application/json', '--data-binary', `@${f}`);
  }
  const { stdout } = await net.exec('client', 'curl', args);
  const i = stdout.lastIndexOf('\n');
  return { status: Number(stdout.slice(i + 1)), body: stdout.slice(0, i) };
}

async function list(net, server) {
  const r = await request(net, server, 'GET');
  assert.equal(r.status, 200, r.body);
  const j = JSON.parse(r.body);
  return Object.fromEntries(j.Interfaces.map((i) => [i.ID, i]));
}

// Shorter waits, polled more often, than the media suites': these routes answer at once.
const until = (what, fn, ms = 15000, every = 100) => service.until(what, fn, ms, every);

async function logged(server, text, ms = 10000) {
  return until(`log line "${text}"`, () => server.lines.find((l) => l.includes(text)), ms);
}

test('network interfaces end to end', async (t) => {
  const host = stunHost();
  const net = await createNetwork({ paths: ['eth0', 'wlan0', 'usb0'], hosts: { [host]: null }, prefix: 'e2e-netmon' });
  t.after(() => net.down());
  const far = net.info.farAddrs[0];
  const addr = Object.fromEntries(net.info.paths.map((p) => [p.name, p.addr]));

  // The odd interface: one end of a veth pair with an address, its peer up without one.
  await net.exec('client', 'ip', ['link', 'add', ODD, 'type', 'veth', 'peer', 'name', 'vx0']);
  await net.exec('client', 'ip', ['addr', 'add', '10.250.0.1/24', 'dev', ODD]);
  await net.exec('client', 'ip', ['link', 'set', 'vx0', 'up']);
  await net.exec('client', 'ip', ['link', 'set', ODD, 'up']);
  await net.exec('far', 'ip', ['route', 'add', '10.250.0.0/24', 'via', addr.eth0]);

  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'netmon-e2e-'));
  const outside = fs.mkdtempSync(path.join(os.tmpdir(), 'netmon-outside-'));
  t.after(() => {
    fs.rmSync(work, { recursive: true, force: true });
    fs.rmSync(outside, { recursive: true, force: true });
  });
  const cache = path.join(work, 'network_cache.json');
  const stunLog = path.join(outside, 'stun.jsonl');

  const stun = nodeInNs(net.far, RESPONDER, ['--addr', far, '--port', '3478', '--log', stunLog]);
  t.after(() => stun.stop());
  await stun.waitFor((l) => l && l.ready === true);
  for (const cmd of [
    { from: addr.eth0, mapped: '203.0.113.10' },
    { from: addr.wlan0, mode: 'wrong-txid' },
    { from: addr.usb0, mode: 'error' },
  ]) {
    stun.write(JSON.stringify(cmd));
    await stun.waitFor((l) => l && l.ok === true);
  }

  let server = await startServer(net, work, ['--cache-key', 'K1']);
  t.after(() => server.proc.stop());
  t.afterEach((st) => {
    if (process.env.STREAMHOP_TEST_VERBOSE) console.log(server.lines.slice(-40).map((l) => `# ${l}`).join('\n'));
  });

  await t.test('paths, names, types and public addresses', async () => {
    const got = await until('every path connected and checked', async () => {
      const l = await list(net, server);
      const ids = ['eth0', 'wlan0', 'usb0', ODD];
      return ids.every((id) => l[id] && l[id].Status === 1 && l[id].LastChecked !== '0001-01-01T00:00:00Z') && l;
    });
    assert.deepEqual(Object.keys(got).sort(), ['eth0', ODD, 'usb0', 'wlan0'].sort(), 'no lo, no address-less vx0');
    const want = {
      eth0: ['Ethernet', 'ethernet', addr.eth0, '203.0.113.10'],
      wlan0: ['Wi-Fi', 'wifi', addr.wlan0, ''],  // answer with another transaction id: refused
      usb0: ['USB', 'phone', addr.usb0, ''],     // error answer: refused
      [ODD]: ['Ethernet', 'ethernet', '10.250.0.1', '10.250.0.1'],
    };
    for (const [id, [name, type, local, pub]] of Object.entries(want)) {
      const i = got[id];
      assert.deepEqual([i.Name, i.Type, i.LocalIP, i.PublicIP], [name, type, local, pub], id);
      assert.equal(i.UploadEnabled, false, id);
      assert.equal(i.DownloadEnabled, false, id);
      const checked = Date.parse(i.LastChecked);
      assert.ok(Math.abs(Date.now() - checked) < 60000, `${id} LastChecked ${i.LastChecked}`);
      assert.match(i.LastChecked, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)$/);
    }
    // One request per lookup, each from its own path's address.
    const reqs = fs.readFileSync(stunLog, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
    const from = reqs.map((r) => r.from.split(':')[0]).sort();
    assert.deepEqual(from, [addr.eth0, addr.wlan0, addr.usb0, '10.250.0.1'].sort());
    assert.ok(reqs.every((r) => r.to === `${far}:3478`));
    // Saved after the table changed, once the lock is released: a moment after the answer.
    await until('the scan saved', () => {
      try {
        const j = JSON.parse(fs.readFileSync(cache, 'utf8'));
        return Object.values(j.interfaces).filter((i) => i.Status === 1).length === 4;
      } catch { return false; }
    });
  });

  await t.test('PUT changes switches; unknown ids are logged and ignored', async () => {
    const before = fs.statSync(cache).ino;
    const r = await request(net, server, 'PUT', JSON.stringify({
      Interfaces: [
        { ID: 'eth0', UploadEnabled: true },
        { ID: 'wlan0', DownloadEnabled: true },
        { ID: 'nope; rm -rf /', UploadEnabled: true },
      ],
    }));
    assert.equal(r.status, 200, r.body);
    const l = Object.fromEntries(JSON.parse(r.body).Interfaces.map((i) => [i.ID, i]));
    assert.equal(Object.keys(l).length, 4);
    assert.deepEqual([l.eth0.UploadEnabled, l.eth0.DownloadEnabled], [true, false]);
    assert.deepEqual([l.wlan0.UploadEnabled, l.wlan0.DownloadEnabled], [false, true]);
    await logged(server, 'attempted to update unknown network interface');

    const saved = JSON.parse(fs.readFileSync(cache, 'utf8'));
    assert.equal(saved.cacheKey, 'K1');
    assert.equal(saved.interfaces.eth0.UploadEnabled, true);
    assert.equal(saved.interfaces.wlan0.DownloadEnabled, true);
    assert.equal(fs.statSync(cache).mode & 0o777, 0o600);
    assert.notEqual(fs.statSync(cache).ino, before, 'replaced by rename, not rewritten in place');
    assert.deepEqual(fs.readdirSync(work), ['network_cache.json'], 'nothing but the cache file');

    const none = await request(net, server, 'PUT');
    assert.equal(none.status, 200);
    assert.equal(JSON.parse(none.body).Interfaces.length, 4);
  });

  await t.test('malformed PUT bodies are refused and change nothing', async () => {
    for (const body of ['{', 'eth0', '[]', '{"Interfaces":"eth0"}', '{"Interfaces":[{"ID":7}]}',
      '{"Interfaces":[{"ID":"usb0","UploadEnabled":"yes"}]}', '\u0000\u00ff']) {
      const r = await request(net, server, 'PUT', body);
      assert.equal(r.status, 400, body);
      assert.equal(r.body, 'Invalid JSON\n', body);
    }
    const l = await list(net, server);
    assert.equal(l.usb0.UploadEnabled, false);
    assert.equal(l.eth0.UploadEnabled, true);
  });

  await t.test('a lost path is disconnected within about a second and comes back', async () => {
    await net.link('wlan0', 'down');
    const t0 = now();
    await until('wlan0 disconnected', async () => (await list(net, server)).wlan0.Status === 2, 5000, 50);
    const took = now() - t0;
    console.log(`# wlan0 seen disconnected after ${took} ms`);
    // The next scan (one a second) sees it; the rest is room for a busy machine. A monitor
    // that missed the loss never shows it within the wait above.
    assert.ok(took < 4000, `took ${took} ms`);
    const l = await list(net, server);
    assert.equal(l.wlan0.DownloadEnabled, true, 'keeps its switches');
    assert.equal(l.wlan0.LocalIP, addr.wlan0, 'and its address');
    assert.equal(JSON.parse(fs.readFileSync(cache, 'utf8')).interfaces.wlan0.Status, 2);

    await net.exec('client', 'ip', ['link', 'del', ODD]);
    await until('odd interface gone', async () => (await list(net, server))[ODD].Status === 2, 5000, 50);

    await net.link('wlan0', 'up');
    await until('wlan0 back', async () => (await list(net, server)).wlan0.Status === 1, 5000, 50);
    assert.equal((await list(net, server)).wlan0.DownloadEnabled, true);
  });

  await t.test('switches survive a restart with the same key', async () => {
    await server.proc.stop();
    server = await startServer(net, work, ['--cache-key', 'K1']);
    await logged(server, 'Loaded cached network state');
    const l = await list(net, server);
    assert.equal(l.eth0.UploadEnabled, true);
    assert.equal(l.wlan0.DownloadEnabled, true);
    assert.equal(l.eth0.PublicIP, '203.0.113.10', 'served from the cache before any lookup');
  });

  await t.test('another key resets the table', async () => {
    await server.proc.stop();
    server = await startServer(net, work, ['--cache-key', 'k1']);  // differs in letter case only
    await logged(server, 'Skipping cache with mismatched cache key');
    const l = await until('a scan', async () => {
      const x = await list(net, server);
      return ['eth0', 'wlan0', 'usb0'].every((id) => x[id] && x[id].Status === 1) && x;
    });
    assert.equal(l.eth0.UploadEnabled, false);
    assert.equal(l.wlan0.DownloadEnabled, false);
    await until('cache rewritten', () => JSON.parse(fs.readFileSync(cache, 'utf8')).cacheKey === 'k1');
  });

  await t.test('a corrupted cache file is ignored and replaced', async () => {
    await server.proc.stop();
    fs.writeFileSync(cache, '{"cacheKey":"k1","interfaces":{"eth0":{"LocalIP":"not an ip"}}}');
    server = await startServer(net, work, ['--cache-key', 'k1']);
    await logged(server, 'Cached network state is corrupted; starting fresh');
    await until('valid cache written', () => {
      try {
        const j = JSON.parse(fs.readFileSync(cache, 'utf8'));
        return j.interfaces.eth0 && j.interfaces.eth0.LocalIP === addr.eth0;
      } catch { return false; }
    });
    assert.equal(fs.statSync(cache).mode & 0o777, 0o600);
  });

  await t.test('a planted .tmp symlink is never written through', async () => {
    const victim = path.join(outside, 'victim');
    fs.writeFileSync(victim, 'precious');
    fs.chmodSync(victim, 0o644);
    // A save still in flight holds the .tmp for a moment.
    await until('the .tmp planted', () => {
      try {
        fs.symlinkSync(victim, cache + '.tmp');
        return true;
      } catch (err) {
        if (err.code !== 'EEXIST') throw err;
        return false;
      }
    }, 5000, 10);
    const before = fs.readFileSync(cache, 'utf8');
    const r = await request(net, server, 'PUT', '{"Interfaces":[{"ID":"usb0","UploadEnabled":true}]}');
    assert.equal(r.status, 200);
    await logged(server, 'Failed to persist network cache');
    assert.equal(fs.readFileSync(victim, 'utf8'), 'precious');
    assert.equal(fs.statSync(victim).mode & 0o777, 0o644);
    assert.equal(fs.readFileSync(cache, 'utf8'), before);
    fs.unlinkSync(cache + '.tmp');
  });

  await t.test('without a key the cache file is neither read nor written', async () => {
    await server.proc.stop();
    const before = fs.readFileSync(cache, 'utf8');
    const mtime = fs.statSync(cache).mtimeMs;
    server = await startServer(net, work, []);
    const l = await until('a scan', async () => {
      const x = await list(net, server);
      return ['eth0', 'wlan0', 'usb0'].every((id) => x[id] && x[id].Status === 1) && x;
    });
    assert.ok(Object.values(l).every((i) => !i.UploadEnabled && !i.DownloadEnabled), 'nothing loaded');
    const cacheLines = server.lines.filter((x) => /cache/i.test(x));
    assert.deepEqual(cacheLines, [], 'no attempt to load');
    const r = await request(net, server, 'PUT', '{"Interfaces":[{"ID":"eth0","UploadEnabled":true}]}');
    assert.equal(r.status, 200);
    await sleep(1200);
    assert.equal(fs.readFileSync(cache, 'utf8'), before);
    assert.equal(fs.statSync(cache).mtimeMs, mtime);
    assert.deepEqual(fs.readdirSync(work), ['network_cache.json']);
  });
});
