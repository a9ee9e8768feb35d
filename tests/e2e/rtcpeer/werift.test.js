'use strict';
// Our peer connection against werift over loopback host candidates, inside a namespace that
// has nothing but lo: werift offers audio and we read every packet; we offer H.264 and Opus
// with trickled candidates both ways and werift receives every packet. The two cases put our
// side in both DTLS roles.
const test = require('node:test');
const assert = require('node:assert/strict');
const { createNetwork, startWeriftPeer } = require('../lib');
const { startOurPeer, Trickle, makeH264Clip, cleanupStack, poll, ourRtp } = require('./driver');

const WERIFT_LOOPBACK = {
  iceInterfaceAddresses: { udp4: '127.0.0.1' },
  iceAdditionalHostAddresses: ['127.0.0.1'],
  iceUseIpv6: false,
};
const OPUS = { mimeType: 'audio/opus', clockRate: 48000, channels: 2, payloadType: 111 };
const H264 = {
  mimeType: 'video/H264', clockRate: 90000, payloadType: 102,
  parameters: 'level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f',
  rtcpFeedback: [{ type: 'nack' }, { type: 'nack', parameter: 'pli' }],
};

function setupOf(sdp) {
  const m = /a=setup:(\w+)/.exec(sdp);
  return m && m[1];
}

async function world(t, prefix) {
  const defer = cleanupStack(t);
  const net = await createNetwork({ paths: [], prefix });
  defer(() => net.down());
  return { net, defer };
}

test('werift offers Opus, we answer and read every packet', async (t) => {
  const { net, defer } = await world(t, 'rp-wo');
  const werift = await startWeriftPeer(net.client, { config: { ...WERIFT_LOOPBACK, codecs: { audio: [OPUS] } }, send: ['audio'] });
  defer(() => werift.close());
  const ours = await startOurPeer(net.client, { loopback: true });
  defer(() => ours.close());
  const detail = () => `\nwerift: ${werift.proc.stderrTail.slice(-1500)}\nours: ${ours.proc.stderrTail.slice(-1500)}`;
  try {
    const offer = await werift.request('offer', { media: [{ kind: 'audio', direction: 'sendrecv' }] });
    const answer = await ours.request('answer', { sdp: offer.sdp });
    assert.equal(setupOf(answer.sdp), 'active', 'we answer actpass as the DTLS client');
    assert.match(answer.sdp, /a=candidate:\S+ 1 udp \d+ 127\.0\.0\.1 \d+ typ host/);
    await werift.request('setRemote', { type: 'answer', sdp: answer.sdp });
    await werift.request('startAudio', {});
    await Promise.all([ours.request('waitState', { state: 'connected' }), werift.request('waitConnected', { timeoutMs: 20000 })]);
    const track = await ours.waitEvent('track', (e) => e.kind === 'audio');
    assert.equal(track.mimeType.toLowerCase(), 'audio/opus');
    await poll(async () => {
      const s = await ours.request('stats');
      const tr = s.tracks.find((x) => x.kind === 'audio');
      return { done: tr && tr.packets >= 100, value: tr };
    }, 20000, '100 audio packets');
    const { audioSent } = await werift.request('stopAudio');
    const tr = await poll(async () => {
      const s = await ours.request('stats');
      const x = s.tracks.find((y) => y.kind === 'audio');
      return { done: x.packets >= audioSent, value: x };
    }, 5000, `${audioSent} packets`);
    // Every packet werift wrote, in order, none missing.
    assert.equal(tr.packets, audioSent, JSON.stringify(tr));
    assert.equal(tr.missing, 0);
    assert.equal(tr.reordered, 0);
    const stats = await ours.request('stats');
    const inbound = ourRtp(stats, 'inbound-rtp', 'audio');
    assert.equal(inbound.length, 1);
    assert.equal(inbound[0].packetsReceived, audioSent);
    const pair = Object.values(stats.pc).find((s) => s.type === 'candidate-pair' && s.id === stats.pc.iceTransport.selectedCandidatePairId);
    assert.ok(pair, 'a selected pair');
    assert.equal(stats.pc.iceTransport.dtlsState, 'connected');
    // Closing ends the reader.
    const closed = await ours.request('close');
    assert.deepEqual({ readers: closed.readers, ended: closed.readersEnded, state: closed.state }, { readers: 1, ended: 1, state: 'closed' });
  } catch (err) {
    err.message += detail();
    throw err;
  }
});

test('we offer H.264 and Opus with trickle, werift answers and receives every packet', async (t) => {
  const { net, defer } = await world(t, 'rp-wa');
  const werift = await startWeriftPeer(net.client, { config: { ...WERIFT_LOOPBACK, codecs: { audio: [OPUS], video: [H264] } } });
  defer(() => werift.close());
  const ours = await startOurPeer(net.client, { loopback: true });
  defer(() => ours.close());
  const clip = makeH264Clip();
  const detail = () => `\nwerift: ${werift.proc.stderrTail.slice(-1500)}\nours: ${ours.proc.stderrTail.slice(-1500)}`;
  try {
    // Candidates go out as they come, once the other side has its remote description.
    const toWerift = new Trickle((c) => werift.request('addCandidate', c));
    const toUs = new Trickle((c) => ours.request('addCandidate', c));
    ours.on('candidate', (e) => toWerift.push(e.candidate));
    werift.on('candidate', (e) => toUs.push(e.candidate));

    await ours.request('addTrack', { kind: 'audio' });
    await ours.request('addTrack', { kind: 'video' });
    const offer = await ours.request('offer', { trickle: true });
    assert.doesNotMatch(offer.sdp, /a=candidate:/, 'a trickle offer carries no candidates');
    assert.match(offer.sdp, /a=ice-options:trickle/);
    const answer = await werift.request('answer', { sdp: offer.sdp, trickle: true });
    toWerift.open();
    await ours.request('setRemote', { type: 'answer', sdp: answer.sdp });
    toUs.open();
    // werift answers active, so we are the DTLS server here.
    assert.equal(setupOf(answer.sdp), 'active');
    await Promise.all([ours.request('waitState', { state: 'connected' }), werift.request('waitConnected', { timeoutMs: 20000 })]);
    assert.ok(toWerift.added > 0 && toUs.added > 0, `trickled ${toWerift.added} and ${toUs.added} candidates`);

    await ours.request('send', { kind: 'audio', count: 100, intervalMs: 20 });
    await ours.request('send', { kind: 'video', count: 60, fps: 30, file: clip });
    const done = await Promise.all([ours.waitEvent('sendDone', (e) => e.kind === 'audio', 20000),
      ours.waitEvent('sendDone', (e) => e.kind === 'video', 20000)]);
    const sent = Object.fromEntries(done.map((d) => [d.kind, d.packets]));
    assert.ok(sent.video > 60, `video frames span several packets (${sent.video})`);
    assert.deepEqual(done.map((d) => d.errors), [0, 0]);
    const st = await poll(async () => {
      const s = await werift.request('stats');
      const got = (k) => s.received.filter((r) => r.kind === k).reduce((n, r) => n + r.packets, 0);
      return { done: got('audio') >= sent.audio && got('video') >= sent.video, value: s };
    }, 10000, `werift receiving ${JSON.stringify(sent)}`);
    const by = (k) => st.received.filter((r) => r.kind === k);
    assert.equal(by('audio').length, 1);
    assert.equal(by('video').length, 1);
    assert.equal(by('audio')[0].packets, sent.audio);
    assert.equal(by('video')[0].packets, sent.video);
    assert.equal(by('video')[0].payloadType, 102);
    const ourStats = await ours.request('stats');
    assert.equal(ourRtp(ourStats, 'outbound-rtp', 'audio')[0].packetsSent, sent.audio);
    assert.equal(ourRtp(ourStats, 'outbound-rtp', 'video')[0].packetsSent, sent.video);
    assert.equal(ourStats.pc.iceTransport.srtpCipher, 'SRTP_AEAD_AES_128_GCM');
  } catch (err) {
    err.message += detail();
    throw err;
  }
});
