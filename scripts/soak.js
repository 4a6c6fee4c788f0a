#!/usr/bin/env node
// Soak: a server answering many route requests keeps its resident memory
// flat. Usage: node scripts/soak.js [requests=200000] [clients=4]
'use strict';
const fs = require('node:fs');
const net = require('node:net');
const { makeSite, startServer } = require('../test/e2e/helpers');

const total = Number(process.argv[2] || 200000);
const clients = Number(process.argv[3] || 4);

const residentKiB = (pid) => Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);

function request(port, target) {
  return new Promise((resolve, reject) => {
    let size = 0;
    const socket = net.connect({ port, host: '127.0.0.1' }, () => socket.end(`GET /${target} HTTP/1.1\r\n\r\n`));
    socket.on('data', (chunk) => (size += chunk.length));
    socket.on('error', reject);
    socket.on('close', () => resolve(size));
  });
}

async function run(port, count, expectedSize) {
  let next = 0;
  let wrong = 0;
  const worker = async () => {
    while (next < count) {
      const n = next++;
      if ((await request(port, `hello/visitor-${n}`)) !== expectedSize(n)) wrong++;
    }
  };
  await Promise.all(Array.from({ length: clients }, worker));
  return wrong;
}

(async () => {
  const server = await startServer({
    dir: makeSite(),
    routes: `module.exports = { 'hello/*': (name) => 'Hello, ' + name + '! ' + 'x'.repeat(200) };`,
  });
  const header = 'HTTP/1.1 200\r\nContent-Type:text/html;charset=utf-8\r\nCache-Control:no-cache\r\nX-Content-Type-Options:nosniff\r\n\r\n';
  const expectedSize = (n) => header.length + `Hello, visitor-${n}! `.length + 200;
  const warmup = Math.min(10000, total);
  let wrong = await run(server.port, warmup, expectedSize);
  const before = residentKiB(server.pid);
  const started = Date.now();
  wrong += await run(server.port, total, expectedSize);
  const after = residentKiB(server.pid);
  const seconds = (Date.now() - started) / 1000;
  server.stop();
  console.log(`requests: ${total} after ${warmup} warm-up, ${clients} clients, ${seconds.toFixed(1)} s`);
  console.log(`wrong responses: ${wrong}`);
  console.log(`resident memory: ${(before / 1024).toFixed(1)} MiB -> ${(after / 1024).toFixed(1)} MiB, growth ${((after - before) / 1024).toFixed(1)} MiB`);
  process.exitCode = wrong === 0 && after - before < 20 * 1024 ? 0 : 1;
})();
