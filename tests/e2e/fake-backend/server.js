#!/usr/bin/env node
// Fake backend: records every request and answers the routes registered on it.
//
//   node server.js --port N [--host 127.0.0.1] [--record FILE] [--tls-cert F --tls-key F]
//   prints {"listening":true,"port":N,"url":"http://127.0.0.1:N"} once bound.
//
// Built in: POST "/log" answers 200; GET "/__requests" lists the record (JSON array, oldest
// first, ?since=<seq> for the newer ones); DELETE "/__requests" empties it; GET "/__connections"
// answers {"open":N}, the connections open besides the one asking; PUT "/__mode" with
// {"route":"PUT /a/b","mode":M} answers that route (after recording it) in mode M from then on:
// "stall" never answers (the connection stays open until the client closes it), "huge-length"
// declares a 100 MB body and sends it, "huge-chunked" sends 100 MB chunked, "gzip-bomb" a
// small gzip body that inflates to 100 MB; mode "" goes back to the route. Every other
// request goes to the routes that the modules in routes/*.js register (each exports
// function (backend, options)); a request no route takes is answered 404 and still recorded.
//
// In-process use:
//   const backend = createBackend({ record: file });
//   backend.route('POST', '/session/stop/{audioSessionId}', (req, res, params) => {
//     res.json(200, {});
//   });
//   const { port } = await backend.listen(0, '127.0.0.1');
'use strict';
const http = require('node:http');
const https = require('node:https');
const fs = require('node:fs');
const path = require('node:path');

const zlib = require('node:zlib');
const { now } = require('../lib/clock');

const MAX_BODY = 16 * 1024 * 1024;
const HUGE = 100 * 1024 * 1024;
const MODES = new Set(['', 'stall', 'huge-length', 'huge-chunked', 'gzip-bomb']);
let bomb = null;

// Writes `total` bytes of JSON-looking filler as fast as the client takes them, until it is
// done or the client goes away.
function pour(res, total) {
  const block = Buffer.alloc(1 << 20, 'a');
  let sent = 0;
  const more = () => {
    while (sent < total && !res.destroyed) {
      const n = Math.min(block.length, total - sent);
      sent += n;
      if (!res.write(n === block.length ? block : block.subarray(0, n))) return;
    }
    if (sent >= total) res.end();
  };
  res.on('drain', more);
  more();
}
const ROUTES_DIR = path.join(__dirname, 'routes');

// "/a/{id}/b" -> matcher giving {id: ...}; a wildcard takes one non-empty segment.
function compilePattern(pattern) {
  const names = [];
  const re = pattern.split('/').map((seg) => {
    const m = /^\{([A-Za-z_][A-Za-z0-9_]*)\}$/.exec(seg);
    if (m) {
      names.push(m[1]);
      return '([^/]+)';
    }
    return seg.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  }).join('/');
  const rx = new RegExp(`^${re}$`);
  return (p) => {
    const m = rx.exec(p);
    if (!m) return null;
    const params = {};
    names.forEach((n, i) => { params[n] = decodeURIComponent(m[i + 1]); });
    return params;
  };
}

function decorate(res) {
  res.json = (status, value, headers = {}) => {
    const body = JSON.stringify(value);
    res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body), ...headers });
    res.end(body);
  };
  res.text = (status, text = '', headers = {}) => {
    res.writeHead(status, { 'content-type': 'text/plain; charset=utf-8', 'content-length': Buffer.byteLength(text), ...headers });
    res.end(text);
  };
  return res;
}

class Backend {
  constructor({ record = '', tls = null } = {}) {
    this.records = [];
    this.seq = 0;
    this.routes = [];
    this.modes = new Map();  // "METHOD /path" -> mode
    this.open = new Set();
    this.recordFd = record ? fs.openSync(record, 'a') : null;
    const handler = (req, res) => this.handle(req, decorate(res));
    this.server = tls ? https.createServer(tls, handler) : http.createServer(handler);
    this.scheme = tls ? 'https' : 'http';
    this.server.on(tls ? 'secureConnection' : 'connection', (sock) => {
      this.open.add(sock);
      sock.on('close', () => this.open.delete(sock));
    });
  }

  // Answers in a mode of __mode; false when the route's own handler answers.
  answerInMode(req, res, url) {
    const mode = this.modes.get(`${req.method} ${url.pathname}`);
    if (!mode) return false;
    if (mode === 'stall') return true;
    if (mode === 'huge-length') {
      res.writeHead(200, { 'content-type': 'application/json', 'content-length': HUGE });
      pour(res, HUGE);
    } else if (mode === 'huge-chunked') {
      res.writeHead(200, { 'content-type': 'application/json' });
      pour(res, HUGE);
    } else if (mode === 'gzip-bomb') {
      bomb = bomb || zlib.gzipSync(Buffer.alloc(HUGE, ' '), { level: 9 });
      res.writeHead(200, { 'content-type': 'application/json', 'content-encoding': 'gzip', 'content-length': bomb.length });
      res.end(bomb);
    }
    return true;
  }

  // route(method, pattern, handler(req, res, params)); req.body (Buffer), req.text and req.json
  // (undefined when the body is not JSON) are set. Later registrations win over earlier ones.
  route(method, pattern, handler) {
    this.routes.unshift({ method: method.toUpperCase(), match: compilePattern(pattern), handler });
  }

  requests(since = 0) {
    return this.records.filter((r) => r.seq > since);
  }

  clear() {
    this.records = [];
  }

  record(req, url, body) {
    let json;
    const text = body.toString('utf8');
    if (text) {
      try { json = JSON.parse(text); } catch { /* not JSON */ }
    }
    const rec = {
      seq: ++this.seq,
      time: new Date().toISOString(),
      at: now(),
      method: req.method,
      path: url.pathname,
      query: url.search ? url.search.slice(1) : '',
      headers: req.headers,
      body: text,
    };
    if (json !== undefined) rec.json = json;
    this.records.push(rec);
    if (this.recordFd !== null) fs.writeSync(this.recordFd, JSON.stringify(rec) + '\n');
    return { text, json };
  }

  handle(req, res) {
    const chunks = [];
    let size = 0;
    let tooLarge = false;
    req.on('data', (c) => {
      size += c.length;
      if (size > MAX_BODY) tooLarge = true;
      else chunks.push(c);
    });
    req.on('end', async () => {
      const url = new URL(req.url, 'http://backend');
      if (url.pathname === '/__requests') {
        if (req.method === 'GET') res.json(200, this.requests(Number(url.searchParams.get('since') || 0)));
        else if (req.method === 'DELETE') { this.clear(); res.json(200, {}); }
        else res.text(405);
        return;
      }
      if (url.pathname === '/__connections' && req.method === 'GET') {
        res.json(200, { open: this.open.size - 1 });
        return;
      }
      if (url.pathname === '/__mode' && req.method === 'PUT') {
        let m;
        try { m = JSON.parse(Buffer.concat(chunks).toString('utf8')); } catch { /* below */ }
        if (!m || typeof m.route !== 'string' || !MODES.has(m.mode)) {
          res.text(400, 'want {"route":"METHOD /path","mode":one of stall, huge-length, huge-chunked, gzip-bomb, ""}');
          return;
        }
        if (m.mode) this.modes.set(m.route, m.mode);
        else this.modes.delete(m.route);
        res.json(200, {});
        return;
      }
      req.body = Buffer.concat(chunks);
      const { text, json } = this.record(req, url, req.body);
      if (tooLarge) {
        res.text(413, 'request body too large');
        return;
      }
      if (this.answerInMode(req, res, url)) return;
      req.text = text;
      req.json = json;
      req.pathname = url.pathname;
      req.query = url.searchParams;
      try {
        for (const r of this.routes) {
          if (r.method !== req.method) continue;
          const params = r.match(url.pathname);
          if (params) {
            await r.handler(req, res, params);
            return;
          }
        }
        res.json(404, { error: `no route for ${req.method} ${url.pathname}` });
      } catch (err) {
        if (!res.headersSent) res.json(500, { error: String(err && err.message || err) });
        else res.destroy();
      }
    });
  }

  listen(port = 0, host = '127.0.0.1') {
    return new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(port, host, () => {
        const a = this.server.address();
        this.port = a.port;
        this.url = `${this.scheme}://${host.includes(':') ? `[${host}]` : host}:${a.port}`;
        resolve({ port: a.port, url: this.url });
      });
    });
  }

  close() {
    return new Promise((resolve) => {
      this.server.close(() => resolve());
      this.server.closeAllConnections?.();
      if (this.recordFd !== null) {
        fs.closeSync(this.recordFd);
        this.recordFd = null;
      }
    });
  }
}

function loadRouteModules(backend, options) {
  if (!fs.existsSync(ROUTES_DIR)) return;
  for (const f of fs.readdirSync(ROUTES_DIR).filter((x) => x.endsWith('.js')).sort()) {
    require(path.join(ROUTES_DIR, f))(backend, options);
  }
}

// createBackend({record, tls: {cert, key}, routes: true}); routes false skips routes/*.js.
function createBackend(options = {}) {
  const backend = new Backend(options);
  backend.route('POST', '/log', (req, res) => res.json(200, {}));
  if (options.routes !== false) loadRouteModules(backend, options);
  return backend;
}

function parseArgs(argv) {
  const out = { port: '0', host: '127.0.0.1', record: '', 'tls-cert': '', 'tls-key': '' };
  for (let i = 0; i < argv.length; i++) {
    const m = /^--([a-z-]+)(?:=(.*))?$/.exec(argv[i]);
    if (!m || !(m[1] in out)) throw new Error(`unknown argument ${argv[i]}`);
    out[m[1]] = m[2] !== undefined ? m[2] : argv[++i];
  }
  return out;
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  let tls = null;
  if (args['tls-cert'] || args['tls-key']) {
    tls = { cert: fs.readFileSync(args['tls-cert']), key: fs.readFileSync(args['tls-key']) };
  }
  const backend = createBackend({ record: args.record, tls });
  const { port, url } = await backend.listen(Number(args.port), args.host);
  process.stdout.write(JSON.stringify({ listening: true, port, url }) + '\n');
  for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => backend.close().then(() => process.exit(0)));
}

if (require.main === module) {
  main().catch((err) => {
    process.stderr.write(`fake-backend: ${err.message}\n`);
    process.exit(1);
  });
}

module.exports = { createBackend, Backend, compilePattern };
