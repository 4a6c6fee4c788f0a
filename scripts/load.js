#!/usr/bin/env node
// Load run: 1, 64 and 512 clients at once, each sending one request per
// connection for a fixed time, against a 1 KiB stored page and a route.
// Every answer is compared byte for byte; anything else counts as an error.
//   node scripts/load.js [seconds per run, default 10] [concurrency ...]
'use strict';
const { startServer } = require('../support/server');
const { ok } = require('../support/responses');
const { exchange, percentile } = require('../support/client');

const seconds = Number(process.argv[2] || 10);
const levels = process.argv.length > 3 ? process.argv.slice(3).map(Number) : [1, 64, 512];

const page = 'p'.repeat(1024);
const targets = [
  { name: '1 KiB page', request: 'GET /page HTTP/1.1\r\nHost: x\r\n\r\n', expected: ok('html', page) },
  { name: 'route', request: 'GET /hello/load HTTP/1.1\r\nHost: x\r\n\r\n', expected: ok('html', 'Hello load') },
];

// One connection: resolves to { ms } when the answer is exact, else
// { error } with the socket error code or a description of the bytes.
async function once(port, { request, expected }) {
  const { bytes, error, ms } = await exchange(port, request, { timeoutMs: 30000 });
  if (error) return { error: error.code || error.message, ms };
  return bytes.equals(expected) ? { ms } : { error: `wrong answer (${bytes.length} bytes)`, ms };
}

async function run(port, target, clients) {
  const until = Date.now() + seconds * 1000;
  const latencies = [];
  const errors = new Map();
  const client = async () => {
    while (Date.now() < until) {
      const { error, ms } = await once(port, target);
      if (error) errors.set(error, (errors.get(error) || 0) + 1);
      else latencies.push(ms);
    }
  };
  await Promise.all(Array.from({ length: clients }, client));
  latencies.sort((a, b) => a - b);
  const errorCount = [...errors.values()].reduce((a, b) => a + b, 0);
  return {
    target: target.name,
    clients,
    answered: latencies.length,
    'per second': Math.round(latencies.length / seconds),
    errors: errorCount,
    'error kinds': [...errors].map(([kind, n]) => `${kind}: ${n}`).join(', ') || '-',
    'p50 ms': percentile(latencies, 50).toFixed(2),
    'p99 ms': percentile(latencies, 99).toFixed(2),
    'max ms': (latencies[latencies.length - 1] || NaN).toFixed(1),
  };
}

async function main() {
  const server = await startServer({
    tree: { 'page.html': page },
    routes: "module.exports = { 'hello/*': (name) => 'Hello ' + name };",
  });
  try {
    const rows = [];
    for (const clients of levels) {
      for (const target of targets) {
        const row = await run(server.port, target, clients);
        rows.push(row);
        console.log(JSON.stringify(row));
      }
    }
    console.table(rows);
  } finally {
    server.stop();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
