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

// world.defer(fn): cleanups run last-in first-out after the test, the network last of all.
async function loopbackWorld(t, prefix) {
  requireChromium();
  const cleanups = [];
  const defer = (fn) => cleanups.push(fn);
  t.after(async () => {
    for (const fn of cleanups.reverse()) {
      try { await fn(); } catch (err) { process.stderr.write(`cleanup: ${err.message}\n`); }
    }
  });
  const net = await createNetwork({ paths: [], prefix });
  defer(() => net.down());
  const server = nodeInNs(net.client, path.join(__dirname, '../lib/static-server.js'),
    ['--dir', path.join(__dirname, 'pages')]);
  defer(() => server.kill());
  const { port } = await server.waitFor((m) => m && m.ready, 30000, 'page server');
  const browser = await launchChromium({ netns: net.client, loopback: true });
  defer(() => browser.close());
  const page = await browser.newPage(`http://127.0.0.1:${port}/peer.html`);
  return { net, browser, page, defer };
}

module.exports = { loopbackWorld };
