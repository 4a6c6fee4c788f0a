#!/usr/bin/env node
'use strict';
// node scripts/attack.js: what unfriendly clients do to a legitimate one.
// While an attack runs, a legitimate client asks for a 1 KiB page every
// 200 ms (or as soon as its previous answer came, when that took longer) and
// counts the exact answers and how long each took. Attacks, each against a
// fresh server:
//   idle k       k connections that send nothing, each re-opened when dropped
//   vanished k   k connections whose client vanished after the handshake
//                (no FIN, no RST: closed in repair mode by scripts/attack/
//                vanish.c), each re-opened once the server dropped it
//   one-byte k   k connections that send one byte and then nothing, each
//                re-opened when dropped
//   trickle k    k connections that send "GET /" and then one more byte of
//                their target every 0.8 s, each re-opened when dropped
//   slow-reader  one client reading a 64 MiB file at 200 KB/s, re-opened
//                when its response ends or is cut
//   burst        500 full requests at once; every one must be answered
// The same runs against nginx with one worker (when installed) give the
// comparison. The full run (60 s per case, k = 1, 10, 100) writes
// bench/ATTACK.md; --quick (a few seconds per case, the add-on only, k = 1
// and 10) is the check CI runs, and exits non-zero when a goal is missed.
//
// Options: --quick, --seconds S, --k 1,10,100, --only idle,vanished,...,
// --no-nginx, --no-record.
const { execFileSync, fork, spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { launch } = require('../lib/launcher');
const { ensureBuilt } = require('./setup');
const { startNginx } = require('../bench/servers');

const root = path.resolve(__dirname, '..');
const buildDir = path.join(root, 'build-attack');
const MiB = 1024 * 1024;
const page = Buffer.from('<p>' + 'legit '.repeat(170) + '</p>\n');
const bigSize = 64 * MiB;
// The add-on gives a response this long once another client waits
// (contended_send_limit in src/deadlines.h).
const contendedSendLimitMs = 2000;

function parseOptions(argv) {
  const options = { seconds: 60, ks: [1, 10, 100], nginx: true, record: true, quick: false };
  for (let i = 0; i < argv.length; i++) {
    const flag = argv[i];
    if (flag === '--quick') Object.assign(options, { quick: true, seconds: 4, ks: [1, 10], nginx: false, record: false });
    else if (flag === '--seconds') options.seconds = Number(argv[++i]);
    else if (flag === '--k') options.ks = argv[++i].split(',').map(Number);
    else if (flag === '--only') options.only = argv[++i].split(',');
    else if (flag === '--no-nginx') options.nginx = false;
    else if (flag === '--no-record') options.record = false;
    else throw new Error(`unknown option ${flag}`);
  }
  return options;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function percentile(sorted, p) {
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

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
    return { name: kind, port: server.port, pid: server.pid, target: (file) => file.replace(/\.html$/, ''), stop: () => server.stop() };
  }
  const nginx = await startNginx(site.staticDir, path.join(site.dir, `nginx-${Date.now()}`));
  if (nginx.skipped) return { skipped: nginx.skipped };
  return { name: kind, port: nginx.port, pid: nginx.pid, target: (file) => file, stop: nginx.stop };
}

// ---- one request ------------------------------------------------------

// Sends one GET and resolves to { ms, body } once the server closed, or
// { ms, error }. The body is what follows the header.
function request(port, target, timeoutMs = 30000) {
  return new Promise((resolve) => {
    const started = process.hrtime.bigint();
    const chunks = [];
    let error;
    const socket = net.connect({ port, host: '127.0.0.1' });
    socket.setTimeout(timeoutMs, () => socket.destroy(new Error('timeout')));
    socket.on('connect', () => socket.write(`GET /${target} HTTP/1.1\r\nHost: x\r\n\r\n`));
    socket.on('data', (chunk) => chunks.push(chunk));
    socket.on('error', (e) => (error = error || e.code || e.message));
    socket.on('close', () => {
      const ms = Number(process.hrtime.bigint() - started) / 1e6;
      const bytes = Buffer.concat(chunks);
      const split = bytes.indexOf('\r\n\r\n');
      if (!error && (split < 0 || !/^HTTP\/1\.1 200/.test(bytes.toString('latin1', 0, 12)))) error = 'no 200';
      resolve(error ? { ms, error } : { ms, body: bytes.subarray(split + 4) });
    });
  });
}

// The legitimate client: one request every 200 ms until `until`.
async function legitimateClient(server, until) {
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
    await sleep(Math.max(0, 200 - (Date.now() - started)));
  }
  return { asked, latencies, errors };
}

// ---- the attackers ----------------------------------------------------

// k connections that send `bytes` (possibly nothing), then `drip` every
// `dripMs` when given, and are re-opened as soon as the server closes them.
// stop() ends them; reopened counts.
function persistentConnections(port, k, bytes, { drip, dripMs } = {}) {
  const sockets = new Set();
  let stopped = false;
  const state = { reopened: 0 };
  const open = () => {
    if (stopped) return;
    const socket = net.connect({ port, host: '127.0.0.1' });
    sockets.add(socket);
    let dripping;
    socket.on('connect', () => {
      if (bytes) socket.write(bytes);
      if (drip) dripping = setInterval(() => socket.writable && socket.write(drip), dripMs);
    });
    socket.on('data', () => {});
    socket.on('error', () => {});
    socket.on('close', () => {
      clearInterval(dripping);
      sockets.delete(socket);
      if (stopped) return;
      ++state.reopened;
      // Not in the same turn: a refused connection would spin.
      setTimeout(open, 1);
    });
  };
  for (let i = 0; i < k; i++) open();
  return {
    state,
    stop: () => {
      stopped = true;
      for (const socket of sockets) socket.destroy();
    },
  };
}

// The server's side of each connection from a client port, by the state
// /proc/net/tcp gives it ('01' established, '03' held before accept).
function serverSides(port) {
  const sides = new Map();
  const portOf = (address) => parseInt(address.slice(address.indexOf(':') + 1), 16);
  for (const line of fs.readFileSync('/proc/net/tcp', 'latin1').split('\n')) {
    const fields = line.trim().split(/\s+/);
    if (fields.length < 10 || fields[0] === 'sl' || portOf(fields[1]) !== port) continue;
    sides.set(portOf(fields[2]), fields[3]);
  }
  return sides;
}

function vanishProgram() {
  const target = path.join(buildDir, 'vanish');
  const source = path.join(__dirname, 'attack', 'vanish.c');
  if (!fs.existsSync(target) || fs.statSync(target).mtimeMs < fs.statSync(source).mtimeMs) {
    fs.mkdirSync(buildDir, { recursive: true });
    execFileSync('gcc', ['-O2', '-Wall', '-Wextra', '-Werror', '-o', target, source], { stdio: 'inherit' });
  }
  return target;
}

// Makes `count` vanished connections; resolves to their client ports, or
// throws { skipped } when repair mode is refused (no CAP_NET_ADMIN).
function vanish(port, count) {
  return new Promise((resolve, reject) => {
    const child = spawn(vanishProgram(), [String(port), String(count)], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (chunk) => (out += chunk));
    child.stderr.on('data', (chunk) => (err += chunk));
    child.on('close', (status) => {
      if (status === 0) resolve(out.split('\n').filter(Boolean).map(Number));
      else reject(Object.assign(new Error(err.trim()), { skipped: status === 3 ? err.trim() : undefined }));
    });
  });
}

// k vanished connections, each replaced once the server has let go of it
// (its side of the connection is neither established nor held back).
async function vanishedConnections(port, k) {
  const state = { reopened: 0 };
  let slots = await vanish(port, k);
  let stopped = false;
  const done = (async () => {
    while (!stopped) {
      await sleep(200);
      const sides = serverSides(port);
      const kept = slots.filter((client) => ['01', '03'].includes(sides.get(client)));
      const dropped = slots.length - kept.length;
      if (dropped > 0 && !stopped) {
        state.reopened += dropped;
        slots = kept.concat(await vanish(port, dropped));
      }
    }
  })();
  // A failure shows when the attack is stopped.
  done.catch(() => {});
  return { state, stop: () => ((stopped = true), done) };
}

// One reader of the 64 MiB file at 200 KB/s, starting over whenever its
// response ends.
function slowReader(server, bytesPerSecond = 200000) {
  const target = server.target;
  const state = { reopened: 0, cut: 0, whole: 0 };
  let stopped = false;
  let current;
  const open = () => {
    if (stopped) return;
    const socket = (current = net.connect({ port: server.port, host: '127.0.0.1' }));
    const started = Date.now();
    let received = 0;
    socket.on('connect', () => socket.write(`GET /${target} HTTP/1.1\r\nHost: x\r\n\r\n`));
    socket.on('data', (chunk) => {
      received += chunk.length;
      const due = started + (received / bytesPerSecond) * 1000;
      if (due > Date.now()) {
        socket.pause();
        setTimeout(() => socket.resume(), due - Date.now());
      }
    });
    socket.on('error', () => {});
    socket.on('close', () => {
      if (stopped) return;
      if (received >= bigSize) ++state.whole;
      else ++state.cut;
      ++state.reopened;
      setTimeout(open, 1);
    });
  };
  open();
  return {
    state,
    stop: () => {
      stopped = true;
      current?.destroy();
    },
  };
}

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
  list.push({ kind: 'slow-reader', k: 1, name: 'slow reader of 64 MiB at 200 KB/s' });
  list.push({ kind: 'burst', k: 500, name: 'burst of 500 requests' });
  return options.only ? list.filter((c) => options.only.includes(c.kind)) : list;
}

function summarise({ asked, latencies, errors }) {
  const sorted = [...latencies].sort((a, b) => a - b);
  return {
    asked,
    answered: latencies.length,
    p50: percentile(sorted, 50),
    p99: percentile(sorted, 99),
    max: sorted.length ? sorted[sorted.length - 1] : NaN,
    errors,
  };
}

// The attackers run in a process of their own, so that their work (a
// hundred connections re-opened, the TCP table read again and again) does
// not delay the legitimate client's.
async function startAttacker(plan) {
  const child = fork(__filename, ['--attacker', JSON.stringify(plan)], { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] });
  const message = () => new Promise((resolve, reject) => {
    child.once('message', resolve);
    child.once('exit', (code) => reject(new Error(`the attacker exited with ${code}`)));
  });
  const started = await message();
  if (started.skipped) throw Object.assign(new Error(started.skipped), { skipped: started.skipped });
  return {
    stop: async () => {
      const stopped = message();
      child.send('stop');
      return stopped;
    },
  };
}

// The attacker process: runs the attack in `plan` until told to stop, then
// reports its counts.
async function attackerMain(plan) {
  let attack;
  try {
    if (plan.kind === 'idle') attack = persistentConnections(plan.port, plan.k, '');
    else if (plan.kind === 'one-byte') attack = persistentConnections(plan.port, plan.k, 'G');
    else if (plan.kind === 'trickle') attack = persistentConnections(plan.port, plan.k, 'GET /', { drip: 'a', dripMs: 800 });
    else if (plan.kind === 'vanished') attack = await vanishedConnections(plan.port, plan.k);
    else attack = slowReader({ port: plan.port, target: plan.target });
  } catch (error) {
    if (!error.skipped) throw error;
    process.send({ skipped: error.skipped });
    return;
  }
  process.send({ started: true });
  process.once('message', async () => {
    await attack.stop();
    process.send(attack.state, () => process.exit(0));
  });
}

async function runCase(c, server, seconds) {
  if (c.kind === 'burst') {
    const outcome = await burst(server, c.k);
    return { ...summarise(outcome), note: `all done in ${outcome.seconds.toFixed(1)} s` };
  }
  const attacker = await startAttacker({ kind: c.kind, k: c.k, port: server.port, target: server.target('big.bin') });
  // Let the attack settle in before the legitimate client starts.
  await sleep(500);
  const legit = await legitimateClient(server, Date.now() + seconds * 1000);
  const state = await attacker.stop();
  let note = `${state.reopened} re-opened`;
  if (c.kind === 'slow-reader') note = `${state.whole} read whole, ${state.cut} cut`;
  return { ...summarise(legit), note };
}

// The goals for the add-on (null: none, the row is only recorded); a row of
// nginx is only for comparison.
function goalOf(c, quick) {
  const everyAnswered = (r) => r.answered === r.asked;
  if (c.kind === 'idle' || c.kind === 'vanished') {
    // A few seconds give too few answers for a 99th percentile; the check
    // looks at the slowest instead, with room for a loaded machine.
    return quick
      ? { text: 'every request answered, max <= 500 ms', met: (r) => everyAnswered(r) && r.max <= 500 }
      : { text: 'every request answered, p99 <= 50 ms', met: (r) => everyAnswered(r) && r.p99 <= 50 };
  }
  if ((c.kind === 'one-byte' || c.kind === 'trickle') && c.k === 1) {
    return quick
      ? { text: 'every request answered, max <= 1.5 s', met: (r) => everyAnswered(r) && r.max <= 1500 }
      : { text: 'p99 <= 1.5 s', met: (r) => r.p99 <= 1500 };
  }
  if (c.kind === 'one-byte') return { text: 'every request answered', met: everyAnswered };
  // Each trickler is served for up to contended_head_limit (1 s) while
  // others wait, so a legitimate client behind a hundred of them waits
  // longer than it is willing to.
  if (c.kind === 'trickle') return c.k <= 10 ? { text: 'every request answered', met: everyAnswered } : null;
  if (c.kind === 'slow-reader') {
    const bound = contendedSendLimitMs + 1000;
    return { text: `max <= ${bound / 1000} s`, met: (r) => everyAnswered(r) && r.max <= bound };
  }
  return { text: 'every one answered', met: everyAnswered };
}

const fmt = (ms) => (Number.isNaN(ms) ? '-' : ms < 100 ? ms.toFixed(1) : ms.toFixed(0));
const errorText = (errors) =>
  Object.entries(errors).map(([what, n]) => `${n} ${what}`).join(', ');

function table(rows) {
  const lines = ['| attack | server | asked | answered | p50 ms | p99 ms | max ms | notes |', '| --- | --- | ---: | ---: | ---: | ---: | ---: | --- |'];
  for (const { c, server, r } of rows) {
    const notes = [r.note, errorText(r.errors)].filter(Boolean).join('; ');
    lines.push(`| ${c.name} | ${server} | ${r.asked} | ${r.answered} | ${fmt(r.p50)} | ${fmt(r.p99)} | ${fmt(r.max)} | ${notes} |`);
  }
  return lines.join('\n');
}

// ATTACK.md is rewritten by every full run; a "## Notes" section that
// someone wrote below the figures is kept.
function writeResults(file, rows, goals, options, skipped) {
  const old = fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
  const notes = old.includes('\n## Notes') ? old.slice(old.indexOf('\n## Notes') + 1) : '';
  const when = new Date().toISOString().slice(0, 10);
  const cpu = os.cpus()[0]?.model || 'unknown processor';
  const text = `# Attack results

Written by \`node scripts/attack.js\` on ${when}: ${os.cpus().length} processors (${cpu}), Linux ${os.release()}.
Each case against a fresh server, ${options.seconds} s of a legitimate client that asks for a
1 KiB page every 200 ms (or right after its previous answer, when that took
longer) while the attack runs. Times are from connect to close, in ms.
"asked" counts the legitimate requests, "answered" those answered byte for
byte. nginx runs with one worker${skipped ? ` (skipped: ${skipped})` : ''}.

${table(rows)}

Goals (the add-on):

${goals.map((g) => `- ${g.met ? 'met    ' : 'NOT met'}  ${g.name}: ${g.text}`).join('\n')}
`;
  fs.writeFileSync(file, notes ? `${text}\n${notes}` : text);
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
        const line = `${c.name.padEnd(36)} ${kind.padEnd(7)} asked ${r.asked} answered ${r.answered} ` +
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

const attackerSpec = process.argv.indexOf('--attacker');
(attackerSpec >= 0 ? attackerMain(JSON.parse(process.argv[attackerSpec + 1])) : main()).catch((error) => {
  console.error(error.stack || error.message);
  process.exit(1);
});
