'use strict';
// The attackers of bench/attack.js, each against the server on `port` of
// this machine: connections that send nothing, one byte or a trickle and are
// re-opened when dropped, vanished connections, connections that take their
// answer and hold on, and a slow reader. They run
// in a process of their own (startAttacker), so that their work (a hundred
// connections re-opened, the TCP table read again and again) does not delay
// the legitimate client's.
const { execFileSync, fork, spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { serverSides, readTcpTable } = require('../../support/proc');

const root = path.resolve(__dirname, '..', '..');
const buildDir = path.join(root, 'build-attack');
const MiB = 1024 * 1024;
// The file the slow reader asks for, as the site of bench/attack.js holds it.
const bigSize = 64 * MiB;

const { setTimeout: sleep } = require('node:timers/promises');

// One attacking connection, once connected: it sends `first` (possibly
// nothing), then `drip` every `dripMs` when given, and reads what comes.
// Once closed it leaves `sockets` and, unless the attack has stopped, is
// counted in state.reopened and opened again, not in the same turn: a
// refused connection would spin.
function attend(socket, { first, drip, dripMs, sockets, state, stopped, open }) {
  let dripping;
  socket.on('connect', () => {
    if (first) socket.write(first);
    if (drip) dripping = setInterval(() => socket.writable && socket.write(drip), dripMs);
  });
  socket.on('data', () => {});
  socket.on('error', () => {});
  socket.on('close', () => {
    clearInterval(dripping);
    sockets.delete(socket);
    if (stopped()) return;
    ++state.reopened;
    setTimeout(open, 1);
  });
}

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
    attend(socket, { first: bytes, drip, dripMs, sockets, state, stopped: () => stopped, open });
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

// k connections that ask for `target`, read their answer and hold on to the
// connection, silent or sending a byte every `dripMs` when given; each is
// re-opened once the server has closed it. A trickler learns that from the
// reset its next byte draws. A silent one would never hear of it (a close
// after the server's end of stream sends nothing), so it looks at the TCP
// table: a server's side that no descriptor holds any more shows inode 0.
function holders(port, k, target, { dripMs } = {}) {
  const sockets = new Map(); // socket -> whether its answer has ended
  let stopped = false;
  const state = { reopened: 0 };
  const open = () => {
    if (stopped) return;
    const socket = net.connect({ port, host: '127.0.0.1', allowHalfOpen: true });
    sockets.set(socket, false);
    socket.on('end', () => sockets.set(socket, true));
    const first = `GET /${target} HTTP/1.1\r\nHost: x\r\n\r\n`;
    attend(socket, { first, drip: dripMs && 'x', dripMs, sockets, state, stopped: () => stopped, open });
  };
  for (let i = 0; i < k; i++) open();
  // The table is read without blocking, so that a re-opened connection
  // sends its request at once, as a client that holds on would.
  let looking = false;
  const look = async () => {
    if (looking) return;
    looking = true;
    try {
      // Those answered before the read began, which the table shows.
      const answered = [...sockets].filter(([, ended]) => ended).map(([socket]) => socket);
      const held = new Set(
        (await readTcpTable()).filter((row) => row.local === port && row.inode !== '0').map((row) => row.remote),
      );
      for (const socket of answered) if (!held.has(socket.localPort)) socket.destroy();
    } finally {
      looking = false;
    }
  };
  const watch = !dripMs && setInterval(() => look().catch(() => {}), 200);
  return {
    state,
    stop: () => {
      stopped = true;
      clearInterval(watch);
      for (const socket of sockets.keys()) socket.destroy();
    },
  };
}

function vanishProgram() {
  const target = path.join(buildDir, 'vanish');
  const source = path.join(__dirname, 'vanish.c');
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

// Starts the attack `plan` ({ kind, k, port, target }) in a process of its
// own; resolves once it runs to { stop() }, which resolves to its counts.
// Throws { skipped } when the attack cannot run here.
async function startAttacker(plan) {
  const child = fork(__filename, [JSON.stringify(plan)], { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] });
  const message = () =>
    new Promise((resolve, reject) => {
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
    else if (plan.kind === 'trickle')
      attack = persistentConnections(plan.port, plan.k, 'GET /', { drip: 'a', dripMs: 800 });
    else if (plan.kind === 'vanished') attack = await vanishedConnections(plan.port, plan.k);
    else if (plan.kind === 'holder') attack = holders(plan.port, plan.k, plan.page);
    else if (plan.kind === 'holder-trickle') attack = holders(plan.port, plan.k, plan.page, { dripMs: 100 });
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

module.exports = { startAttacker, bigSize };

if (require.main === module) {
  attackerMain(JSON.parse(process.argv[2])).catch((error) => {
    console.error(error.stack || error.message);
    process.exit(1);
  });
}
