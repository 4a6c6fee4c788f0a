'use strict';
// Runs serve() in a child Node.js process and finds the port it listens on.
//
// serve() blocks its thread for as long as the server runs and reports no
// port, so the launcher watches the child from outside: it looks for a TCP
// socket in LISTEN state among the child's own descriptors, through /proc
// (Linux and Android).
//
//   const { launch } = require('pocket-serve/lib/launcher');
//   const server = await launch({ cwd: 'site', routes: 'site/routes.js' });
//   console.log(server.url);          // http://127.0.0.1:<port>/
//   const how = await server.ended;   // { message, code, name, ... } once serve throws
//   server.stop();                    // or end it yourself: SIGTERM, then SIGKILL
//
// The child tells how serve ended as one JSON line on a descriptor of its
// own, so whatever the route handlers print cannot be mistaken for it.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const child_script = path.join(__dirname, 'child.js');
const report_fd = 3;
// How long stop() gives the child to end on SIGTERM before it sends SIGKILL.
// A child in serve() runs no JavaScript, so a SIGTERM handler the routes
// installed never runs and the signal is lost.
const stop_grace_ms = 3000;

// Inodes of the sockets among the process's descriptors.
function socketInodes(pid) {
  const inodes = new Set();
  let fds;
  try {
    fds = fs.readdirSync(`/proc/${pid}/fd`);
  } catch {
    return inodes;
  }
  for (const fd of fds) {
    try {
      const match = /^socket:\[(\d+)\]$/.exec(fs.readlinkSync(`/proc/${pid}/fd/${fd}`));
      if (match) inodes.add(match[1]);
    } catch {}
  }
  return inodes;
}

// Rows of the process's IPv4 TCP table up to the last socket in LISTEN
// state, as [local address, state, inode]. The kernel lists listening
// sockets before all others, so only the head of the table is read: the
// whole of it can hold many thousands of closed connections.
function listeningRows(pid) {
  let fd;
  try {
    fd = fs.openSync(`/proc/${pid}/net/tcp`, 'r');
  } catch {
    return [];
  }
  const rows = [];
  try {
    const chunk = Buffer.alloc(65536);
    let rest = '';
    for (;;) {
      const count = fs.readSync(fd, chunk, 0, chunk.length, null);
      if (count === 0) return rows;
      const lines = (rest + chunk.toString('latin1', 0, count)).split('\n');
      rest = lines.pop();
      for (const line of lines) {
        const fields = line.trim().split(/\s+/);
        if (fields[0] === 'sl' || fields.length < 10) continue;
        if (fields[3] !== '0A') return rows;
        rows.push([fields[1], fields[3], fields[9]]);
      }
    }
  } finally {
    fs.closeSync(fd);
  }
}

// Ports of the process's IPv4 TCP sockets in LISTEN state.
function listeningPorts(pid) {
  const inodes = socketInodes(pid);
  if (inodes.size === 0) return [];
  return listeningRows(pid)
    .filter(([, , inode]) => inodes.has(inode))
    .map(([local]) => parseInt(local.split(':')[1], 16));
}

// Number of open descriptors of the process.
function descriptorCount(pid) {
  return fs.readdirSync(`/proc/${pid}/fd`).length;
}

// Resident memory of the process in bytes (VmRSS).
function residentBytes(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/^VmRSS:\s+(\d+) kB/m.exec(status)[1]) * 1024;
}

// The command that runs a child Node.js: POCKET_SERVE_NODE_COMMAND (a JSON
// array, for instance an emulator and its node) or this process's node.
function defaultNodeCommand() {
  const configured = process.env.POCKET_SERVE_NODE_COMMAND;
  return configured ? JSON.parse(configured) : [process.execPath];
}

// The child's report line, or {} when it wrote none (it was killed, or the
// node it ran could not start).
function parseReport(text) {
  const line = text.split('\n').find((l) => l.startsWith('{'));
  try {
    return line ? JSON.parse(line) : {};
  } catch {
    return {};
  }
}

function childArguments(options) {
  const [program, ...programArgs] = options.command || defaultNodeCommand();
  const args = [...programArgs, child_script];
  if (options.routes) args.push('--routes', path.resolve(options.routes));
  else if (options.call !== undefined) args.push('--call', options.call);
  return { program, args };
}

// Resolves once the child has exited, to how serve ended.
function whenEnded(child) {
  let report = '';
  const reportStream = child.stdio[report_fd];
  reportStream.setEncoding('utf8');
  reportStream.on('data', (chunk) => (report += chunk));
  return new Promise((resolve) => {
    child.on('close', (exitCode, signal) => {
      const { ended = {}, returned = false } = parseReport(report);
      resolve({ ...ended, returned, exitCode, signal });
    });
  });
}

// Polls /proc until the child listens, it ends, or `timeoutMs` passes.
function whenListening(child, ended, stop, timeoutMs) {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    let done = false;
    ended.then((how) => {
      if (done) return;
      done = true;
      const error = new Error(`serve ended before listening: ${how.message}`);
      error.ended = how;
      reject(error);
    });
    const poll = () => {
      if (done) return;
      const [port] = listeningPorts(child.pid);
      if (port !== undefined) {
        done = true;
        resolve({ pid: child.pid, port, url: `http://127.0.0.1:${port}/`, ended, stop, child });
      } else if (Date.now() - started > timeoutMs) {
        done = true;
        stop();
        reject(new Error(`no listening port after ${timeoutMs} ms`));
      } else {
        setTimeout(poll, 10);
      }
    };
    poll();
  });
}

/**
 * Starts a server in a child process. Options:
 *   cwd       folder holding static/ (default: the current folder)
 *   routes    path of a module whose export is the route object
 *   call      JavaScript code run with `serve` in scope, instead of routes
 *   command   [program, ...args] that runs node (default: defaultNodeCommand())
 *   env       environment of the child (default: this process's)
 *   timeoutMs how long to wait for the port (default: env
 *             POCKET_SERVE_START_TIMEOUT_MS, for a node that starts slowly
 *             such as an emulated one, else 15000)
 *   stdout    the child's standard output, as for child_process.spawn
 *             (default 'ignore')
 *   stderr    the child's standard error (default 'inherit')
 * Neither routes nor call: serve({}), the static files alone.
 * Resolves to { pid, port, url, ended, stop, child } once the child listens;
 * rejects with the error that serve threw before it listened (its `ended`
 * property says how), or when no port appears in time (the child is killed).
 * `ended` resolves to { message, code, name, value, returned, exitCode,
 * signal } when the child exits; `stop()` sends the child SIGTERM, then
 * SIGKILL when it has not exited 3 s later, and returns `ended`.
 */
function launch(options = {}) {
  const { program, args } = childArguments(options);
  const child = spawn(program, args, {
    cwd: path.resolve(options.cwd || '.'),
    env: { ...(options.env || process.env), POCKET_SERVE_REPORT_FD: String(report_fd) },
    stdio: ['ignore', options.stdout || 'ignore', options.stderr || 'inherit', 'pipe'],
  });
  const ended = whenEnded(child);
  const running = () => child.exitCode === null && child.signalCode === null;
  const stop = () => {
    if (running()) {
      child.kill('SIGTERM');
      const kill = setTimeout(() => running() && child.kill('SIGKILL'), stop_grace_ms);
      ended.then(() => clearTimeout(kill));
    }
    return ended;
  };
  const timeoutMs = options.timeoutMs || Number(process.env.POCKET_SERVE_START_TIMEOUT_MS) || 15000;
  return whenListening(child, ended, stop, timeoutMs);
}

module.exports = {
  launch,
  listeningPorts,
  socketInodes,
  descriptorCount,
  residentBytes,
  defaultNodeCommand,
};
