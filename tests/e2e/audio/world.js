'use strict';
// The audio scenario's world for the suites beside it: a test network, the far side (fake
// backend and werift synchroniser peers, far.js) and the service in the client namespace,
// with helpers to call the service's routes and read the backend's record.
//
//   const w = await audioWorld(t, { paths: ['eth0'], prefix: 'e2e-x', farArgs: ['--events', 'as-A'] });
//   const r = await w.call('PUT', '/media-mixing/media-workflow', body);
//   const reqs = await w.requests();
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { createNetwork, spawnInNs, startWeriftPeer } = require('../lib');
const { SRC, sleep, until, stunHost, jwt, requireBinary, listeningPort } = require('../lib/service');

// Cleanups run last-in first-out after the test, even when it fails.
// logUpload: the service uploads its log to the fake backend's /log instead of keeping it local;
// env: added to the service's environment.
async function audioWorld(t, { paths = ['eth0', 'wlan0'], prefix = 'e2e-aud', farArgs = [], cwd, logUpload = false, env = {} } = {}) {
  const binary = requireBinary();
  const cleanups = [];
  const defer = (fn) => cleanups.push(fn);
  t.after(async () => {
    for (const fn of cleanups.reverse()) {
      try { await fn(); } catch (err) { process.stderr.write(`cleanup: ${err.message}\n`); }
    }
  });
  const net = await createNetwork({ paths, hosts: { [stunHost()]: null }, prefix });
  defer(() => net.down());
  const far = net.info.farAddrs[0];
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'aud-e2e-'));
  defer(() => fs.rmSync(work, { recursive: true, force: true }));
  const svcDir = cwd ? path.join(work, cwd) : work;
  fs.mkdirSync(svcDir, { recursive: true });

  const stun = net.node('far', path.join(SRC, 'tests/net/stun-responder.js'), ['--addr', far, '--port', '3478']);
  defer(() => stun.stop());
  const farProc = net.node('far', path.join(__dirname, 'far.js'), ['--port', '8080', '--addr', far, '--host', 'api.streamhop.test', ...farArgs]);
  defer(() => farProc.stop());
  const rtp = new Map(); // connectionId -> [{pt, seq, ts, payload}]
  const connected = new Map();
  farProc.onOutput((l) => {
    if (l && l.event === 'rtp') {
      if (!rtp.has(l.connectionId)) rtp.set(l.connectionId, []);
      rtp.get(l.connectionId).push(l);
    } else if (l && l.event === 'syncConnected') connected.set(l.connectionId, l);
    else if (process.env.STREAMHOP_TEST_VERBOSE) console.log(`[far] ${JSON.stringify(l)}`);
  });
  await farProc.waitFor((l) => l && l.listening, 15000, 'far backend');

  const svcLog = [];
  const svc = spawnInNs(net.client, binary, ['-port', '0', ...(logUpload ? [] : ['-disable-log-upload'])], {
    cwd: svcDir, env: { ...process.env, API_URL: 'http://api.streamhop.test:8080', ...env }, name: 'streamhop',
  });
  svc.onOutput((l) => {
    svcLog.push(l);
    if (svcLog.length > 5000) svcLog.shift();
    if (process.env.STREAMHOP_TEST_VERBOSE) console.log(`[streamhop] ${typeof l === 'string' ? l : JSON.stringify(l)}`);
  });
  defer(() => svc.kill());
  const port = await listeningPort(svc, 15000);
  const cookie = `JWT=${jwt({ sub: 'user-1', ff: [] })}`;

  let n = 0;
  // call(method, route, body, {cookie, maxTime}): cookie false sends none, a text sends that one.
  async function call(method, route, body, opts = {}) {
    const bodyFile = path.join(work, `body-${n++}.json`);
    const args = ['-sk', '--max-time', String(opts.maxTime || 40), '-X', method, '-o', '-', '-w', '\n%{http_code}', '-H', 'Origin: https://app.streamhop.test'];
    const c = opts.cookie === undefined ? cookie : opts.cookie;
    if (c) args.push('-H', `Cookie: ${c}`);
    if (body !== undefined) {
      fs.writeFileSync(bodyFile, typeof body === 'string' ? body : JSON.stringify(body));
      args.push('-H', 'Content-Type: application/json', '--data-binary', `@${bodyFile}`);
    }
    args.push(`https://127.0.0.1:${port}${route}`);
    let stdout;
    try {
      ({ stdout } = await net.exec('client', 'curl', args));
    } catch (err) {
      // curl's own failure (28: time-out) stands for "no answer".
      return { status: 0, text: '', curlCode: err.code, stdout: err.stdout };
    } finally {
      fs.rmSync(bodyFile, { force: true });
    }
    const i = stdout.lastIndexOf('\n');
    const text = stdout.slice(0, i).replace(/\n$/, '');
    let json;
    try { json = JSON.parse(text); } catch { /* plain text */ }
    return { status: Number(stdout.slice(i + 1)), text, json };
  }
  async function requests() {
    farProc.write(JSON.stringify({ cmd: 'requests' }));
    const r = await farProc.waitFor((l) => l && l.requests, 10000, 'requests');
    return r.requests;
  }
  const control = (m) => farProc.write(JSON.stringify(m));

  await until('paths connected', async () => {
    const r = await call('GET', '/network/interfaces');
    return (r.json?.Interfaces || []).filter((i) => paths.includes(i.ID) && i.Status === 1).length === paths.length;
  });
  const sw = await call('PUT', '/network/interfaces', { Interfaces: paths.map((ID) => ({ ID, UploadEnabled: true, DownloadEnabled: false })) });
  if (sw.status !== 200) throw new Error(`switching the paths on: ${sw.status} ${sw.text}`);

  return { net, far: farProc, svc, svcLog, port, cookie, work, svcDir, rtp, connected, call, requests, control, defer };
}

// A werift client on loopback with one running audio session: offered, answered, connected and
// sending a packet every 20 ms. Returns the client (closed after the test) and the start answer.
async function startAudioClient(w, sessionId) {
  const client = await startWeriftPeer(w.net.client, {
    config: { iceInterfaceAddresses: { udp4: '127.0.0.1' }, iceAdditionalHostAddresses: ['127.0.0.1'], iceUseIpv6: false, codecs: { audio: ['opus'] } },
    send: ['audio'],
  });
  w.defer(() => client.close());
  const { sdp: offer } = await client.request('offer', { media: [{ kind: 'audio', direction: 'sendonly' }] });
  const r = await w.call('PUT', '/media-mixing/media-workflow', {
    Body: { AudioSessionId: sessionId, EventId: 'ev', TeamId: 'team', OrganisationId: 'org', SdpOffer: offer, SdpOffers: [{ connectionID: '', connectionGroup: 'grp', sdp: offer, type: 'offer' }] },
  });
  if (r.status !== 200) throw new Error(`media-workflow: ${r.status} ${r.text}`);
  await client.request('setRemote', { type: 'answer', sdp: r.json.SdpAnswer });
  await until('service candidates', async () => {
    const c = await w.call('GET', `/session/candidates/${sessionId}`);
    for (const cand of c.json?.Candidates || []) await client.request('addCandidate', cand);
    return (c.json?.Candidates || []).length > 0;
  });
  await client.request('waitConnected', { timeoutMs: 20000 });
  await client.request('startAudio', { intervalMs: 20 });
  return { client, answer: r.json };
}

// With far.js --tally, once each of eth0's and wlan0's connections has counted 100 first copies:
// ask(cmd, key, extra) sends far.js a command and waits for the line with key, and the
// connection ids by path.
async function tallyingPaths(w) {
  const ask = async (cmd, key, extra = {}) => {
    w.far.write(JSON.stringify({ cmd, ...extra }));
    return w.far.waitFor((l) => l && l[key] !== undefined, 15000, cmd);
  };
  const firsts = (slots) => slots.reduce((n, [, f]) => n + f, 0);
  await until('audio on both paths', async () => {
    const { tally } = await ask('tally', 'tally');
    return Object.keys(tally).length === 2 && Object.values(tally).every((s) => firsts(s) > 100);
  }, 40000, 500);
  // Each connection by its far source address: eth0's is 10.200.1.2, wlan0's 10.200.2.2.
  const byAddr = new Map([...w.connected.values()].map((c) => [c.remote, c.connectionId]));
  const ids = { eth0: byAddr.get('10.200.1.2'), wlan0: byAddr.get('10.200.2.2') };
  if (!ids.eth0 || !ids.wlan0) throw new Error(`connections by source: ${JSON.stringify([...byAddr])}`);
  return { ask, ...ids };
}

// Arrivals a second on one connection over [from, to) of far.js's clock, from its --tally
// counts in 100 ms slots: first copies and repeats.
function tallyRate(tally, id, from, to) {
  let first = 0;
  let repeats = 0;
  for (const [slot, f, rep] of tally[id] || []) {
    if (slot >= Math.floor(from / 100) && slot < Math.floor(to / 100)) {
      first += f;
      repeats += rep;
    }
  }
  const secs = (Math.floor(to / 100) - Math.floor(from / 100)) / 10;
  return { first: first / secs, repeats: repeats / secs };
}

module.exports = { audioWorld, startAudioClient, tallyingPaths, tallyRate, until, sleep, jwt, stunHost, SRC };
