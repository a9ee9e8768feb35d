'use strict';
// Our peer connection on the client end of a veth path, headless Chromium on the far end.
const test = require('node:test');
const { chromiumWorld, chromiumCall } = require('./chromium');

test('Chromium across a veth path, both DTLS roles', async (t) => {
  const w = await chromiumWorld(t, { loopback: false, prefix: 'rp-cv' });
  const p = w.net.info.paths[0];
  const addrs = { chromium: p.farAddr, ours: p.addr };
  await t.test('Chromium offers, AES-128-CM-HMAC-SHA1-80', async (st) => st.diagnostic(JSON.stringify(await chromiumCall(w, { chromiumOffers: true, profile: 'SRTP_AES128_CM_SHA1_80', expectAddress: addrs }))));
  await t.test('we offer, AES-128-GCM', async (st) => st.diagnostic(JSON.stringify(await chromiumCall(w, { chromiumOffers: false, profile: 'SRTP_AEAD_AES_128_GCM', expectAddress: addrs }))));
});
