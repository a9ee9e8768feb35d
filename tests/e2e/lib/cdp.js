'use strict';
// DevTools protocol client over Chromium's --remote-debugging-pipe (fd 3: commands in, fd 4:
// messages out, each a JSON text ended by NUL). The pipe needs no port, so the browser can
// sit in a network namespace while the test drives it from outside.
const { EventEmitter } = require('node:events');

class CdpClient extends EventEmitter {
  constructor(toBrowser, fromBrowser) {
    super();
    this.out = toBrowser;
    this.nextId = 1;
    this.pending = new Map();
    this.closed = false;
    let buf = Buffer.alloc(0);
    fromBrowser.on('data', (chunk) => {
      buf = Buffer.concat([buf, chunk]);
      let end;
      while ((end = buf.indexOf(0)) >= 0) {
        const text = buf.subarray(0, end).toString('utf8');
        buf = buf.subarray(end + 1);
        this.dispatch(JSON.parse(text));
      }
    });
    const onClose = () => this.fail(new Error('DevTools pipe closed'));
    fromBrowser.on('close', onClose);
    fromBrowser.on('error', onClose);
    toBrowser.on('error', onClose);
  }

  dispatch(msg) {
    if (msg.id !== undefined) {
      const p = this.pending.get(msg.id);
      if (!p) return;
      this.pending.delete(msg.id);
      if (msg.error) p.reject(new Error(`${p.method}: ${msg.error.message}${msg.error.data ? ' ' + msg.error.data : ''}`));
      else p.resolve(msg.result);
      return;
    }
    // Events: "<method>" for browser-level ones, "<sessionId>:<method>" for a target's.
    this.emit(msg.sessionId ? `${msg.sessionId}:${msg.method}` : msg.method, msg.params);
  }

  fail(err) {
    if (this.closed) return;
    this.closed = true;
    for (const p of this.pending.values()) p.reject(err);
    this.pending.clear();
    this.emit('disconnected');
  }

  send(method, params = {}, sessionId = undefined, timeoutMs = 30000) {
    if (this.closed) return Promise.reject(new Error(`${method}: DevTools pipe closed`));
    const id = this.nextId++;
    const msg = { id, method, params };
    if (sessionId) msg.sessionId = sessionId;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error(`${method}: no answer within ${timeoutMs} ms`));
      }, timeoutMs);
      this.pending.set(id, {
        method,
        resolve: (v) => { clearTimeout(timer); resolve(v); },
        reject: (e) => { clearTimeout(timer); reject(e); },
      });
      this.out.write(JSON.stringify(msg) + '\0');
    });
  }

  // Resolves with the params of the next event `name` (optionally of one session).
  waitEvent(name, sessionId, timeoutMs = 30000) {
    const key = sessionId ? `${sessionId}:${name}` : name;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.off(key, handler);
        reject(new Error(`no ${name} within ${timeoutMs} ms`));
      }, timeoutMs);
      const handler = (params) => { clearTimeout(timer); resolve(params); };
      this.once(key, handler);
    });
  }
}

module.exports = { CdpClient };
