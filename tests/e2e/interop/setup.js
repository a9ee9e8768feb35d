'use strict';
// A fresh namespace with only lo up, the test pages served inside it, and a browser.
const fs = require('node:fs');
const path = require('node:path');
const { createNetwork, nodeInNs, launchChromium, CHROMIUM } = require('../lib');

function requireChromium() {
  if (!fs.existsSync(CHROMIUM)) {
    process.stdout.write(`skipped: no ${CHROMIUM}\n`);
    process.exit(77);
  }
}

async function loopbackWorld(t, prefix) {
  requireChromium();
  const net = await createNetwork({ paths: [], prefix });
  t.after(() => net.down());
  const server = nodeInNs(net.client, path.join(__dirname, '../lib/static-server.js'),
    ['--dir', path.join(__dirname, 'pages')]);
  t.after(() => server.kill());
  const { port } = await server.waitFor((m) => m && m.ready, 30000, 'page server');
  const browser = await launchChromium({ netns: net.client, loopback: true });
  t.after(() => browser.close());
  const page = await browser.newPage(`http://127.0.0.1:${port}/peer.html`);
  return { net, browser, page };
}

module.exports = { loopbackWorld };
