#!/usr/bin/env node
// A client's offsets WebSocket to the service, run in the client namespace: prints
// {"open":true}, then {"message":text} per message and {"closed":code}; stdin lines are sent.
'use strict';
const readline = require('node:readline');
const WebSocket = require('ws');

const ws = new WebSocket(process.argv[2], { rejectUnauthorized: false });
const emit = (o) => process.stdout.write(JSON.stringify(o) + '\n');
ws.on('open', () => emit({ open: true }));
ws.on('message', (d) => emit({ message: d.toString() }));
ws.on('close', (code) => { emit({ closed: code }); process.exit(0); });
ws.on('error', (e) => emit({ error: e.message }));
readline.createInterface({ input: process.stdin }).on('line', (l) => ws.readyState === 1 && ws.send(l));
