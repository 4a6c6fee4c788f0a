'use strict';
// Raw requests over real sockets on 127.0.0.1, answered bytes as Buffers.
const net = require('node:net');

// Sends `bytes` (string or Buffer) and resolves to everything the server
// sent until it closed. Options: host, timeoutMs, endAfterSend (half-close
// after sending).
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

// The Host field a client sends when it connects to `host` and `port`.
function hostField(host, port) {
  return `${net.isIPv6(host) ? `[${host}]` : host}:${port}`;
}

// A GET of `target` (the path after the first "/"), calling the server by
// the address it connects to, as a browser or curl does.
function get(port, target, options = {}) {
  const host = hostField(options.host || '127.0.0.1', port);
  return rawRequest(port, `GET /${target} HTTP/1.1\r\nHost: ${host}\r\n\r\n`, options);
}

// Connects to port (on host, default 127.0.0.1) and closes at once;
// resolves to 'connected' or the error's code ('ECONNREFUSED', 'TIMEOUT').
function probe(port, host = '127.0.0.1') {
  return new Promise((resolve) => {
    const socket = net.connect({ host, port });
    socket.setTimeout(5000, () => socket.destroy(Object.assign(new Error('timeout'), { code: 'TIMEOUT' })));
    socket.on('connect', () => {
      socket.destroy();
      resolve('connected');
    });
    socket.on('error', (error) => resolve(error.code));
  });
}

module.exports = { rawRequest, get, probe, hostField };
