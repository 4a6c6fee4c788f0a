'use strict';
// The pocket-serve command and the launcher under it, as a user runs them.
const { test } = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { makeSite, startServer } = require('../support/server');
const { get, rawRequest } = require('../support/client');
const { ok } = require('../support/responses');

const root = path.join(__dirname, '..', '..');
const command = path.join(root, 'bin', 'pocket-serve.js');
const examples = path.join(root, 'examples');

// Runs pocket-serve with `args`; `listening` resolves to the printed
// addresses once it says it serves, `exited` to { status, signal, stdout,
// stderr } when it ends.
function runCommand(args, env = process.env) {
  const child = spawn(process.execPath, [command, ...args], { stdio: ['ignore', 'pipe', 'pipe'], env });
  let stdout = '';
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const exited = new Promise((resolve) => {
    child.on('close', (status, signal) => resolve({ status, signal, stdout, stderr }));
  });
  const listening = new Promise((resolve, reject) => {
    child.stdout.on('data', (chunk) => {
      stdout += chunk;
      if (stdout.includes('Press Ctrl-C')) resolve(stdout.match(/http:\/\/\S+/g));
    });
    exited.then((how) => reject(new Error(`pocket-serve ended first: ${how.stderr}`)));
  });
  listening.catch(() => {});
  const timer = setTimeout(() => child.kill('SIGKILL'), 20000);
  exited.then(() => clearTimeout(timer));
  return { child, listening, exited };
}

const portOf = (address) => Number(new URL(address).port);

test('pocket-serve serves a folder and its routes on the addresses it prints', async () => {
  const run = runCommand([examples, '--routes', path.join(examples, 'routes.js')]);
  try {
    const addresses = await run.listening;
    assert.match(addresses[0], /^http:\/\/127\.0\.0\.1:\d+\/$/);
    assert.ok(addresses.every((a) => portOf(a) === portOf(addresses[0])), addresses.join(' '));
    const port = portOf(addresses[0]);
    const index = fs.readFileSync(path.join(examples, 'static', 'index.html'));
    assert.deepStrictEqual(await get(port, ''), ok('html', index));
    assert.deepStrictEqual(await get(port, 'hello/J%C3%B6rg%3C'), ok('html', 'Hello, Jörg&#60;!'));
    assert.match((await get(port, 'api/time')).toString(), /\r\n\r\n\d{4}-\d\d-\d\dT[\d:.]+Z$/);
  } finally {
    run.child.kill('SIGINT');
  }
  const how = await run.exited;
  assert.deepStrictEqual([how.status, how.stderr], [130, '']);
});

test('pocket-serve exits non-zero with the message and code that ended serve', async (t) => {
  const cases = [
    { name: 'no static folder', withoutStatic: true,
      expected: 'pocket-serve: serve ended: No such file or directory (os error 2) (code: GenericFailure)\n' },
    { name: 'a route value that is not a function', routes: "module.exports = { 'x': 42 };", request: 'x',
      expected: 'pocket-serve: serve ended (code: InvalidArg)\n' },
    { name: 'a handler that throws while serving', routes:
        "module.exports = { 'boom': () => { throw Object.assign(new Error('handler failed'), { code: 'E_BOOM' }); } };",
      request: 'boom', expected: 'pocket-serve: serve ended: handler failed (code: E_BOOM)\n' },
    { name: 'no add-on where POCKET_SERVE_ADDON points', addon: 'gone/serve.node',
      expected: (dir) => 'pocket-serve: the add-on (serve.node) could not be loaded; tried:\n' +
        `  ${path.resolve(dir, 'gone', 'serve.node')} (POCKET_SERVE_ADDON): no such file\n` +
        `POCKET_SERVE_ADDON, when set, is the only file tried; unset it to use the local build ("npm run build" in ${root}).\n` },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const dir = makeSite({ 'index.html': 'hi' });
      if (c.withoutStatic) fs.rmSync(path.join(dir, 'static'), { recursive: true });
      const args = [dir];
      if (c.routes) {
        fs.writeFileSync(path.join(dir, 'routes.js'), c.routes);
        args.push('--routes', path.join(dir, 'routes.js'));
      }
      const env = c.addon ? { ...process.env, POCKET_SERVE_ADDON: path.join(dir, c.addon) } : process.env;
      const run = runCommand(args, env);
      if (c.request) {
        const [address] = await run.listening;
        await rawRequest(portOf(address), `GET /${c.request} HTTP/1.1\r\n\r\n`).catch(() => {});
      }
      const how = await run.exited;
      assert.strictEqual(how.status, 1);
      assert.strictEqual(how.stderr, typeof c.expected === 'function' ? c.expected(dir) : c.expected);
    });
  }
});

test('a server left without a client past the request deadline still answers', async () => {
  const server = await startServer({ tree: { 'index.html': 'hi' } });
  try {
    await new Promise((resolve) => setTimeout(resolve, 11000));
    assert.deepStrictEqual(await get(server.port, ''), ok('html', 'hi'));
  } finally {
    server.stop();
  }
});

test('what a handler prints cannot be taken for the report of how serve ended', async () => {
  const server = await startServer({
    tree: { 'index.html': 'hi' },
    routes: "module.exports = { 'x': () => { console.log('{not a report'); throw new RangeError('own'); } };",
  });
  await rawRequest(server.port, 'GET /x HTTP/1.1\r\n\r\n').catch(() => {});
  const how = await server.ended;
  assert.deepStrictEqual([how.name, how.message, how.exitCode], ['RangeError', 'own', 1]);
});
