'use strict';
// Child processes that lead their own process group (setsid), so that ending one ends
// everything it started; every one still running is killed when the test process exits.
const { spawn } = require('node:child_process');
const readline = require('node:readline');

const live = new Set();

function killGroup(child, signal = 'SIGKILL') {
  if (child.exitCode !== null || child.signalCode !== null) return;
  try {
    process.kill(-child.pid, signal);
  } catch {
    try { child.kill(signal); } catch { /* already gone */ }
  }
}

process.on('exit', () => {
  for (const p of live) killGroup(p.child);
});

class Proc {
  constructor(child, name) {
    this.child = child;
    this.name = name;
    this.stderrTail = '';
    this.exited = new Promise((resolve) => {
      child.on('exit', (code, signal) => {
        live.delete(this);
        resolve({ code, signal });
      });
      // A failed exec (missing program) ends here instead of in 'exit'.
      child.on('error', (error) => {
        live.delete(this);
        this.stderrTail += `\n${error.message}`;
        resolve({ code: null, signal: null, error });
      });
    });
    this.waiters = [];
    this.buffered = [];
    if (child.stdout) {
      readline.createInterface({ input: child.stdout }).on('line', (line) => this.onLine(line));
    }
    if (child.stderr) {
      child.stderr.on('data', (d) => {
        this.stderrTail = (this.stderrTail + d.toString()).slice(-16384);
        if (process.env.STREAMHOP_TEST_VERBOSE) process.stderr.write(`[${name}] ${d}`);
      });
    }
    live.add(this);
  }

  get pid() { return this.child.pid; }

  onLine(line) {
    let value = line;
    try { value = JSON.parse(line); } catch { /* plain text line */ }
    const i = this.waiters.findIndex((w) => w.match(value));
    if (i >= 0) {
      const [w] = this.waiters.splice(i, 1);
      w.resolve(value);
    } else {
      this.buffered.push(value);
      if (this.buffered.length > 1000) this.buffered.shift();
    }
    for (const fn of this.listeners || []) fn(value);
  }

  // Calls fn with every later stdout line (parsed JSON, or the text when it is not JSON).
  onOutput(fn) {
    (this.listeners ||= []).push(fn);
  }

  // Resolves with the first stdout line (already seen or still to come) that match accepts.
  waitFor(match, timeoutMs = 10000, what = 'output') {
    const i = this.buffered.findIndex(match);
    if (i >= 0) return Promise.resolve(this.buffered.splice(i, 1)[0]);
    return new Promise((resolve, reject) => {
      const w = { match, resolve };
      const timer = setTimeout(() => {
        this.waiters.splice(this.waiters.indexOf(w), 1);
        reject(new Error(`${this.name}: no ${what} within ${timeoutMs} ms; stderr: ${this.stderrTail.slice(-2000)}`));
      }, timeoutMs);
      w.resolve = (v) => { clearTimeout(timer); resolve(v); };
      this.waiters.push(w);
      this.exited.then(({ code, signal }) => {
        if (this.waiters.includes(w)) {
          this.waiters.splice(this.waiters.indexOf(w), 1);
          clearTimeout(timer);
          reject(new Error(`${this.name} exited (${code ?? signal}) before ${what}; stderr: ${this.stderrTail.slice(-2000)}`));
        }
      });
    });
  }

  write(line) {
    this.child.stdin.write(line.endsWith('\n') ? line : line + '\n');
  }

  // TERM to the group, KILL after graceMs.
  async stop(graceMs = 2000) {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return this.exited;
    killGroup(this.child, 'SIGTERM');
    const timer = setTimeout(() => killGroup(this.child, 'SIGKILL'), graceMs);
    const r = await this.exited;
    clearTimeout(timer);
    return r;
  }

  kill() {
    killGroup(this.child, 'SIGKILL');
    return this.exited;
  }
}

// spawnGroup(cmd, args, {name, stdio, env, cwd}) -> Proc
function spawnGroup(cmd, args, opts = {}) {
  const child = spawn(cmd, args, {
    stdio: opts.stdio || ['pipe', 'pipe', 'pipe'],
    env: opts.env || process.env,
    cwd: opts.cwd,
    detached: true, // setsid: the child leads a new session and process group
  });
  return new Proc(child, opts.name || cmd);
}

module.exports = { spawnGroup, Proc, killGroup };
