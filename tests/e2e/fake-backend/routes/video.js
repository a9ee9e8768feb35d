// Castwell video routes and the SFU candidate API of the fake backend.
//
// Every request is recorded by the server. One subscription is one connection of the service
// (its ConnectionId): two paths of one session are two connections, and so is every re-setup of
// a path after a reconnect (same ConnectionId, new subscription). Behaviour is driven through
// backend.video:
//   sfu.offer(params, body)            -> SDP offer text (default: a placeholder offer); body
//                                      carries Id, ConnectionId and NetworkInterfaceId
//   sfu.answer(videoSessionId, sdp, body) called with the service's answer (body.ConnectionId)
//   sfu.candidates(videoSessionId, connectionIds)  -> the SFU's candidates not yet handed out
//   sfu.addCandidates(videoSessionId, list, connectionIds) the service's trickled candidates
//   sfu.firstCandidates(videoSessionId, connectionIds) -> the answer's SFUCandidates
//     connectionIds: every connection subscribed under that video session id, newest last
//     (the SFU API names the video session only)
//   fail[operation] = status           answer that status instead (subscribe, answer, stop,
//                                      healthcheck, gather, candidatesPost, candidatesGet); or a
//                                      function (params, body) -> status, 0 for the normal answer
//   stall[operation] = true            never answer (the request is held until it is aborted);
//                                      or a function (params, body) -> boolean
//   gatherStatus                       status of the long gather request once the service is
//                                      connected or it is held longer than gatherHoldMs (404)
//   statsUrl                           RtcStatsWsUrl of the answer
//   connections                        Map ConnectionId -> {videoSessionId, eventId, iface, starts}
'use strict';

module.exports = (backend) => {
  const v = {
    sfu: null,
    fail: {},
    stall: {},
    gatherStatus: 404,
    gatherHoldMs: 3000,
    statsUrl: '',
    connections: new Map(),
  };
  backend.video = v;

  const held = [];
  const pick = (x, p, body) => (typeof x === 'function' ? x(p, body) : x);
  const guard = (op, res, p = {}, body = {}) => {
    if (pick(v.stall[op], p, body)) {
      held.push(res);
      return true;
    }
    const status = pick(v.fail[op], p, body);
    if (status) {
      res.text(status, `${op} failed`);
      return true;
    }
    return false;
  };
  const connectionsOf = (videoSessionId) =>
    [...v.connections].filter(([, c]) => c.videoSessionId === videoSessionId).map(([id]) => id);

  // Registered before subscribe-sfu: later routes win, and "subscribe-sfu/x" also fits this one.
  backend.route('POST', '/webrtc/webrtc-video/{eventId}/{videoSessionId}', async (req, res, p) => {
    const body = req.json || {};
    if (guard('answer', res, p, body)) return;
    const id = body.Id || p.videoSessionId;
    if (v.sfu && v.sfu.answer) await v.sfu.answer(id, body.SdpAnswer || '', body);
    const first = v.sfu && v.sfu.firstCandidates ? await v.sfu.firstCandidates(id, connectionsOf(id)) : [];
    res.json(200, {
      Id: body.Id || p.videoSessionId,
      ApiUrl: backend.url,
      SfuMediaPipelineId: `pipe-${p.videoSessionId}`,
      SfuWebrtcEndpointId: `wep-${p.videoSessionId}`,
      SfuUri: 'sfu://fake',
      RtcStatsWsUrl: v.statsUrl,
      Height: body.Height || 0,
      SFUCandidates: first,
    });
  });

  backend.route('POST', '/webrtc/webrtc-video/subscribe-sfu/{eventId}', async (req, res, p) => {
    const body = req.json || {};
    if (guard('subscribe', res, p, body)) return;
    if (body.ConnectionId) {
      const c = v.connections.get(body.ConnectionId) || { starts: 0 };
      // A connection keeps its id over re-setups; the newest subscription is the one in use.
      v.connections.delete(body.ConnectionId);
      v.connections.set(body.ConnectionId, {
        ...c, videoSessionId: body.Id, eventId: body.EventId, iface: body.NetworkInterfaceId, starts: c.starts + 1,
      });
    }
    const offer = v.sfu && v.sfu.offer ? await v.sfu.offer(p, body) : placeholderOffer();
    res.json(200, { SdpOffer: offer, SessionId: `s-${body.Id}`, HandleId: `h-${body.ConnectionId}` });
  });

  backend.route('DELETE', '/webrtc/webrtc-video/{videoSessionId}', (req, res, p) => {
    if (guard('stop', res, p)) return;
    res.json(200, {});
  });

  backend.route('GET', '/webrtc/webrtc-video/healthcheck/{videoSessionId}', (req, res, p) => {
    if (guard('healthcheck', res, p)) return;
    res.json(200, 'OK');
  });

  // SFU API (the answer's ApiUrl points back here).
  backend.route('GET', '/webrtc/webrtc-video/gather-candidates/{teamId}/{videoSessionId}', (req, res, p) => {
    if (guard('gather', res, p)) return;
    // A long request: answered later, or dropped when the service gives up on it.
    const t = setTimeout(() => {
      if (v.gatherStatus === 200) res.json(200, {});
      else res.text(v.gatherStatus, 'gathering not available');
    }, v.gatherHoldMs);
    res.on('close', () => clearTimeout(t));
  });

  backend.route('POST', '/webrtc/webrtc-video/candidates/{teamId}/{videoSessionId}', async (req, res, p) => {
    if (guard('candidatesPost', res, p, req.json)) return;
    const list = (req.json && req.json.candidates) || [];
    if (v.sfu && v.sfu.addCandidates) await v.sfu.addCandidates(p.videoSessionId, list, connectionsOf(p.videoSessionId));
    res.json(200, {});
  });

  backend.route('GET', '/webrtc/webrtc-video/candidates/{teamId}/{videoSessionId}', async (req, res, p) => {
    if (guard('candidatesGet', res, p)) return;
    const list = v.sfu && v.sfu.candidates ? await v.sfu.candidates(p.videoSessionId, connectionsOf(p.videoSessionId)) : [];
    res.json(200, { candidates: list });
  });

  v.releaseHeld = () => {
    for (const r of held.splice(0)) r.destroy();
  };
};

function placeholderOffer() {
  return [
    'v=0', 'o=- 1 1 IN IP4 127.0.0.1', 's=-', 't=0 0', 'a=group:BUNDLE 0',
    'm=video 9 UDP/TLS/RTP/SAVPF 98', 'c=IN IP4 0.0.0.0', 'a=mid:0', 'a=sendonly',
    'a=rtpmap:98 H264/90000', 'a=ice-ufrag:fake', 'a=ice-pwd:fakefakefakefakefakefake',
    'a=fingerprint:sha-256 00:00', 'a=setup:actpass', 'a=rtcp-mux', '',
  ].join('\r\n');
}
