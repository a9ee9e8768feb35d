// A video session over eth0 and wlan0 from werift SFU peers that send one H.264 stream, merged
// for a werift client on loopback: every packet exactly once (across the 16-bit wrap),
// complementary loss on the two paths, NACK repairs from one path while the other is silent, a
// delayed path in the bonding snapshot, a recording that ffprobe decodes, and one stop request
// per subscription when the client deletes the session.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { requireRoot } = require('../lib');
const { requireBinary } = require('../lib/service');
const { setup, until, sleep, missingOrRepeated } = require('./harness');
const { now } = require('../lib/clock');

requireRoot();
requireBinary();

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

test('video: merged stream over two paths', { timeout: 170000 }, async (t) => {
  const h = await setup(t, { prefix: 'e2e-vmerge', seq: 65536 - 3000 });
  const { call, farCmd } = h;
  await h.switches({ eth0: true, wlan0: true });
  const client = await h.startClient();
  const req = { Id: 'vs-1', TeamId: 'team-1', OrganisationId: 'org-1', EventId: 'ev-1', Type: 0, Height: 720 };
  const s = await h.subscribe(client, req);
  assert.match(s.offer.SessionId, /^[1-9]\d{18}$/);
  assert.match(s.offer.HandleId, /^[1-9]\d{18}$/);
  assert.equal(s.gather.text, '"Successfully Connected"');

  // One subscription per path: the client's id for the first, a fresh one for the second.
  await until('an SFU peer per path', () => new Set(h.events.filter((e) => e.event === 'sfuConnected').map((e) => e.path)).size === 2, 30000);
  const subs = (await h.requests()).filter((r) => r.method === 'POST' && r.path.startsWith('/webrtc/webrtc-video/subscribe-sfu/'));
  assert.equal(subs.length, 2, JSON.stringify(subs.map((r) => r.json)));
  assert.deepEqual(subs.map((r) => r.path), ['/webrtc/webrtc-video/subscribe-sfu/ev-1', '/webrtc/webrtc-video/subscribe-sfu/ev-1']);
  assert.equal(subs[0].json.Id, 'vs-1');
  assert.match(subs[1].json.Id, UUID);
  assert.deepEqual(subs.map((r) => r.json.NetworkInterfaceId).sort(), ['eth0', 'wlan0']);
  assert.notEqual(subs[0].json.ConnectionId, subs[1].json.ConnectionId);
  for (const r of subs) {
    assert.equal(r.json.TeamId, 'team-1');
    assert.equal(r.json.EventId, 'ev-1');
    assert.equal(r.json.Height, 720);
    assert.equal(r.json.OrganisationId, null);
    assert.match(r.json.ConnectionId, UUID);
  }
  const pathOf = new Map(subs.map((r) => [r.json.NetworkInterfaceId, r.json]));
  await until('both paths active in the bonding snapshot', async () => {
    const b = await h.bonding('vs-1');
    return b && b.bonding.mids.length === 1 && b.bonding.mids[0].activePaths === 2;
  }, 20000);

  async function window(aus, extra = {}, settleMs = 1500) {
    const mark = (await client.request('count')).n;
    const w = await farCmd('window', { aus, ...extra }, aus * 100 + 20000);
    await sleep(settleMs);
    const got = (await client.request('packets', { from: mark })).packets;
    return { w, got };
  }

  // Everything over both paths: one copy each, through the wrap from 65535 to 0.
  {
    const { w, got } = await window(250, { wrapAfter: 300 });
    assert.ok(w.last < w.first, `the window wraps: ${w.first}..${w.last}`);
    assert.ok(w.packets.length > 500, `${w.packets.length} packets`);
    const r = missingOrRepeated(w, got);
    assert.deepEqual(r, { missing: [], repeated: [], wrong: [] });
    assert.equal(new Set(got.map((p) => p[3])).size, 1, 'one SSRC towards the client');
    const b = (await h.bonding('vs-1')).bonding.mids[0];
    assert.equal(b.kind, 'video');
    assert.deepEqual(b.paths.map((p) => p.path), ['eth0', 'wlan0']);
    const total = b.paths.reduce((n, p) => n + p.accepted, 0);
    // Every packet came over both paths: one copy was taken, the other counted. Which path wins
    // a tie is up to the scheduling of the two reads, so neither path has to win any.
    assert.ok(b.paths.every((p) => p.accepted + p.duplicate >= w.packets.length), JSON.stringify(b));
    assert.ok(b.paths.reduce((n, p) => n + p.duplicate, 0) >= w.packets.length, JSON.stringify(b));
    assert.ok(total >= w.packets.length, JSON.stringify(b));
  }

  // Complementary loss: each path carries only half, the client still gets all of it.
  {
    await farCmd('plan', { path: 'eth0', plan: { drop: { mod: 2, rem: 0 } } });
    await farCmd('plan', { path: 'wlan0', plan: { drop: { mod: 2, rem: 1 } } });
    const { w, got } = await window(100);
    await farCmd('plan', { path: 'eth0', plan: {} });
    await farCmd('plan', { path: 'wlan0', plan: {} });
    assert.deepEqual(missingOrRepeated(w, got), { missing: [], repeated: [], wrong: [] });
  }

  // wlan0 silent, every tenth packet lost on eth0: NACKs bring them back over RTX, with their
  // own sequence numbers and payloads.
  {
    const before = (await farCmd('stats')).stats;
    const eth0 = pathOf.get('eth0').ConnectionId;
    await farCmd('plan', { path: 'wlan0', plan: { silent: true } });
    await farCmd('plan', { path: 'eth0', plan: { lose: { mod: 10, rem: 3 } } });
    const mark = (await client.request('count')).n;
    const w = await farCmd('window', { aus: 100 }, 30000);
    // Losing stops with the window: a loss in the slow ticks after it could only show as a hole
    // once the next packet came, half a second on, and the count would run ahead of the repairs.
    await farCmd('plan', { path: 'eth0', plan: {} });
    // The last holes of the window show with the next packet, then wait for a NACK tick and
    // the retransmission: on a busy machine that is later than any fixed pause.
    let after;
    let lost = 0;
    try {
      await until('every lost packet retransmitted', async () => {
        after = (await farCmd('stats')).stats;
        lost = after[eth0].lost - before[eth0].lost;
        return after[eth0].rtx - before[eth0].rtx >= lost;
      }, 10000, 250);
    } catch {
      // Asserted below with the counts.
    }
    let got = [];
    await until('the window complete at the client', async () => {
      got = (await client.request('packets', { from: mark })).packets;
      return missingOrRepeated(w, got).missing.length === 0;
    }, 10000, 250).catch(() => {});
    await farCmd('plan', { path: 'wlan0', plan: {} });
    assert.ok(lost > 20, `lost ${lost}`);
    assert.ok(after[eth0].rtx - before[eth0].rtx >= lost, JSON.stringify([before[eth0], after[eth0]]));
    assert.deepEqual(missingOrRepeated(w, got), { missing: [], repeated: [], wrong: [] });
    const stats = await call('GET', '/admin/webrtc-stats');
    assert.equal(stats.status, 200, stats.text);
    const inbound = JSON.stringify(stats.json);
    // The repair statistics of that path's stream count them (a repair that came twice or
    // after a copy from elsewhere is counted apart, so not every one need be "repaired").
    const repaired = [...inbound.matchAll(/"retransmittedPacketsRepaired":(\d+)/g)].map((m) => Number(m[1]));
    const keys = [...inbound.matchAll(/"(nack\w*|retransmitted\w*|repair\w*)":(\d+)/gi)].map((m) => `${m[1]}=${m[2]}`);
    t.diagnostic(`lost ${lost}; ${keys.join(' ')}`);
    assert.ok(repaired.some((n) => n >= lost / 2), `repair statistics: ${keys.join(' ')}, lost ${lost}`);
  }

  // wlan0 150 ms behind: eth0 leads and takes the first arrivals; recording on meanwhile.
  {
    await farCmd('plan', { path: 'wlan0', plan: { delayMs: 150 } });
    const running = farCmd('window', { aus: 650 }, 60000);
    let seen = null;
    await sleep(2000);
    assert.equal((await call('PUT', '/admin/recording/video', { enabled: true })).status, 200);
    const recStart = now();
    try {
      seen = await until('a sample window with wlan0 behind', async () => {
        const m = (await h.bonding('vs-1')).bonding.mids[0];
        const [eth0, wlan0] = m.paths;
        const ok = m.activePaths === 2 && eth0.headOffsetMs === 0 && wlan0.headOffsetMs > 100 && wlan0.headOffsetMs < 300 &&
          eth0.firstArrivalPercent > 80 && wlan0.firstArrivalPercent < 20 && wlan0.lastPacketAgoMs < 1000;
        return ok && m;
      }, 11000, 500);
    } finally {
      await sleep(Math.max(0, 3000 - (now() - recStart)));
      assert.equal((await call('PUT', '/admin/recording/video', { enabled: false })).status, 200);
      await running;
      await farCmd('plan', { path: 'wlan0', plan: {} });
    }
    assert.ok(Math.abs(seen.paths[0].firstArrivalPercent + seen.paths[1].firstArrivalPercent - 100) < 1e-6, JSON.stringify(seen));
    assert.ok(seen.acceptGapMaxMs > 0, JSON.stringify(seen));
  }
  const files = fs.readdirSync(h.work).filter((f) => f.endsWith('.h264') && f !== 'clip.h264');
  assert.equal(files.length, 1, `${files}`);
  assert.match(files[0], /^video-vs-1-.+-0\.h264$/);
  const probe = spawnSync('ffprobe', ['-v', 'error', '-count_frames', '-show_streams', '-of', 'json', path.join(h.work, files[0])], { encoding: 'utf8' });
  assert.equal(probe.status, 0, probe.stderr);
  const stream = JSON.parse(probe.stdout).streams[0];
  assert.equal(stream.codec_name, 'h264');
  assert.equal(stream.width, 320);
  assert.equal(stream.height, 240);
  assert.ok(Number(stream.nb_read_frames) >= 100, `decoded ${stream.nb_read_frames} frames`);

  // The client ends the session: one stop per subscription, then the session is gone.
  const del = await call('DELETE', '/webrtc/webrtc-video/vs-1');
  assert.equal(del.status, 200);
  assert.deepEqual(del.json, {});
  const started = (await h.requests()).filter((r) => r.method === 'POST' && r.path.startsWith('/webrtc/webrtc-video/subscribe-sfu/')).map((r) => r.json.Id);
  const stops = await until('stop requests', async () => {
    const list = (await h.requests()).filter((r) => r.method === 'DELETE').map((r) => decodeURIComponent(r.path.split('/').pop()));
    return list.length >= started.length && list;
  }, 15000);
  await sleep(1000);
  const finalStops = (await h.requests()).filter((r) => r.method === 'DELETE').map((r) => decodeURIComponent(r.path.split('/').pop()));
  assert.deepEqual(finalStops.sort(), started.sort(), `stops ${stops}`);
  const gone = await call('GET', '/webrtc/webrtc-video/healthcheck/vs-1');
  assert.equal(gone.status, 500);
  assert.equal(gone.text, 'connection is not initialized');
  assert.deepEqual((await call('GET', '/admin/bonding')).json, { sessions: [] });
});
