'use strict';
// The request log: serve's onResponse, the launcher's, and the command's
// line per request.
const { test } = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const net = require('node:net');
const path = require('node:path');
const { makeSite, startServer } = require('../../support/server');
const { get, rawRequest } = require('../../support/client');
const { ok, notFound } = require('../../support/responses');
const { launch, startTimeoutMs } = require('../../lib/launcher');

const root = path.join(__dirname, '..', '..');
const { setTimeout: sleep } = require('node:timers/promises');

// A connection that sends nothing: resolves to it once it is open;
// `gone` resolves when the server closes it.
async function silentConnection(port) {
  const socket = net.connect({ port, host: '127.0.0.1' });
  await new Promise((resolve) => socket.on('connect', resolve));
  socket.gone = new Promise((resolve) =>
    socket
      .on('close', resolve)
      .on('error', () => {})
      .resume(),
  );
  return socket;
}

test('onResponse is told each closed connection that sent a request: target, status, bytes and time', async () => {
  // The route "records" answers with what onResponse was told so far.
  const server = await startServer({
    tree: { 'index.html': 'home', 'style.css': 'b{}' },
    call: `'use strict';
      const records = [];
      serve({ 'api/*': (x) => 'got ' + x, records: () => JSON.stringify(records) },
            { host: '127.0.0.1', onResponse(record) { records.push({ ...record, self: this }); } });`,
  });
  try {
    const exchanges = [
      {
        request: 'GET /api/a%20b?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n',
        target: '/api/a%20b?x=1',
        status: 200,
        answer: ok('html', 'got a%20b?x=1'),
      },
      { request: 'GET /style.css HTTP/1.1\r\n\r\n', target: '/style.css', status: 200, answer: ok('css', 'b{}') },
      { request: 'GET /missing HTTP/1.1\r\n\r\n', target: '/missing', status: 404, answer: notFound },
      // Refused by the Host check of a loopback listener, and by its
      // cross-site check: the record says which.
      {
        request: 'GET /api/x HTTP/1.1\r\nHost: rebound.example\r\n\r\n',
        target: '/api/x',
        status: 403,
        refused: 'host',
      },
      {
        request: 'GET /api/y HTTP/1.1\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: cors\r\n\r\n',
        target: '/api/y',
        status: 403,
        refused: 'cross-site',
      },
      // Past the request bound: dropped unanswered.
      {
        request: `GET /${'a'.repeat(20000)}`,
        target: `/${'a'.repeat(16380)}`,
        status: undefined,
        answer: Buffer.alloc(0),
        prefix: true,
      },
      // No "/" before the client ended its side: answered as the root page.
      { request: 'GET', end: true, target: '', status: 200, answer: ok('html', 'home') },
      // Nothing at all before the client's end (a connection opened and
      // closed at once): the same, and it has its record.
      { request: '', end: true, target: '', status: 200, answer: ok('html', 'home') },
    ];
    const received = [];
    for (const e of exchanges) {
      const bytes = await rawRequest(server.port, e.request, { endAfterSend: e.end }).catch((error) =>
        Buffer.from(error.code),
      );
      if (e.answer) assert.deepStrictEqual(bytes, e.answer, e.target);
      received.push(bytes);
    }
    // A client that takes its time: its record counts from the accept.
    const slow = net.connect({ port: server.port, host: '127.0.0.1' });
    await new Promise((resolve) => slow.on('connect', resolve));
    await sleep(300);
    slow.end('GET /missing HTTP/1.1\r\n\r\n');
    await new Promise((resolve) => slow.on('close', resolve).resume());
    // A connection that sends nothing, closed by the server once another
    // waits, made no request and leaves no record.
    const silent = await silentConnection(server.port);
    await sleep(100);
    assert.deepStrictEqual(await get(server.port, 'missing'), notFound);
    await silent.gone;

    const listed = (await get(server.port, 'records')).toString();
    const records = JSON.parse(listed.slice(listed.indexOf('\r\n\r\n') + 4));
    assert.strictEqual(
      records.length,
      exchanges.length + 2,
      JSON.stringify(records.map((r) => [r.target.slice(0, 20), r.status, r.bytes])),
    );
    exchanges.forEach((e, i) => {
      const { target, status, bytes, ms, self, refused } = records[i];
      assert.strictEqual(refused, e.refused, e.target);
      if (e.prefix)
        assert.ok(
          e.target.startsWith(target.slice(0, 100)) && target.length <= 16385,
          `${target.length} bytes of target`,
        );
      else assert.strictEqual(target, e.target);
      assert.strictEqual(status, e.status, e.target);
      assert.strictEqual(bytes, status === undefined ? 0 : received[i].length, e.target);
      assert.ok(ms >= 0 && ms < 5000, `${e.target}: ${ms} ms`);
      assert.strictEqual(self, undefined);
    });
    const [slowRecord, afterSilent] = records.slice(-2);
    assert.deepStrictEqual(
      [slowRecord.target, slowRecord.status, slowRecord.bytes],
      ['/missing', 404, notFound.length],
    );
    assert.ok(slowRecord.ms >= 290, `the slow client's record: ${slowRecord.ms} ms`);
    assert.deepStrictEqual([afterSilent.target, afterSilent.status], ['/missing', 404]);
  } finally {
    server.stop();
  }
});

test('onResponses is told the same records in batches: held only while others wait, at most 64', async () => {
  // "slow" keeps the server busy while the others queue up behind it; both
  // callbacks are given, so each batch can be checked against the records
  // onResponse was told one by one.
  const server = await startServer({
    tree: { 'index.html': 'home' },
    call: `'use strict';
      const single = [], batches = [];
      const pause = new Int32Array(new SharedArrayBuffer(4));
      serve({ slow: () => (Atomics.wait(pause, 0, 0, 300), 'slept'),
              records: () => JSON.stringify({ single, batches }) },
            { host: '127.0.0.1', onResponse(r) { single.push(r); },
              onResponses(records) { batches.push(records.length === 0 ? 'empty' : records); } });`,
  });
  try {
    const queued = 80;
    const slow = get(server.port, 'slow');
    await sleep(100);
    const answers = await Promise.all([slow, ...Array.from({ length: queued }, (_, i) => get(server.port, `q${i}`))]);
    assert.deepStrictEqual(answers[0], ok('html', 'slept'));
    // Alone, a record is handed over at once: once the server finds no one
    // waiting after it. A client has its answer before that (the response
    // ends before its record is made), so each step below gives the server
    // that moment: after the queue, for its last batch, and after "alone".
    await sleep(500);
    assert.deepStrictEqual(await get(server.port, 'alone'), notFound);
    await sleep(500);
    const listed = (await get(server.port, 'records')).toString();
    const { single, batches } = JSON.parse(listed.slice(listed.indexOf('\r\n\r\n') + 4));
    assert.deepStrictEqual(batches.flat(), single);
    assert.strictEqual(single.length, queued + 2);
    const sizes = batches.map((batch) => batch.length);
    assert.ok(
      sizes.every((size) => size >= 1 && size <= 64),
      `batch sizes ${sizes}`,
    );
    assert.ok(
      sizes.some((size) => size > 1),
      `the queued records came together: batch sizes ${sizes}`,
    );
    assert.deepStrictEqual(
      batches.at(-1).map((r) => r.target),
      ['/alone'],
    );
  } finally {
    server.stop();
  }
});

test('an onResponse that throws ends serve with that exception, after the response went out', async () => {
  const server = await startServer({
    tree: { 'index.html': 'home' },
    call: `serve({}, { host: '127.0.0.1', onResponse({ target }) { throw new RangeError('log full at ' + target); } })`,
  });
  assert.deepStrictEqual(await get(server.port, ''), ok('html', 'home'));
  const how = await server.ended;
  assert.deepStrictEqual([how.name, how.message], ['RangeError', 'log full at /']);
});

test('the launcher passes each record on to its onResponse', async () => {
  const records = [];
  const server = await launch({
    cwd: makeSite({ 'index.html': 'home' }),
    host: '127.0.0.1',
    stderr: 'pipe',
    onResponse: (record) => records.push(record),
  });
  try {
    assert.deepStrictEqual(await get(server.port, ''), ok('html', 'home'));
    assert.deepStrictEqual(await get(server.port, 'x'), notFound);
    for (const started = Date.now(); records.length < 2 && Date.now() - started < 5000;) await sleep(20);
    assert.deepStrictEqual(
      records.map(({ target, status, bytes }) => [target, status, bytes]),
      [
        ['/', 200, ok('html', 'home').length],
        ['/x', 404, notFound.length],
      ],
    );
  } finally {
    await server.stop();
  }
});

// Runs the command on a site; resolves to { port, lines (its output so far), stop }.
async function runCommand(args) {
  const child = spawn(process.execPath, [path.join(root, 'bin', 'pocket-serve.js'), ...args], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  let stdout = '';
  child.stdout.on('data', (chunk) => (stdout += chunk));
  const exited = new Promise((resolve) => child.on('close', resolve));
  const started = Date.now();
  while (!stdout.includes('Press Ctrl-C') && Date.now() - started < startTimeoutMs()) await sleep(20);
  const port = Number(/127\.0\.0\.1:(\d+)/.exec(stdout)[1]);
  return { port, output: () => stdout, stop: () => child.kill('SIGINT') && exited };
}

test('the command prints a line per request, and none with --quiet', async (t) => {
  const line =
    /^\[\d\d\/[A-Z][a-z]{2}\/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] ("[^\n]*") (\d{3}|-) (\d+) \d+\.\dms( refused:[a-z-]+)?$/;
  for (const quiet of [false, true]) {
    await t.test(quiet ? '--quiet' : 'by default', async () => {
      const run = await runCommand([makeSite({ 'index.html': 'home' }), ...(quiet ? ['--quiet'] : [])]);
      try {
        const before = run.output();
        await get(run.port, '');
        await rawRequest(run.port, 'GET /a"\r\nforged HTTP/1.1\r\n\r\n');
        const refusal = await rawRequest(run.port, 'GET / HTTP/1.1\r\nHost: rebound.example\r\n\r\n');
        await sleep(300);
        const logged = run.output().slice(before.length).split('\n').filter(Boolean);
        if (quiet) return assert.deepStrictEqual(logged, []);
        const fields = logged.map((text) => line.exec(text)?.slice(1, 5) ?? text);
        assert.deepStrictEqual(fields, [
          ['"/"', '200', String(ok('html', 'home').length), undefined],
          ['"/a\\"\\r\\nforged"', '404', '16', undefined],
          ['"/"', '403', String(refusal.length), ' refused:host'],
        ]);
      } finally {
        await run.stop();
      }
    });
  }
});
