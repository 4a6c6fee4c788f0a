'use strict';
// Start-up bench: a static/ tree of many files; the time from serve being
// called to its onListening against cat reading the same files into
// /dev/null, and the resident memory serve adds against the content size.
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { hasEnded } = require('../support/proc');

const childScript = path.join(__dirname, '..', 'lib', 'child.js');
const now = () => performance.now();
const pause = (ms) => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);

// `files` files in folders of 100, sizes spread around the mean so the total
// is about `mib` MiB; text with some multi-byte UTF-8 in it.
function makeTree(dir, files, mib) {
  const mean = Math.floor((mib * 1024 * 1024) / files);
  const pattern = Buffer.from(
    '<p>Lorem ipsum dolor sit amet, caf\u00e9 na\u00efve \u2014 \u{1F600} consectetur.</p>\n',
  );
  const source = Buffer.alloc(mean * 2 + pattern.length);
  for (let at = 0; at < source.length; at += pattern.length) pattern.copy(source, at);
  let total = 0;
  for (let i = 0; i < files; i++) {
    const folder = path.join(dir, 'static', `d${Math.floor(i / 100)}`);
    if (i % 100 === 0) fs.mkdirSync(folder, { recursive: true });
    const size = Math.floor(mean / 2 + (((i * 7919) % files) / files) * mean);
    fs.writeFileSync(path.join(folder, `f${i}.html`), source.subarray(0, size));
    total += size;
  }
  return total;
}

function timeCat(staticDir) {
  const started = now();
  const run = spawnSync('sh', ['-c', 'find . -type f -print0 | xargs -0 cat > /dev/null'], {
    cwd: staticDir,
    stdio: 'inherit',
  });
  if (run.status !== 0) throw new Error('cat failed');
  return now() - started;
}

// One serve start, timed inside the child on its own clock: from just before
// serve is called to its onListening, and the resident memory added between
// the two. The child writes both to a marker file that this process waits
// for.
function timeServe(dir, env = process.env) {
  const marker = path.join(dir, 'marker.json');
  fs.rmSync(marker, { force: true });
  const code = `const fs = process.mainModule.require('node:fs');
const { residentBytes } = process.mainModule.require(${JSON.stringify(require.resolve('../support/proc'))});
const before = residentBytes('self');
const called = performance.now();
serve({}, { onListening() {
  const ms = performance.now() - called;
  fs.writeFileSync(${JSON.stringify(marker + '.part')}, JSON.stringify({ ms, addedBytes: residentBytes('self') - before }));
  fs.renameSync(${JSON.stringify(marker + '.part')}, ${JSON.stringify(marker)});
} });`;
  // What to serve is the child's one message on its standard input, here a
  // file that holds it: this loop blocks the event loop that a pipe's write
  // would need.
  const message = path.join(dir, 'message.json');
  fs.writeFileSync(message, JSON.stringify({ call: code }) + '\n');
  const messageFd = fs.openSync(message, 'r');
  let child;
  try {
    child = spawn(process.execPath, [childScript], { cwd: dir, env, stdio: [messageFd, 'ignore', 'inherit'] });
  } finally {
    fs.closeSync(messageFd);
  }
  try {
    const deadline = Date.now() + 60000;
    while (Date.now() < deadline) {
      if (fs.existsSync(marker)) return JSON.parse(fs.readFileSync(marker, 'utf8'));
      // The child cannot be reaped while this loop holds the event loop.
      if (hasEnded(child.pid)) throw new Error('serve ended before it listened');
      pause(1);
    }
    throw new Error('serve did not listen within 60 s');
  } finally {
    process.kill(child.pid, 'SIGKILL');
  }
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

async function runStartup({ files = 10000, mib = 200, runs = 3 } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pocket-startup-'));
  try {
    const contentBytes = makeTree(dir, files, mib);
    const staticDir = path.join(dir, 'static');
    timeCat(staticDir); // warms the page cache for both
    const cat = [];
    const serve = [];
    for (let i = 0; i < runs; i++) {
      cat.push(timeCat(staticDir));
      serve.push(timeServe(dir));
    }
    return {
      files,
      contentBytes,
      catMs: median(cat),
      serveMs: median(serve.map((s) => s.ms)),
      addedBytes: median(serve.map((s) => s.addedBytes)),
      runs,
    };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// The start-up of one tree with memory files and with them forced off
// (POCKET_SERVE_NO_MEMFD=1), in alternating runs: medians of each, and
// their ratio.
function compareMemoryFiles({ files, mib, runs }) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pocket-startup-'));
  try {
    const contentBytes = makeTree(dir, files, mib);
    timeCat(path.join(dir, 'static'));
    const on = { ...process.env };
    delete on.POCKET_SERVE_NO_MEMFD;
    const off = { ...process.env, POCKET_SERVE_NO_MEMFD: '1' };
    const times = { on: [], off: [] };
    for (let i = 0; i < runs; i++) {
      for (const mode of i % 2 ? ['off', 'on'] : ['on', 'off'])
        times[mode].push(timeServe(dir, mode === 'on' ? on : off).ms);
    }
    return { files, contentBytes, runs, onMs: median(times.on), offMs: median(times.off) };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

module.exports = { runStartup, makeTree };

// node bench/startup.js [--files N (100000)] [--mib M (200)] [--runs R (7)]:
// serve's start-up with memory files against forced off.
if (require.main === module) {
  const options = { files: 100000, mib: 200, runs: 7 };
  const argv = process.argv.slice(2);
  for (let i = 0; i < argv.length; i += 2) {
    const name = argv[i].replace(/^--/, '');
    if (!(name in options)) throw new Error(`unknown option ${argv[i]}`);
    options[name] = Number(argv[i + 1]);
  }
  const r = compareMemoryFiles(options);
  console.log(`${r.files} files, ${(r.contentBytes / 1024 / 1024).toFixed(1)} MiB, median of ${r.runs} runs each:`);
  console.log(
    `  memory files ${r.onMs.toFixed(0)} ms, forced off ${r.offMs.toFixed(0)} ms (${(r.onMs / r.offMs).toFixed(2)}x)`,
  );
}
