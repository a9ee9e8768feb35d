'use strict';
// DTLS handshakes on a lossy path: our peer connection on the client end of a veth path that
// drops a share of the packets both ways, werift on the far end, in both DTLS roles (we offer
// and werift answers active: we are the server; werift offers and we answer active: we are the
// client). werift resends a flight byte for byte, record numbers included. Every handshake
// whose ICE connected must complete on both sides; the completion times (from our ICE
// connected) are printed per role.
//
// HANDSHAKE_LOSS_COUNT handshakes per role (default 3), HANDSHAKE_LOSS_PERCENT (default 30),
// HANDSHAKE_LOSS_PARALLEL at once (default 3), HANDSHAKE_LOSS_DEADLINE_S for each after ICE
// connected (default 25; ICE fails after 30 s), HANDSHAKE_LOSS_ROLES (default "server,client").
const test = require('node:test');
const assert = require('node:assert/strict');
const { createNetwork, startWeriftPeer } = require('../lib');
const { startOurPeer, cleanupStack } = require('./driver');
const { now } = require('../lib/clock');

const envInt = (name, def) => {
  const v = Number.parseInt(process.env[name] || '', 10);
  return Number.isFinite(v) && v > 0 ? v : def;
};
const COUNT = envInt('HANDSHAKE_LOSS_COUNT', 3);
const LOSS = envInt('HANDSHAKE_LOSS_PERCENT', 30);
const PARALLEL = envInt('HANDSHAKE_LOSS_PARALLEL', 3);
const DEADLINE_MS = envInt('HANDSHAKE_LOSS_DEADLINE_S', 25) * 1000;
// Reaching ICE connected itself under loss: checks are retransmitted, but not forever.
const ICE_MS = 20000;

const OPUS = { mimeType: 'audio/opus', clockRate: 48000, channels: 2, payloadType: 111 };

function setupOf(sdp) {
  const m = /a=setup:(\w+)/.exec(sdp);
  return m && m[1];
}

// Resolves with the time of the first event matching pred, or null at the deadline; a failed
// or closed state ends the wait at once.
function stateAt(peer, event, want, deadline) {
  return new Promise((resolve) => {
    let done = false;
    const finish = (v) => { if (!done) { done = true; clearTimeout(timer); resolve(v); } };
    const timer = setTimeout(() => finish(null), Math.max(0, deadline - now()));
    const check = (e) => {
      if (e.state === want) finish({ at: now(), state: e.state });
      else if (e.state === 'failed' || e.state === 'closed') finish({ at: null, state: e.state });
    };
    for (const e of peer.events.filter((x) => x.event === event)) check(e);
    peer.on(event, check);
  });
}

// The longest our side of the handshake stood still before it finished, from its progress
// sampled every 250 ms: what a watchdog telling stuck from slow has to allow for.
async function stillest(ours, stop) {
  let still = 0;
  while (!stop.done) {
    const st = await ours.request('stats').catch(() => null);
    const h = st && st.handshake;
    if (!h || h.done) break;
    if (h.lastAdvanceMsAgo !== null) still = Math.max(still, h.lastAdvanceMsAgo);
    await new Promise((r) => setTimeout(r, 250));
  }
  return still;
}

async function handshake(net, role) {
  const p = net.info.paths[0];
  const [werift, ours] = await Promise.all([
    startWeriftPeer(net.far, {
      config: { iceInterfaceAddresses: { udp4: p.farAddr }, iceUseIpv6: false, codecs: { audio: [OPUS] } },
    }),
    startOurPeer(net.client, { address: p.addr, codecs: { audio: ['opus'] } }),
  ]);
  try {
    // Both sides' events count from here, once the descriptions are applied.
    let setup;
    if (role === 'server') {
      await ours.request('addTrack', { kind: 'audio' });
      const offer = await ours.request('offer', {});
      const answer = await werift.request('answer', { sdp: offer.sdp });
      setup = setupOf(answer.sdp);
      await ours.request('setRemote', { type: 'answer', sdp: answer.sdp });
    } else {
      const offer = await werift.request('offer', { media: [{ kind: 'audio', direction: 'sendrecv' }] });
      const answer = await ours.request('answer', { sdp: offer.sdp });
      setup = setupOf(answer.sdp);
      await werift.request('setRemote', { type: 'answer', sdp: answer.sdp });
    }
    // werift's answer active makes us the server; our answer active makes us the client.
    assert.equal(setup, 'active', `${role}: the answer takes the client role`);
    const start = now();
    const ice = await stateAt(ours, 'iceConnectionState', 'connected', start + ICE_MS);
    const out = { role, ice: ice && ice.at !== null ? Math.round(ice.at - start) : null };
    if (out.ice === null) return { ...out, ok: false, why: `ICE ${ice ? ice.state : 'not connected'}` };
    const deadline = ice.at + DEADLINE_MS;
    const stop = { done: false };
    const still = stillest(ours, stop);
    const [a, b] = await Promise.all([stateAt(ours, 'connectionState', 'connected', deadline),
      stateAt(werift, 'connectionState', 'connected', deadline)]);
    stop.done = true;
    out.stillMs = await still;
    out.ours = a && a.at !== null ? Math.round(a.at - ice.at) : null;
    out.werift = b && b.at !== null ? Math.round(b.at - ice.at) : null;
    out.ok = out.ours !== null && out.werift !== null;
    if (!out.ok) {
      const st = await ours.request('stats').catch(() => null);
      out.why = `ours ${a ? a.state : 'pending'}, werift ${b ? b.state : 'pending'}`;
      if (st) out.handshake = st.handshake;
      out.weriftTail = werift.proc.stderrTail.slice(-600);
    }
    return out;
  } finally {
    await Promise.all([werift.close(), ours.close()]);
  }
}

function quantile(sorted, q) {
  if (sorted.length === 0) return null;
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

function summary(results) {
  const done = results.filter((r) => r.ok).map((r) => Math.max(r.ours, r.werift)).sort((x, y) => x - y);
  return {
    handshakes: results.length,
    iceFailed: results.filter((r) => r.ice === null).length,
    completed: done.length,
    ms: { p50: quantile(done, 0.5), p90: quantile(done, 0.9), max: done.length ? done[done.length - 1] : null },
    times: done,
    stillMs: results.filter((r) => r.ok).map((r) => r.stillMs).sort((x, y) => x - y),
    stuck: results.filter((r) => !r.ok && r.ice !== null).map((r) => r.why),
  };
}

const ROLES = (process.env.HANDSHAKE_LOSS_ROLES || 'server,client').split(',').filter((r) => r === 'server' || r === 'client');

for (const role of ROLES) {
  test(`DTLS handshakes at ${LOSS} % loss both ways, we are the ${role}`, async (t) => {
    const defer = cleanupStack(t);
    const net = await createNetwork({ paths: ['eth0'], prefix: `rp-hl-${role[0]}` });
    defer(() => net.down());
    await net.loss('eth0', LOSS, 'both');
    const results = [];
    let next = 0;
    const worker = async () => {
      while (next < COUNT) {
        next++;
        results.push(await handshake(net, role));
      }
    };
    await Promise.all(Array.from({ length: Math.min(PARALLEL, COUNT) }, worker));
    const s = summary(results);
    t.diagnostic(JSON.stringify({ role, loss: LOSS, ...s }));
    // The verdict is on DTLS: a pair whose ICE never connected under the loss (now and then
    // one in a hundred) says nothing about it, as long as most did.
    const started = results.filter((r) => r.ice !== null);
    assert.ok(started.length * 2 >= results.length, `ICE connected for ${started.length} of ${results.length}`);
    const failed = started.filter((r) => !r.ok);
    assert.equal(failed.length, 0, `${failed.length} of ${started.length} handshakes did not complete:\n${JSON.stringify(failed, null, 1)}`);
  });
}
