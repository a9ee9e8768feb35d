// Castwell video routes and the SFU candidate API of the fake backend.
//
// Every request is recorded by the server. Behaviour is driven through backend.video:
//   sfu.offer(params, body)            -> SDP offer text (default: a placeholder offer)
//   sfu.answer(videoSessionId, sdp)     called with the service's answer
//   sfu.candidates(videoSessionId)      -> the SFU's candidates not yet handed out (polled)
//   sfu.addCandidates(videoSessionId, list) the service's trickled candidates
//   sfu.firstCandidates(videoSessionId) -> the answer's SFUCandidates
//   fail[operation] = status           answer that status instead (subscribe, answer, stop,
//                                      healthcheck, gather, candidatesPost, candidatesGet)
//   stall[operation] = true            never answer (the request is held until it is aborted)
//   gatherStatus                       status of the long gather request once the service is
//                                      connected or it is held longer than gatherHoldMs (404)
//   statsUrl                           RtcStatsWsUrl of the answer
'use strict';

module.exports = (backend) => {
  const v = {
    sfu: null,
    fail: {},
    stall: {},
    gatherStatus: 404,
    gatherHoldMs: 3000,
    statsUrl: '',
  };
  backend.video = v;

  const held = [];
  const guard = (op, res) => {
    if (v.stall[op]) {
      held.push(res);
      return true;
    }
    if (v.fail[op]) {
      res.text(v.fail[op], `${op} failed`);
      return true;
    }
    return false;
  };

  // Registered before subscribe-sfu: later routes win, and "subscribe-sfu/x" also fits this one.
  backend.route('POST', '/webrtc/webrtc-video/{eventId}/{videoSessionId}', async (req, res, p) => {
    if (guard('answer', res)) return;
    const body = req.json || {};
    if (v.sfu && v.sfu.answer) await v.sfu.answer(body.Id || p.videoSessionId, body.SdpAnswer || '', body);
    const first = v.sfu && v.sfu.firstCandidates ? await v.sfu.firstCandidates(body.Id || p.videoSessionId) : [];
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
    if (guard('subscribe', res)) return;
    const body = req.json || {};
    const offer = v.sfu && v.sfu.offer ? await v.sfu.offer(p, body) : placeholderOffer();
    res.json(200, { SdpOffer: offer, SessionId: `s-${body.Id}`, HandleId: `h-${body.ConnectionId}` });
  });

  backend.route('DELETE', '/webrtc/webrtc-video/{videoSessionId}', (req, res) => {
    if (guard('stop', res)) return;
    res.json(200, {});
  });

  backend.route('GET', '/webrtc/webrtc-video/healthcheck/{videoSessionId}', (req, res) => {
    if (guard('healthcheck', res)) return;
    res.json(200, 'OK');
  });

  // SFU API (the answer's ApiUrl points back here).
  backend.route('GET', '/webrtc/webrtc-video/gather-candidates/{teamId}/{videoSessionId}', (req, res) => {
    if (guard('gather', res)) return;
    // A long request: answered later, or dropped when the service gives up on it.
    const t = setTimeout(() => {
      if (v.gatherStatus === 200) res.json(200, {});
      else res.text(v.gatherStatus, 'gathering not available');
    }, v.gatherHoldMs);
    res.on('close', () => clearTimeout(t));
  });

  backend.route('POST', '/webrtc/webrtc-video/candidates/{teamId}/{videoSessionId}', async (req, res, p) => {
    if (guard('candidatesPost', res)) return;
    const list = (req.json && req.json.candidates) || [];
    if (v.sfu && v.sfu.addCandidates) await v.sfu.addCandidates(p.videoSessionId, list);
    res.json(200, {});
  });

  backend.route('GET', '/webrtc/webrtc-video/candidates/{teamId}/{videoSessionId}', async (req, res, p) => {
    if (guard('candidatesGet', res)) return;
    const list = v.sfu && v.sfu.candidates ? await v.sfu.candidates(p.videoSessionId) : [];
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
