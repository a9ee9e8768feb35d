'use strict';
// Losing the path under a live call: our peer connection on the client end of a veth path,
// werift on the far end sending audio. With the ICE timeouts scaled down (disconnected 1 s,
// failed 4 s), ICE goes disconnected once nothing arrives, connected again when the path
// returns, and failed when it stays away; closing then ends the reader.
const test = require('node:test');
const assert = require('node:assert/strict');
const { createNetwork, startWeriftPeer } = require('../lib');
const { startOurPeer, cleanupStack, poll } = require('./driver');
const { now } = require('../lib/clock');

const DISCONNECTED_MS = 1000;
const FAILED_MS = 4000;
// Scheduling slack: the agent checks every 20 ms, the sanitizer build and a busy machine add more.
const SLACK_MS = 1500;

test('path loss: disconnected, back, then failed; close ends the reader', async (t) => {
  const defer = cleanupStack(t);
  const net = await createNetwork({ paths: ['eth0'], prefix: 'rp-pl' });
  defer(() => net.down());
  const p = net.info.paths[0];
  const werift = await startWeriftPeer(net.far, {
    config: { iceInterfaceAddresses: { udp4: p.farAddr }, iceUseIpv6: false,
      codecs: { audio: [{ mimeType: 'audio/opus', clockRate: 48000, channels: 2, payloadType: 111 }] } },
    send: ['audio'],
  });
  defer(() => werift.close());
  const ours = await startOurPeer(net.client, {
    address: p.addr,
    iceTimeouts: { disconnectedMs: DISCONNECTED_MS, failedMs: FAILED_MS, keepaliveMs: 250 },
  });
  defer(() => ours.close());
  const states = [];
  ours.on('iceConnectionState', (e) => states.push({ state: e.state, at: now() }));
  const next = (state, after) => ours.waitEvent('iceConnectionState', (e) => e.state === state && states.some((s) => s.state === state && s.at >= after), FAILED_MS + 10000)
    .then(() => states.find((s) => s.state === state && s.at >= after).at);
  const audio = async () => (await ours.request('stats')).tracks.find((x) => x.kind === 'audio');
  const detail = () => `\nstates: ${JSON.stringify(states)}\nwerift: ${werift.proc.stderrTail.slice(-1500)}\nours: ${ours.proc.stderrTail.slice(-1500)}`;
  try {
    const offer = await werift.request('offer', { media: [{ kind: 'audio', direction: 'sendrecv' }] });
    const answer = await ours.request('answer', { sdp: offer.sdp });
    await werift.request('setRemote', { type: 'answer', sdp: answer.sdp });
    await werift.request('startAudio', {});
    await ours.request('waitState', { state: 'connected' });
    await poll(async () => { const a = await audio(); return { done: a && a.packets >= 20, value: a }; }, 15000, 'audio');

    // Everything dropped both ways: disconnected after about DISCONNECTED_MS.
    // Timed from before the change for the lower bounds and from its end for the upper ones:
    // on a busy machine the nft and ip commands alone can take seconds.
    const lost = now();
    await net.loss('eth0', 100, 'both');
    const lostSet = now() - lost;
    const disconnected = await next('disconnected', lost);
    const d1 = disconnected - lost;
    assert.ok(d1 >= DISCONNECTED_MS - 100 && d1 <= lostSet + DISCONNECTED_MS + SLACK_MS, `disconnected after ${d1} ms (${lostSet} ms to set the loss)`);
    assert.equal((await ours.request('stats')).connectionState, 'disconnected');

    // The path returns before the failure timeout: connected again, media flows again.
    const before = (await audio()).packets;
    const back = now();
    await net.loss('eth0', 0, 'both');
    await next('connected', back);
    await poll(async () => { const a = await audio(); return { done: a.packets >= before + 10, value: a }; }, 10000, 'audio after the path came back');
    assert.equal((await ours.request('stats')).connectionState, 'connected');

    // Gone for good: disconnected, then failed about FAILED_MS after the last packet.
    const gone = now();
    await net.link('eth0', 'down');
    const goneSet = now() - gone;
    const d2 = (await next('disconnected', gone)) - gone;
    const f = (await next('failed', gone)) - gone;
    assert.ok(d2 >= DISCONNECTED_MS - 100 && d2 <= goneSet + DISCONNECTED_MS + SLACK_MS, `disconnected after ${d2} ms (${goneSet} ms to take the link down)`);
    assert.ok(f >= FAILED_MS - 100 && f <= goneSet + FAILED_MS + SLACK_MS, `failed after ${f} ms (${goneSet} ms to take the link down)`);
    await ours.waitEvent('connectionState', (e) => e.state === 'failed', 5000);

    // A failed connection keeps its reader blocked until it is closed.
    const a = await audio();
    assert.equal(a.ended, false);
    const closed = await ours.request('close');
    assert.equal(closed.readers, 1);
    assert.equal(closed.readersEnded, 1);
    await ours.waitEvent('readerEnded', (e) => e.kind === 'audio', 5000);
    t.diagnostic(JSON.stringify({ disconnectedMs: [d1, d2], failedMs: f }));
  } catch (err) {
    err.message += detail();
    throw err;
  }
});
