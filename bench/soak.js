#!/usr/bin/env node
// Soak: a server answering many route requests keeps its resident memory
// flat. Usage: node bench/soak.js [requests=200000] [clients=4]
'use strict';
const { makeSite, startServer } = require('../support/server');
const { rawRequest } = require('../support/client');
const { ok } = require('../support/responses');
const { residentBytes } = require('../support/proc');

const total = Number(process.argv[2] || 200000);
const clients = Number(process.argv[3] || 4);

const greeting = (name) => 'Hello, ' + name + '! ' + 'x'.repeat(200);
const mib = (bytes) => (bytes / 1048576).toFixed(1);

// Sends `count` route requests over `clients` connections at a time; returns
// how many answers were not byte for byte the expected ones.
async function run(port, count) {
  let next = 0;
  let wrong = 0;
  const client = async () => {
    while (next < count) {
      const name = `visitor-${next++}`;
      const answer = await rawRequest(port, `GET /hello/${name} HTTP/1.1\r\n\r\n`, { endAfterSend: true });
      if (!answer.equals(ok('html', greeting(name)))) wrong++;
    }
  };
  await Promise.all(Array.from({ length: clients }, client));
  return wrong;
}

(async () => {
  const server = await startServer({
    dir: makeSite(),
    routes: `module.exports = { 'hello/*': (name) => 'Hello, ' + name + '! ' + 'x'.repeat(200) };`,
  });
  const warmup = Math.min(10000, total);
  let wrong = await run(server.port, warmup);
  const before = residentBytes(server.pid);
  const started = Date.now();
  wrong += await run(server.port, total);
  const after = residentBytes(server.pid);
  const seconds = (Date.now() - started) / 1000;
  server.stop();
  console.log(`requests: ${total} after ${warmup} warm-up, ${clients} clients, ${seconds.toFixed(1)} s`);
  console.log(`wrong responses: ${wrong}`);
  console.log(`resident memory: ${mib(before)} MiB -> ${mib(after)} MiB, growth ${mib(after - before)} MiB`);
  process.exitCode = wrong === 0 && after - before < 20 * 1048576 ? 0 : 1;
})();
