// A synchroniser that floods one path with generic NACKs (2,000 a second, 50 FCI entries with
// every bit set, naming the newest 850 packets) while a werift client sends Opus at 50 packets
// a second over eth0 and wlan0. The other path's audio keeps its pace, the flooded path's
// resends stay within what its own stream sends, they end with the flood, and no worker is
// held long enough for the watchdog.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { requireRoot } = require('../lib');
const { audioWorld, startAudioClient, tallyingPaths, tallyRate, sleep } = require('./world');

requireRoot();

const FLOOD_MS = 4000;
const REF_MS = 3000;
const TAIL_MS = 4000;

test('a NACK flood on one path: the other keeps its pace, resends stay within the budget', { timeout: 200000 }, async (t) => {
  const w = await audioWorld(t, { paths: ['eth0', 'wlan0'], prefix: 'e2e-nfl', farArgs: ['--events', 'as-F', '--tally', '1'] });
  const { far, svcLog, call } = w;

  await startAudioClient(w, 'client-fl');
  // The flooded path is eth0's connection, the healthy one wlan0's.
  const { ask, eth0: flooded, wlan0: healthy } = await tallyingPaths(w);

  // The service's own counters of the flooded path's audio stream: what it sent, whatever
  // the far side managed to read.
  const sentByService = async () => {
    const s = await call('GET', '/admin/webrtc-stats');
    const pc = (s.json || []).find((x) => x.interfaceID === 'eth0');
    const out = pc && Object.values(pc.reports || {}).find((e) => e.type === 'outbound-rtp' && e.kind === 'audio');
    assert.ok(out, `eth0's outbound audio in ${s.text.slice(0, 300)}`);
    const resent = out.retransmittedPacketsSent || 0;
    return { originals: out.packetsSent - resent, resent };
  };

  await sleep(REF_MS);
  const before = await sentByService();
  far.write(JSON.stringify({ cmd: 'flood', connectionId: flooded, rate: 2000, fci: 50, ms: FLOOD_MS }));
  const { at: start } = await far.waitFor((l) => l && (l.floodStarted || l.floodFailed), 10000, 'flood start');
  assert.ok(start, 'the flood started');
  const done = await far.waitFor((l) => l && l.floodDone, FLOOD_MS + 20000, 'flood end');
  const atEnd = await sentByService();
  await sleep(1000);
  const afterGrace = await sentByService();
  await sleep(TAIL_MS - 1000 + 500);
  const atTail = await sentByService();
  const { tally } = await ask('tally', 'tally');

  const rate = (id, from, to) => tallyRate(tally, id, from, to);
  const end = done.at;
  const windows = {
    reference: [start - REF_MS, start],
    flood: [start, end],
    after: [end, end + 1000],
    tail: [end + 1000, end + TAIL_MS],
  };
  const figures = {};
  for (const [name, [from, to]] of Object.entries(windows)) {
    figures[name] = { healthy: rate(healthy, from, to), flooded: rate(flooded, from, to) };
  }
  const watchdog = svcLog.filter((l) => /has run one handler or task for/.test(typeof l === 'string' ? l : JSON.stringify(l)));
  const service = {
    flood: { originals: atEnd.originals - before.originals, resent: atEnd.resent - before.resent },
    grace: { resent: afterGrace.resent - atEnd.resent },
    tail: { resent: atTail.resent - afterGrace.resent },
  };
  t.diagnostic(JSON.stringify({ nacksSent: done.sent, nacksPerSecond: done.sent / ((end - start) / 1000), figures, service, watchdog: watchdog.length }));

  // The flood was what it says: the far side kept up its rate.
  assert.ok(done.sent >= 0.9 * 2 * FLOOD_MS, `NACKs sent: ${done.sent}`);
  // The client sends 50 a second (a little less when its timer runs late); the reference is
  // what the healthy path carried in this run just before the flood.
  const ref = figures.reference.healthy.first;
  assert.ok(ref >= 25, `healthy path before the flood: ${ref}/s`);
  // The healthy path keeps its pace, measured against its own rate just before in the same run.
  // 20 % slack: a window edge shifts a few packets when a process of the far side or the
  // service is scheduled late, and the far side, which counts, also sends the flood (measured
  // here at a load average of 34 on 8 cores: within 10 %; a flood that holds the path back
  // takes half or more).
  assert.ok(figures.flood.healthy.first >= 0.8 * ref, `healthy path during the flood: ${figures.flood.healthy.first}/s against ${ref}/s`);
  // Resends on the flooded path: at most what its own stream sends (the budget counts over a
  // window up to a tenth longer than a second, plus a burst of 8), and some, for the flood
  // names packets that were sent.
  const own = figures.flood.flooded.first;
  assert.ok(own >= 0.8 * figures.reference.flooded.first, `flooded path's own audio: ${own}/s`);
  assert.ok(figures.flood.flooded.repeats <= 1.1 * Math.max(own, ref) + 8, `resends during the flood: ${figures.flood.flooded.repeats}/s`);
  assert.ok(figures.flood.flooded.repeats > 0, 'the flooded path still gets its repairs');
  // The same from the service's counters over the flood (read a little before and after it,
  // so a few more seconds' bursts of 8 fit in).
  assert.ok(service.flood.resent <= 1.1 * service.flood.originals + 40, `the service resent ${JSON.stringify(service.flood)}`);
  // Nothing is queued for later: once the NACKs stop, so do the resends (a second's grace for
  // NACKs still in flight).
  assert.ok(figures.tail.flooded.repeats <= 1, `resends after the flood: ${figures.tail.flooded.repeats}/s`);
  assert.ok(service.tail.resent <= 2, `the service resent ${service.tail.resent} after the flood`);
  assert.ok(figures.tail.healthy.first >= 0.8 * ref, `healthy path after the flood: ${figures.tail.healthy.first}/s`);
  assert.deepEqual(watchdog, [], 'no worker held for the watchdog');
});
