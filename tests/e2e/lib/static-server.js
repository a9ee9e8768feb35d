#!/usr/bin/env node
// Serves one directory over plain HTTP; run inside a namespace for pages that Chromium opens.
//   static-server.js --dir DIR [--host 127.0.0.1] [--port 0]
// Prints {"ready":true,"port":N}.
'use strict';
const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');

const args = { dir: '.', host: '127.0.0.1', port: '0' };
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; i += 2) args[argv[i].replace(/^--/, '')] = argv[i + 1];
const root = path.resolve(args.dir);
const types = { '.html': 'text/html', '.js': 'text/javascript', '.json': 'application/json', '.css': 'text/css' };

const server = http.createServer((req, res) => {
  const rel = decodeURIComponent(new URL(req.url, 'http://x').pathname);
  const file = path.resolve(root, '.' + rel);
  // Nothing outside the served directory.
  if (file !== root && !file.startsWith(root + path.sep)) {
    res.writeHead(403).end();
    return;
  }
  fs.readFile(file, (err, data) => {
    if (err) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': types[path.extname(file)] || 'application/octet-stream' }).end(data);
  });
});
server.listen(Number(args.port), args.host, () => {
  process.stdout.write(JSON.stringify({ ready: true, port: server.address().port }) + '\n');
});
