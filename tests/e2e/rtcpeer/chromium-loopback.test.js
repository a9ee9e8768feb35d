'use strict';
// Our peer connection and headless Chromium on 127.0.0.1, in a namespace with nothing but lo.
const test = require('node:test');
const { chromiumWorld, chromiumCall } = require('./chromium');

const LOOPBACK = { chromium: '127.0.0.1', ours: '127.0.0.1' };

test('Chromium over loopback, both DTLS roles', async (t) => {
  const w = await chromiumWorld(t, { loopback: true, prefix: 'rp-cl' });
  await t.test('Chromium offers, AES-128-GCM', async (st) => st.diagnostic(JSON.stringify(await chromiumCall(w, { chromiumOffers: true, profile: 'SRTP_AEAD_AES_128_GCM', expectAddress: LOOPBACK }))));
  await t.test('we offer, AES-128-CM-HMAC-SHA1-80', async (st) => st.diagnostic(JSON.stringify(await chromiumCall(w, { chromiumOffers: false, profile: 'SRTP_AES128_CM_SHA1_80', expectAddress: LOOPBACK }))));
});
