'use strict';
// The child side of a werift peer driven by JSON lines: commands on stdin
// ({"id":1,"cmd":"offer",...}), answers ({"id":1,"ok":true,"result":...}) and events
// ({"event":"ready",...}) on stdout.
const readline = require('node:readline');
const dgram = require('node:dgram');
const path = require('node:path');
const { parseRequest, buildAnswer } = require(path.join(__dirname, '../../net/stun-responder.js'));

function emit(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

// werift needs a STUN server (an empty list means a public one) and its gathering waits up
// to 5 s for the answer. A local server that answers every request with an error ends
// gathering at once and adds no server-reflexive candidate. Resolves to its port.
function startRefusingStun() {
  const sock = dgram.createSocket('udp4');
  sock.on('message', (msg, rinfo) => {
    const req = parseRequest(msg);
    if (req) sock.send(buildAnswer('error', req.txid, rinfo.address, rinfo.port), rinfo.port, rinfo.address);
  });
  return new Promise((resolve, reject) => {
    sock.once('error', reject);
    sock.bind(0, '127.0.0.1', () => {
      sock.unref();
      resolve(sock.address().port);
    });
  });
}

// Answers every command line with handlers[cmd](args). Until created() holds, only "create"
// is taken. When stdin ends (the controller went away) onEnd runs and the process leaves.
function serve(handlers, { created, onEnd }) {
  const rl = readline.createInterface({ input: process.stdin });
  rl.on('line', async (line) => {
    if (!line.trim()) return;
    let msg;
    try {
      msg = JSON.parse(line);
    } catch (err) {
      emit({ ok: false, error: `bad command line: ${err.message}` });
      return;
    }
    const { id, cmd, ...args } = msg;
    try {
      const h = handlers[cmd];
      if (!h) throw new Error(`unknown command ${cmd}`);
      if (cmd !== 'create' && !created()) throw new Error('create first');
      emit({ id, ok: true, result: await h(args) });
    } catch (err) {
      emit({ id, ok: false, error: err && err.message ? err.message : String(err) });
    }
  });
  rl.on('close', () => Promise.resolve().then(onEnd).finally(() => process.exit(0)));
  process.on('unhandledRejection', (err) => emit({ event: 'error', error: String((err && err.message) || err) }));
  emit({ event: 'ready', pid: process.pid });
}

module.exports = { emit, startRefusingStun, serve };
