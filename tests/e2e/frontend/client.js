'use strict';
// The controlling side of attacker.js: numbered commands, answered {id, result} or {id, error}.
class Attacker {
  constructor(proc, timeoutMs = 60000) {
    this.proc = proc;
    this.timeoutMs = timeoutMs;
    this.next = 1;
  }

  async run(cmd, args = {}, timeoutMs = this.timeoutMs) {
    const id = this.next++;
    this.proc.write(JSON.stringify({ id, cmd, ...args }));
    const reply = await this.proc.waitFor((l) => l && l.id === id, timeoutMs, cmd);
    if (reply.error) throw new Error(`${cmd}: ${reply.error}`);
    return reply.result;
  }
}

module.exports = { Attacker };
