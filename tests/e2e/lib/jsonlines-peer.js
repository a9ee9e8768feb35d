'use strict';
// The controller side of a peer process driven by JSON lines (lib/peer-runner.js for werift,
// the C++ drivers for ours): numbered requests, their answers, and events by name.
class JsonLinesPeer {
  // label names the peer in errors; closeMs: how long close waits for the answer, then for
  // the process to leave.
  constructor(proc, label, closeMs = { answer: 3000, exit: 1000 }) {
    this.proc = proc;
    this.label = label;
    this.closeMs = closeMs;
    this.nextId = 1;
    this.handlers = new Map();
    this.events = [];
    proc.onOutput((msg) => {
      if (msg && typeof msg === 'object' && msg.event) {
        this.events.push(msg);
        for (const fn of this.handlers.get(msg.event) || []) fn(msg);
      }
    });
  }

  on(event, fn) {
    if (!this.handlers.has(event)) this.handlers.set(event, []);
    this.handlers.get(event).push(fn);
  }

  async request(cmd, args = {}, timeoutMs = 30000) {
    const id = this.nextId++;
    this.proc.write(JSON.stringify({ id, cmd, ...args }));
    const reply = await this.proc.waitFor((m) => m && m.id === id, timeoutMs, `answer to ${cmd}`);
    if (!reply.ok) throw new Error(`${this.label} ${cmd}: ${reply.error}`);
    return reply.result;
  }

  // Resolves with the first event of this name matching pred (already seen or still to come).
  waitEvent(name, pred = () => true, timeoutMs = 20000) {
    const seen = this.events.find((e) => e.event === name && pred(e));
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`${this.label}: no ${name} event within ${timeoutMs} ms; stderr: ${this.proc.stderrTail.slice(-2000)}`)), timeoutMs);
      this.on(name, (e) => {
        if (pred(e)) { clearTimeout(timer); resolve(e); }
      });
    });
  }

  async close() {
    try { await this.request('close', {}, this.closeMs.answer); } catch { /* stopped below anyway */ }
    await this.proc.stop(this.closeMs.exit);
  }
}

module.exports = { JsonLinesPeer };
