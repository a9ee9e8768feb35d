// werift as the synchroniser of a real audio session: it negotiates NACK and transport-wide
// congestion feedback on Opus (and RED) from the service's offer, loses one packet, NACKs it
// and gets the repair. The statistics the service sends on the uplink (Type 28) and serves on
// the administrative route are read as raw text: every number in its shortest form.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { requireRoot } = require('../lib');
const { badNumberForms, numberTokens } = require('../lib/json-text');
const { audioWorld, startAudioClient, until } = require('./world');

requireRoot();

test('synchroniser feedback: negotiated on Opus, a NACK answered with the repair; numbers in shortest form', { timeout: 150000 }, async (t) => {
  const w = await audioWorld(t, { paths: ['eth0'], prefix: 'e2e-asfb', farArgs: ['--events', 'as-F'] });
  const { far, rtp, call, requests } = w;
  const events = [];
  far.onOutput((l) => {
    if (l && ['syncNegotiated', 'lost', 'nacked', 'nackFailed'].includes(l.event)) events.push(l);
  });
  const event = (name, id) => events.find((e) => e.event === name && (!id || e.connectionId === id));

  await startAudioClient(w, 'client-fb');

  // The offer as the backend got it, and what werift made of it.
  const [add] = (await requests()).filter((q) => q.path === '/media-mixing/add-network-connection');
  const id = add.json.SdpOffers[0].connectionID;
  for (const pt of [63, 111]) {
    for (const fb of ['nack', 'transport-cc']) assert.match(add.json.SdpOffer, new RegExp(`a=rtcp-fb:${pt} ${fb}\\r\\n`), `${fb} on ${pt}`);
  }
  const negotiated = await until('werift negotiated', () => event('syncNegotiated', id), 20000);
  const fbOf = (pt) => {
    const c = negotiated.codecs.find((x) => x.payloadType === pt);
    assert.ok(c, `codec ${pt} negotiated: ${JSON.stringify(negotiated.codecs)}`);
    return c.rtcpFeedback.map((f) => f.type + (f.parameter ? ` ${f.parameter}` : '')).sort();
  };
  assert.equal(negotiated.codecs.find((c) => c.payloadType === 111).mimeType.toLowerCase(), 'audio/opus');
  assert.deepEqual(fbOf(111), ['nack', 'transport-cc']);
  assert.deepEqual(fbOf(63), ['nack', 'transport-cc']);

  // One packet lost on werift's side and asked for once the next one shows the gap.
  await until('audio at the synchroniser', () => (rtp.get(id) || []).length > 50, 30000);
  far.write(JSON.stringify({ cmd: 'nackNext', connectionId: id }));
  const lost = await until('a packet lost', () => event('lost', id), 10000);
  await until('the NACK sent', () => event('nacked', id) || event('nackFailed', id), 10000);
  assert.ok(event('nacked', id), JSON.stringify(event('nackFailed', id)));
  const list = await until('the repair', () => {
    const l = rtp.get(id);
    return l.some((p) => p.seq === lost.seq) && l;
  }, 10000);
  const at = list.findIndex((p) => p.seq === lost.seq);
  assert.equal(list.filter((p) => p.seq === lost.seq).length, 1, 'one repair');
  assert.ok(list.slice(0, at).some((p) => p.seq === ((lost.seq + 1) & 0xffff)), 'the repair came after the packet that showed the gap');
  const repair = list[at];
  assert.equal(repair.pt, 63, 'resent as RED');
  assert.ok(repair.payload.endsWith('f8fffe'), `the primary block is the client's frame: ${repair.payload}`);

  // The service's own count of it, from the administrative route, read as text first.
  const stats = await until('the NACK in the statistics', async () => {
    const s = await call('GET', '/admin/webrtc-stats');
    const out = (s.json || []).flatMap((x) => Object.values(x.reports || {})).find((e) => e.type === 'outbound-rtp' && e.kind === 'audio');
    return out && out.nackCount >= 1 && out.retransmittedPacketsSent >= 1 && s;
  }, 15000, 500);
  assert.ok(numberTokens(stats.text).length > 20, stats.text);
  assert.deepEqual(badNumberForms(stats.text), [], 'admin statistics');

  // The uplink: the outer message and the report text inside "WebrtcStats".
  far.write(JSON.stringify({ cmd: 'stats' }));
  const uplink = (await far.waitFor((l) => l && l.stats, 10000, 'stats')).stats;
  const type28 = uplink.filter((m) => /"Type":28[,}]/.test(m.text));
  assert.ok(type28.length > 0, `statistics messages among ${uplink.length}`);
  for (const m of type28) {
    assert.deepEqual(badNumberForms(m.text), [], m.text.slice(0, 200));
    const inner = JSON.parse(m.text).WebrtcStats;
    assert.ok(numberTokens(inner).length > 10, inner);
    assert.deepEqual(badNumberForms(inner), [], 'Type 28 report');
  }
  for (const m of uplink.filter((x) => /"Type":36[,}]/.test(x.text))) assert.deepEqual(badNumberForms(m.text), [], 'Type 36');
});
