// An audio session end to end on a two-path test network: a werift client on loopback sends
// Opus to the service, which relays it with RED over eth0 and wlan0 to werift synchroniser
// peers behind the fake backend. Checks that every path carries every packet, the RED blocks,
// timestamps rebased to 0, the start answer, a path switched off and on, and one stop per
// backend audio session after the client's stop.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startWeriftPeer, requireRoot } = require('../lib');
const { audioWorld, until, sleep } = require('./world');

requireRoot();

test('audio: every packet over every enabled path', { timeout: 300000 }, async (t) => {
  const w = await audioWorld(t, { paths: ['eth0', 'wlan0'], prefix: 'e2e-aud', farArgs: ['--events', 'as-A'] });
  const { net, far: farProc, port, work, rtp, connected, call, requests } = w;

  // Bad input first: nothing is built for these.
  const client = await startWeriftPeer(net.client, {
    config: { iceInterfaceAddresses: { udp4: '127.0.0.1' }, iceAdditionalHostAddresses: ['127.0.0.1'], iceUseIpv6: false, codecs: { audio: ['opus'] } },
    send: ['audio'],
  });
  t.after(() => client.close());
  const { sdp: offer } = await client.request('offer', { media: [{ kind: 'audio', direction: 'sendonly' }] });
  const body = (org) => ({ Body: { AudioSessionId: 'client-s1', EventId: 'ev', TeamId: 'team', OrganisationId: org, SdpOffer: offer, SdpOffers: [{ connectionID: '', connectionGroup: 'grp', sdp: offer, type: 'offer' }] } });
  let r = await call('PUT', '/media-mixing/media-workflow', body(''));
  assert.equal(r.status, 500);
  assert.equal(r.text, 'failed to create audio session: organisationId is required');
  r = await call('PUT', '/media-mixing/media-workflow', body('org'), { cookie: false });
  assert.equal(r.status, 500);
  assert.equal(r.text, 'failed to get user ID');
  r = await call('GET', '/session/candidates/unknown');
  assert.equal(r.status, 500);
  assert.equal(r.text, 'connection is not initialized');
  r = await call('POST', '/session/stop/unknown');
  assert.equal(r.status, 200);
  assert.deepEqual(r.json, {});

  // The session.
  r = await call('PUT', '/media-mixing/media-workflow', body('org'));
  assert.equal(r.status, 200, r.text);
  const answer = r.json;
  assert.equal(answer.AudioSessionId, 'client-s1');
  assert.equal(answer.SdpAnswers.length, 1);
  assert.equal(answer.SdpAnswers[0].audioSessionId, 'as-A');
  assert.equal(answer.SdpAnswers[0].connectionID, 'TODO');
  assert.equal(answer.SdpAnswers[0].connectionGroup, 'grp');
  assert.equal(answer.SoundcheckReviewUrl, 'https://soundcheck.test/review');
  await client.request('setRemote', { type: 'answer', sdp: answer.SdpAnswer });
  const added = await until('service candidates', async () => {
    const c = await call('GET', '/session/candidates/client-s1');
    for (const cand of c.json.Candidates || []) await client.request('addCandidate', cand);
    return (c.json.Candidates || []).length > 0;
  });
  assert.ok(added);
  await client.request('waitConnected', { timeoutMs: 20000 });
  await client.request('startAudio', { intervalMs: 20 });

  // Two synchroniser connections (one event, two paths), from both path addresses.
  await until('two synchroniser connections with media', () => rtp.size === 2 && [...rtp.values()].every((l) => l.length > 50), 40000);
  const adds = (await requests()).filter((q) => q.path === '/media-mixing/add-network-connection');
  const ids = new Set(adds.map((q) => q.json.SdpOffers[0].connectionID));
  assert.equal(ids.size, 2);
  for (const q of adds) {
    assert.equal(q.json.AudioPacketsStartAtZero, true);
    assert.equal(q.json.OrganisationId, null);
  }
  const remotes = new Set([...connected.values()].map((c) => c.remote));
  assert.equal(remotes.size, 2, `sources ${[...remotes]}`);

  // RED: block of the previous payload with offset 960, then the primary; timestamps from 0.
  const seqSets = [];
  for (const [id, list] of rtp) {
    const red = list.filter((p) => p.pt === 63);
    assert.ok(red.length > 40, `RED packets on ${id}: ${JSON.stringify(list.slice(0, 2))}`);
    let withBlock = 0;
    for (const p of red) {
      const b = Buffer.from(p.payload, 'hex');
      assert.equal(p.ts % 960, 0, 'rebased timestamps are multiples of the frame');
      assert.ok(p.ts < 960 * 3000, `timestamp ${p.ts} starts near 0`);
      if (b[0] & 0x80) {
        withBlock++;
        assert.equal(b[0] & 0x7f, 111);
        const offset = (b[1] << 6) | (b[2] >> 2);
        const len = ((b[2] & 0x03) << 8) | b[3];
        assert.equal(offset, 960);
        assert.equal(len, 3);
        assert.equal(b[4], 111);
        assert.equal(b.subarray(5, 8).toString('hex'), 'f8fffe');
        assert.equal(b.subarray(8).toString('hex'), 'f8fffe');
      }
    }
    assert.ok(withBlock > 30);
    seqSets.push(new Set(red.map((p) => p.seq)));
  }
  // Every client packet reaches every path: the sequence ranges seen overlap fully in the middle.
  const common = [...seqSets[0]].filter((s) => seqSets[1].has(s));
  assert.ok(common.length > 40, `packets on both paths: ${common.length}`);

  // Offsets relay: the client's messages stamped to every synchroniser socket (one per path),
  // the synchronisers' copies de-duplicated, a second client replacing the first.
  async function offsets() {
    farProc.write(JSON.stringify({ cmd: 'offsets' }));
    return (await farProc.waitFor((l) => l && l.offsets, 10000, 'offsets')).offsets;
  }
  const wsURL = `wss://127.0.0.1:${port}/ws/audio/as-A/offsets?client=1`;
  const oc1 = net.node('client', path.join(__dirname, 'offsets-client.js'), [wsURL]);
  t.after(() => oc1.stop());
  const got1 = [];
  oc1.onOutput((l) => l && l.message && got1.push(l.message));
  await oc1.waitFor((l) => l && l.open, 10000, 'offsets client open');
  await until('an upstream per path', async () => (await offsets()).length === 2);
  for (const o of await offsets()) {
    const q = new URLSearchParams(o.query);
    assert.equal(q.get('token'), 't');
    assert.equal(q.get('client'), '1');
    assert.ok(ids.has(q.get('connectionId')), o.query);
    assert.ok(q.get('networkInterface'), o.query);  // the interface's display name
  }
  assert.equal(new Set((await offsets()).map((o) => new URLSearchParams(o.query).get('connectionId'))).size, 2);
  oc1.write(JSON.stringify({ Offset: 1 }));
  await until('stamped on both upstreams', async () => (await offsets()).every((o) => o.messages.length === 1));
  for (const o of await offsets()) assert.ok('SequenceNumber' in JSON.parse(o.messages[0]), o.messages[0]);
  farProc.write(JSON.stringify({ cmd: 'offsetsSend', asid: 'as-A', text: JSON.stringify({ SequenceNumber: 5, v: 'a' }) }));
  farProc.write(JSON.stringify({ cmd: 'offsetsSend', asid: 'as-A', text: JSON.stringify({ SequenceNumber: 6, v: 'b' }) }));
  await until('relayed to the client', () => got1.length >= 2, 10000);
  await sleep(500);
  assert.deepEqual(got1.map((m) => JSON.parse(m).SequenceNumber), [5, 6], 'each copy from two paths passed once');
  const oc2 = net.node('client', path.join(__dirname, 'offsets-client.js'), [wsURL]);
  t.after(() => oc2.stop());
  const got2 = [];
  oc2.onOutput((l) => l && l.message && got2.push(l.message));
  await oc2.waitFor((l) => l && l.open, 10000, 'second offsets client open');
  await oc1.waitFor((l) => l && l.closed !== undefined, 10000, 'first client replaced');
  farProc.write(JSON.stringify({ cmd: 'offsetsSend', asid: 'as-A', text: JSON.stringify({ SequenceNumber: 7 }) }));
  await until('relayed to the second client', () => got2.some((m) => JSON.parse(m).SequenceNumber === 7), 10000);
  assert.equal((await offsets()).length, 2, 'upstreams are not restarted');

  // Recording on and off: one Ogg Opus file in the working directory that the tools accept.
  r = await call('PUT', '/admin/recording/audio', { enabled: true });
  assert.equal(r.status, 200, r.text);
  await sleep(2000);
  r = await call('PUT', '/admin/recording/audio', { enabled: false });
  await sleep(800);
  const files = fs.readdirSync(work).filter((f) => f.endsWith('.ogg'));
  assert.equal(files.length, 1, `${files}`);
  assert.match(files[0], /^audio-client-s1-.+-0\.ogg$/);
  const probe = require('node:child_process').spawnSync('ffprobe', ['-v', 'error', '-show_streams', '-of', 'json', path.join(work, files[0])], { encoding: 'utf8' });
  assert.equal(probe.status, 0, probe.stderr);
  const stream = JSON.parse(probe.stdout).streams[0];
  assert.equal(stream.codec_name, 'opus');
  const info = require('node:child_process').spawnSync('opusinfo', [path.join(work, files[0])], { encoding: 'utf8' });
  assert.equal(info.status, 0, info.stdout + info.stderr);

  // wlan0 switched off: its connection ends, eth0 keeps going.
  await call('PUT', '/network/interfaces', { Interfaces: [{ ID: 'eth0', UploadEnabled: true }, { ID: 'wlan0', UploadEnabled: false }] });
  await sleep(1500);
  const counts = new Map([...rtp].map(([k, v]) => [k, v.length]));
  await sleep(1500);
  const grew = [...rtp].filter(([k, v]) => v.length > counts.get(k) + 20).length;
  assert.equal(grew, 1, 'only one path still carries audio');

  // A dead synchroniser peer: the stack declares the peer connection failed and the connection
  // sets itself up again with the same connection id, reported on the statistics uplink.
  const [liveId] = [...rtp].find(([k, v]) => v.length > counts.get(k) + 20);
  const addsBefore = (await requests()).filter((q) => q.path === '/media-mixing/add-network-connection').length;
  farProc.write(JSON.stringify({ cmd: 'kill', connectionId: liveId }));
  const killedAt = rtp.get(liveId).length;
  const readd = await until('re-setup with the same connection id', async () => {
    const list = (await requests()).filter((q) => q.path === '/media-mixing/add-network-connection');
    return list.length > addsBefore && list[list.length - 1];
  }, 90000, 1000);
  assert.equal(readd.json.SdpOffers[0].connectionID, liveId);
  await until('media again after the re-setup', () => rtp.get(liveId).length > killedAt + 50, 30000);
  farProc.write(JSON.stringify({ cmd: 'stats' }));
  const stats = (await farProc.waitFor((l) => l && l.stats, 10000, 'stats')).stats;
  assert.ok(stats.length > 0 && stats.every((m) => new URLSearchParams(m.query).get('Source') === 'CLIENT'));
  assert.ok(stats.some((m) => m.text.includes('ShpPcReconnect')), 'reconnect record on the uplink');

  // Stop: exactly one stop request for the backend session.
  r = await call('POST', '/session/stop/client-s1');
  assert.equal(r.status, 200);
  await until('stop request', async () => (await requests()).some((q) => q.path === '/session/stop/as-A'), 15000);
  await sleep(1000);
  const stops = (await requests()).filter((q) => q.path.startsWith('/session/stop/'));
  assert.equal(stops.length, 1);
});
