#!/usr/bin/env node
// Tiny UDP echo for checking which path a datagram took.
//   udp-echo.js serve --addr A[,B...] [--port 7000]
//       answers every datagram with {"from":"<src ip>:<src port>","to":"<local ip>","data":...}
//       and prints {"ready":true,"port":N} once bound
//   udp-echo.js probe --bind IP --to IP [--port 7000] [--timeout 1000]
//       sends one datagram from IP, prints the answer; exit 1 when none comes
'use strict';
const dgram = require('node:dgram');

function parseArgs(argv) {
  const out = {};
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (!a.startsWith('--')) throw new Error(`unexpected argument ${a}`);
    out[a.slice(2)] = argv[++i];
  }
  return out;
}

function serve(args) {
  const port = Number(args.port ?? 7000);
  const addrs = String(args.addr ?? '').split(',').filter(Boolean);
  if (addrs.length === 0) throw new Error('serve needs --addr');
  let pending = addrs.length;
  for (const addr of addrs) {
    const sock = dgram.createSocket('udp4');
    sock.on('message', (msg, rinfo) => {
      const reply = JSON.stringify({ from: `${rinfo.address}:${rinfo.port}`, to: addr, data: msg.toString() });
      sock.send(reply, rinfo.port, rinfo.address);
    });
    sock.bind(port, addr, () => {
      if (--pending === 0) process.stdout.write(JSON.stringify({ ready: true, port }) + '\n');
    });
  }
}

function probe(args) {
  const port = Number(args.port ?? 7000);
  const timeout = Number(args.timeout ?? 1000);
  const sock = dgram.createSocket('udp4');
  const timer = setTimeout(() => {
    process.stderr.write(`no answer from ${args.to}:${port} via ${args.bind}\n`);
    process.exit(1);
  }, timeout);
  sock.on('error', (err) => {
    process.stderr.write(`probe failed: ${err.message}\n`);
    process.exit(1);
  });
  sock.on('message', (msg) => {
    clearTimeout(timer);
    process.stdout.write(msg.toString() + '\n');
    sock.close();
  });
  sock.bind(0, args.bind, () => sock.send('probe', port, args.to));
}

const [mode, ...rest] = process.argv.slice(2);
const args = parseArgs(rest);
if (mode === 'serve') serve(args);
else if (mode === 'probe') probe(args);
else {
  process.stderr.write('usage: udp-echo.js serve|probe ...\n');
  process.exit(2);
}
