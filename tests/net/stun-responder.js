#!/usr/bin/env node
// STUN Binding responder for tests, run inside the far namespace.
//   stun-responder.js [--addr A[,B...]] [--port 3478] [--mode MODE] [--log FILE]
// MODE: answer      success with XOR-MAPPED-ADDRESS of the sender
//       legacy      success with MAPPED-ADDRESS only
//       silent      no answer
//       wrong-txid  success whose transaction id differs from the request's
//       error       Binding error response (400 Bad Request)
// Prints {"ready":true,...} once bound. Each request is appended to the log file as one JSON
// line: {"time","from","to","txid","mode"}. Control lines on stdin, each answered on stdout:
//   {"mode":"silent"}                         change the default mode
//   {"from":"10.200.2.2","mode":"error"}      mode for requests from one source address
//   {"from":"10.200.1.2","mapped":"203.0.113.9"}  report this address to that source
//   {"from":"10.200.1.2","clear":true}        drop that source's overrides
'use strict';
const dgram = require('node:dgram');
const fs = require('node:fs');
const readline = require('node:readline');
const crypto = require('node:crypto');
const net = require('node:net');

const MAGIC = 0x2112a442;
const BINDING_REQUEST = 0x0001;
const BINDING_SUCCESS = 0x0101;
const BINDING_ERROR = 0x0111;
const ATTR_MAPPED_ADDRESS = 0x0001;
const ATTR_ERROR_CODE = 0x0009;
const ATTR_XOR_MAPPED_ADDRESS = 0x0020;
const ATTR_FINGERPRINT = 0x8028;
const MODES = new Set(['answer', 'legacy', 'silent', 'wrong-txid', 'error']);

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function attr(type, value) {
  const padded = Buffer.alloc(4 + Math.ceil(value.length / 4) * 4);
  padded.writeUInt16BE(type, 0);
  padded.writeUInt16BE(value.length, 2);
  value.copy(padded, 4);
  return padded;
}

function ipv4Bytes(ip) {
  return Buffer.from(ip.split('.').map(Number));
}

function mappedAddress(ip, port) {
  const v = Buffer.alloc(8);
  v[1] = 0x01;
  v.writeUInt16BE(port, 2);
  ipv4Bytes(ip).copy(v, 4);
  return attr(ATTR_MAPPED_ADDRESS, v);
}

function xorMappedAddress(ip, port) {
  const v = Buffer.alloc(8);
  v[1] = 0x01;
  v.writeUInt16BE(port ^ (MAGIC >>> 16), 2);
  v.writeUInt32BE((ipv4Bytes(ip).readUInt32BE(0) ^ MAGIC) >>> 0, 4);
  return attr(ATTR_XOR_MAPPED_ADDRESS, v);
}

function errorCode(code, reason) {
  const r = Buffer.from(reason, 'utf8');
  const v = Buffer.alloc(4 + r.length);
  v[2] = Math.floor(code / 100);
  v[3] = code % 100;
  r.copy(v, 4);
  return attr(ATTR_ERROR_CODE, v);
}

// Header, attributes and a FINGERPRINT computed over everything before it.
function message(type, txid, attrs) {
  const body = Buffer.concat(attrs);
  const head = Buffer.alloc(20);
  head.writeUInt16BE(type, 0);
  head.writeUInt16BE(body.length + 8, 2);
  head.writeUInt32BE(MAGIC, 4);
  txid.copy(head, 8);
  const withoutFp = Buffer.concat([head, body]);
  const fp = Buffer.alloc(4);
  fp.writeUInt32BE((crc32(withoutFp) ^ 0x5354554e) >>> 0, 0);
  return Buffer.concat([withoutFp, attr(ATTR_FINGERPRINT, fp)]);
}

// A Binding request: the right type, the magic cookie and a length that matches.
function parseRequest(msg) {
  if (msg.length < 20 || (msg[0] & 0xc0) !== 0) return null;
  if (msg.readUInt32BE(4) !== MAGIC) return null;
  if (msg.readUInt16BE(2) + 20 !== msg.length) return null;
  if (msg.readUInt16BE(0) !== BINDING_REQUEST) return null;
  return { txid: msg.subarray(8, 20) };
}

function buildAnswer(mode, txid, ip, port) {
  switch (mode) {
    case 'answer':
      return message(BINDING_SUCCESS, txid, [xorMappedAddress(ip, port)]);
    case 'legacy':
      return message(BINDING_SUCCESS, txid, [mappedAddress(ip, port)]);
    case 'wrong-txid': {
      let other = crypto.randomBytes(12);
      while (other.equals(txid)) other = crypto.randomBytes(12);
      return message(BINDING_SUCCESS, other, [xorMappedAddress(ip, port)]);
    }
    case 'error':
      return message(BINDING_ERROR, txid, [errorCode(400, 'Bad Request')]);
    default:
      return null;
  }
}

function parseArgs(argv) {
  const out = { addr: '0.0.0.0', port: '3478', mode: 'answer', log: '' };
  for (let i = 0; i < argv.length; i++) {
    const m = /^--([a-z-]+)(?:=(.*))?$/.exec(argv[i]);
    if (!m || !(m[1] in out)) throw new Error(`unknown argument ${argv[i]}`);
    out[m[1]] = m[2] !== undefined ? m[2] : argv[++i];
  }
  return out;
}

function main() {
  const args = parseArgs(process.argv.slice(2));
  if (!MODES.has(args.mode)) throw new Error(`unknown mode ${args.mode}`);
  const port = Number(args.port);
  const addrs = args.addr.split(',').filter(Boolean);
  let defaultMode = args.mode;
  const perSource = new Map(); // source ip -> {mode, mapped}
  const logFd = args.log ? fs.openSync(args.log, 'a') : null;
  const sockets = [];

  const onMessage = (sock, local) => (msg, rinfo) => {
    const req = parseRequest(msg);
    if (!req || rinfo.family !== 'IPv4') return;
    const rule = perSource.get(rinfo.address) || {};
    const mode = rule.mode || defaultMode;
    if (logFd !== null) {
      const rec = {
        time: new Date().toISOString(),
        from: `${rinfo.address}:${rinfo.port}`,
        to: `${local}:${sock.address().port}`,
        txid: req.txid.toString('hex'),
        mode,
      };
      fs.writeSync(logFd, JSON.stringify(rec) + '\n');
    }
    const answer = buildAnswer(mode, req.txid, rule.mapped || rinfo.address, rinfo.port);
    if (answer) sock.send(answer, rinfo.port, rinfo.address);
  };

  let pending = addrs.length;
  for (const local of addrs) {
    const sock = dgram.createSocket('udp4');
    sock.on('message', onMessage(sock, local));
    sock.on('error', (err) => {
      process.stderr.write(`stun-responder: ${local}:${port}: ${err.message}\n`);
      process.exit(1);
    });
    sock.bind(port, local, () => {
      sockets.push(sock);
      if (--pending === 0) {
        const bound = sockets.map((s) => `${s.address().address}:${s.address().port}`);
        process.stdout.write(JSON.stringify({ ready: true, addrs: bound, mode: defaultMode }) + '\n');
      }
    });
  }

  const rl = readline.createInterface({ input: process.stdin });
  rl.on('line', (line) => {
    if (!line.trim()) return;
    let reply;
    try {
      const cmd = JSON.parse(line);
      if (cmd.mode !== undefined && !MODES.has(cmd.mode)) throw new Error(`unknown mode ${cmd.mode}`);
      if (cmd.mapped !== undefined && !net.isIPv4(cmd.mapped)) throw new Error('mapped must be IPv4');
      if (cmd.from !== undefined) {
        if (cmd.clear) perSource.delete(cmd.from);
        else {
          const rule = perSource.get(cmd.from) || {};
          if (cmd.mode !== undefined) rule.mode = cmd.mode;
          if (cmd.mapped !== undefined) rule.mapped = cmd.mapped;
          perSource.set(cmd.from, rule);
        }
      } else if (cmd.mode !== undefined) {
        defaultMode = cmd.mode;
      }
      reply = { ok: true };
    } catch (err) {
      reply = { ok: false, error: err.message };
    }
    process.stdout.write(JSON.stringify(reply) + '\n');
  });
  for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => process.exit(0));
}

if (require.main === module) {
  try {
    main();
  } catch (err) {
    process.stderr.write(`stun-responder: ${err.message}\n`);
    process.exit(2);
  }
}

module.exports = { parseRequest, buildAnswer, crc32 };
