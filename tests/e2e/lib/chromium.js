'use strict';
// Headless Debian Chromium inside a network namespace, driven over the DevTools pipe.
//
//   const browser = await launchChromium({ netns: net.client, loopback: true });
//   const page = await browser.newPage('http://127.0.0.1:8080/peer.html');
//   const value = await page.evaluate((a, b) => a + b, 1, 2);
//   await browser.close();
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnGroup } = require('./proc');
const { CdpClient } = require('./cdp');

const CHROMIUM = process.env.STREAMHOP_CHROMIUM || '/usr/bin/chromium';

// Profiles of browsers not closed by the test (a signal, a crash); their processes are
// killed by proc.js's exit hook, registered before this one.
const profiles = new Set();
process.on('exit', () => {
  for (const dir of profiles) fs.rmSync(dir, { recursive: true, force: true });
});

function chromiumFlags({ userDataDir, loopback, spkiList, args = [] }) {
  const flags = [
    '--headless',
    '--no-sandbox',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    `--user-data-dir=${userDataDir}`,
    '--use-fake-device-for-media-stream',
    '--use-fake-ui-for-media-stream',
  ];
  // With the two fake-media flags, this makes Chromium offer a 127.0.0.1 host candidate.
  if (loopback) flags.push('--allow-loopback-in-peer-connection');
  if (spkiList && spkiList.length) flags.push(`--ignore-certificate-errors-spki-list=${spkiList.join(',')}`);
  flags.push(...args, '--remote-debugging-pipe', 'about:blank');
  return flags;
}

class Page {
  constructor(browser, targetId, sessionId) {
    this.browser = browser;
    this.cdp = browser.cdp;
    this.targetId = targetId;
    this.sessionId = sessionId;
    this.console = [];
    this.cdp.on(`${sessionId}:Runtime.consoleAPICalled`, (p) => {
      this.console.push(`${p.type}: ${p.args.map((a) => a.value ?? a.description ?? '').join(' ')}`);
    });
    this.cdp.on(`${sessionId}:Runtime.exceptionThrown`, (p) => {
      this.console.push(`exception: ${p.exceptionDetails.exception?.description || p.exceptionDetails.text}`);
    });
  }

  send(method, params, timeoutMs) { return this.cdp.send(method, params, this.sessionId, timeoutMs); }

  async navigate(url, timeoutMs = 15000) {
    const loaded = this.cdp.waitEvent('Page.loadEventFired', this.sessionId, timeoutMs);
    const r = await this.send('Page.navigate', { url });
    if (r.errorText) throw new Error(`navigate ${url}: ${r.errorText}`);
    await loaded;
  }

  // evaluate(fn, ...args): runs fn(...args) in the page (args and result as JSON) and awaits
  // a returned promise; evaluate("expression") runs an expression.
  async evaluate(fn, ...args) {
    const expression = typeof fn === 'function' ? `(${fn.toString()})(...${JSON.stringify(args)})` : fn;
    const r = await this.send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true, userGesture: true }, 60000);
    if (r.exceptionDetails) {
      const d = r.exceptionDetails;
      throw new Error(`page: ${d.exception?.description || d.text}`);
    }
    return r.result.value;
  }

  close() { return this.cdp.send('Target.closeTarget', { targetId: this.targetId }); }
}

class Browser {
  constructor(proc, cdp, userDataDir) {
    this.proc = proc;
    this.cdp = cdp;
    this.userDataDir = userDataDir;
  }

  async newPage(url) {
    const { targetId } = await this.cdp.send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await this.cdp.send('Target.attachToTarget', { targetId, flatten: true });
    const page = new Page(this, targetId, sessionId);
    await page.send('Page.enable');
    await page.send('Runtime.enable');
    if (url) await page.navigate(url);
    return page;
  }

  // What Chromium wrote on stderr (last 16 KiB), for failure messages.
  get stderr() { return this.proc.stderrTail; }

  async close() {
    try {
      await this.cdp.send('Browser.close', {}, undefined, 3000);
    } catch { /* killed below anyway */ }
    const timer = setTimeout(() => this.proc.kill(), 3000);
    await this.proc.exited;
    clearTimeout(timer);
    // The whole group: renderers and helpers may outlive the browser process.
    await this.proc.kill();
    fs.rmSync(this.userDataDir, { recursive: true, force: true });
    profiles.delete(this.userDataDir);
  }
}

// launchChromium({netns, loopback, spkiList, args}): netns is required, so that no browser
// ever runs in the root namespace (its DNS, multicast and update traffic would leave the
// machine).
async function launchChromium(opts = {}) {
  if (!opts.netns) throw new Error('launchChromium needs a network namespace');
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'shp-chromium-'));
  profiles.add(userDataDir);
  const flags = chromiumFlags({ userDataDir, loopback: opts.loopback, spkiList: opts.spkiList, args: opts.args });
  const proc = spawnGroup('ip', ['netns', 'exec', opts.netns, CHROMIUM, ...flags], {
    name: `chromium@${opts.netns}`,
    stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'],
    env: { ...process.env, HOME: userDataDir },
  });
  const cdp = new CdpClient(proc.child.stdio[3], proc.child.stdio[4]);
  const browser = new Browser(proc, cdp, userDataDir);
  try {
    const v = await cdp.send('Browser.getVersion', {}, undefined, 30000);
    browser.version = v.product;
  } catch (err) {
    await proc.kill();
    fs.rmSync(userDataDir, { recursive: true, force: true });
    profiles.delete(userDataDir);
    throw new Error(`chromium did not start: ${err.message}; stderr: ${proc.stderrTail.slice(-2000)}`);
  }
  return browser;
}

module.exports = { launchChromium, chromiumFlags, CHROMIUM };
