'use strict';
// What a request costs, in figures that do not drift with the machine's
// speed as the rates do (by a tenth within seconds on a shared or virtual
// machine): the system calls the server makes per request, counted by
// strace attached to it, and the user-space instructions it runs per
// request, counted by valgrind's callgrind, which counts the same on any
// machine, with hardware counters or none. One client sends the requests
// one after another.
//
// Each figure is the difference between a window of 2N requests and one of
// N, divided by N: what happens once per window (strace attaching, the
// valgrind gdbserver waking the server for a dump, the accept that the
// window's end interrupts) cancels out.
//
// The instructions are those of the thread that serves (the one that calls
// serve, the C servers' only one): Node's other threads and the launcher's
// watch of its parent (lib/child.js, four times a second) work by the
// clock, not by the requests, and would move a window's count by hundreds
// of instructions a request. They are counted once V8 has settled the
// route's handler and the launcher's wrapper of it (warmUpRequests), and as
// the median of several pairs of windows (windowPairs).
//
// Beside the instructions, the lines of machine code they come from: between
// two requests the kernel's work evicts the processor's first caches, so
// under load each line of code a request runs costs it a miss, and the
// lines say more of the rate at many clients than the instructions do (some
// hundred lines more cost a tenth more than a thousand instructions more;
// bench/footprint.js shows it on the anchor).
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { exchange } = require('../support/client');
const { findCommand } = require('../scripts/shell');
const { median } = require('./report');
const servers = require('./servers');
const { workloads, request, addonResponse } = require('./workloads');

// The workloads and servers measured: the add-on beside the anchors that
// serve the workload (servers.anchors).
const costWorkloads = ['page', 'route'];
const costServers = ['addon', ...Object.keys(servers.anchors)];

// Requests per window: few in a quick run, which counts system calls only,
// since Node under valgrind takes some 15 s to start.
const windowRequests = { quick: 50, full: 200 };

// Requests a server answers under callgrind before its instructions are
// counted. V8 optimises a function after a count of its calls, not after a
// time (some 4,000 requests of the route, the handler and the launcher's
// wrapper of it, under valgrind with Node 20), and until then the route
// costs some 350 instructions more; the bench's rounds run far longer than
// that. The C servers have nothing to settle but the ring of the staged
// close.
const warmUpRequests = { addon: 10000, anchor: 600 };

// Pairs of windows whose figures' median is the instructions per request:
// whether a request has come when the server first reads, and whether a
// held client has ended when the staged close looks, is timing, which moves
// a window's count by some hundreds of instructions a request.
const windowPairs = 9;

// The calls that wait for the kernel to have something: whether the
// server makes them, and how many reads find nothing, depends on whether a
// client's next bytes or its close have come yet, which is timing.
const waitCalls = ['poll', 'ppoll', 'select', 'pselect6', 'epoll_wait', 'epoll_pwait'];

// From strace's summary (strace -c): { work, waits }, the calls made in all
// but the waits, and the waits: the wait calls and the calls that failed
// (a read that found nothing, EAGAIN). NaN each when there is no "total"
// line.
function straceCounts(summary) {
  // Each row: % time, seconds, usecs/call, calls, [errors,] name.
  const rows = summary
    .split('\n')
    .map((line) => line.trim().split(/\s+/))
    .filter((fields) => (fields.length === 5 || fields.length === 6) && /^\d/.test(fields[0]))
    .map((fields) => ({
      calls: Number(fields[3]),
      errors: fields.length === 6 ? Number(fields[4]) : 0,
      name: fields.at(-1),
    }));
  const total = rows.find((row) => row.name === 'total');
  if (!total) return { work: NaN, waits: NaN };
  const succeeded = (row) => row.calls - row.errors;
  const waited = rows.filter((row) => waitCalls.includes(row.name)).reduce((sum, row) => sum + succeeded(row), 0);
  const waits = total.errors + waited;
  return { work: total.calls - waits, waits };
}

// The instruction count of one part that callgrind dumped (its "totals:"
// line), or NaN when there is none.
function callgrindTotal(dump) {
  const match = /^totals:\s+(\d+)/m.exec(dump);
  return match ? Number(match[1]) : NaN;
}

// The lines of machine code, of 64 bytes as the processor's caches hold
// them, that run at least `least` times in a part callgrind dumped with its
// instructions (--dump-instr=yes --dump-line=no): a line's count is that of
// its most run instruction. An instruction's cost is the times it ran;
// the cost on the line after a `calls=` line is that of the call, callee
// and all, and is passed over.
function codeLines(dump, least) {
  const runs = new Map();
  let address = 0;
  let callCost = false;
  for (const line of dump.split('\n')) {
    if (line.startsWith('calls=')) {
      callCost = true;
      continue;
    }
    const cost = /^(0x[0-9a-f]+|[+-]\d+|\*)\s+(\d+)/.exec(line);
    if (!cost) continue;
    const [, position, count] = cost;
    if (position.startsWith('0x')) address = parseInt(position, 16);
    else if (position !== '*') address += Number(position);
    if (callCost) {
      callCost = false;
      continue;
    }
    runs.set(address, (runs.get(address) ?? 0) + Number(count));
  }
  const lines = new Map();
  for (const [at, count] of runs) {
    const key = Math.floor(at / 64);
    lines.set(key, Math.max(lines.get(key) ?? 0, count));
  }
  return [...lines.values()].filter((count) => count >= least).length;
}

// (cost of 2N requests - cost of N) / N.
function perRequest(once, twice, count) {
  return (twice - once) / count;
}

// Sends `count` requests one after another; each answer must be `expected`
// byte for byte, or the figure would count some other work.
async function sendRequests(port, request, expected, count) {
  for (let i = 0; i < count; i++) {
    const { bytes, error } = await exchange(port, request, { timeoutMs: 30000 });
    if (error) throw error;
    if (!bytes.equals(expected)) {
      throw new Error(`unexpected answer on port ${port}: ${bytes.toString('latin1', 0, 120)}`);
    }
  }
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// An error of strace or valgrind themselves (no permission to trace, say),
// which leaves their figure out; any other error, a wrong answer above all,
// fails the bench.
function toolFailure(tool, message) {
  return Object.assign(new Error(`${tool}: ${message}`), { tool });
}

// Resolves once strace says it has attached; rejects with its last words
// when it ends first (no permission to trace, say).
function attached(tracer) {
  return new Promise((resolve, reject) => {
    let said = '';
    tracer.stderr.setEncoding('utf8');
    tracer.stderr.on('data', (chunk) => {
      said += chunk;
      if (/attached/.test(said)) resolve();
    });
    tracer.on('exit', () => reject(toolFailure('strace', `ended: ${said.trim().split('\n').pop()}`)));
  });
}

// The system calls of every thread of the process `pid` while it answers
// `send(count)`'s requests, strace attached for just that while.
async function countSyscalls(pid, send, count, summaryFile) {
  fs.rmSync(summaryFile, { force: true });
  const args = ['-c', '-f', '-o', summaryFile, '-p', String(pid)];
  const tracer = spawn('strace', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  const ended = new Promise((resolve) => tracer.on('exit', resolve));
  try {
    await attached(tracer);
    await send(count);
    // The client has its answer when the server shuts down its side; let
    // the server finish with the connection before strace lets go.
    await pause(100);
  } finally {
    if (tracer.exitCode === null) process.kill(tracer.pid, 'SIGINT');
    await ended;
  }
  const counts = straceCounts(fs.existsSync(summaryFile) ? fs.readFileSync(summaryFile, 'utf8') : '');
  if (Number.isNaN(counts.work)) throw toolFailure('strace', `no summary in ${summaryFile}`);
  return counts;
}

// { work, waits } per request (see straceCounts). The waits, which vary
// from window to window, are their mean over both windows: a difference of
// theirs says nothing.
async function syscallsPerRequest(server, send, count, summaryFile) {
  // A server that holds answered connections until it needs room (the
  // staged anchors) holds as many at the start of each window; connections
  // of earlier requests are done with by now.
  await send(count);
  await pause(100);
  const once = await countSyscalls(server.pid, send, count, summaryFile);
  const twice = await countSyscalls(server.pid, send, 2 * count, summaryFile);
  return { work: perRequest(once.work, twice.work, count), waits: (once.waits + twice.waits) / (3 * count) };
}

// valgrind's command line for a server run under callgrind, its counts
// dumped on request into `outFile`.N-T, part N of thread T (valgrind
// numbers both).
function callgrindCommand(outFile) {
  return [
    'valgrind',
    '--tool=callgrind',
    '--vgdb=yes',
    '--separate-threads=yes',
    '--dump-instr=yes',
    '--dump-line=no',
    `--callgrind-out-file=${outFile}`,
    `--log-file=${outFile}.log`,
  ];
}

// The serving thread's number in callgrind's files: the process's first,
// which calls serve.
const servingThread = '01';

// Has callgrind dump the counts since its last dump (vgdb wakes a server
// blocked in accept) and returns the serving thread's part.
function dumpPart(traced) {
  traced.parts += 1;
  const part = `${traced.outFile}.${traced.parts}-${servingThread}`;
  try {
    execFileSync('vgdb', [`--pid=${traced.server.pid}`, 'dump'], { stdio: 'ignore', timeout: 60000 });
    return fs.readFileSync(part, 'utf8');
  } catch (error) {
    throw toolFailure('valgrind', `no dump ${part}: ${error.message}`);
  }
}

// { instructions, codeLines } per request for each of `sends` (ways of
// sending requests to one server): after `warmUp` requests of each (V8
// settles the route's handler, the staged close's ring fills to its usual
// size), counting starts afresh, and each figure is the median over `pairs`
// pairs of windows of `count` and 2 * `count` requests; the code lines are
// those the larger window runs on at least every other request. The ways
// take their pairs by turns, so that each is counted at the same times of
// the server's life, under the same load of the machine, as the others.
async function instructionsPerRequest(traced, sends, count, { warmUp = 3 * count, pairs = windowPairs } = {}) {
  for (const send of sends) await send(warmUp);
  dumpPart(traced);
  const figures = sends.map(() => ({ instructions: [], codeLines: [] }));
  for (let pair = 0; pair < pairs; pair++) {
    for (const [i, send] of sends.entries()) {
      await send(count);
      const once = dumpPart(traced);
      await send(2 * count);
      const twice = dumpPart(traced);
      figures[i].instructions.push(perRequest(callgrindTotal(once), callgrindTotal(twice), count));
      figures[i].codeLines.push(codeLines(twice, count));
    }
  }
  return figures.map((f) => ({ instructions: median(f.instructions), codeLines: median(f.codeLines) }));
}

// The key of `server`'s process for `workload` in the bench's running
// servers (the C servers run one process per workload).
const runningKey = (server, workload) => (server === 'addon' ? 'addon' : `${server}:${workload.id}`);

// Each (workload, server) pair measured, with its request and the answer it
// must give.
function costCases(only) {
  return workloads
    .filter((w) => costWorkloads.includes(w.id) && (!only || only.includes(w.id)))
    .flatMap((w) =>
      costServers
        .filter((s) => w.servers.includes(s))
        .map((server) => ({
          workload: w,
          server,
          request: request(w.addonTarget),
          expected: addonResponse(w.addonTarget, w.body),
        })),
    );
}

// Starts `server` under callgrind for `cases` (the add-on serves every
// workload from one process, on `host` as the bench's own does; a C server
// serves one response).
async function startTraced(server, cases, site, work, host) {
  const outFile = path.join(work, `callgrind.${server}.${cases[0].workload.id}`);
  const under = callgrindCommand(outFile);
  const responseFile = path.join(work, `${cases[0].workload.id}.response`);
  try {
    const started =
      server === 'addon'
        ? await servers.startAddon(site.dir, site.routes, null, { under, host })
        : await servers.startAnchor(server, responseFile, null, under);
    return { server: started, outFile, parts: 0 };
  } catch (error) {
    throw toolFailure('valgrind', `the ${server} server did not start under callgrind: ${error.message}`);
  }
}

// { instructions, codeLines } per request for every case, each server
// started anew under callgrind.
async function measureInstructions(cases, site, work, host) {
  const groups = [];
  for (const c of cases) {
    const key = runningKey(c.server, c.workload);
    const group = groups.find((g) => g.key === key);
    if (group) group.cases.push(c);
    else groups.push({ key, server: c.server, cases: [c] });
  }
  const figures = new Map();
  for (const group of groups) {
    const traced = await startTraced(group.server, group.cases, site, work, host);
    try {
      const sends = group.cases.map((c) => (count) => sendRequests(traced.server.port, c.request, c.expected, count));
      const warmUp = group.server === 'addon' ? warmUpRequests.addon : warmUpRequests.anchor;
      const counted = await instructionsPerRequest(traced, sends, windowRequests.full, { warmUp });
      group.cases.forEach((c, i) => figures.set(c, counted[i]));
    } finally {
      await traced.server.stop();
    }
  }
  return figures;
}

// The cost rows { workload, label, server, syscalls: { work, waits },
// instructions, codeLines } and the lines saying what was left out and why. `running`
// holds the bench's servers, idle; `quick` counts system calls alone, over
// fewer requests; `host` is where the add-on listens (its default when
// undefined), for the instructions as for the bench's own servers.
async function measureCost({ only, running, site, work, quick, host }) {
  const cases = costCases(only);
  const notes = [];
  const count = quick ? windowRequests.quick : windowRequests.full;
  const syscalls = new Map();
  if (!findCommand('strace')) {
    notes.push('strace is not installed: no system calls per request (apt-get install strace)');
  } else {
    try {
      for (const c of cases) {
        const server = running[runningKey(c.server, c.workload)];
        const send = (n) => sendRequests(server.port, c.request, c.expected, n);
        syscalls.set(c, await syscallsPerRequest(server, send, count, path.join(work, 'strace.txt')));
      }
    } catch (error) {
      if (!error.tool) throw error;
      notes.push(`no system calls per request: ${error.message}`);
      syscalls.clear();
    }
  }
  let instructions = new Map();
  if (quick) {
    notes.push("instructions per request: with --cost (valgrind runs Node's start-up, some 15 s)");
  } else if (!findCommand('valgrind') || !findCommand('vgdb')) {
    notes.push('valgrind is not installed: no instructions per request (apt-get install valgrind)');
  } else {
    try {
      instructions = await measureInstructions(cases, site, work, host);
    } catch (error) {
      if (!error.tool) throw error;
      notes.push(`no instructions per request: ${error.message}`);
    }
  }
  const rows = cases.map((c) => ({
    workload: c.workload.id,
    label: c.workload.label,
    server: c.server,
    syscalls: syscalls.get(c) ?? { work: NaN, waits: NaN },
    instructions: instructions.get(c)?.instructions ?? NaN,
    codeLines: instructions.get(c)?.codeLines ?? NaN,
  }));
  return { rows, notes, requests: count, pairs: quick ? 0 : windowPairs };
}

module.exports = {
  measureCost,
  costCases,
  straceCounts,
  callgrindTotal,
  codeLines,
  sendRequests,
  syscallsPerRequest,
  instructionsPerRequest,
  callgrindCommand,
};
