'use strict';
// What the service benchmark reads about a process, from /proc only, so any build of the
// binary is measured the same way:
//   CPU       utime + stime of /proc/<pid>/stat: the whole thread group, ended threads included;
//   switches  voluntary + involuntary context switches of every thread: the live ones from
//             /proc/<pid>/task/*/status (the process's own status counts its main thread
//             only), the ended ones from their exit records (thread_exits, taskstats);
//   threads   and RSS from /proc/<pid>/status.
const fs = require('node:fs');
const { execFileSync } = require('node:child_process');
const { spawnGroup } = require('../../tests/e2e/lib/proc');
const { now } = require('../../tests/e2e/lib/clock');

const TICK = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim()) || 100;

// Seconds of CPU of the whole thread group.
function cpuSeconds(pid) {
  const s = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  // The fields after the command name, which may hold blanks and parentheses itself.
  const f = s.slice(s.lastIndexOf(')') + 2).split(' ');
  return (Number(f[11]) + Number(f[12])) / TICK; // utime and stime are fields 14 and 15
}

function statusField(text, key) {
  const m = new RegExp(`^${key}:\\s+(\\d+)`, 'm').exec(text);
  return m ? Number(m[1]) : 0;
}

// {threads, rssMb} of the process.
function usage(pid) {
  const s = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return { threads: statusField(s, 'Threads'), rssMb: statusField(s, 'VmRSS') / 1024 };
}

// Map tid -> {all: voluntary + involuntary switches, inv: involuntary ones} of every live thread.
function threadSwitches(pid) {
  const out = new Map();
  let tids = [];
  try {
    tids = fs.readdirSync(`/proc/${pid}/task`);
  } catch {
    return out;
  }
  for (const tid of tids) {
    try {
      const s = fs.readFileSync(`/proc/${pid}/task/${tid}/status`, 'utf8');
      const inv = statusField(s, 'nonvoluntary_ctxt_switches');
      out.set(Number(tid), { all: statusField(s, 'voluntary_ctxt_switches') + inv, inv });
    } catch {
      // ended between the listing and the read: its exit record has it
    }
  }
  return out;
}

// The exit records of the threads of some processes, from the thread_exits helper (which
// must be started before the measured window opens).
class ExitWatch {
  constructor(helper, pids) {
    this.records = []; // {tid, tgid, all, inv, at}
    this.proc = spawnGroup(helper, pids.map(String), { name: 'thread_exits' });
    this.proc.onOutput((l) => {
      if (l && l.tid) this.records.push({ tid: l.tid, tgid: l.tgid, all: l.nvcsw + l.nivcsw, inv: l.nivcsw, at: now() });
      if (l && l.overrun) this.overruns = (this.overruns || 0) + 1;
    });
  }

  async ready() {
    await this.proc.waitFor((l) => l && l.ready, 10000, 'thread_exits ready');
    return this;
  }

  stop() { return this.proc.stop(500); }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// One measured window of a set of processes: open() then close() give CPU seconds, context
// switches (every thread, ended ones included) and the peak thread count and RSS between,
// sampled every sampleMs.
class Window {
  constructor(pids, exits, { sampleMs = 500 } = {}) {
    this.pids = pids;
    this.exits = exits;
    this.sampleMs = sampleMs;
  }

  snapshot() {
    return this.pids.map((pid) => ({ cpu: cpuSeconds(pid), tasks: threadSwitches(pid), ...usage(pid) }));
  }

  sample() {
    for (const [i, pid] of this.pids.entries()) {
      try {
        const u = usage(pid);
        this.peak[i].threads = Math.max(this.peak[i].threads, u.threads);
        this.peak[i].rssMb = Math.max(this.peak[i].rssMb, u.rssMb);
      } catch { /* gone: close() reports it */ }
    }
  }

  open() {
    this.openedAt = now();
    this.start = this.snapshot();
    this.peak = this.start.map((s) => ({ threads: s.threads, rssMb: s.rssMb }));
    this.timer = setInterval(() => this.sample(), this.sampleMs);
    return this.start;
  }

  // Per process: {cpu, switches and the involuntary ones among them, endedThreads and their
  // endedSwitches, threads (peak), rssMb (peak), start, end, idleThreads}.
  async close() {
    clearInterval(this.timer);
    const end = this.snapshot();
    const closedAt = now();
    const seconds = (closedAt - this.openedAt) / 1000;
    // Exit records come a moment after the exit itself.
    await sleep(300);
    return this.pids.map((pid, i) => {
      const s0 = this.start[i].tasks;
      const s1 = end[i].tasks;
      const none = { all: 0, inv: 0 };
      let switches = 0;
      let involuntary = 0;
      for (const [tid, n] of s1) {
        switches += n.all - (s0.get(tid) || none).all;
        involuntary += n.inv - (s0.get(tid) || none).inv;
      }
      // Threads that ended in the window: their last count, less what they had at its start.
      let ended = 0;
      let endedSwitches = 0;
      for (const r of this.exits.records) {
        if (r.tgid !== pid || r.at < this.openedAt || r.at > closedAt + 100 || s1.has(r.tid)) continue;
        endedSwitches += r.all - (s0.get(r.tid) || none).all;
        involuntary += r.inv - (s0.get(r.tid) || none).inv;
        ended++;
      }
      switches += endedSwitches;
      return {
        seconds,
        cpu: end[i].cpu - this.start[i].cpu,
        switches,
        involuntary,
        endedThreads: ended,
        endedSwitches,
        threads: Math.max(this.peak[i].threads, end[i].threads),
        rssMb: Math.max(this.peak[i].rssMb, end[i].rssMb),
        start: { threads: this.start[i].threads, rssMb: this.start[i].rssMb },
        end: { threads: end[i].threads, rssMb: end[i].rssMb },
        // Threads alive over the whole window that never ran in it.
        idleThreads: [...s1].filter(([tid, n]) => s0.has(tid) && s0.get(tid).all === n.all).length,
      };
    });
  }
}

module.exports = { cpuSeconds, usage, threadSwitches, ExitWatch, Window };
