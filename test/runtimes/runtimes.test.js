'use strict';
// The packed package in the JavaScript runtimes besides Node.js that load
// Node-API add-ons: installed from the tarball (POCKET_SERVE_TARBALL, else
// one packed here) into a new project, imported from an ES module and run
// by Bun and by Deno (the official builds, which scripts/runtimes.js
// fetches), each serving a page and a route with the same bytes as Node.js.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync, spawn } = require('node:child_process');
const { ensureRuntime, runtimes } = require('../../scripts/runtimes');
const { startTimeoutMs } = require('../../lib/launcher');
const { listeningPort } = require('../../support/proc');
const { get } = require('../../support/client');
const { ok } = require('../../support/responses');
const { tarball } = require('../support/package');

const page = '<!doctype html><title>app</title><h1>served</h1>';
const app = `import { serve } from 'pocket-serve';
const runtime = globalThis.Bun ? 'bun' : globalThis.Deno ? 'deno' : 'node';
serve({ runtime: () => runtime, 'hello/*': (name) => 'Hello ' + name }, { host: '127.0.0.1' });
`;

// Each runtime's command line for the app, given its binary.
const rows = [
  { name: 'node', command: () => [process.execPath, 'app.mjs'] },
  { name: 'bun', command: (binary) => [binary, 'app.mjs'] },
  // Deno asks for permissions; a Node-API add-on needs them all (ffi, read,
  // env, sys).
  { name: 'deno', command: (binary) => [binary, 'run', '--allow-all', 'app.mjs'] },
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
  return dir;
}

// Starts `command` in `cwd` and resolves to the port its server listens on.
async function start(t, command, cwd) {
  const env = { ...process.env, DENO_DIR: path.join(cwd, '.deno'), DENO_NO_UPDATE_CHECK: '1' };
  delete env.POCKET_SERVE_ADDON;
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

test(
  'the packed package serves a page and a route in Node.js, Bun and Deno, byte for byte alike',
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
        const port = await start(t, row.command(binary), dir);
        assert.deepStrictEqual(await get(port, ''), ok('html', page));
        assert.deepStrictEqual(await get(port, 'hello/phone'), ok('html', 'Hello phone'));
        assert.deepStrictEqual(await get(port, 'runtime'), ok('html', row.name), 'the app ran in that runtime');
      });
    }
  },
);
