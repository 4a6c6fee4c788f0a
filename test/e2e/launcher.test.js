'use strict';
// The pocket-serve command and the launcher under it, as a user runs them.
const { test } = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { makeSite, startServer, get, rawRequest, ok } = require('./helpers');

const root = path.join(__dirname, '..', '..');
const command = path.join(root, 'bin', 'pocket-serve.js');
const examples = path.join(root, 'examples');

// Runs pocket-serve with `args`; `listening` resolves to the printed
// addresses once it says it serves, `exited` to { status, signal, stdout,
// stderr } when it ends.
function runCommand(args) {
  const child = spawn(process.execPath, [command, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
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

test('pocket-serve stops a server whose routes would keep SIGINT and SIGTERM', async () => {
  const dir = makeSite({ 'index.html': 'hi' });
  fs.writeFileSync(path.join(dir, 'routes.js'),
    "for (const s of ['SIGINT', 'SIGTERM']) process.on(s, () => {}); module.exports = {};");
  const run = runCommand([dir, '--routes', path.join(dir, 'routes.js')]);
  const [address] = await run.listening;
  assert.deepStrictEqual(await get(portOf(address), ''), ok('html', 'hi'));
  const started = Date.now();
  run.child.kill('SIGINT');
  const how = await run.exited;
  const took = Date.now() - started;
  assert.deepStrictEqual([how.status, how.stderr], [130, '']);
  assert.ok(took >= 2900 && took < 10000, `stopped after ${took} ms`);
  await assert.rejects(get(portOf(address), ''), { code: 'ECONNREFUSED' });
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
      const run = runCommand(args);
      if (c.request) {
        const [address] = await run.listening;
        await rawRequest(portOf(address), `GET /${c.request} HTTP/1.1\r\n\r\n`).catch(() => {});
      }
      const how = await run.exited;
      assert.strictEqual(how.status, 1);
      assert.strictEqual(how.stderr, c.expected);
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

test('stop() ends the server with SIGTERM, and with SIGKILL when a handler of its own would keep SIGTERM', async () => {
  const plain = await startServer({ tree: { 'index.html': 'hi' } });
  let started = Date.now();
  assert.strictEqual((await plain.stop()).signal, 'SIGTERM');
  assert.ok(Date.now() - started < 2500, `ended after ${Date.now() - started} ms`);

  // The handler would end the process at once, if it ever ran.
  const stubborn = await startServer({
    tree: { 'index.html': 'hi' },
    routes: "process.on('SIGTERM', () => process.exit(0)); module.exports = {};",
  });
  started = Date.now();
  const how = await stubborn.stop();
  const took = Date.now() - started;
  assert.deepStrictEqual([how.signal, how.exitCode], ['SIGKILL', null]);
  assert.ok(took >= 2900 && took < 10000, `ended after ${took} ms`);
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
