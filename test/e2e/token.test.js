'use strict';
// The access key: a server started with token answers only requests that
// carry the key it was started with, handed over once by the address it
// gives, kept in a cookie per port, or sent as a bearer token. Raw heads,
// one a row, each with its exact answer; the key in no record.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const { launch } = require('../../lib/launcher');
const { makeSite, expectStartFailure } = require('../../support/server');
const { rawRequest } = require('../../support/client');
const { ok, refused } = require('../../support/responses');
const { runCommand } = require('../support/command');

const keyParameter = 'pocket-serve-key';
const refusedKey = String(refused('key'));
const routeAnswer = String(ok('html', 'route'));
const handover = (location, port, key) =>
  `HTTP/1.1 303\r\nLocation:${location}\r\nSet-Cookie:pocket-serve-${port}=${key}; Path=/; HttpOnly; ` +
  'SameSite=Strict\r\nCache-Control:no-store\r\n\r\n';

const routesFile = (dir) => {
  const file = `${dir}/routes.js`;
  fs.writeFileSync(file, "module.exports = { 'api/x': () => 'route', 'back/*': () => 'back' };");
  return file;
};

let dir;
let server;
const records = [];
before(async () => {
  dir = makeSite({ 'index.html': '<!doctype html><title>app</title>' });
  server = await launch({
    cwd: dir,
    routes: routesFile(dir),
    host: '127.0.0.1',
    token: true,
    stderr: 'pipe',
    onResponse: (record) => records.push(record),
  });
});
after(() => server?.stop());

const ask = (target, fields = '', port = server.port) =>
  rawRequest(port, `GET ${target} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n${fields}\r\n`).then(String);

test('the server gives the address to open, with its new key, and the key alone', () => {
  assert.match(server.token, /^[A-Za-z0-9_-]{22}$/);
  assert.strictEqual(server.url, `http://127.0.0.1:${server.port}/?${keyParameter}=${server.token}`);
});

test('every request must carry the key: a table of heads and their answers', async () => {
  const key = server.token;
  const other = key.startsWith('A') ? `B${key.slice(1)}` : `A${key.slice(1)}`;
  const pair = `pocket-serve-${server.port}`;
  const rows = [
    ['no cookie', 'api/x', '', refusedKey],
    ['no cookie, a page', '', '', refusedKey],
    ['the wrong key', 'api/x', `Cookie: ${pair}=${other}\r\n`, refusedKey],
    ['one character short', 'api/x', `Cookie: ${pair}=${key.slice(1)}\r\n`, refusedKey],
    ['one character long', 'api/x', `Cookie: ${pair}=${key}A\r\n`, refusedKey],
    ['the key as a prefix of a longer value', 'api/x', `Cookie: ${pair}=${key}xyz\r\n`, refusedKey],
    ['the key as a suffix of a longer value', 'api/x', `Cookie: ${pair}=xyz${key}\r\n`, refusedKey],
    ["another port's cookie", 'api/x', `Cookie: pocket-serve-${server.port + 1}=${key}\r\n`, refusedKey],
    ['the key under no name', 'api/x', `Cookie: ${key}\r\n`, refusedKey],
    ['the pair among other cookies', 'api/x', `Cookie: a=1; ${pair}=${key}; b=2\r\n`, routeAnswer],
    ['two Cookie fields', 'api/x', `Cookie: a=1\r\nCookie: b=2; ${pair}=${key}\r\n`, routeAnswer],
    ['odd case and spaces', 'api/x', `cOOKIE:   a=1 ;  ${pair} = ${key}  \r\n`, routeAnswer],
    ['Bearer', 'api/x', `Authorization: Bearer ${key}\r\n`, routeAnswer],
    ['bearer in odd case', 'api/x', `authorization: bEARER   ${key}\r\n`, routeAnswer],
    ['a wrong scheme', 'api/x', `Authorization: Basic ${key}\r\n`, refusedKey],
    ['Bearer with the wrong key', 'api/x', `Authorization: Bearer ${other}\r\n`, refusedKey],
    ['the handover', `/?${keyParameter}=${key}`, '', handover('/', server.port, key)],
    [
      'the handover with other query parameters',
      `/app/?a=1&${keyParameter}=${key}&b=2`,
      '',
      handover('/app/?a=1&b=2', server.port, key),
    ],
    ['the handover with a wrong key', `/?${keyParameter}=${other}`, '', refusedKey],
    [
      'the handover with a wrong key and the cookie',
      `/api/x?${keyParameter}=${other}`,
      `Cookie: ${pair}=${key}\r\n`,
      refusedKey,
    ],
    [
      'the handover led by slashes stays on this host',
      `//evil.test/?${keyParameter}=${key}`,
      '',
      handover('/evil.test/', server.port, key),
    ],
    ['a prefetch with the cookie runs no route', 'api/x', `Cookie: ${pair}=${key}\r\nSec-Purpose: prefetch\r\n`, null],
    [
      'a page of another port with the cookie runs no route',
      'api/x',
      `Cookie: ${pair}=${key}\r\nSec-Fetch-Site: same-site\r\nSec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n`,
      null,
    ],
  ];
  for (const [name, target, fields, expected] of rows) {
    const answer = await ask(target.startsWith('/') ? target : `/${target}`, fields);
    if (expected === null) assert.match(answer, /^HTTP\/1\.1 403\r\n/, name);
    else assert.strictEqual(answer, expected, name);
  }
  // The server answers one connection at a time: every record above is in.
  await ask('/api/x', `Cookie: ${pair}=${key}\r\n`);
  const told = JSON.stringify(records);
  assert.ok(!told.includes(key), 'a record holds the key');
  const handed = records.filter((r) => r.status === 303);
  assert.deepStrictEqual(
    handed.map((r) => r.target),
    [`/?${keyParameter}=*`, `/app/?a=1&${keyParameter}=*&b=2`, `//evil.test/?${keyParameter}=*`],
  );
  assert.ok(records.filter((r) => r.status === 403).some((r) => r.refused === 'key'));
});

test("the key stays out of the child's command line and environment", () => {
  for (const file of ['cmdline', 'environ']) {
    const text = fs.readFileSync(`/proc/${server.pid}/${file}`, 'latin1');
    assert.ok(!text.includes(server.token), `the key is in the child's ${file}`);
  }
});

test('a key from an earlier start, and a given key', async () => {
  const given = 'given_key-0123456789abcdefXYZ';
  const first = await launch({ cwd: dir, routes: routesFile(dir), host: '127.0.0.1', token: given, stderr: 'pipe' });
  try {
    assert.strictEqual(first.token, given);
    assert.strictEqual(first.url, `http://127.0.0.1:${first.port}/?${keyParameter}=${given}`);
    const pair = `pocket-serve-${first.port}`;
    assert.strictEqual(await ask('/api/x', `Cookie: ${pair}=${given}\r\n`, first.port), routeAnswer);
    // The cookie an earlier start of the same port set: its key is stale.
    assert.strictEqual(await ask('/api/x', `Cookie: ${pair}=${server.token}\r\n`, first.port), refusedKey);
  } finally {
    first.stop();
  }
});

test('a route named in allowCrossSite opens without the key to a navigation only', async () => {
  const named = await launch({
    cwd: dir,
    routes: routesFile(dir),
    host: '127.0.0.1',
    token: true,
    allowCrossSite: ['back/*'],
    stderr: 'pipe',
  });
  try {
    const navigate = 'Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n';
    const fetched = 'Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n';
    assert.match(await ask('/back/1', navigate, named.port), /\r\n\r\nback$/);
    assert.strictEqual(await ask('/back/1', fetched, named.port), refusedKey);
    assert.strictEqual(await ask('/api/x', navigate, named.port), refusedKey);
    assert.strictEqual(await ask('/', navigate, named.port), refusedKey);
  } finally {
    named.stop();
  }
});

test('serve refuses a token that is no key without showing it, and allowCrossSite: true beside one', async () => {
  const rule = 'token must be true, false or a string of 22 to 128 characters of A-Z, a-z, 0-9, "-" and "_"';
  for (const token of ['short-secret', 'x'.repeat(129), 'a'.repeat(21) + '=', 42, null]) {
    const ended = await expectStartFailure({ call: `serve({}, { token: ${JSON.stringify(token)} })` });
    assert.strictEqual(ended.code, 'InvalidArg');
    assert.strictEqual(ended.message, rule);
  }
  const ended = await expectStartFailure({ call: 'serve({}, { token: true, allowCrossSite: true })' });
  assert.strictEqual(ended.code, 'InvalidArg');
  assert.match(ended.message, /^allowCrossSite cannot be true with a token: .*name the routes/);
  await assert.rejects(launch({ cwd: dir, token: 'short-secret' }), (error) => {
    assert.ok(!error.message.includes('short-secret'), error.message);
    return /^token must be /.test(error.message);
  });
});

test("the command's --token takes no value, and every address it prints carries the key", async () => {
  const refused = runCommand([dir, '--token=abcdefghijklmnopqrstuvwxyz']);
  const how = await refused.exited;
  assert.notStrictEqual(how.status, 0);
  assert.match(how.stderr, /--token takes no value/);
  assert.ok(!how.stderr.includes('abcdefghij'), how.stderr);

  const run = runCommand([dir, '--token', '--host', '0.0.0.0', '--quiet']);
  try {
    const addresses = await run.listening;
    assert.ok(addresses.length >= 1);
    const key = new URL(addresses[0]).searchParams.get(keyParameter);
    assert.match(key, /^[A-Za-z0-9_-]{22}$/);
    for (const address of addresses) assert.strictEqual(new URL(address).searchParams.get(keyParameter), key);
    assert.ok(!fs.readFileSync(`/proc/${run.child.pid}/cmdline`, 'latin1').includes(key));
  } finally {
    run.child.kill('SIGINT');
    await run.exited;
  }
});
