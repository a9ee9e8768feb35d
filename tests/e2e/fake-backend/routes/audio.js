// Castwell audio routes, the synchroniser candidate API and the audio WebSocket servers of the
// fake backend (statistics uplink and per-event offsets sockets).
//
// Every HTTP request is recorded by the server; the WebSocket servers keep their own record.
// Behaviour is driven through backend.audio:
//   events                       [{audioSessionId, eventId, teamId, connectionGroup, apiUrl}] of the
//                                start answer (apiUrl defaults to the backend's own URL)
//   wsUrls, wsUrl                "WsUrls" / "WsUrl" of the answer; offsetsUrl(asid) gives this
//                                backend's offsets socket for an event
//   statsUrl, mediaWorkflow      "RtcStatsWsUrl" and "MediaWorkflow" of the answer
//   sync.answer(asid, connectionId, offerSdp, body) -> answer SDP (async); the synchroniser peer
//   sync.remote(asid, connectionId) -> candidates not handed out yet (polled by the service)
//   sync.local(asid, connectionId, list) the service's posted candidates
//   fail[op] = status            answer that status (start, add, stop, gather, candidatesPost,
//                                candidatesGet); stall[op] = true: never answer; either may be a
//                                function (req, params) giving the value per request
//   events may also be a function (start request body) giving that request's events
//   answers(n)                   how many SDP answers add-network-connection returns (default 1)
//   stats.messages               text messages of the uplink, with the query of their socket
//   offsets.sockets              [{asid, query, messages, socket}] one per dialled offsets socket;
//                                offsets.send(asid, text) writes to every socket of that event
'use strict';
const { WebSocketServer } = require('ws');

module.exports = (backend) => {
  const a = {
    events: [],
    wsUrls: null,
    wsUrl: '',
    statsUrl: '',
    mediaWorkflow: { workflow: 'fake' },
    sync: null,
    fail: {},
    stall: {},
    answers: () => 1,
    stats: { messages: [], sockets: 0 },
    offsets: { sockets: [] },
  };
  backend.audio = a;
  const wsBase = () => backend.url.replace(/^http/, 'ws');
  a.offsetsUrl = (asid) => `${wsBase()}/offsets/${encodeURIComponent(asid)}?token=t`;
  a.statsUrlOf = () => `${wsBase()}/stats`;
  a.offsets.send = (asid, text) => {
    for (const s of a.offsets.sockets) if (s.asid === asid && s.socket.readyState === 1) s.socket.send(text);
  };

  const held = [];
  const valueOf = (v, req, params) => (typeof v === 'function' ? v(req, params || {}) : v);
  const guard = (op, res, req, params) => {
    if (valueOf(a.stall[op], req, params)) {
      held.push(res);
      return true;
    }
    const status = valueOf(a.fail[op], req, params);
    if (status) {
      res.text(status, `${op} failed`);
      return true;
    }
    return false;
  };

  backend.route('PUT', '/media-mixing/media-workflow', (req, res) => {
    if (guard('start', res, req)) return;
    const body = (req.json && req.json.Body) || req.json || {};
    const answers = valueOf(a.events, body).map((e) => ({
      audioSessionId: e.audioSessionId,
      apiUrl: e.apiUrl || backend.url,
      connectionID: '',
      connectionGroup: e.connectionGroup || '',
      sdp: '',
      type: 'answer',
      eventId: e.eventId || '',
      teamId: e.teamId || '',
    }));
    res.json(200, {
      SdpAnswer: '',
      MediaWorkflow: a.mediaWorkflow,
      AudioSessionId: body.AudioSessionId || '',
      SdpAnswers: answers,
      WsUrl: a.wsUrl,
      WsUrls: a.wsUrls,
      RtcStatsWsUrl: a.statsUrl,
      ApiUrl: backend.url,
      SoundcheckReviewUrl: 'https://soundcheck.test/review',
      SoundcheckUploadUrl: 'https://soundcheck.test/upload',
    });
  });

  backend.route('POST', '/media-mixing/add-network-connection', async (req, res) => {
    if (guard('add', res, req)) return;
    const body = req.json || {};
    const offer = (body.SdpOffers && body.SdpOffers[0]) || {};
    const sdp = a.sync && a.sync.answer ? await a.sync.answer(body.AudioSessionId, offer.connectionID, offer.sdp, body) : '';
    const n = a.answers(body);
    const list = [];
    for (let i = 0; i < n; i++) {
      list.push({ audioSessionId: body.AudioSessionId, apiUrl: backend.url, connectionID: offer.connectionID || '', connectionGroup: '', sdp, type: 'answer', eventId: body.EventId || '', teamId: body.TeamId || '' });
    }
    res.json(200, list);
  });

  backend.route('POST', '/session/stop/{audioSessionId}', (req, res, p) => {
    if (guard('stop', res, req, p)) return;
    res.json(200, {});
  });

  backend.route('GET', '/session/gather-candidates/{audioSessionId}', (req, res, p) => {
    if (guard('gather', res, req, p)) return;
    res.json(200, {});
  });

  backend.route('POST', '/session/candidates/{audioSessionId}', async (req, res, p) => {
    if (guard('candidatesPost', res, req, p)) return;
    const list = (req.json && req.json.Candidates) || [];
    if (a.sync && a.sync.local) await a.sync.local(p.audioSessionId, req.query.get('connectionId'), list);
    res.json(200, {});
  });

  backend.route('GET', '/session/candidates/{audioSessionId}', async (req, res, p) => {
    if (guard('candidatesGet', res, req, p)) return;
    const list = a.sync && a.sync.remote ? await a.sync.remote(p.audioSessionId, req.query.get('connectionId')) : [];
    res.json(200, { Candidates: list });
  });

  // WebSocket servers on the same port: "/stats" (the uplink) and "/offsets/{asid}".
  const wss = new WebSocketServer({ noServer: true });
  backend.server.on('upgrade', (req, socket, head) => {
    const url = new URL(req.url, 'http://backend');
    const m = /^\/offsets\/([^/]+)$/.exec(url.pathname);
    if (url.pathname !== '/stats' && !m) return;
    wss.handleUpgrade(req, socket, head, (ws) => {
      if (m) {
        const entry = { asid: decodeURIComponent(m[1]), query: url.search.slice(1), messages: [], socket: ws };
        a.offsets.sockets.push(entry);
        ws.on('message', (data) => entry.messages.push(data.toString()));
      } else {
        a.stats.sockets++;
        ws.on('message', (data) => a.stats.messages.push({ query: url.search.slice(1), text: data.toString() }));
      }
      ws.on('error', () => {});
    });
  });
};
