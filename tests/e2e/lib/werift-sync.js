'use strict';
// The synchroniser's side of the service's audio connections, as the fake backends of the e2e
// scenarios and of the service benchmark play it: one werift peer per connection id, answering
// the service's offer with RED first (Opus inside, NACK on Opus) and showing every packet to a
// hook as it arrived, before werift unpacks RED.

function waitGathered(pc, timeoutMs = 5000) {
  return new Promise((resolve) => {
    if (pc.iceGatheringState === 'complete') return resolve();
    const timer = setTimeout(resolve, timeoutMs);
    pc.iceGatheringStateChange.subscribe((state) => {
      if (state === 'complete') {
        clearTimeout(timer);
        resolve();
      }
    });
  });
}

const syncAudioCodecs = (werift) => [
  new werift.RTCRtpCodecParameters({ mimeType: 'audio/red', clockRate: 48000, channels: 2, payloadType: 63, parameters: '111/111' }),
  new werift.RTCRtpCodecParameters({ mimeType: 'audio/opus', clockRate: 48000, channels: 2, payloadType: 111, rtcpFeedback: [{ type: 'nack' }] }),
];

// The fake backend's `audio.sync`. Hooks, each optional:
//   created(pc, asid, connectionId)              the peer exists, no description set yet
//   negotiated(pc, asid, connectionId)           the offer is set, the answer not made yet
//   packet(receiver, packet, asid, connectionId) every RTP packet; returning false drops it
// counts, if given, gets the packets that arrived per connection id.
// A second offer on a connection id closes the peer it replaces.
function weriftSynchroniser({ werift, iceServers, addr, peers = new Map(), counts, gatherMs = 5000, created, negotiated, packet }) {
  return {
    peers,
    async answer(asid, connectionId, sdp) {
      const old = peers.get(connectionId);
      if (old) old.close().catch(() => {});
      const pc = new werift.RTCPeerConnection({
        iceServers,
        iceInterfaceAddresses: { udp4: addr },
        iceUseIpv6: false,
        codecs: { audio: syncAudioCodecs(werift) },
      });
      peers.set(connectionId, pc);
      if (counts) counts[connectionId] = counts[connectionId] || 0;
      if (created) created(pc, asid, connectionId);
      await pc.setRemoteDescription({ type: 'offer', sdp });
      if (negotiated) negotiated(pc, asid, connectionId);
      if (packet || counts) {
        for (const r of pc.getReceivers()) {
          const handle = r.handleRtpBySsrc;
          r.handleRtpBySsrc = (p, extensions) => {
            if (packet && packet(r, p, asid, connectionId) === false) return undefined;
            if (counts) counts[connectionId]++;
            return handle.call(r, p, extensions);
          };
        }
      }
      await pc.setLocalDescription(await pc.createAnswer());
      await waitGathered(pc, gatherMs);
      return pc.localDescription.sdp;
    },
    local(asid, connectionId, list) {
      const pc = peers.get(connectionId);
      for (const c of list) {
        if (pc && c && c.candidate) pc.addIceCandidate({ candidate: c.candidate, sdpMid: c.sdpMid, sdpMLineIndex: c.sdpMLineIndex }).catch(() => {});
      }
    },
    remote: () => [],
  };
}

module.exports = { waitGathered, syncAudioCodecs, weriftSynchroniser };
