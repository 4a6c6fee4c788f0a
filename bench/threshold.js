#!/usr/bin/env node
'use strict';
// Where sending from a memory file starts to win: the minimal C server
// against its sendfile form, for whole responses of a ladder of sizes, at 1
// and 64 clients, in rounds that measure the two side by side in both
// orders. Prints per size the median of the per-round ratios (sendfile over
// minimal); the add-on keeps a page in its memory file from the smallest
// size where both ratios reach 1 (memory_file_threshold, src/sizes.h).
//   node bench/threshold.js [--rounds N (9)] [--seconds S (1)] [--sizes KIB,KIB,...]
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const servers = require('./servers');
const { measure, where } = require('./measure');
const { addonResponse, request } = require('./workloads');
const { median } = require('./report');

function parseOptions(argv) {
  const options = { rounds: 9, seconds: 1, sizes: [1, 2, 4, 8, 16, 24, 32, 48, 64, 128] };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--rounds') options.rounds = Number(argv[++i]);
    else if (argv[i] === '--seconds') options.seconds = Number(argv[++i]);
    else if (argv[i] === '--sizes') options.sizes = argv[++i].split(',').map(Number);
    else throw new Error(`unknown option ${argv[i]}`);
  }
  return options;
}

async function main() {
  const options = parseOptions(process.argv.slice(2));
  servers.buildPrograms();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pocket-threshold-'));
  const running = [];
  try {
    const cases = [];
    for (const kib of options.sizes) {
      // The whole response is `kib` KiB, as the threshold counts it.
      const header = addonResponse('size.bin', Buffer.alloc(0)).length;
      const response = addonResponse('size.bin', Buffer.alloc(kib * 1024 - header, 'x'));
      const base = path.join(dir, `${kib}k`);
      fs.writeFileSync(`${base}.response`, response);
      fs.writeFileSync(`${base}.request`, request('size.bin'));
      const minimal = await servers.startAnchor('minimal', `${base}.response`, where.server);
      const sendfile = await servers.startAnchor('sendfile', `${base}.response`, where.server);
      running.push(minimal, sendfile);
      cases.push({ kib, base, minimal, sendfile });
    }
    const ratios = new Map();
    for (let round = 0; round < options.rounds; round++) {
      for (const connections of [1, 64]) {
        for (const c of cases) {
          const pair = round % 2 ? [c.sendfile, c.minimal] : [c.minimal, c.sendfile];
          const [first, second] = pair.map((s) =>
            measure(s.port, `${c.base}.request`, `${c.base}.response`, [], connections, options.seconds),
          );
          const [minimal, sendfile] = round % 2 ? [second, first] : [first, second];
          if (minimal.errors || sendfile.errors) throw new Error(`wrong answers at ${c.kib} KiB`);
          const key = `${c.kib}:${connections}`;
          ratios.set(key, [...(ratios.get(key) || []), sendfile.rps / minimal.rps]);
        }
      }
      process.stderr.write(`round ${round + 1} of ${options.rounds} done\n`);
    }
    console.log('response KiB  sendfile / minimal, 1 client  64 clients');
    let threshold = null;
    for (const c of cases) {
      const [one, many] = [1, 64].map((n) => median(ratios.get(`${c.kib}:${n}`)));
      console.log(`${String(c.kib).padStart(12)}  ${one.toFixed(2).padStart(26)}  ${many.toFixed(2).padStart(10)}`);
      if (one >= 1 && many >= 1) threshold ??= c.kib;
      else threshold = null;
    }
    console.log(
      threshold === null ? 'sendfile does not win at the largest size' : `sendfile wins from ${threshold} KiB on`,
    );
  } finally {
    for (const server of running) await server.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error.stack || error.message);
  process.exit(1);
});
