'use strict';
// The packed package in the JavaScript runtimes besides Node.js that load
// Node-API add-ons: installed from the tarball (POCKET_SERVE_TARBALL, else
// one packed here) into a new project, imported from an ES module and run
// by Bun and by Deno (the official builds, which scripts/checks/runtimes.js
// fetches), each serving a page and a route with the same bytes as Node.js.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync, spawn } = require('node:child_process');
const { ensureRuntime, runtimes } = require('../../scripts/checks/runtimes');
const { startTimeoutMs } = require('../../lib/launcher');
const { listeningPort, hasEnded } = require('../../support/proc');
const { get, probe } = require('../../support/client');
const { ok } = require('../../support/responses');
const { tarball } = require('../support/package');

const page = '<!doctype html><title>app</title><h1>served</h1>';
const app = `import { serve } from 'pocket-serve';
const runtime = globalThis.Bun ? 'bun' : globalThis.Deno ? 'deno' : 'node';
serve({ runtime: () => runtime, 'hello/*': (name) => 'Hello ' + name }, { host: '127.0.0.1' });
`;

// A script that launches a server in a child process and prints its port
// and pid.
const launcher = `import { launch } from 'pocket-serve/launcher';
const server = await launch({ host: '127.0.0.1' });
console.log(JSON.stringify({ port: server.port, pid: server.pid }));
`;
const command = path.join('node_modules', 'pocket-serve', 'bin', 'pocket-serve.js');

// Each runtime's command line for a script, given its binary.
const rows = [
  { name: 'node', command: (binary, script = 'app.mjs') => [process.execPath, script] },
  { name: 'bun', command: (binary, script = 'app.mjs') => [binary, script] },
  // Deno asks for permissions; a Node-API add-on needs them all (ffi, read,
  // env, sys, run).
  { name: 'deno', command: (binary, script = 'app.mjs') => [binary, 'run', '--allow-all', script] },
];

// A new project with the tarball installed (offline, install scripts
// ignored: the prebuild loads), the app and its static/.
function project(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pocket-runtimes-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ name: 'app', version: '1.0.0', private: true }));
  const env = { ...process.env };
  delete env.POCKET_SERVE_ADDON;
  execFileSync('npm', ['install', '--offline', '--ignore-scripts', '--no-audit', '--no-fund', tarball()], {
    cwd: dir,
    env,
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  fs.mkdirSync(path.join(dir, 'static'));
  fs.writeFileSync(path.join(dir, 'static', 'index.html'), page);
  fs.writeFileSync(path.join(dir, 'app.mjs'), app);
  fs.writeFileSync(path.join(dir, 'launch.mjs'), launcher);
  return dir;
}

// The environment a runtime runs in, in `cwd`.
function runtimeEnv(cwd) {
  const env = { ...process.env, DENO_DIR: path.join(cwd, '.deno'), DENO_NO_UPDATE_CHECK: '1' };
  delete env.POCKET_SERVE_ADDON;
  return env;
}

// Starts `command` in `cwd` and resolves to the port its server listens on.
async function start(t, command, cwd) {
  const env = runtimeEnv(cwd);
  const child = spawn(command[0], command.slice(1), { cwd, env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));
  t.after(() => child.exitCode === null && child.signalCode === null && child.kill('SIGKILL'));
  const started = Date.now();
  for (;;) {
    const port = listeningPort(child.pid);
    if (port !== undefined) return port;
    if (child.exitCode !== null || Date.now() - started > startTimeoutMs()) {
      throw new Error(`${path.basename(command[0])} did not listen (${child.exitCode ?? 'still running'}):\n${stderr}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// A test of the packed package in each runtime: `body(t, row, binary, dir)`
// runs as one subtest per runtime, all in one project folder.
function testInEachRuntime(name, body) {
  test(
    name,
    {
      skip: (process.platform !== 'linux' || process.arch !== 'x64') && 'the runtimes fetched are the Linux x64 builds',
      timeout: 300000,
    },
    async (t) => {
      const dir = project(t);
      for (const row of rows) {
        const version = runtimes[row.name]?.version ?? process.versions.node;
        await t.test(`${row.name} ${version}`, async (t) => {
          const binary = row.name === 'node' ? undefined : ensureRuntime(row.name);
          await body(t, row, binary, dir);
        });
      }
    },
  );
}

testInEachRuntime(
  'the packed package serves a page and a route in Node.js, Bun and Deno, byte for byte alike',
  async (t, row, binary, dir) => {
    const port = await start(t, row.command(binary), dir);
    assert.deepStrictEqual(await get(port, ''), ok('html', page));
    assert.deepStrictEqual(await get(port, 'hello/phone'), ok('html', 'Hello phone'));
    assert.deepStrictEqual(await get(port, 'runtime'), ok('html', row.name), 'the app ran in that runtime');
  },
);

// Starts `command` in `cwd` and resolves, once its output holds `pattern`,
// to { child, match, exited }.
async function startPrinting(t, command, cwd, pattern) {
  const child = spawn(command[0], command.slice(1), { cwd, env: runtimeEnv(cwd), stdio: ['ignore', 'pipe', 'pipe'] });
  t.after(() => hasEnded(child.pid) || child.kill('SIGKILL'));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  let output = '';
  const match = await new Promise((resolve, reject) => {
    const timer = setTimeout(
      () => reject(new Error(`no ${pattern} within ${startTimeoutMs()} ms:\n${output}`)),
      startTimeoutMs(),
    );
    const take = (chunk) => {
      output += chunk;
      const found = pattern.exec(output);
      if (found) {
        clearTimeout(timer);
        resolve(found);
      }
    };
    child.stdout.on('data', take);
    child.stderr.on('data', take);
    exited.then(() => reject(new Error(`${path.basename(command[0])} ended first:\n${output}`)));
  });
  return { child, match, exited };
}

// The pids below `pid` now, children first.
function descendants(pid) {
  let children = [];
  try {
    children = fs.readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').trim().split(/\s+/).filter(Boolean);
  } catch {
    return [];
  }
  return children.flatMap((child) => [Number(child), ...descendants(Number(child))]);
}

// Waits, up to `limitMs`, until nothing answers on `port` and the processes
// `pids` have ended; resolves to the time that took, or ends what was left
// and rejects saying what it was.
async function gone(port, pids, limitMs) {
  const started = Date.now();
  for (;;) {
    const left = pids.filter((pid) => !hasEnded(pid));
    const answer = port === undefined ? 'ECONNREFUSED' : await probe(port);
    const waited = Date.now() - started;
    if (left.length === 0 && answer === 'ECONNREFUSED') return waited;
    if (waited > limitMs) {
      // Left running, they would hold this process's pipes open.
      for (const pid of left) process.kill(pid, 'SIGKILL');
      throw new Error(`after ${waited} ms (bound ${limitMs} ms): port ${port} ${answer}, processes left: ${left}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// The launcher's promise: a server never outlives the process that
// launched it, whatever ended that process.
const endBoundMs = 2000;
testInEachRuntime(
  'in Node.js, Bun and Deno the server ends within 2 s of the process that launched it',
  async (t, row, binary, dir) => {
    const cases = [
      {
        name: 'SIGKILL of a launch() script',
        script: 'launch.mjs',
        printed: /\{"port":(\d+),"pid":(\d+)\}/,
        signal: 'SIGKILL',
      },
      {
        name: 'SIGKILL of the command',
        script: command,
        printed: /http:\/\/127\.0\.0\.1:(\d+)\//,
        signal: 'SIGKILL',
      },
      // timeout(1) passes a SIGINT it gets on to the command and its
      // process group, as when its time runs out.
      {
        name: 'timeout -s INT around the command',
        script: command,
        printed: /http:\/\/127\.0\.0\.1:(\d+)\//,
        signal: 'SIGINT',
        wrapper: ['timeout', '-s', 'INT', '300'],
      },
    ];
    for (const c of cases) {
      const argv = [...(c.wrapper || []), ...row.command(binary, c.script)];
      const { child, match } = await startPrinting(t, argv, dir, c.printed);
      const port = Number(match[1]);
      assert.deepStrictEqual(await get(port, ''), ok('html', page), c.name);
      const below = descendants(child.pid);
      assert.ok(below.length > 0, `${c.name}: no server process below ${child.pid}`);
      child.kill(c.signal);
      await gone(port, [child.pid, ...below], endBoundMs).catch((e) => assert.fail(`${c.name}: ${e.message}`));
    }
  },
);
