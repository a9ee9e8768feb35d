// Bad input to the video routes: missing team, organisation or user id, unknown session ids,
// a body that is not JSON, malformed and foreign candidates, an id with path characters in the
// recording name, a backend that fails or stalls at each step of a path's setup, and an SFU
// that sends under ever new SSRCs. Each ends with a clear answer, no session left behind and
// one stop per subscription that succeeded.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { requireRoot } = require('../lib');
const { requireBinary } = require('../lib/service');
const { setup, until, sleep, isSub, lastId, missingOrRepeated } = require('./harness');
const { now } = require('../lib/clock');

requireRoot();
requireBinary();

test('video: bad input and failing backends', { timeout: 170000 }, async (t) => {
  const h = await setup(t, { prefix: 'e2e-vbad', midExtension: true });
  const { call, farCmd } = h;
  await h.switches({ eth0: true, wlan0: true });
  const base = { Id: 'vs-bad', TeamId: 'team-3', OrganisationId: 'org-3', EventId: 'ev-3', Type: 0, Height: 720 };

  // Refused before anything is built.
  const refused = [
    [{ ...base, TeamId: undefined }, {}, 'failed to create video session: TeamId is required'],
    [{ ...base, TeamId: '' }, {}, 'failed to create video session: TeamId is required'],
    [{ ...base, OrganisationId: undefined }, {}, 'failed to create video session: OrganisationId is required'],
    [{ ...base, OrganisationId: '' }, {}, 'failed to create video session: OrganisationId is required'],
    [base, { withCookie: false }, 'failed to get user ID'],
  ];
  for (const [body, opts, text] of refused) {
    const r = await call('POST', '/webrtc/webrtc-video/subscribe-sfu/ev-3', body, opts);
    assert.deepEqual([r.status, r.text], [500, text], JSON.stringify(body));
  }
  const notJSON = await call('POST', '/webrtc/webrtc-video/subscribe-sfu/ev-3', '{"Id":');
  assert.deepEqual([notJSON.status, notJSON.text], [400, 'Invalid JSON']);
  assert.equal((await h.requests()).filter(isSub).length, 0, 'no subscription for refused requests');

  // Ids that name no session.
  const unknown = [
    ['POST', '/webrtc/webrtc-video/ev-3/none', { ...base, Id: 'none', SdpAnswer: 'v=0' }],
    ['GET', '/webrtc/webrtc-video/gather-candidates/ev-3/none'],
    ['GET', '/webrtc/webrtc-video/candidates/ev-3/none'],
    ['POST', '/webrtc/webrtc-video/candidates/ev-3/none', { Candidates: [] }],
    ['GET', '/webrtc/webrtc-video/healthcheck/none'],
  ];
  for (const [method, route, body] of unknown) {
    const r = await call(method, route, body);
    assert.deepEqual([r.status, r.text], [500, 'connection is not initialized'], `${method} ${route}`);
  }
  const del = await call('DELETE', '/webrtc/webrtc-video/none');
  assert.deepEqual([del.status, del.json], [200, {}]);

  // A backend failing or stalling at one step of every path's setup, one event each, side by
  // side: the subscribe call fails once no path came up within its 20 s.
  await farCmd('backend', {
    fail: { subscribe: { 'ev-subfail': 500 }, answer: { 'ev-ansfail': 503 }, gather: { 'team-gfail': 500 } },
    stall: { subscribe: { 'ev-stall': true } },
  });
  const failing = [
    { ...base, Id: 'vs-subfail', EventId: 'ev-subfail' },
    { ...base, Id: 'vs-ansfail', EventId: 'ev-ansfail' },
    { ...base, Id: 'vs-gfail', EventId: 'ev-gfail', TeamId: 'team-gfail' },
    { ...base, Id: 'vs-stall', EventId: 'ev-stall' },
  ];
  const started = now();
  const answers = await Promise.all(failing.map((b) => call('POST', `/webrtc/webrtc-video/subscribe-sfu/${b.EventId}`, b)));
  const took = (now() - started) / 1000;
  for (const r of answers) {
    assert.equal(r.status, 500, r.text);
    assert.equal(r.text, 'failed to create video session: failed to connect incoming connection: context deadline exceeded');
  }
  assert.ok(took > 19 && took < 40, `${took} s`);
  await sleep(1500);
  const reqs = await h.requests();
  const starts = (ev) => reqs.filter((r) => isSub(r) && r.json.EventId === ev);
  const stopsOf = (id) => reqs.filter((r) => r.method === 'DELETE' && lastId(r) === id).length;
  // Each path tried once; only a subscription that succeeded is stopped, once.
  for (const ev of ['ev-subfail', 'ev-ansfail', 'ev-gfail']) {
    assert.deepEqual(starts(ev).map((r) => r.json.NetworkInterfaceId).sort(), ['eth0', 'wlan0'], ev);
  }
  // A stalled path holds back the receiver's other path until the 20 s are over.
  assert.equal(starts('ev-stall').length, 1);
  // A path tried while no other is registered takes the client's id, so after the first path
  // failed the second subscribes under the same id.
  for (const ev of ['ev-subfail', 'ev-ansfail', 'ev-gfail']) assert.deepEqual(starts(ev).map((r) => r.json.Id), [`vs-${ev.slice(3)}`, `vs-${ev.slice(3)}`]);
  for (const r of starts('ev-subfail').concat(starts('ev-stall'))) assert.equal(stopsOf(r.json.Id), 0, r.json.Id);
  for (const ev of ['ev-ansfail', 'ev-gfail']) {
    assert.equal(stopsOf(starts(ev)[0].json.Id), 2, ev);
    // The failed path's stop reached the backend before the next subscription of that id.
    const id = starts(ev)[0].json.Id;
    const order = reqs.filter((r) => (isSub(r) && r.json.EventId === ev) || (r.method === 'DELETE' && lastId(r) === id)).map((r) => r.method);
    assert.deepEqual(order, ['POST', 'DELETE', 'POST', 'DELETE'], ev);
  }
  assert.equal(reqs.filter((r) => r.path.startsWith('/webrtc/webrtc-video/ev-ansfail/')).length, 2);
  assert.deepEqual((await call('GET', '/admin/connection-states')).json, { connections: [] });
  assert.deepEqual((await call('GET', '/admin/bonding')).json, { sessions: [] });

  // A running session whose id holds path characters: its recording stays in the working
  // directory. Then candidates from the client: a foreign address is skipped, a malformed one
  // ends the session.
  const client = await h.startClient();
  const odd = { ...base, Id: '../odd/vs' };
  await h.subscribe(client, odd);
  const oddPath = `/webrtc/webrtc-video/candidates/ev-3/${encodeURIComponent(odd.Id)}`;
  assert.equal((await call('PUT', '/admin/recording/video', { enabled: true })).status, 200);
  await sleep(2500);
  assert.equal((await call('PUT', '/admin/recording/video', { enabled: false })).status, 200);
  await sleep(500);
  const recordings = fs.readdirSync(h.work).filter((f) => /^video-.*\.h264$/.test(f));
  assert.equal(recordings.length, 1, `${recordings}`);
  assert.match(recordings[0], /^video-\.\._odd_vs-.+-0\.h264$/);
  assert.ok(fs.statSync(path.join(h.work, recordings[0])).size > 0);
  assert.ok(!fs.existsSync(path.join(h.work, '..', 'odd')), 'nothing written outside the directory');

  const foreign = await call('POST', oddPath, { Candidates: [{ candidate: 'candidate:1 1 udp 2122260223 10.9.8.7 50000 typ host', sdpMid: '0', sdpMLineIndex: 0 }] });
  assert.deepEqual([foreign.status, foreign.json], [200, 'Success']);
  assert.equal((await call('GET', `/webrtc/webrtc-video/healthcheck/${encodeURIComponent(odd.Id)}`)).json, 'OK');
  const bad = await call('POST', oddPath, { Candidates: [{ candidate: 'candidate:garbage', sdpMid: '0', sdpMLineIndex: 0 }] });
  assert.equal(bad.status, 500);
  assert.match(bad.text, /^failed to unmarshal ICE candidate: /);
  await until('the session ended', async () => (await call('GET', '/admin/bonding')).json.sessions.length === 0, 15000);
  const oddStarts = (await h.requests()).filter((r) => isSub(r) && r.json.EventId === 'ev-3').map((r) => r.json.Id);
  assert.ok(oddStarts.includes(odd.Id), JSON.stringify(oddStarts));
  await until('its stop requests', async () => {
    const stops = (await h.requests()).filter((r) => r.method === 'DELETE').map(lastId);
    return oddStarts.every((id) => stops.filter((x) => x === id).length === 1);
  }, 15000);

  // An SFU that sends every packet of one path under a new SSRC: that connection keeps at
  // most 16 streams its offer did not announce, warns about it, and the client's stream goes
  // on from both paths.
  const hostile = { ...base, Id: 'vs-ssrc' };
  const viewer = await h.startClient();
  await h.subscribeBoth(viewer, hostile);
  const inbound = async () => {
    const stats = (await call('GET', '/admin/webrtc-stats')).json || [];
    return stats.filter((e) => e.direction === 'receive').map((e) => [e.interfaceID, (e.reports || []).filter((x) => x.type === 'inbound-rtp').length]);
  };
  await farCmd('plan', { path: 'wlan0', plan: { newSsrc: true } });
  const mark = (await viewer.request('count')).n;
  const win = await farCmd('window', { aus: 150 }, 30000);
  await sleep(1500);
  const sentSsrcs = (await farCmd('stats')).stats;
  assert.ok(Object.values(sentSsrcs).some((p) => p.path === 'wlan0' && p.sent > 300), JSON.stringify(sentSsrcs));
  for (const [iface, n] of await inbound()) assert.ok(n <= 17, `${iface}: ${n} inbound streams`);
  const lines = h.svc.stderrTail.split('\n').filter((l) => l.includes('remote streams that the remote description did not announce'));
  assert.ok(lines.length >= 1 && lines.length <= 2, h.svc.stderrTail.slice(-2000));
  assert.deepEqual(missingOrRepeated(win, (await viewer.request('packets', { from: mark })).packets), { missing: [], repeated: [], wrong: [] });
  await farCmd('plan', { path: 'wlan0', plan: {} });
  const n1 = (await viewer.request('count')).n;
  await sleep(1500);
  assert.ok((await viewer.request('count')).n > n1, 'the client still receives');
  assert.equal((await call('DELETE', `/webrtc/webrtc-video/${hostile.Id}`)).status, 200);
  await until('the session ended', async () => (await call('GET', '/admin/bonding')).json.sessions.length === 0, 15000);
});
