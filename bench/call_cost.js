#!/usr/bin/env node
'use strict';
// What calling a route's handler costs: the same function, the bench's
// route (workloads.js), called from a JavaScript loop, through the bare
// Node-API call, and through the add-on's own handler call
// (bench/call_cost.cpp, built from src/module/handler_call.cpp), without
// the sockets around it. Prints nanoseconds per call (medians of rounds
// that run the ways in both orders by turns) and, with --instructions, the
// user-space instructions per call under valgrind's callgrind, which do
// not drift with the machine: after a warm-up, N calls and then 2N, their
// difference over N.
//   node bench/call_cost.js [--rounds N (11)] [--calls N (200000)] [--instructions]
const { execFileSync, execFile } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { promisify } = require('node:util');
const { buildDir, root } = require('./servers');
const { nodeApiIncludeDir } = require('../scripts/build');
const { routeText } = require('./workloads');
const { median } = require('./report');
const { callgrindTotal } = require('./cost');

const addonFile = path.join(buildDir, 'call_cost.node');
const sources = ['bench/call_cost.cpp', 'src/module/handler_call.cpp', 'src/utf8.cpp', 'src/call_error.cpp'];

// The headers the sources may include: every one of src/ and src/module/.
function headers() {
  return ['src', 'src/module'].flatMap((dir) =>
    fs
      .readdirSync(path.join(root, dir))
      .filter((name) => name.endsWith('.h'))
      .map((name) => path.join(root, dir, name)),
  );
}

// Builds build-bench/call_cost.node when a source or a header is newer, as
// the add-on is built (C++20, Node-API version 8, -O2), under a name of this
// process's renamed into place.
function buildCallCost() {
  fs.mkdirSync(buildDir, { recursive: true });
  const files = sources.map((s) => path.join(root, s));
  const built = fs.existsSync(addonFile) && fs.statSync(addonFile).mtimeMs;
  if (built && [...files, ...headers()].every((f) => fs.statSync(f).mtimeMs < built)) return;
  const partial = `${addonFile}.${process.pid}.part`;
  const flags = ['-std=gnu++20', '-O2', '-fPIC', '-shared', '-Wall', '-Wextra', '-Werror', '-DNAPI_VERSION=8'];
  execFileSync('g++', [...flags, `-I${nodeApiIncludeDir()}`, `-I${path.join(root, 'src')}`, '-o', partial, ...files], {
    stdio: 'inherit',
  });
  fs.renameSync(partial, addonFile);
}

// The handler, made as the bench's routes file makes it.
const handler = new Function(`return () => ${JSON.stringify(routeText)};`)();

// Each way of calling `handler` `count` times; each returns the last text.
function ways(native) {
  return {
    // A loop in JavaScript, the result made a string as serve makes it.
    'JavaScript call': (count) => {
      let text = '';
      for (let i = 0; i < count; i++) {
        const result = handler();
        text = typeof result === 'string' ? result : `${result}`;
      }
      return text;
    },
    'bare Node-API call': (count) => native.bare(handler, count),
    "the add-on's handler call": (count) => native.route(handler, count),
  };
}

function timed(way, count) {
  const started = process.hrtime.bigint();
  const text = way(count);
  const ns = Number(process.hrtime.bigint() - started) / count;
  if (text !== routeText) throw new Error(`the call gave ${JSON.stringify(text)}`);
  return ns;
}

function measureTimes(native, rounds, count) {
  const all = Object.entries(ways(native));
  for (const [, way] of all) way(count); // the JIT and the caches warmed
  const times = new Map(all.map(([name]) => [name, []]));
  for (let round = 0; round < rounds; round++) {
    const order = round % 2 ? [...all].reverse() : all;
    for (const [name, way] of order) times.get(name).push(timed(way, count));
  }
  return all.map(([name]) => ({ name, ns: median(times.get(name)) }));
}

// One way's instructions per call: this script run under callgrind (--run),
// which after a warm-up (two rounds of `count` calls, each dumped) makes `count` calls
// and dumps them, then 2 * `count` and dumps them (see runUnderCallgrind).
async function measureInstructions(name, count, dir) {
  const out = path.join(dir, `callgrind.${Object.keys(ways({})).indexOf(name)}`);
  const args = ['--tool=callgrind', '--vgdb=yes', `--callgrind-out-file=${out}`, `--log-file=${out}.log`];
  await promisify(execFile)('valgrind', [
    ...args,
    process.execPath,
    '--single-threaded',
    __filename,
    '--run',
    name,
    '--calls',
    count,
  ]);
  const [once, twice] = [3, 4].map((part) => callgrindTotal(fs.readFileSync(`${out}.${part}`, 'utf8')));
  return (twice - once) / count;
}

// Under callgrind: a dump of the counts so far, asked of valgrind's
// gdbserver, which wakes this process while it waits for vgdb.
function dumpCounts() {
  execFileSync('vgdb', [`--pid=${process.pid}`, 'dump'], { stdio: 'ignore', timeout: 60000 });
}

function runUnderCallgrind(name, count) {
  const way = ways(require(addonFile))[name];
  for (const calls of [count, count, count, 2 * count]) {
    if (way(calls) !== routeText) throw new Error(`${name} gave another text`);
    dumpCounts();
  }
}

function parseOptions(argv) {
  const options = { rounds: 11, calls: 200000, instructions: false };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--rounds') options.rounds = Number(argv[++i]);
    else if (argv[i] === '--calls') options.calls = Number(argv[++i]);
    else if (argv[i] === '--instructions') options.instructions = true;
    else if (argv[i] === '--run') options.run = argv[++i];
    else throw new Error(`unknown option ${argv[i]}`);
  }
  return options;
}

async function main() {
  const options = parseOptions(process.argv.slice(2));
  if (options.run) {
    runUnderCallgrind(options.run, options.calls);
    return;
  }
  buildCallCost();
  const native = require(addonFile);
  const times = measureTimes(native, options.rounds, options.calls);
  let instructions = new Map();
  if (options.instructions) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pocket-call-'));
    try {
      const counts = await Promise.all(
        times.map(({ name }) => measureInstructions(name, Math.min(options.calls, 100000), dir)),
      );
      instructions = new Map(times.map(({ name }, i) => [name, counts[i]]));
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  }
  const plain = times[0].ns;
  console.log(`The bench's route handler, ${options.calls} calls a round, medians of ${options.rounds} rounds:`);
  for (const { name, ns } of times) {
    const count = instructions.has(name) ? `  ${instructions.get(name).toFixed(0).padStart(6)} instructions` : '';
    console.log(
      `  ${name.padEnd(26)} ${ns.toFixed(1).padStart(7)} ns  ${(ns / plain).toFixed(1).padStart(5)}x${count}`,
    );
  }
}

main().catch((error) => {
  console.error(error.stack || error.message);
  process.exit(1);
});
