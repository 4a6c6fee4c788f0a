#!/usr/bin/env node
'use strict';
// What a site costs in memory, with memory files and with them forced off
// (POCKET_SERVE_NO_MEMFD=1): a site of 100 files of 1 MiB, served in
// alternating runs. Per run, once the server listens: its resident memory
// (VmRSS, and RssShmem, the part of it that is shared memory it maps), the
// blocks its memory files hold (which it does not map, so they show in
// neither), and the system's Shmem (/proc/meminfo) against just before the
// start, which counts those blocks too but also whatever else the machine
// does meanwhile. Prints the medians.
//   node bench/memory.js [--runs N (5)] [--files N (100)] [--mib M (1, per file)]
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startServer } = require('../support/server');
const { descriptorList } = require('../support/proc');
const { median } = require('./report');

function parseOptions(argv) {
  const options = { runs: 5, files: 100, mib: 1 };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--runs') options.runs = Number(argv[++i]);
    else if (argv[i] === '--files') options.files = Number(argv[++i]);
    else if (argv[i] === '--mib') options.mib = Number(argv[++i]);
    else throw new Error(`unknown option ${argv[i]}`);
  }
  return options;
}

const kib = (text, field) => Number(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(text)?.[1] ?? NaN) * 1024;
const systemShmem = () => kib(fs.readFileSync('/proc/meminfo', 'utf8'), 'Shmem');

// The bytes the memory files among `pid`'s descriptors hold.
function memoryFileBytes(pid) {
  return descriptorList(pid)
    .filter((d) => /:\/memfd:/.test(d))
    .reduce((sum, d) => sum + fs.statSync(`/proc/${pid}/fd/${d.split(':')[0]}`).blocks * 512, 0);
}

async function measureOnce(dir, forcedOff) {
  const env = { ...process.env };
  if (forcedOff) env.POCKET_SERVE_NO_MEMFD = '1';
  else delete env.POCKET_SERVE_NO_MEMFD;
  const before = systemShmem();
  const server = await startServer({ dir, env });
  try {
    const status = fs.readFileSync(`/proc/${server.pid}/status`, 'utf8');
    return {
      rss: kib(status, 'VmRSS'),
      rssShmem: kib(status, 'RssShmem'),
      files: memoryFileBytes(server.pid),
      shmem: systemShmem() - before,
    };
  } finally {
    server.stop();
    // The next run's Shmem is read once this server's memory is gone.
    if (server.child.exitCode === null && server.child.signalCode === null) {
      await new Promise((resolve) => server.child.once('exit', resolve));
    }
  }
}

async function main() {
  const options = parseOptions(process.argv.slice(2));
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pocket-memory-'));
  try {
    fs.mkdirSync(path.join(dir, 'static'));
    const size = Math.round(options.mib * 1024 * 1024);
    for (let i = 0; i < options.files; i++)
      fs.writeFileSync(path.join(dir, 'static', `f${i}.bin`), Buffer.alloc(size, 33 + (i % 90)));
    const runs = { on: [], off: [] };
    for (let i = 0; i < options.runs; i++) {
      for (const mode of i % 2 ? ['off', 'on'] : ['on', 'off']) runs[mode].push(await measureOnce(dir, mode === 'off'));
    }
    const mib = (bytes) => (bytes / 1024 / 1024).toFixed(1).padStart(8);
    console.log(`${options.files} files x ${mib(size).trim()} MiB, median of ${options.runs} runs each (MiB)`);
    console.log('                  VmRSS  RssShmem  memory files  system Shmem added');
    for (const [mode, label] of [
      ['off', 'forced off  '],
      ['on', 'memory files'],
    ]) {
      const m = (field) => median(runs[mode].map((r) => r[field]));
      console.log(
        `${label}   ${mib(m('rss'))}  ${mib(m('rssShmem'))}      ${mib(m('files'))}            ${mib(m('shmem'))}`,
      );
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error.stack || error.message);
  process.exit(1);
});
