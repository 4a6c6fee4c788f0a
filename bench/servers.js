'use strict';
// Starting and stopping the servers the bench compares: the add-on (through
// the launcher), the minimal C server in its four forms (anchors), Node's
// http server and nginx (bench/nginx.js). Each start resolves to { port, stop };
// stop ends only the process it started.
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { launch } = require('../lib/launcher');
const { startNginx } = require('./nginx');
const { allowedCpus, hasEnded, stopper } = require('../support/proc');
const { findCommand } = require('../scripts/shell');
const { freePort, probe } = require('../support/client');
const { nodeApiIncludeDir } = require('../scripts/build');

const root = path.resolve(__dirname, '..');
const buildDir = path.join(root, 'build-bench');
const anchorModule = path.join(buildDir, 'min_server.node');

// Where the bench runs its programs: every server's serving thread on one
// processor and the load client on others, the same for every server, so
// that the comparison does not depend on where the scheduler puts them. With
// fewer than three processors (or no taskset) nothing is pinned.
function placement() {
  const cpus = allowedCpus();
  if (cpus.length < 3 || !findCommand('taskset')) return { server: null, client: null };
  return { server: cpus[1], client: cpus.slice(2, 6) };
}

// Pins the thread `pid` (a process's main thread) to `cpu`; other threads of
// the process keep their own affinity.
function pinThread(pid, cpu) {
  if (cpu === null) return;
  execFileSync('taskset', ['-p', '-c', String(cpu), String(pid)], { stdio: 'ignore' });
}

// A child that prints its port as its first line of output.
function spawnWithPort(program, args, options = {}) {
  const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'inherit'], ...options });
  return new Promise((resolve, reject) => {
    let output = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      output += chunk;
      const newline = output.indexOf('\n');
      if (newline >= 0) resolve({ port: Number(output.slice(0, newline)), stop: stopper(child), pid: child.pid });
    });
    child.on('exit', (code) => reject(new Error(`${program} exited with ${code} before listening`)));
  });
}

// How long a server run under a tool (`under`: the tool's command line, run
// with the server's after it) may take to listen: Node under valgrind takes
// some 15 s to start.
const startUnderToolMs = 180000;

// The add-on serving `siteDir` with `routesFile`, on `host` (the launcher's
// default when undefined), from the serve.node file `addon` (the one the
// resolver finds when undefined); with `log` ('onResponse' or
// 'onResponses'), serve is given that option as a function that does
// nothing, the cost of the records alone; with `site` (an object of serve's
// options for the site, as JSON), serve is given those; with `under`, its
// node runs under that tool.
async function startAddon(siteDir, routesFile, cpu = null, { host, addon, log, site, under } = {}) {
  const env = addon ? { ...process.env, POCKET_SERVE_ADDON: addon } : undefined;
  // The code runs without require of its own; the child is the main module.
  const load = `process.mainModule.require(${JSON.stringify(routesFile)})`;
  const routes = log
    ? { call: `serve(${load}, { ${log}() {} })` }
    : site
      ? { call: `serve(${load}, ${JSON.stringify(site)})` }
      : { routes: routesFile };
  const tool = under ? { command: [...under, process.execPath], timeoutMs: startUnderToolMs } : {};
  const server = await launch({ cwd: siteDir, ...routes, host, env, ...tool });
  pinThread(server.pid, cpu);
  return {
    port: server.port,
    pid: server.pid,
    stop: () => server.stop(),
    ended: server.ended,
    // The bench's measurements block this process's event loop, so the
    // child's exit may not be reaped yet: ask the kernel.
    exited: () => hasEnded(server.pid),
  };
}

// The pocket-serve command serving `siteDir` with `routesFile` on `host`,
// printing its line per request to /dev/null: the request log as the
// command keeps it by default, the records passing from the server's
// process to the command's.
async function startCommand(siteDir, routesFile, cpu = null, { host = '0.0.0.0' } = {}) {
  const port = await freePort();
  const output = fs.openSync('/dev/null', 'w');
  const command = path.join(root, 'bin', 'pocket-serve.js');
  const child = spawn(process.execPath, [command, siteDir, '--routes', routesFile, '-p', String(port), '-H', host], {
    stdio: ['ignore', output, 'inherit'],
  });
  fs.closeSync(output);
  const started = Date.now();
  while ((await probe(port)) !== 'connected') {
    if (child.exitCode !== null || Date.now() - started > 15000) throw new Error('the command did not listen');
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  // The server is the command's one child process.
  const [server] = fs
    .readFileSync(`/proc/${child.pid}/task/${child.pid}/children`, 'utf8')
    .trim()
    .split(' ')
    .map(Number);
  pinThread(server, cpu);
  return { port, pid: server, stop: stopper(child, 'SIGINT') };
}

// The staged close's bound on the connections it holds, the add-on's own
// (src/sizes.h), so that the staged anchors keep as many as it does.
function closingRing() {
  const sizes = fs.readFileSync(path.join(root, 'src', 'sizes.h'), 'utf8');
  const found = /max_closing_connections = (\d+);/.exec(sizes);
  if (!found) throw new Error('src/sizes.h names no max_closing_connections');
  return found[1];
}

// The anchors: the minimal C server (bench/min_server.c) sending from
// memory or with sendfile from a memory file, and closing at once or in
// stages as the add-on does.
const anchors = {
  minimal: { send: 'copy', close: 'now' },
  minimalStaged: { send: 'copy', close: 'staged' },
  sendfile: { send: 'sendfile', close: 'now' },
  sendfileStaged: { send: 'sendfile', close: 'staged' },
};

// The command line of the anchor `name` (of `anchors`) sending the response
// in `responseFile`, with the switches `more` besides its own
// (bench/footprint.js's).
function anchorArgs(name, responseFile, more) {
  const { send, close } = anchors[name];
  const ring = close === 'staged' ? ['--ring', closingRing()] : [];
  return ['--send', send, '--close', close, ...ring, ...more, responseFile];
}

// The anchor `name` (see anchorArgs), under the tool `under` when given.
async function startAnchor(name, responseFile, cpu = null, under = [], more = []) {
  const [program, ...args] = [...under, path.join(buildDir, 'min_server'), ...anchorArgs(name, responseFile, more)];
  const server = await spawnWithPort(program, args);
  pinThread(server.pid, cpu);
  return server;
}

// The anchor `name` (see anchorArgs) serving on the main thread of a Node
// process, as the add-on does (bench/min_server.c built as a module).
async function startAnchorInNode(name, responseFile, cpu = null, more = []) {
  const run = `require(${JSON.stringify(anchorModule)}).run(${JSON.stringify(anchorArgs(name, responseFile, more))})`;
  const server = await spawnWithPort(process.execPath, ['-e', run]);
  pinThread(server.pid, cpu);
  return server;
}

async function startNodeHttp(staticDir, routesFile, cpu = null) {
  const server = await spawnWithPort(process.execPath, [path.join(__dirname, 'node_server.js'), staticDir, routesFile]);
  pinThread(server.pid, cpu);
  return server;
}

// Compiles the minimal server (a program, and a module for Node) and the
// load client into build-bench/. Each is written under a name of this
// process's and then renamed into place, so that another process building
// them at the same time (two test files) never runs one half written.
function buildPrograms() {
  fs.mkdirSync(buildDir, { recursive: true });
  const compile = (compiler, source, output, flags) => {
    const target = path.join(buildDir, output);
    const src = path.join(__dirname, source);
    if (fs.existsSync(target) && fs.statSync(target).mtimeMs > fs.statSync(src).mtimeMs) return;
    const partial = `${target}.${process.pid}.part`;
    execFileSync(compiler, [...flags, '-O2', '-Wall', '-Wextra', '-Werror', '-o', partial, src], { stdio: 'inherit' });
    fs.renameSync(partial, target);
  };
  compile('gcc', 'min_server.c', 'min_server', ['-std=gnu11', '-pthread']);
  const module = ['-shared', '-fPIC', '-DMIN_SERVER_IN_NODE', `-I${nodeApiIncludeDir()}`];
  compile('gcc', 'min_server.c', path.basename(anchorModule), ['-std=gnu11', '-pthread', ...module]);
  compile('g++', 'load_client.cpp', 'load_client', ['-std=c++20', '-pthread']);
}

module.exports = {
  placement,
  startAddon,
  startCommand,
  anchors,
  startAnchor,
  startAnchorInNode,
  startNodeHttp,
  startNginx,
  buildPrograms,
  buildDir,
  root,
};
