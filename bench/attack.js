#!/usr/bin/env node
'use strict';
// node bench/attack.js: what unfriendly clients do to a legitimate one.
// While an attack runs, a legitimate client asks for a 1 KiB page every
// 200 ms (100 ms against the holders; or as soon as its previous answer
// came, when that took longer) and counts the exact answers and how long
// each took. Attacks, each against a
// fresh server:
//   idle k       k connections that send nothing, each re-opened when dropped
//   vanished k   k connections whose client vanished after the handshake
//                (no FIN, no RST: closed in repair mode by bench/attack/
//                vanish.c), each re-opened once the server dropped it
//   one-byte k   k connections that send one byte and then nothing, each
//                re-opened when dropped
//   trickle k    k connections that send "GET /" and then one more byte of
//                their target every 0.8 s, each re-opened when dropped
//   holder k     k connections that ask for the page, read their answer and
//                hold on, silent, each re-opened once the server closed it
//   holder-trickle k   the same, each sending a byte every 100 ms
//   slow-reader  one client reading a 64 MiB file at 200 KB/s, re-opened
//                when its response ends or is cut
//   burst        500 full requests at once; every one must be answered
// The same runs against nginx with one worker (when installed) give the
// comparison. The full run (60 s per case, k = 1, 10, 100; for the holders
// 17, 100, 200: one more than the staged-close set once held, and far more
// than it holds now) writes bench/ATTACK.md; --quick (a few seconds per
// case, the add-on only, k = 1 and 10, holders 17 and 100) is the check CI
// runs, and exits non-zero when a goal is missed.
//
// Options: --quick, --seconds S, --k 1,10,100, --holder-k 17,100,200,
// --only idle,vanished,..., --no-nginx, --no-record.
//
// The attackers are in bench/attack/attackers.js, the goals in
// bench/attack/goals.js, the table and bench/ATTACK.md in
// bench/attack/report.js.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launch } = require('../lib/launcher');
const { ensureBuilt } = require('../scripts/setup');
const { startNginx } = require('./nginx');
const { exchange } = require('../support/client');
const { startAttacker, bigSize } = require('./attack/attackers');
const { goalOf } = require('./attack/goals');
const { summarise, writeResults, fmt, errorText } = require('./attack/report');

const root = path.resolve(__dirname, '..');
const page = Buffer.from('<p>' + 'legit '.repeat(170) + '</p>\n');

function parseOptions(argv) {
  const options = { seconds: 60, ks: [1, 10, 100], holderKs: [17, 100, 200], nginx: true, record: true, quick: false };
  for (let i = 0; i < argv.length; i++) {
    const flag = argv[i];
    if (flag === '--quick')
      Object.assign(options, {
        quick: true,
        seconds: 4,
        ks: [1, 10],
        holderKs: [17, 100],
        nginx: false,
        record: false,
      });
    else if (flag === '--seconds') options.seconds = Number(argv[++i]);
    else if (flag === '--k') options.ks = argv[++i].split(',').map(Number);
    else if (flag === '--holder-k') options.holderKs = argv[++i].split(',').map(Number);
    else if (flag === '--only') options.only = argv[++i].split(',');
    else if (flag === '--no-nginx') options.nginx = false;
    else if (flag === '--no-record') options.record = false;
    else throw new Error(`unknown option ${flag}`);
  }
  return options;
}

const { setTimeout: sleep } = require('node:timers/promises');

// ---- the servers ------------------------------------------------------

function writeSite() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pocket-attack-'));
  fs.chmodSync(dir, 0o755); // nginx's worker runs as another user
  const staticDir = path.join(dir, 'static');
  fs.mkdirSync(staticDir);
  fs.chmodSync(staticDir, 0o755);
  fs.writeFileSync(path.join(staticDir, 'page.html'), page);
  const big = Buffer.alloc(bigSize, 'b');
  fs.writeFileSync(path.join(staticDir, 'big.bin'), big);
  return { dir, staticDir };
}

// A server to attack: { name, port, target(name), stop() }. The add-on
// serves static/page.html as /page, nginx as /page.html.
async function startServer(kind, site) {
  if (kind === 'add-on') {
    const server = await launch({ cwd: site.dir, stderr: 'inherit' });
    return {
      name: kind,
      port: server.port,
      pid: server.pid,
      target: (file) => file.replace(/\.html$/, ''),
      stop: () => server.stop(),
    };
  }
  const nginx = await startNginx(site.staticDir, path.join(site.dir, `nginx-${Date.now()}`));
  if (nginx.skipped) return { skipped: nginx.skipped };
  return { name: kind, port: nginx.port, pid: nginx.pid, target: (file) => file, stop: nginx.stop };
}

// ---- one request ------------------------------------------------------

// Sends one GET and resolves to { ms, body } once the server closed, or
// { ms, error }. The body is what follows the header.
async function request(port, target, timeoutMs = 30000) {
  const { bytes, error, ms } = await exchange(port, `GET /${target} HTTP/1.1\r\nHost: x\r\n\r\n`, { timeoutMs });
  if (error) return { ms, error: error.code || error.message };
  const split = bytes.indexOf('\r\n\r\n');
  if (split < 0 || !/^HTTP\/1\.1 200/.test(bytes.toString('latin1', 0, 12))) return { ms, error: 'no 200' };
  return { ms, body: bytes.subarray(split + 4) };
}

// The legitimate client: one request every `everyMs` until `until`.
async function legitimateClient(server, until, everyMs) {
  const latencies = [];
  let asked = 0;
  const errors = {};
  while (Date.now() < until) {
    const started = Date.now();
    ++asked;
    const { ms, body, error } = await request(server.port, server.target('page.html'));
    const fault = error || (body.equals(page) ? null : 'wrong body');
    if (fault) errors[fault] = (errors[fault] || 0) + 1;
    else latencies.push(ms);
    await sleep(Math.max(0, everyMs - (Date.now() - started)));
  }
  return { asked, latencies, errors };
}

// ---- the burst --------------------------------------------------------

// 500 full requests at once.
async function burst(server, count = 500) {
  const started = Date.now();
  const outcomes = await Promise.all(
    Array.from({ length: count }, () => request(server.port, server.target('page.html'), 60000)),
  );
  const latencies = [];
  const errors = {};
  for (const { ms, body, error } of outcomes) {
    const fault = error || (body.equals(page) ? null : 'wrong body');
    if (fault) errors[fault] = (errors[fault] || 0) + 1;
    else latencies.push(ms);
  }
  return { asked: count, latencies, errors, seconds: (Date.now() - started) / 1000 };
}

// ---- the cases ----------------------------------------------------------

function cases(options) {
  const list = [];
  for (const kind of ['idle', 'vanished', 'one-byte', 'trickle']) {
    for (const k of options.ks) list.push({ kind, k, name: `${kind} ${k}` });
  }
  for (const kind of ['holder', 'holder-trickle']) {
    for (const k of options.holderKs) list.push({ kind, k, name: `${kind} ${k}`, everyMs: 100 });
  }
  list.push({ kind: 'slow-reader', k: 1, name: 'slow reader of 64 MiB at 200 KB/s' });
  list.push({ kind: 'burst', k: 500, name: 'burst of 500 requests' });
  return options.only ? list.filter((c) => options.only.includes(c.kind)) : list;
}

async function runCase(c, server, seconds) {
  if (c.kind === 'burst') {
    const outcome = await burst(server, c.k);
    return { ...summarise(outcome), note: `all done in ${outcome.seconds.toFixed(1)} s` };
  }
  const attacker = await startAttacker({
    kind: c.kind,
    k: c.k,
    port: server.port,
    target: server.target('big.bin'),
    page: server.target('page.html'),
  });
  // Let the attack settle in before the legitimate client starts.
  await sleep(500);
  const legit = await legitimateClient(server, Date.now() + seconds * 1000, c.everyMs || 200);
  const state = await attacker.stop();
  let note = `${state.reopened} re-opened`;
  if (c.kind === 'slow-reader') note = `${state.whole} read whole, ${state.cut} cut`;
  return { ...summarise(legit), note };
}

async function main() {
  const options = parseOptions(process.argv.slice(2));
  ensureBuilt();
  const site = writeSite();
  const rows = [];
  const goals = [];
  let skipped;
  try {
    for (const c of cases(options)) {
      for (const kind of options.nginx ? ['add-on', 'nginx'] : ['add-on']) {
        const server = await startServer(kind, site);
        if (server.skipped) {
          skipped = server.skipped;
          continue;
        }
        let r;
        try {
          r = await runCase(c, server, options.seconds);
        } catch (error) {
          if (!error.skipped) throw error;
          skipped = skipped || error.skipped;
          console.error(`${c.name}: skipped (${error.skipped})`);
          break;
        } finally {
          await server.stop();
        }
        rows.push({ c, server: kind, r });
        const line =
          `${c.name.padEnd(36)} ${kind.padEnd(7)} asked ${r.asked} answered ${r.answered} ` +
          `p50 ${fmt(r.p50)} p99 ${fmt(r.p99)} max ${fmt(r.max)} ms; ${[r.note, errorText(r.errors)].filter(Boolean).join('; ')}`;
        console.log(line);
        const goal = kind === 'add-on' && goalOf(c, options.quick);
        if (goal) goals.push({ name: c.name, text: goal.text, met: goal.met(r) });
      }
    }
  } finally {
    fs.rmSync(site.dir, { recursive: true, force: true });
  }
  console.log('\nGoals (the add-on):');
  for (const g of goals) console.log(`  ${g.met ? 'met    ' : 'NOT met'}  ${g.name}: ${g.text}`);
  if (options.record) {
    writeResults(path.join(root, 'bench', 'ATTACK.md'), rows, goals, options, skipped);
    console.log('Wrote bench/ATTACK.md');
  }
  if (goals.some((g) => !g.met)) process.exitCode = 1;
}

main().catch((error) => {
  console.error(error.stack || error.message);
  process.exit(1);
});
