'use strict';
// Route patterns answered by JavaScript handlers, end to end.
const test = require('node:test');
const assert = require('node:assert');
const { setTimeout: sleep } = require('node:timers/promises');
const { makeSite, startServer } = require('../../support/server');
const { launch } = require('../../lib/launcher');
const { get, rawRequest } = require('../../support/client');
const { ok, notFound } = require('../../support/responses');

// Each handler answers with its pattern name and the arguments it got, so a
// response shows which route won and what it captured.
const routes = `'use strict';
const echo = (name) => function (...args) {
  return JSON.stringify({ route: name, args, self: this === undefined ? 'undefined' : typeof this });
};
module.exports = {
  'greet/*': echo('greet/*'),
  'a*b*': echo('a*b*'),
  'x.(+?[|$^': echo('meta'),
  'esc\\\\*': echo('backslash'),
  'lower': echo('lower'),
  '/lead': echo('lead'),
  'stored': echo('stored'),
  'style/*.css': echo('css'),
  'api/*.json': echo('json'),
  'data.*': echo('wild extension'),
  'first/*': echo('first'),
  'first/same': echo('second'),
  'num': () => 42,
  'bool': () => false,
  'nothing': () => {},
  'object': () => ({ toString() { return 'from toString'; } }),
  'nul': () => 'before\\u0000after',
  'utf8': () => 'caf\\u00e9 \\ud83d\\ude00',
  'lone-surrogate': () => 'x\\ud800y',
  'text/*': (n) => '\u20ac\ud83d\ude00a'.repeat(Number(n)).slice(0, Number(n)),
};`;

let server;
test.before(async () => {
  server = await startServer({ tree: { stored: 'from the file', plain: 'file' }, routes });
});
test.after(() => server.stop());

const answer = (route, args, self = 'undefined') => JSON.stringify({ route, args, self });

test('wildcards capture their texts and the first matching route answers', async () => {
  const cases = [
    ['greet/world', 'html', answer('greet/*', ['world'])],
    ['say/greet/caf\u00e9%20x', 'html', answer('greet/*', ['caf\u00e9%20x'])],
    ['aXbYbZ', 'html', answer('a*b*', ['XbY', 'Z'])],
    ['x.(+?[|$^', 'other', answer('meta', [])],
    ['esc\\tail', 'html', answer('backslash', ['tail'])],
    ['tolower', 'html', answer('lower', [])],
    ['x/lead', 'html', answer('lead', [])],
    ['stored', 'html', answer('stored', [])],
    ['style/site.min.css', 'css', answer('css', ['site.min'])],
    ['api/v1/status.json', 'json', answer('json', ['v1/status'])],
    ['data.json', 'other', answer('wild extension', ['json'])],
    ['first/same', 'html', answer('first', ['same'])],
  ];
  for (const [target, kind, body] of cases) {
    assert.deepStrictEqual((await get(server.port, target)).toString(), ok(kind, body).toString(), target);
  }
});

test('targets no pattern matches go to the stored files', async () => {
  for (const target of ['LOWER', 'lead', 'x.(+?[|$', 'plain']) {
    const response = await get(server.port, target);
    assert.ok(target === 'plain' ? response.equals(ok('html', 'file')) : response.equals(notFound), target);
  }
});

test('results are converted to text', async () => {
  const cases = [
    ['num', '42'],
    ['bool', 'false'],
    ['nothing', 'undefined'],
    ['object', 'from toString'],
    ['nul', 'before'],
    ['utf8', 'caf\u00e9 \u{1F600}'],
    ['lone-surrogate', 'x\ufffdy'],
  ];
  for (const [target, body] of cases) {
    assert.deepStrictEqual(await get(server.port, target), ok('html', body), target);
  }
});

// The server copies a result into a buffer it keeps from one request to
// the next: texts growing and shrinking a code unit at a time put 1-, 3-
// and 4-byte characters (and a surrogate cut in half) at every place
// around the buffer's end.
test('results of every length come out whole', async () => {
  const lengths = Array.from({ length: 90 }, (_, i) => i);
  for (const n of [...lengths, ...lengths.reverse()]) {
    const text = '\u20ac\u{1F600}a'.repeat(n).slice(0, n);
    assert.deepStrictEqual(await get(server.port, `text/${n}`), ok('html', text), `${n} code units`);
  }
});

test('a wildcard never spans a line feed', async () => {
  // Without a space after the path the target runs into the header lines.
  const response = await rawRequest(server.port, 'GET /greet/a\r\nHost: x\r\n\r\n', { endAfterSend: true });
  assert.deepStrictEqual(response.toString(), ok('html', answer('greet/*', ['a\r'])).toString());
});

test('a handler that throws ends serve with its own exception and no response', async () => {
  const server = await startServer({
    routes: `module.exports = { boom: () => { const e = new TypeError('handler failed'); e.extra = 7; throw e; } };`,
  });
  const response = await get(server.port, 'boom');
  assert.strictEqual(response.length, 0);
  const ended = await server.ended;
  assert.deepStrictEqual([ended.name, ended.message, ended.code], ['TypeError', 'handler failed', undefined]);
  await assert.rejects(get(server.port, 'boom', { timeoutMs: 2000 }), { code: 'ECONNREFUSED' });
});

test('a route value that is not a function, given to serve itself, fails when its pattern matches', async () => {
  // The launcher refuses such a routes file at start; serve takes what it is given.
  const server = await startServer({ tree: { page: 'p' }, call: `serve({ number: 5 }, { host: '127.0.0.1' })` });
  assert.deepStrictEqual(await get(server.port, 'page'), ok('html', 'p'));
  assert.strictEqual((await get(server.port, 'a-number-here')).length, 0);
  const ended = await server.ended;
  assert.deepStrictEqual([ended.name, ended.message, ended.code], ['Error', '', 'InvalidArg']);
});

test('a string conversion that throws ends serve with that exception', async () => {
  const server = await startServer({
    routes: `module.exports = { bad: () => ({ toString() { throw new SyntaxError('no text'); } }) };`,
  });
  assert.strictEqual((await get(server.port, 'bad')).length, 0);
  const ended = await server.ended;
  assert.deepStrictEqual([ended.name, ended.message], ['SyntaxError', 'no text']);
});

test('an empty pattern takes every request with the html type', async () => {
  const server = await startServer({ tree: { 'x.css': 'never' }, routes: `module.exports = { '': () => 'all' };` });
  try {
    assert.deepStrictEqual(await get(server.port, 'x.css'), ok('html', 'all'));
    assert.deepStrictEqual(await get(server.port, ''), ok('html', 'all'));
  } finally {
    server.stop();
  }
});

test('with routeErrors "answer", a route that fails gets exactly a 500, its record tells why, and the next client is answered', async (t) => {
  const records = [];
  const server = await launch({
    cwd: makeSite(),
    stderr: 'pipe',
    onResponse: (record) => records.push(record),
    // First, so that it takes the targets that hold the other patterns.
    call: `serve({
      'fine/*': (x) => 'fine ' + x,
      'error': () => { throw new TypeError('no such file'); },
      'text': () => { throw 'plain text'; },
      'symbol': () => { throw Symbol('odd'); },
      'message': () => {
        throw Object.defineProperty(new Error(), 'message', { get() { throw new Error('hidden'); } });
      },
      'blank': () => { throw new Error(); },
      'promise': () => Promise.resolve('late'),
      'thenable': () => ({ then() {} }),
      'conversion': () => ({ toString() { throw new RangeError('no text'); } }),
      'number': 5,
    }, { host: '127.0.0.1', routeErrors: 'answer' })`,
  });
  t.after(() => server.stop());
  const notSynchronous = (route) =>
    `the handler of route "${route}" returned a promise: route handlers must be synchronous, ` +
    'since nothing asynchronous completes while serve runs';
  const cases = [
    ['error', 'no such file'],
    ['text', 'plain text'],
    ['symbol', 'Symbol(odd)'],
    ['message', 'an Error whose message cannot be read'],
    ['blank', ''],
    ['promise', notSynchronous('promise')],
    ['thenable', notSynchronous('thenable')],
    ['conversion', 'no text'],
    ['number', 'route "number" is a number, not a function'],
  ];
  const expected = [];
  for (const [route, error] of cases) {
    const request = `GET /${route}?q HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n`;
    assert.deepStrictEqual(await rawRequest(server.port, request), Buffer.from('HTTP/1.1 500\r\n\r\n'), route);
    assert.deepStrictEqual(await get(server.port, `fine/${route}`), ok('html', `fine ${route}`), route);
    expected.push(
      { target: `/${route}?q`, status: 500, bytes: 16, error, route },
      { target: `/fine/${route}`, status: 200, bytes: ok('html', `fine ${route}`).length },
    );
  }
  for (let waited = 0; records.length < expected.length && waited < 100; waited++) await sleep(50);
  // The records come as JSON, without the properties that are undefined.
  assert.deepStrictEqual(
    records.map(({ ms, ...record }) => record),
    expected,
  );
});

test('with routeErrors "answer", onListening, onResponse and onResponses that throw still end serve', async (t) => {
  for (const callback of ['onListening', 'onResponse', 'onResponses']) {
    await t.test(callback, async () => {
      const server = await startServer({
        call: `serve({ fine: () => 'fine' },
          { host: '127.0.0.1', routeErrors: 'answer', ${callback}() { throw new Error('${callback} failed'); } })`,
      });
      await get(server.port, 'fine', { timeoutMs: 5000 }).catch(() => {});
      const ended = await server.ended;
      assert.deepStrictEqual([ended.name, ended.message], ['Error', `${callback} failed`]);
    });
  }
});
