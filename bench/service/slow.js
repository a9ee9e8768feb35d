#!/usr/bin/env node
// Opens many audio starts at once against the service, run inside the client namespace; the
// far side holds their backend calls back, so they all stay open until it releases them.
//
//   slow.js --port N --count C --cookie COOKIE --offer FILE
// Prints {"sent":C} once every request is written, then {"answered":C,"statuses":{...}} when
// the last answer came, and leaves.
'use strict';
const fs = require('node:fs');
const https = require('node:https');

const args = { port: '0', count: '300', cookie: '', offer: '' };
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const count = Number(args.count);
const offer = fs.readFileSync(args.offer, 'utf8');
const emit = (o) => process.stdout.write(JSON.stringify(o) + '\n');

// The service's certificate is self-signed and made at start: nothing to pin it to here.
const agent = new https.Agent({ keepAlive: false, maxSockets: Infinity, rejectUnauthorized: false });
const statuses = {};
let written = 0;
let answered = 0;

function done(status) {
  statuses[status] = (statuses[status] || 0) + 1;
  if (++answered === count) {
    emit({ answered, statuses });
    process.exit(0);
  }
}

for (let i = 0; i < count; i++) {
  const body = JSON.stringify({
    Body: {
      AudioSessionId: `slow-${i}`, EventId: 'ev-slow', TeamId: 'team-slow', OrganisationId: 'org-1', SdpOffer: offer,
      SdpOffers: [{ connectionID: '', connectionGroup: 'grp', sdp: offer, type: 'offer' }],
    },
  });
  const req = https.request({
    host: '127.0.0.1', port: Number(args.port), path: '/media-mixing/media-workflow', method: 'PUT', agent,
    headers: {
      Origin: 'https://app.streamhop.test', Cookie: args.cookie,
      'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body),
    },
  }, (res) => {
    res.resume();
    res.on('end', () => done(res.statusCode));
  });
  req.on('error', (err) => done(`error: ${err.code || err.message}`));
  req.end(body, () => {
    if (++written === count) emit({ sent: written });
  });
}
