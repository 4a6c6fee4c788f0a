'use strict';
// Raw requests over real sockets on 127.0.0.1, answered bytes as Buffers,
// for the tests, the scripts and the bench alike.
const net = require('node:net');

// Sends `bytes` (string or Buffer; nothing when empty or undefined) and
// resolves, once the connection is closed, to { bytes, error, ms, sentMs }:
// all the server sent, the socket's error if there was one (a reset, or
// "timed out" after `timeoutMs`), the milliseconds from the connect call to
// the close, and to the sending of `bytes` (a loaded machine may run this
// process late, and a client that sends late may rightly be dropped while
// others wait). It never rejects. Options: host, timeoutMs, end (half-close
// after sending), onSocket (given the socket once connected).
function exchange(port, bytes, { host = '127.0.0.1', timeoutMs = 20000, end = false, onSocket } = {}) {
  return new Promise((resolve) => {
    const started = process.hrtime.bigint();
    const chunks = [];
    let error;
    let sentMs;
    const socket = net.connect({ port, host });
    const timer = setTimeout(() => {
      error = Object.assign(new Error(`no close within ${timeoutMs} ms`), { code: 'TIMEOUT' });
      socket.destroy();
    }, timeoutMs);
    socket.on('connect', () => {
      if (bytes !== undefined && bytes.length > 0) {
        sentMs = Number(process.hrtime.bigint() - started) / 1e6;
        socket.write(bytes);
      }
      if (end) socket.end();
      if (onSocket) onSocket(socket);
    });
    socket.on('data', (chunk) => chunks.push(chunk));
    socket.on('error', (e) => (error = error || e));
    socket.on('close', () => {
      clearTimeout(timer);
      const ms = Number(process.hrtime.bigint() - started) / 1e6;
      resolve({ bytes: Buffer.concat(chunks), error, ms, sentMs });
    });
  });
}

// Like exchange, but resolves to the bytes alone and rejects with the
// error. Options: host, timeoutMs, endAfterSend (half-close after sending).
async function rawRequest(port, bytes, { host, timeoutMs = 15000, endAfterSend = false } = {}) {
  const { bytes: answer, error } = await exchange(port, bytes, { host, timeoutMs, end: endAfterSend });
  if (error) throw error;
  return answer;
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

// A port that nothing listens on right now (on `host`).
async function freePort(host = '127.0.0.1') {
  const server = net.createServer();
  await new Promise((resolve, reject) => server.on('error', reject).listen(0, host, resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// The `p`th percentile of the ascending `sorted` (nearest rank); NaN when
// there are none.
function percentile(sorted, p) {
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1))];
}

module.exports = { exchange, rawRequest, get, probe, hostField, freePort, percentile };
