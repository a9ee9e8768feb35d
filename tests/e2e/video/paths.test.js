// A video session whose paths change under it: the second path switched off and on again (its
// subscription stopped, a fresh one with a new video session id), then that path dead (all its
// packets dropped) until the stack declares its peer connection failed and the connection sets
// itself up again with the same connection id; the client's stream stays complete meanwhile.
// The SFU health check of the first path comes 60 s after it connected (the service's own
// timing, so this suite runs a little over a minute), and every subscription gets one stop.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { requireRoot } = require('../lib');
const { requireBinary } = require('../lib/service');
const { setup, until, sleep, missingOrRepeated, isSub, lastId } = require('./harness');

requireRoot();
requireBinary();

test('video: paths follow the switches, a dead path reconnects, health checks', { timeout: 200000 }, async (t) => {
  const h = await setup(t, { prefix: 'e2e-vpath' });
  const { call, farCmd, net } = h;
  t.after(() => net.loss('wlan0', 0).catch(() => {}));
  // wlan0 joins once the session runs; eth0 carries the backend calls (the default route).
  await h.switches({ eth0: true, wlan0: false });
  const client = await h.startClient();
  const req = { Id: 'vs-2', TeamId: 'team-2', OrganisationId: 'org-2', EventId: 'ev-2', Type: 0, Height: 1080 };
  const s = await h.subscribe(client, req);

  const subs = async () => (await h.requests()).filter(isSub).map((r) => r.json);
  // The first path has the client's id and stays; the second one, switched on now, is worked on.
  const A = 'eth0';
  const B = 'wlan0';
  assert.deepEqual((await subs()).map((j) => [j.Id, j.NetworkInterfaceId]), [['vs-2', A]]);
  await h.switches({ [B]: true });
  await until('both paths subscribed', async () => (await subs()).length === 2, 30000);
  const subsOfB = async () => (await subs()).filter((j) => j.NetworkInterfaceId === B);
  const receiving = async () => {
    const r = await call('GET', '/admin/connection-states?eventId=ev-2');
    return r.json.connections.filter((c) => c.connection.direction === 'receive').map((c) => [c.connection.networkInterface.ID, c.connectionState]);
  };
  const paths = async () => (await h.bonding('vs-2')).bonding.mids[0].paths;
  const delivered = async (name) => {
    const p = (await paths()).find((x) => x.path === name);
    return p ? p.accepted + p.duplicate : -1;
  };
  await until(`${B} delivering`, async () => (await delivered(B)) > 0, 30000);
  const [b1] = await subsOfB();
  assert.notEqual(b1.Id, 'vs-2');

  // Switched off: its subscription is stopped and the path leaves the snapshot; A goes on.
  await h.switches({ [B]: false });
  await until(`${B} stopped`, async () => (await h.requests()).some((r) => r.method === 'DELETE' && lastId(r) === b1.Id), 15000);
  await until(`only ${A} listed`, async () => JSON.stringify((await paths()).map((p) => p.path)) === JSON.stringify([A]), 10000);
  assert.deepEqual(await receiving(), [[A, 'connected']]);
  const n0 = (await client.request('count')).n;
  await sleep(1500);
  assert.ok((await client.request('count')).n > n0, 'the client still receives');

  // Switched on again: a fresh subscription with a new id and connection id.
  const before = await delivered(A);
  await h.switches({ [B]: true });
  await until(`${B} subscribed again`, async () => (await subsOfB()).length === 2, 20000);
  const b2 = (await subsOfB())[1];
  assert.notEqual(b2.Id, b1.Id);
  assert.notEqual(b2.Id, 'vs-2');
  assert.notEqual(b2.ConnectionId, b1.ConnectionId);
  await until(`${B} back in the snapshot`, async () => {
    const p = (await paths()).find((x) => x.path === B);
    return p && p.active;
  }, 25000);
  assert.ok((await delivered(A)) > before);

  // B dead: A alone carries everything meanwhile; once the stack declares the peer
  // connection failed, it is set up again under the same connection id.
  await net.loss(B, 100);  // B is not the default route: the backend stays reachable
  const mark = (await client.request('count')).n;
  const w = await farCmd('window', { aus: 100 }, 30000);
  await sleep(1500);
  assert.deepEqual(missingOrRepeated(w, (await client.request('packets', { from: mark })).packets), { missing: [], repeated: [], wrong: [] });
  const peerUps = () => h.events.filter((e) => e.event === 'sfuConnected' && e.conn === b2.ConnectionId).length;
  const upsBefore = peerUps();
  const dead = await until(`a re-subscription on ${B}`, async () => {
    const l = await subsOfB();
    return l.length === 3 && l[2];
  }, 60000, 250);
  await net.loss(B, 0);
  assert.equal(dead.ConnectionId, b2.ConnectionId);
  assert.equal(dead.Id, b2.Id);
  await until('the new SFU peer connected', () => peerUps() > upsBefore, 25000);
  const bBefore = await delivered(B);
  await until(`${B} delivering after the reconnect`, async () => (await delivered(B)) > bBefore + 10, 15000);
  assert.deepEqual((await receiving()).sort(), [['eth0', 'connected'], ['wlan0', 'connected']]);

  // The first health check of the first path, 60 s after it connected.
  const check = await until('a health check', async () => (await h.requests()).find((r) => r.path.startsWith('/webrtc/webrtc-video/healthcheck/')), 75000, 500);
  const after = (check.at - s.subscribedAt) / 1000;
  assert.equal(lastId(check), 'vs-2');
  assert.equal(check.query, 'eventId=ev-2');
  assert.ok(after > 57.5 && after < 63, `health check ${after} s after the subscription answered`);

  // Deleting the session: one stop per successful subscription, for every id.
  assert.equal((await call('DELETE', '/webrtc/webrtc-video/vs-2')).status, 200);
  const started = (await subs()).map((j) => j.Id);
  await until('every stop request', async () => (await h.requests()).filter((r) => r.method === 'DELETE').length >= started.length, 15000);
  await sleep(1000);
  const stops = (await h.requests()).filter((r) => r.method === 'DELETE').map(lastId);
  assert.deepEqual(stops.sort(), started.sort());
  assert.equal(started.filter((id) => id === b2.Id).length, 2);
});
