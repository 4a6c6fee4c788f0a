'use strict';
// Shared pieces of the end-to-end tests: temporary sites, a server in a child
// process, and raw requests over real sockets on 127.0.0.1.
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { launch, descriptorCount, residentBytes } = require('../../lib/launcher');

// Makes a temporary folder with static/ filled from `tree`: { 'a/b.html':
// 'text' or Buffer }. Returns the folder (the server's working directory).
function makeSite(tree = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pocket-serve-'));
  const staticDir = path.join(dir, 'static');
  fs.mkdirSync(staticDir);
  for (const [name, contents] of Object.entries(tree)) {
    const file = path.join(staticDir, name);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, contents);
  }
  return dir;
}

// Starts a server in `dir` (default: an empty site). `routes` is the source
// of a module whose export is the route object; `call` is code run with
// `serve` in scope; `command` and `env` are the launcher's options of those
// names. Resolves to the launcher's server handle.
async function startServer({ dir, tree, routes, call, timeoutMs, command, env } = {}) {
  dir = dir || makeSite(tree);
  const options = { cwd: dir, timeoutMs, stderr: 'pipe', command, env };
  if (routes !== undefined) {
    const file = path.join(dir, 'routes.js');
    fs.writeFileSync(file, routes);
    options.routes = file;
  } else if (call !== undefined) {
    options.call = call;
  }
  const server = await launch(options);
  server.dir = dir;
  return server;
}

// Runs serve in `dir` when it is expected to fail before listening; resolves
// to how it ended ({ message, code, name }).
async function expectStartFailure(options) {
  try {
    const server = await startServer(options);
    server.stop();
  } catch (error) {
    if (error.ended) return error.ended;
    throw error;
  }
  throw new Error('serve started listening');
}

// Sends `bytes` (string or Buffer) and resolves to everything the server
// sent until it closed. Options: port, host, timeoutMs, endAfterSend (half-
// close after sending).
function rawRequest(port, bytes, { host = '127.0.0.1', timeoutMs = 15000, endAfterSend = false } = {}) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    const socket = net.connect({ port, host });
    const timer = setTimeout(() => {
      socket.destroy();
      reject(new Error(`no close within ${timeoutMs} ms`));
    }, timeoutMs);
    socket.on('connect', () => {
      if (bytes !== undefined && bytes.length > 0) socket.write(bytes);
      if (endAfterSend) socket.end();
    });
    socket.on('data', (chunk) => chunks.push(chunk));
    socket.on('error', (error) => {
      clearTimeout(timer);
      reject(error);
    });
    socket.on('close', () => {
      clearTimeout(timer);
      resolve(Buffer.concat(chunks));
    });
  });
}

// A GET of `target` (the path after the first "/"), answered bytes as a Buffer.
function get(port, target, options) {
  return rawRequest(port, `GET /${target} HTTP/1.1\r\nHost: x\r\n\r\n`, options);
}

// The Content-Type field value as sent (.mjs files are "js"), and the
// Cache-Control value.
const contentTypes = {
  html: ['text/html;charset=utf-8', 'no-cache'],
  js: ['text/javascript;charset=utf-8', 'max-age=31536000,immutable'],
  css: ['text/css;charset=utf-8', 'max-age=31536000,immutable'],
  svg: ['image/svg+xml;charset=utf-8', 'max-age=31536000,immutable'],
  json: ['application/json;charset=utf-8', 'max-age=31536000,immutable'],
  wasm: ['application/wasm', 'max-age=31536000,immutable'],
  other: ['application/octet-stream;charset=utf-8', 'max-age=31536000,immutable'],
};

// The exact bytes of a 200 response. `kind` is a key of contentTypes.
function ok(kind, body = '') {
  const [type, cache] = contentTypes[kind];
  const head = `HTTP/1.1 200\r\nContent-Type:${type}\r\nCache-Control:${cache}\r\nX-Content-Type-Options:nosniff\r\n\r\n`;
  return Buffer.concat([Buffer.from(head), Buffer.isBuffer(body) ? body : Buffer.from(body)]);
}

const notFound = Buffer.from('HTTP/1.1 404\r\n\r\n');

module.exports = {
  makeSite,
  startServer,
  expectStartFailure,
  rawRequest,
  get,
  ok,
  notFound,
  descriptorCount,
  residentBytes,
};
