// Bad input to the audio routes against the real service on a one-path test network: refused
// bodies, unknown ids, a backend that fails or never answers, offers that do not match the
// backend's events, malformed and endless candidates, a client that never sends media, a start
// that reuses a running session's id, and session ids with path characters or too long for a
// file name in their recording's name. Every case checks the error, that the session is gone
// afterwards, and that each backend session that was started got exactly one stop; at the end
// the service shuts down cleanly with nothing left behind.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startWeriftPeer, requireRoot } = require('../lib');
const { audioWorld, until, sleep, jwt } = require('./world');
const { now } = require('../lib/clock');

requireRoot();

test('audio: bad input', { timeout: 150000, concurrency: true }, async (t) => {
  // The service works two levels down, so a recording that escaped its directory would land
  // in the test's own folder.
  const w = await audioWorld(t, { paths: ['eth0'], prefix: 'e2e-audb', farArgs: ['--per-session', '1'], cwd: 'a/b' });
  const { call, requests, control } = w;
  const rule = async (kind, op, session, status) => {
    control({ cmd: 'rule', kind, op, session, status });
    await w.far.waitFor((l) => l && l.ruled === `${kind} ${op} ${session}`, 5000, 'rule');
  };
  const backendId = async (session) => {
    control({ cmd: 'ids' });
    return (await w.far.waitFor((l) => l && l.ids, 5000, 'ids')).ids[session];
  };
  const stopsOf = async (id) => (await requests()).filter((q) => q.path === `/session/stop/${id}`).length;
  const pathOf = (id) => encodeURIComponent(id);
  const gone = async (id) => (await call('GET', `/session/candidates/${pathOf(id)}`)).text === 'connection is not initialized';

  const clients = [];
  const client = async () => {
    const c = await startWeriftPeer(w.net.client, {
      config: { iceInterfaceAddresses: { udp4: '127.0.0.1' }, iceAdditionalHostAddresses: ['127.0.0.1'], iceUseIpv6: false, codecs: { audio: ['opus'] } },
      send: ['audio'],
    });
    clients.push(c);
    return c;
  };
  w.defer(() => Promise.all(clients.map((c) => c.close())));
  const offerOf = async (c) => (await c.request('offer', { media: [{ kind: 'audio', direction: 'sendonly' }] })).sdp;
  const spare = await client();
  const spareOffer = await offerOf(spare);
  const bodyOf = (id, sdp = spareOffer, extra = {}) => ({
    Body: { AudioSessionId: id, EventId: 'ev', TeamId: 'team', OrganisationId: 'org', SdpOffer: sdp, SdpOffers: [{ connectionID: '', connectionGroup: 'grp', sdp, type: 'offer' }], ...extra },
  });
  // Connects a werift client to a started session through the candidate route.
  const connect = async (c, id, answer) => {
    await c.request('setRemote', { type: 'answer', sdp: answer.SdpAnswer });
    await until('service candidates', async () => {
      const r = await call('GET', `/session/candidates/${pathOf(id)}`);
      for (const cand of r.json?.Candidates || []) await c.request('addCandidate', cand);
      return (r.json?.Candidates || []).length > 0;
    });
    await c.request('waitConnected', { timeoutMs: 20000 });
  };

  await t.test('refused before anything is built', async () => {
    const noOrg = bodyOf('r-1');
    delete noOrg.Body.OrganisationId;
    const cases = [
      ['no OrganisationId', noOrg, {}, 500, 'failed to create audio session: organisationId is required'],
      ['empty OrganisationId', bodyOf('r-2', spareOffer, { OrganisationId: '' }), {}, 500, 'failed to create audio session: organisationId is required'],
      ['null OrganisationId', bodyOf('r-3', spareOffer, { OrganisationId: null }), {}, 500, 'failed to create audio session: organisationId is required'],
      ['no cookie', bodyOf('r-4'), { cookie: false }, 500, 'failed to get user ID'],
      ['a token without a user', bodyOf('r-5'), { cookie: `JWT=${jwt({ ff: [] })}` }, 500, 'failed to get user ID'],
      ['a body that is not JSON', '{"Body": {', {}, 400, null],
    ];
    for (const [name, body, opts, status, text] of cases) {
      const r = await call('PUT', '/media-mixing/media-workflow', body, opts);
      assert.equal(r.status, status, `${name}: ${r.text}`);
      if (text) assert.equal(r.text, text, name);
    }
    const starts = (await requests()).filter((q) => q.path === '/media-mixing/media-workflow');
    assert.deepEqual(starts, [], 'no backend call for a refused body');
  });

  await t.test('unknown session ids', async () => {
    const cases = [
      ['GET', '/session/gather-candidates/nope', undefined, 500, 'connection is not initialized'],
      ['GET', '/session/candidates/nope', undefined, 500, 'connection is not initialized'],
      ['POST', '/session/candidates/nope', { Candidates: [] }, 500, 'connection is not initialized'],
      ['POST', '/session/stop/nope', undefined, 200, '{}'],
      ['POST', `/session/stop/${pathOf('../nope')}`, undefined, 200, '{}'],
    ];
    for (const [method, route, body, status, text] of cases) {
      const r = await call(method, route, body);
      assert.deepEqual([r.status, r.text], [status, text], `${method} ${route}`);
    }
    // An offsets socket for an id no session lists is accepted and closed at once.
    const oc = w.net.node('client', path.join(__dirname, 'offsets-client.js'), [`wss://127.0.0.1:${w.port}/ws/audio/nope/offsets`]);
    w.defer(() => oc.stop());
    const end = await oc.waitFor((l) => l && (l.closed !== undefined || l.error), 10000, 'offsets socket closed');
    assert.ok(end.closed !== undefined, JSON.stringify(end));
  });

  // The backend cases run side by side: two of them wait out the service's real limits (10 s
  // for the client's tracks, 20 s for the first synchroniser connection).
  const cases = [];

  cases.push(t.test('backend answers the start with 500', async () => {
    await rule('fail', 'start', 'b-500', 500);
    const r = await call('PUT', '/media-mixing/media-workflow', bodyOf('b-500'));
    assert.equal(r.status, 500);
    assert.match(r.text, /^failed to create audio session: failed to create outgoing connection: failed to create audio session: .*500/);
    assert.ok(await gone('b-500'));
    const starts = (await requests()).filter((q) => q.path === '/media-mixing/media-workflow' && q.json?.Body?.AudioSessionId === 'b-500');
    assert.equal(starts.length, 1, 'the start is not retried');
    assert.equal(starts[0].json.Body.AudioPacketsStartAtZero, true);
    // No event was handed out, so no set-up or stop can name one.
    assert.equal(await backendId('b-500'), undefined);
  }));

  cases.push(t.test('backend never answers the start', async () => {
    await rule('stall', 'start', 'b-stall', true);
    const r = await call('PUT', '/media-mixing/media-workflow', bodyOf('b-stall'), { maxTime: 3 });
    assert.equal(r.status, 0, 'no answer while the backend holds the start');
    assert.equal(r.curlCode, 28);
    assert.ok(await gone('b-stall'));
    assert.equal(await backendId('b-stall'), undefined);
    // The shutdown at the end must not wait on it, and it sends no stop.
  }));

  cases.push(t.test('backend never answers the synchroniser set-up: the 20 s limit', async () => {
    await rule('stall', 'add', 'b-add', true);
    const t0 = now();
    const r = await call('PUT', '/media-mixing/media-workflow', bodyOf('b-add'));
    const took = now() - t0;
    assert.equal(r.status, 500);
    assert.equal(r.text, 'failed to create audio session: failed to create outgoing connection: context deadline exceeded');
    assert.ok(took >= 19500 && took < 30000, `answered after ${took} ms`);
    const id = await backendId('b-add');
    await until('its stop request', async () => (await stopsOf(id)) > 0, 6000);
    assert.ok(await gone('b-add'));
    await sleep(1000);
    assert.equal(await stopsOf(id), 1);
  }));

  cases.push(t.test('more client offers than backend events', async () => {
    const body = bodyOf('b-count');
    body.Body.SdpOffers.push({ connectionID: '', connectionGroup: 'grp2', sdp: spareOffer, type: 'offer' });
    const r = await call('PUT', '/media-mixing/media-workflow', body);
    assert.deepEqual([r.status, r.text], [500, 'number of audio session IDs does not match number of SDP offers']);
    // The session stays until its client's tracks fail to come (10 s), then ends with one stop.
    const id = await backendId('b-count');
    assert.equal((await call('GET', '/session/candidates/b-count')).status, 200, 'still running');
    await until('the session ends without tracks', () => gone('b-count'), 20000, 500);
    await until('its stop request', async () => (await stopsOf(id)) > 0, 6000);
    await sleep(1000);
    assert.equal(await stopsOf(id), 1);
  }));

  cases.push(t.test('a client that connects but never sends media', async () => {
    const c = await client();
    const r = await call('PUT', '/media-mixing/media-workflow', bodyOf('b-silent', await offerOf(c)));
    assert.equal(r.status, 200, r.text);
    const t0 = now();
    await connect(c, 'b-silent', r.json);
    const id = await backendId('b-silent');
    await until('the session ends without tracks', () => gone('b-silent'), 20000, 500);
    assert.ok(now() - t0 > 7000, 'the track wait is not cut short');
    await until('its stop request', async () => (await stopsOf(id)) > 0, 6000);
    await sleep(1000);
    assert.equal(await stopsOf(id), 1);
  }));

  cases.push(t.test('malformed candidates end the session; foreign ones are skipped', async () => {
    const c = await client();
    const r = await call('PUT', '/media-mixing/media-workflow', bodyOf('b-cand', await offerOf(c)));
    assert.equal(r.status, 200, r.text);
    await connect(c, 'b-cand', r.json);
    await c.request('startAudio', { intervalMs: 20 });
    const route = '/session/candidates/b-cand';
    const cand = (addr, port = 50000) => ({ candidate: `candidate:1 1 udp 2130706431 ${addr} ${port} typ host`, sdpMid: '0', sdpMLineIndex: 0 });
    let p = await call('POST', route, { Candidates: [cand('10.9.9.9'), cand('::1'), cand('host.example.test')] });
    assert.deepEqual([p.status, p.text], [200, '"Success"'], 'non-loopback candidates are dropped, not refused');
    const id = await backendId('b-cand');
    assert.equal(await stopsOf(id), 0);
    p = await call('POST', route, { Candidates: [cand('127.0.0.1', 50001), { candidate: 'candidate:garbage', sdpMid: '0', sdpMLineIndex: 0 }, cand('127.0.0.1', 50002)] });
    assert.equal(p.status, 500);
    assert.match(p.text, /^failed to unmarshal ICE candidate: /);
    await until('the session ends', () => gone('b-cand'), 10000, 300);
    await until('its stop request', async () => (await stopsOf(id)) > 0, 6000);
    await sleep(1000);
    assert.equal(await stopsOf(id), 1);
  }));

  cases.push(t.test('a start that reuses a running session id ends that session first', async () => {
    const sid = 'b-reuse';
    const mediaOf = (asid) => [...w.rtp.values()].some((l) => l.length > 10 && l[l.length - 1].asid === asid);
    const c1 = await client();
    const r1 = await call('PUT', '/media-mixing/media-workflow', bodyOf(sid, await offerOf(c1)));
    assert.equal(r1.status, 200, r1.text);
    await connect(c1, sid, r1.json);
    await c1.request('startAudio', { intervalMs: 20 });
    const first = await backendId(sid);
    await until('media of the first session', () => mediaOf(first), 20000);

    const c2 = await client();
    const r2 = await call('PUT', '/media-mixing/media-workflow', bodyOf(sid, await offerOf(c2)));
    assert.equal(r2.status, 200, r2.text);
    const second = await backendId(sid);
    assert.notEqual(second, first);
    const reqs = await requests();
    const stopAt = reqs.findIndex((q) => q.path === `/session/stop/${first}`);
    const startAt = reqs.findLastIndex((q) => q.path === '/media-mixing/media-workflow' && q.json?.Body?.AudioSessionId === sid);
    assert.ok(stopAt >= 0 && stopAt < startAt, 'the running session was stopped before the new start reached the backend');

    await connect(c2, sid, r2.json);
    await c2.request('startAudio', { intervalMs: 20 });
    await until('media of the second session', () => mediaOf(second), 20000);
    await sleep(1000);
    assert.deepEqual([await stopsOf(first), await stopsOf(second)], [1, 0], 'the new session runs');

    const s = await call('POST', `/session/stop/${sid}`);
    assert.deepEqual([s.status, s.text], [200, '{}']);
    await until('its stop request', async () => (await stopsOf(second)) > 0, 6000);
    assert.ok(await gone(sid));
    await sleep(1000);
    assert.deepEqual([await stopsOf(first), await stopsOf(second)], [1, 1], 'one stop per backend session');
  }));

  cases.push(t.test('endless remote candidates: a hundred kept, one warning, the session goes on', async () => {
    const sid = 'b-flood';
    const c = await client();
    const r = await call('PUT', '/media-mixing/media-workflow', bodyOf(sid, await offerOf(c)));
    assert.equal(r.status, 200, r.text);
    await connect(c, sid, r.json);
    await c.request('startAudio', { intervalMs: 20 });
    const id = await backendId(sid);
    const packets = () => [...w.rtp.values()].filter((l) => l.length && l[0].asid === id).reduce((n, l) => n + l.length, 0);
    await until('media on the path', () => packets() > 30, 20000);
    const remoteCandidates = async () => {
      const stats = (await call('GET', '/admin/webrtc-stats')).json || [];
      return stats.map((e) => (e.reports || []).filter((x) => x.type === 'remote-candidate').length);
    };
    const before = await remoteCandidates();
    for (let batch = 0; batch < 6; batch++) {
      const list = [];
      for (let i = 0; i < 50; i++) list.push({ candidate: `candidate:7 1 udp 2130706431 127.0.0.1 ${41000 + batch * 50 + i} typ host`, sdpMid: '0', sdpMLineIndex: 0 });
      const p = await call('POST', `/session/candidates/${sid}`, { Candidates: list });
      assert.deepEqual([p.status, p.text], [200, '"Success"'], 'ignored, not refused');
    }
    const after = await remoteCandidates();
    assert.ok(after.every((n) => n <= 100), JSON.stringify(after));
    assert.ok(after.includes(100), `one connection holds the limit: ${JSON.stringify(before)} -> ${JSON.stringify(after)}`);
    const warnings = w.svc.stderrTail.split('\n').filter((l) => l.includes('remote candidate limit of 100 reached'));
    assert.equal(warnings.length, 1, w.svc.stderrTail.slice(-2000));
    const n = packets();
    await until('media still flows', () => packets() > n + 50, 10000);
    assert.equal((await call('GET', `/session/candidates/${sid}`)).status, 200);
    await call('POST', `/session/stop/${sid}`);
    await until('its stop request', async () => (await stopsOf(id)) > 0, 6000);
  }));

  await Promise.all(cases);

  await t.test('a session id with path characters keeps its recording in the working directory', async () => {
    const sid = '../../esc/x';
    const c = await client();
    const r = await call('PUT', '/media-mixing/media-workflow', bodyOf(sid, await offerOf(c)));
    assert.equal(r.status, 200, r.text);
    assert.equal(r.json.AudioSessionId, sid);
    await connect(c, sid, r.json);
    await c.request('startAudio', { intervalMs: 20 });
    const id = await backendId(sid);
    await until('media on the path', () => [...w.rtp.values()].some((l) => l.length > 30 && l[0].asid === id), 20000);
    assert.equal((await call('PUT', '/admin/recording/audio', { enabled: true })).status, 200);
    await sleep(1500);
    assert.equal((await call('PUT', '/admin/recording/audio', { enabled: false })).status, 200);
    await sleep(800);
    assert.deepEqual(fs.readdirSync(w.svcDir).filter((f) => f.endsWith('.ogg')), ['audio-.._.._esc_x-0-0.ogg']);
    assert.ok(fs.statSync(path.join(w.svcDir, 'audio-.._.._esc_x-0-0.ogg')).size > 1000);
    for (const dir of [w.work, path.join(w.work, 'a')]) {
      assert.deepEqual(fs.readdirSync(dir).filter((f) => !['a', 'b'].includes(f) && !f.startsWith('body-')), [], `nothing written in ${dir}`);
    }
    assert.equal(fs.existsSync(path.join(w.work, 'esc')), false);
    const s = await call('POST', `/session/stop/${pathOf(sid)}`);
    assert.deepEqual([s.status, s.text], [200, '{}']);
    await until('its stop request', async () => (await stopsOf(id)) > 0, 6000);
    assert.ok(await gone(sid));
  });

  await t.test('a session id too long for a file name: recording tried once a second, one error', async () => {
    const sid = `long-${'x'.repeat(300)}`;
    const c = await client();
    const r = await call('PUT', '/media-mixing/media-workflow', bodyOf(sid, await offerOf(c)));
    assert.equal(r.status, 200, r.text);
    await connect(c, sid, r.json);
    await c.request('startAudio', { intervalMs: 20 });
    const id = await backendId(sid);
    await until('media on the path', () => [...w.rtp.values()].some((l) => l.length > 30 && l[0].asid === id), 20000);
    const mine = (msg) => w.svcLog.filter((l) => typeof l === 'string' && l.includes(`msg="${msg}"`) && l.includes(sid)).length;
    assert.equal((await call('PUT', '/admin/recording/audio', { enabled: true })).status, 200);
    const t0 = now();
    await sleep(3500);
    assert.equal((await call('PUT', '/admin/recording/audio', { enabled: false })).status, 200);
    const secs = (now() - t0) / 1000;
    const attempts = mine('Creating OGG writer');
    assert.ok(attempts >= 2 && attempts <= Math.ceil(secs) + 1, `${attempts} attempts in ${secs} s`);
    assert.equal(mine('Failed to create OGG writer'), 1);
    assert.deepEqual(fs.readdirSync(w.svcDir).filter((f) => f.includes('xxxxxxxx')), []);
    await call('POST', `/session/stop/${pathOf(sid)}`);
    await until('its stop request', async () => (await stopsOf(id)) > 0, 6000);
  });

  await t.test('shutdown: prompt, clean, no stray stop requests', async () => {
    const before = (await requests()).filter((q) => q.path.startsWith('/session/stop/')).map((q) => q.path);
    const t0 = now();
    const { code, signal } = await w.svc.stop(10000);
    assert.ok(now() - t0 < 8000, `shutdown took ${now() - t0} ms`);
    assert.deepEqual({ code, signal }, { code: 0, signal: null }, w.svc.stderrTail.slice(-2000));
    assert.doesNotMatch(w.svc.stderrTail, /AddressSanitizer|LeakSanitizer|runtime error|panic/);
    const stops = (await requests()).filter((q) => q.path.startsWith('/session/stop/')).map((q) => q.path);
    assert.deepEqual(stops, before, 'nothing more at shutdown: the held start never produced a session');
    assert.equal(new Set(stops).size, stops.length, 'one stop per backend session');
  });
});
