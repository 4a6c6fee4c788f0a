'use strict';
// Faults, hostile input and load against a real server process. After every
// fault a normal request must be answered with the exact bytes and the
// server's descriptor count must be back where it started.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { makeSite, startServer, expectStartFailure, emulated } = require('../../support/server');
const { exchange, get } = require('../../support/client');
const { ok, notFound } = require('../../support/responses');
const { descriptorList, residentBytes, tcpTable } = require('../../support/proc');
const { deadlines, overBound } = require('../../support/deadlines');
const { availableCores } = require('../../support/cores');
const { defaultNodeCommand } = require('../../lib/launcher');

const MiB = 1024 * 1024;
const home = '<h1>home</h1>';
const about = '<p>about</p>';
// Printable and position-dependent, so a reordered or truncated body shows.
const big = Buffer.alloc(
  8 * MiB,
  (() => {
    const block = Buffer.alloc(4096);
    for (let i = 0; i < block.length; ++i) block[i] = 33 + ((i * 7) % 90);
    return block;
  })(),
);
big.write('start', 0);
big.write('end', big.length - 3);

const site = () => ({
  'index.html': home,
  'about.html': about,
  'big.bin': big,
  'kib.bin': big.subarray(0, 1024),
  'quarter.bin': big.subarray(0, 256 * 1024),
  'sixty-four.bin': big.subarray(0, 64 * 1024),
});
const routes = "module.exports = { 'echo/*': (rest) => 'echo:' + rest };";

const { setTimeout: sleep } = require('node:timers/promises');

const residentKiB = (pid) => residentBytes(pid) / 1024;

// What a loaded machine (2 cores, or a CPU-bound process beside each core)
// may add to a time the server bounds, on top of the server's own constant.
// It stays well below request_deadline, what a server without the bounds
// for a contended connection would take.
const loadMargin = 4000;

// Connections the server is serving right now: its side and the peer's are
// both still established. Anything on this machine may connect to a
// listening port at any time (a load run that outlived its own server, say),
// so such a connection is no leak; a leaked descriptor is one whose client
// has gone.
function liveConnections(server, descriptors) {
  const table = tcpTable(server.pid);
  return descriptors.filter((d) => {
    const inode = (/socket:\[(\d+)\]/.exec(d) || [])[1];
    const mine = inode && table.find((entry) => entry.inode === inode && entry.local === server.port);
    const peer = mine && table.find((entry) => entry.local === mine.remote && entry.remote === server.port);
    return mine && mine.state === '01' && peer && peer.state === '01';
  });
}

// A normal request answered exactly, and no descriptor left behind.
async function assertHealthy(server, baseline) {
  assert.deepStrictEqual(await get(server.port, ''), ok('html', home));
  const extra = () => {
    const now = descriptorList(server.pid).filter((d) => !server.descriptors.includes(d));
    const live = liveConnections(server, now);
    return now.filter((d) => !live.includes(d));
  };
  // A descriptor the server is about to close may still show for a moment.
  let left = extra();
  for (let tries = 0; left.length > 0 && tries < 20; ++tries) {
    await sleep(100);
    left = extra();
  }
  assert.deepStrictEqual(left, [], `descriptors beyond the ${baseline} at start`);
}

async function startSite(tree = site()) {
  const server = await startServer({ tree, routes });
  // One request first, so that nothing the first connection sets up lazily
  // counts as a leak.
  assert.deepStrictEqual(await get(server.port, ''), ok('html', home));
  server.descriptors = descriptorList(server.pid);
  server.baseline = server.descriptors.length;
  return server;
}

describe('fault injection', { concurrency: true }, () => {
  // The tests of a suite that shares one server run one after another: the
  // server answers one connection at a time, so side by side they would
  // measure how they hold each other up, not what each of them names.
  describe('faults a client causes at once', { concurrency: false }, () => {
    let server;
    before(async () => (server = await startSite()));
    after(() => server.stop());

    test('a reset at any moment drops only that connection', async () => {
      const request = 'GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n';
      const moments = [
        ['before sending anything', (socket) => socket.resetAndDestroy()],
        [
          'after a partial request line',
          (socket) => {
            socket.write('GET /ind');
            setTimeout(() => socket.resetAndDestroy(), 50);
          },
        ],
        ['right after sending the request', (socket) => socket.write(request, () => socket.resetAndDestroy())],
        [
          'while the 8 MiB response is being written',
          (socket) => {
            socket.write(request);
            socket.once('data', () => socket.resetAndDestroy());
          },
        ],
      ];
      for (const [name, act] of moments) {
        await exchange(server.port, undefined, { onSocket: act });
        await assertHealthy(server, server.baseline).catch((e) => assert.fail(`${name}: ${e.message}`));
      }
    });

    test('a half-close without a request is answered as the root page', async () => {
      const { bytes, error } = await exchange(server.port, '', { end: true });
      assert.ifError(error);
      assert.deepStrictEqual(bytes, ok('html', home));
      await assertHealthy(server, server.baseline);
    });

    test('16 MiB without a space or without a "/" is cut off with bounded memory', async () => {
      const rssBefore = residentKiB(server.pid);
      const floods = {
        'a request line without a space': Buffer.concat([Buffer.from('GET /'), Buffer.alloc(16 * MiB, 'a')]),
        'bytes without any "/"': Buffer.alloc(16 * MiB, 'x'),
      };
      for (const [name, flood] of Object.entries(floods)) {
        const { bytes } = await exchange(server.port, flood);
        assert.strictEqual(bytes.length, 0, `${name}: no response`);
        await assertHealthy(server, server.baseline);
      }
      const growthKiB = residentKiB(server.pid) - rssBefore;
      // Buffering either flood would add at least 16 MiB; a few MiB is the runtime's own drift.
      assert.ok(growthKiB < 8192, `resident memory grew by ${growthKiB} KiB`);
    });

    test('the bytes before the "/" and the target may take 16 KiB exactly', async () => {
      const bound = 16384;
      const none = Buffer.alloc(0);
      const echo = (n) => `echo/${'a'.repeat(n - 'echo/'.length)}`;
      const cases = [];
      for (const n of [bound - 1, bound, bound + 1]) {
        const fits = n <= bound;
        cases.push(
          [
            `a target of ${n} bytes, then a space`,
            `/${echo(n)} HTTP/1.1\r\n\r\n`,
            {},
            ok('html', `echo:${echo(n).slice(5)}`),
          ],
          [
            `"GET " and a target of ${n - 4}, then a space`,
            `GET /${echo(n - 4)} HTTP/1.1\r\n\r\n`,
            {},
            ok('html', `echo:${echo(n - 4).slice(5)}`),
          ],
          [`${n} bytes before the "/", then a space`, `${'x'.repeat(n)}/ HTTP/1.1\r\n\r\n`, {}, ok('html', home)],
          [
            `a target of ${n} bytes, then a half-close`,
            `/${echo(n)}`,
            { end: true },
            ok('html', `echo:${echo(n).slice(5)}`),
          ],
          [`${n} bytes without a "/", then a half-close`, 'x'.repeat(n), { end: true }, ok('html', home)],
        );
        if (!fits) for (const c of cases.slice(-5)) c[3] = none;
      }
      for (const [name, request, options, expected] of cases) {
        const { bytes } = await exchange(server.port, request, options);
        assert.deepStrictEqual(bytes, expected, name);
      }
      await assertHealthy(server, server.baseline);
    });

    test('targets that try to leave the site get a stored key, a route or 404', async () => {
      const secret = 'TOP-SECRET-7f3a';
      fs.writeFileSync(path.join(server.dir, 'secret.txt'), secret);
      fs.writeFileSync(path.join(server.dir, 'secret.html'), secret);
      const line = (target) => `GET ${target} HTTP/1.1\r\nHost: x\r\n\r\n`;
      const cases = [
        ['dot-dot', line('/../secret.txt'), notFound],
        ['dot-dot to a page key', line('/../secret'), notFound],
        ['percent-encoded dots', line('/%2e%2e/secret.txt'), notFound],
        ['percent-encoded slash', line('/..%2fsecret.txt'), notFound],
        ['backslash', line('/..\\secret.txt'), notFound],
        ['dot segments inside the site', line('/./about'), notFound],
        ['up and back into the site', line('/x/../about'), notFound],
        ['absolute form', line('http://127.0.0.1/../secret.txt'), notFound],
        ['absolute form naming a page', line('http://x/about'), notFound],
        ['root of the file system', line('//etc/passwd'), notFound],
        ['NUL after a key', line('/about\0'), notFound],
        ['NUL before an extension', line('/secret\0.txt'), notFound],
        ['CR LF inside the target', 'GET /about\r\n../secret.txt HTTP/1.1\r\n\r\n', notFound],
        ['CR LF trimmed at the end', Buffer.from('GET /about\r\n'), ok('html', about), { end: true }],
        ['route capture is only text', line('/echo/../../secret.txt'), ok('html', 'echo:../../secret.txt')],
        ['route capture stops at a line feed', 'GET /echo/a\n../secret.txt HTTP/1.1\r\n\r\n', ok('html', 'echo:a')],
        ['long path within the bound', line('/' + '../'.repeat(5000) + 'secret.txt'), notFound],
        ['long path past the bound', line('/' + '../'.repeat(6000) + 'secret.txt'), Buffer.alloc(0)],
      ];
      for (const [name, request, expected, options] of cases) {
        const { bytes } = await exchange(server.port, request, options);
        assert.ok(!bytes.includes(secret), `${name}: the secret leaked`);
        assert.deepStrictEqual(bytes, expected, name);
      }
      await assertHealthy(server, server.baseline);
    });

    test('10,000 connections one after another are all answered exactly', async () => {
      const requests = [
        ['', ok('html', home)],
        ['about', ok('html', about)],
        ['echo/x', ok('html', 'echo:x')],
        ['nothing/here', notFound],
      ];
      for (let i = 0; i < 10000; ++i) {
        const [target, expected] = requests[i % requests.length];
        const answer = await get(server.port, target);
        if (!answer.equals(expected)) assert.deepStrictEqual(answer, expected, `request ${i}`);
      }
      await assertHealthy(server, server.baseline);
    });

    test('64 clients at once for 5 s are all answered exactly', async () => {
      const until = Date.now() + 5000;
      let answered = 0;
      const client = async (n) => {
        const target = n % 2 ? `echo/${n}` : 'about';
        const expected = n % 2 ? ok('html', `echo:${n}`) : ok('html', about);
        const request = `GET /${target} HTTP/1.1\r\nHost: 127.0.0.1:${server.port}\r\n\r\n`;
        while (Date.now() < until) {
          const { bytes, error, sentMs } = await exchange(server.port, request);
          // With 64 clients in this one process, a loaded machine may run one
          // late, and the server rightly drops a request that begins past
          // contended_first_byte while others wait; that is no fault of its.
          if (bytes.length === 0 && sentMs > deadlines.contended_first_byte) continue;
          if (error || !bytes.equals(expected)) assert.deepStrictEqual(bytes, expected, `client ${n}: ${error}`);
          ++answered;
        }
      };
      await Promise.all(Array.from({ length: 64 }, (_, n) => client(n)));
      assert.ok(answered >= 64, `${answered} answered`);
      await assertHealthy(server, server.baseline);
    });
  });

  describe('memory', () => {
    test('a large route result leaves no copy of it behind', async () => {
      const server = await startServer({
        tree: site(),
        command: [...defaultNodeCommand(), '--expose-gc'],
        // A sanitizer build keeps freed memory resident for a while, to catch
        // its use; here it must be given back at once.
        env: {
          ...process.env,
          ASAN_OPTIONS: [process.env.ASAN_OPTIONS, 'quarantine_size_mb=0'].filter(Boolean).join(':'),
        },
        routes: `module.exports = {
          'large/*': (mib) => 'L'.repeat(Number(mib) * ${MiB}),
          'collect': () => { globalThis.gc(); return 'collected'; },
        };`,
      });
      try {
        const collected = async () =>
          assert.deepStrictEqual(await get(server.port, 'collect'), ok('html', 'collected'));
        // The same request first, so that what the first large result sets
        // up for good is counted in the baseline.
        assert.strictEqual(
          (await get(server.port, 'large/4', { timeoutMs: 60000 })).length,
          ok('html').length + 4 * MiB,
        );
        await collected();
        const before = residentKiB(server.pid);
        const answer = await get(server.port, 'large/64', { timeoutMs: 60000 });
        assert.strictEqual(answer.length, ok('html').length + 64 * MiB);
        await collected();
        // The runtime gives the collected pages back from a thread of its own.
        let growthKiB = residentKiB(server.pid) - before;
        for (let tries = 0; growthKiB >= 24 * 1024 && tries < 50; ++tries) {
          await sleep(100);
          growthKiB = residentKiB(server.pid) - before;
        }
        // A copy kept for the next request would stay at 64 MiB.
        assert.ok(growthKiB < 24 * 1024, `resident memory grew by ${growthKiB} KiB`);
      } finally {
        server.stop();
      }
    });
  });

  describe('a shortage of descriptors', () => {
    // The server's descriptor limit, soft and hard, as prlimit prints it.
    const limitOf = (pid) =>
      execFileSync('prlimit', ['--pid', String(pid), '--nofile', '--raw', '--noheadings', '--output', 'SOFT,HARD'], {
        encoding: 'utf8',
      })
        .trim()
        .split(/\s+/);
    const setLimit = (pid, soft, hard) => execFileSync('prlimit', ['--pid', String(pid), `--nofile=${soft}:${hard}`]);

    // An accept that blocks has taken its descriptor number already, so once
    // the server waits in one, the limit is lowered to the lowest free
    // number: that accept takes the next connection, and the one after it
    // fails with EMFILE until the limit is raised again.
    const lowerLimitBelowTheNextAccept = async (server) => {
      const [, hard] = limitOf(server.pid);
      const wchan = `/proc/${server.pid}/wchan`;
      for (let tries = 0; tries < 100 && fs.readFileSync(wchan, 'utf8') !== 'inet_csk_accept'; ++tries) {
        await sleep(50);
      }
      const open = new Set(fs.readdirSync(`/proc/${server.pid}/fd`).map(Number));
      let lowestFree = 0;
      while (open.has(lowestFree)) ++lowestFree;
      setLimit(server.pid, lowestFree, hard);
      assert.deepStrictEqual(await get(server.port, 'about'), ok('html', about));
    };
    test('is waited out at accept, and the server answers once descriptors are free', async () => {
      const server = await startSite();
      try {
        const [soft, hard] = limitOf(server.pid);
        await lowerLimitBelowTheNextAccept(server);
        const started = Date.now();
        const waiting = get(server.port, '', { timeoutMs: 20000 });
        const shortMs = 1500;
        await sleep(shortMs);
        setLimit(server.pid, soft, hard);
        const freed = Date.now();
        assert.deepStrictEqual(await waiting, ok('html', home));
        const waited = Date.now() - started;
        const sinceFreed = Date.now() - freed;
        const plainStarted = Date.now();
        assert.deepStrictEqual(await get(server.port, ''), ok('html', home));
        const plainMs = Date.now() - plainStarted;
        // Taken once descriptors were free again, within the longest
        // back-off of that (with a margin for a loaded machine).
        assert.ok(waited > shortMs - 100, `the request waited only ${waited} ms`);
        const bound = deadlines.longest_accept_backoff + loadMargin + plainMs;
        assert.ok(sinceFreed < bound, overBound('the answer once descriptors were free', sinceFreed, bound, plainMs));
        assert.strictEqual(server.child.exitCode, null);
        await assertHealthy(server, server.baseline);
      } finally {
        server.stop();
      }
    });
    // A handler that opens files asynchronously leaks one descriptor per
    // request: its callbacks never run while serve holds the thread. A
    // shortage that lasts ends serve with the system's error, so that the
    // app learns of it (here with the bound cut from 30 s to 1.5 s).
    test('that lasts ends serve with the system error', async () => {
      const server = await startServer({
        tree: site(),
        routes,
        env: { ...process.env, POCKET_SERVE_SHORTAGE_LIMIT_MS: '1500' },
      });
      try {
        await lowerLimitBelowTheNextAccept(server);
        const started = Date.now();
        const waiting = exchange(server.port, 'GET / HTTP/1.1\r\n\r\n', { timeoutMs: 20000 });
        const ended = await server.ended;
        assert.deepStrictEqual(
          { message: ended.message, code: ended.code },
          { message: 'Too many open files (os error 24)', code: 'GenericFailure' },
        );
        const waited = Date.now() - started;
        assert.ok(waited >= 1400, `serve ended ${waited} ms after the shortage began`);
        assert.strictEqual((await waiting).bytes.length, 0);
      } finally {
        server.stop();
      }
    });
  });

  // A client whose request begins within contended_first_byte of its
  // handshake is answered, however many wait. One that begins later may
  // rightly be dropped once another waits (the listener may even have let it
  // in as one that sent nothing, and such a one is dropped at once): when
  // this process ran late and so did its request, the request is sent anew
  // (ten times at most), since that says nothing of the server. Resolves to
  // when the answered request was sent.
  async function answeredInTime(server, target, expected) {
    const request = `GET /${target} HTTP/1.1\r\nHost: 127.0.0.1:${server.port}\r\n\r\n`;
    const late = [];
    for (;;) {
      const started = Date.now();
      const { bytes, error, sentMs } = await exchange(server.port, request, { timeoutMs: 20000 });
      const inTime = sentMs <= deadlines.contended_first_byte;
      if (bytes.length > 0 || inTime || late.length === 10) {
        assert.deepStrictEqual(
          bytes,
          expected,
          `/${target}, sent ${Math.round(sentMs)} ms after its connect (bound ` +
            `${deadlines.contended_first_byte} ms${late.length ? `; sent late before: ${late.join(', ')} ms` : ''})` +
            (error ? `: ${error.message}` : ''),
        );
        return started;
      }
      late.push(Math.round(sentMs));
    }
  }

  // Clients that would keep the server to themselves. A normal request sent
  // while one of them is served must be answered once the server lets go of
  // it, which it does sooner when someone else waits. Each case gets its own
  // server; they run side by side where there are cores enough for it.
  describe('clients that would hold the server', { concurrency: availableCores() >= 4 }, () => {
    // Starts `hold` against a fresh server, sends a normal request `afterMs`
    // later and resolves to { heldFor, pausedFor, waited, outcome, plainMs }: the time
    // from the holder's start to the normal answer, and to the normal
    // request's start (a loaded machine may stretch the pause), the normal
    // request's own wait, what `hold` resolved to, and the time of a plain
    // request once it is over.
    async function whileHeld(hold, { afterMs = 500, tree } = {}) {
      const server = await startSite(tree);
      try {
        const holdStarted = Date.now();
        const held = hold(server);
        await sleep(afterMs);
        const started = await answeredInTime(server, 'about', ok('html', about));
        const heldFor = Date.now() - holdStarted;
        const pausedFor = started - holdStarted;
        const waited = Date.now() - started;
        const outcome = await held;
        // A plain request's time once nothing holds the server, for the
        // failure messages.
        const plainStarted = Date.now();
        assert.deepStrictEqual(await get(server.port, 'about'), ok('html', about));
        const plainMs = Date.now() - plainStarted;
        await assertHealthy(server, server.baseline);
        return { heldFor, pausedFor, waited, outcome, plainMs };
      } finally {
        server.stop();
      }
    }

    // Nothing holds the first back: it is taken at once and closed half a
    // second after its handshake once someone waits. From then on the
    // listener holds such connections back for a second.
    test('connections that send nothing hold no one up: the first is closed, the next held back', async () => {
      const { pausedFor, waited, outcome, plainMs } = await whileHeld(async (server) => {
        const first = await exchange(server.port, undefined);
        const second = await exchange(server.port, undefined);
        return { first, second };
      });
      const waitBound = deadlines.contended_first_byte + loadMargin + plainMs;
      assert.ok(waited < waitBound, overBound('the normal request', waited, waitBound, plainMs));
      for (const { bytes, error } of [outcome.first, outcome.second]) {
        assert.strictEqual(bytes.length, 0);
        assert.ifError(error);
      }
      // Closed once someone waits: half a second after its handshake, or at
      // once when the normal request comes later than that.
      const firstBound = Math.max(deadlines.contended_first_byte, pausedFor) + loadMargin + plainMs;
      assert.ok(outcome.first.ms < firstBound, overBound('closing the first', outcome.first.ms, firstBound, plainMs));
      // An emulated server's system calls tell nothing of a connection's
      // past, so the server cannot tell a held-back connection from a new
      // one and gives it the time in full; only the first is judged there.
      if (emulated) return;
      const secondBound = deadlines.idle_hold + deadlines.first_byte_grace + loadMargin + plainMs;
      assert.ok(outcome.second.ms > deadlines.idle_hold - 100, `the second closed after only ${outcome.second.ms} ms`);
      assert.ok(
        outcome.second.ms < secondBound,
        overBound('closing the second', outcome.second.ms, secondBound, plainMs),
      );
    });

    // A live client sends its request some moments after its handshake; one
    // that does so within contended_first_byte is answered while another
    // waits behind it, whether or not the listener holds back connections
    // that send nothing (on once the server has dropped one).
    test('a client that sends its request within contended_first_byte of its handshake is answered while another waits', async (t) => {
      const bound = deadlines.contended_first_byte;
      for (const holding of [false, true]) {
        const server = await startSite();
        try {
          if (holding) {
            const idle = exchange(server.port, undefined);
            await sleep(100);
            assert.deepStrictEqual(await get(server.port, 'about'), ok('html', about));
            assert.strictEqual((await idle).bytes.length, 0);
          }
          for (const delayMs of [0, bound * 0.4, bound * 0.8]) {
            const name = `${holding ? 'held' : 'not held'}, sent ${delayMs} ms after its connect`;
            const late = await answeredAfter(server, delayMs).catch((e) => assert.fail(`${name}: ${e.message}`));
            if (late) t.diagnostic(`${name}: not judged, sent late every time (${late.join(', ')} ms)`);
          }
          await assertHealthy(server, server.baseline);
        } finally {
          server.stop();
        }
      }
    });

    // Sends a request `delayMs` after the connect, with a plain request
    // queued behind it; asserts that both are answered. When this process
    // ran so late that the request went out past contended_first_byte, the
    // case is tried again, ten times at most: resolves to the times it was
    // sent when every one was late (the machine too loaded to tell).
    async function answeredAfter(server, delayMs) {
      const request = `GET /about HTTP/1.1\r\nHost: 127.0.0.1:${server.port}\r\n\r\n`;
      const late = [];
      for (let tries = 1; tries <= 10; ++tries) {
        const started = Date.now();
        let sentMs;
        const slow = exchange(server.port, undefined, {
          onSocket: (socket) =>
            setTimeout(() => {
              sentMs = Date.now() - started;
              socket.write(request);
            }, delayMs),
        });
        await sleep(20);
        const plainStarted = Date.now();
        const plain = await get(server.port, '');
        const plainMs = Date.now() - plainStarted;
        const { bytes, error, ms } = await slow;
        // Late: sent past the bound, or not sent yet when the server closed
        // the connection once the bound had passed (this process's timer
        // ran late). A close before the bound is the server's fault.
        const bound = deadlines.contended_first_byte;
        if (sentMs === undefined ? ms >= bound - 20 : sentMs > bound) {
          late.push(sentMs ?? `not sent at the close, ${Math.round(ms)}`);
          continue;
        }
        assert.deepStrictEqual(
          bytes,
          ok('html', about),
          `sent ${sentMs === undefined ? `never (closed ${Math.round(ms)} ms after its connect)` : `${sentMs} ms after its connect`} (bound ${bound} ms; ` +
            `the plain request took ${plainMs} ms)${error ? `: ${error.message}` : ''}`,
        );
        assert.deepStrictEqual(plain, ok('html', home));
        return null;
      }
      return late;
    }

    test('a client that stops partway through its request is dropped a second after its last byte once another waits', async () => {
      const { waited, outcome, plainMs } = await whileHeld((server) => exchange(server.port, 'GET /ab'));
      const bound = deadlines.contended_silence + loadMargin + plainMs;
      assert.ok(waited < bound, overBound('the normal request', waited, bound, plainMs));
      assert.strictEqual(outcome.bytes.length, 0);
      assert.ok(outcome.ms > deadlines.contended_silence - 100, `dropped after only ${outcome.ms} ms`);
      const dropBound = 500 + deadlines.contended_silence + loadMargin + plainMs;
      assert.ok(outcome.ms < dropBound, overBound('dropping the holder', outcome.ms, dropBound, plainMs));
    });

    // Bytes a few hundred milliseconds apart each restart the silence
    // bound, so a trickle is bounded as a whole: a second from when another
    // connection is seen waiting (contended_head_limit).
    test('a client that sends a byte every 300 ms is dropped a second after another waits', async () => {
      const { waited, outcome, plainMs } = await whileHeld((server) =>
        exchange(server.port, 'GET /', {
          onSocket: (socket) => {
            const drip = setInterval(() => socket.writable && socket.write('a'), 300);
            socket.on('close', () => clearInterval(drip));
          },
        }),
      );
      const bound = deadlines.contended_head_limit + loadMargin + plainMs;
      assert.ok(waited < bound, overBound('the normal request', waited, bound, plainMs));
      assert.strictEqual(outcome.bytes.length, 0);
      // The normal request comes half a second in.
      const least = 500 + deadlines.contended_head_limit - 200;
      assert.ok(outcome.ms > least, `dropped after only ${outcome.ms} ms (at least ${least} ms)`);
      const dropBound = 500 + deadlines.contended_head_limit + loadMargin + plainMs;
      assert.ok(outcome.ms < dropBound, overBound('dropping the holder', outcome.ms, dropBound, plainMs));
    });

    // The file those clients ask for is larger than the socket buffers can take in any case:
    // loopback's receive buffer may grow to tens of megabytes, and a
    // response that fits whole is sent whole without the client reading.
    const huge = Buffer.concat(Array.from({ length: 8 }, () => big));
    const withHuge = () => ({ ...site(), 'huge.bin': huge });

    // What a client that stopped reading gets when it reads again: the part
    // that was on its way, then a reset, never an orderly end that would
    // pass for the whole body. The socket is read with read(2) on its
    // descriptor: Node's own reading reports a reset that comes with a
    // hang-up after a short read as an end of stream.
    async function readsAfterPause(server, pauseMs) {
      const socket = net.connect({ port: server.port, host: '127.0.0.1' });
      socket.pause();
      await new Promise((resolve) => socket.once('connect', resolve));
      socket.write('GET /huge.bin HTTP/1.1\r\n\r\n');
      await sleep(pauseMs);
      const chunks = [];
      let error;
      const buffer = Buffer.alloc(1 << 16);
      for (const until = Date.now() + 20000; Date.now() < until;) {
        try {
          const count = fs.readSync(socket._handle.fd, buffer);
          if (count === 0) break;
          chunks.push(Buffer.from(buffer.subarray(0, count)));
        } catch (e) {
          if (e.code !== 'EAGAIN') {
            error = e;
            break;
          }
          await sleep(10);
        }
      }
      socket.destroy();
      const bytes = Buffer.concat(chunks);
      assert.ok(bytes.length < huge.length, `received ${bytes.length} bytes`);
      const head = ok('other', '');
      assert.deepStrictEqual(bytes.subarray(0, head.length + 5), Buffer.concat([head, Buffer.from('start')]));
      assert.strictEqual(error?.code, 'ECONNRESET');
    }

    test('a client that stops reading while another waits is reset after the contended budget', async () => {
      const { waited, plainMs } = await whileHeld((server) => readsAfterPause(server, 5000), { tree: withHuge() });
      // readsAfterPause tells a response that was not cut; this bounds
      // how long the others waited for the cut.
      const bound = deadlines.contended_send_limit + loadMargin + plainMs;
      assert.ok(waited < bound, overBound('the normal request', waited, bound, plainMs));
    });

    test('a client that stops reading with no one waiting is reset after the stall limit', async () => {
      const server = await startSite(withHuge());
      try {
        await readsAfterPause(server, 12000);
        await assertHealthy(server, server.baseline);
      } finally {
        server.stop();
      }
    });
  });

  describe('serve ends and leaves nothing open', { concurrency: true }, () => {
    // A routes module that records, when the process exits, the descriptors
    // it had when loaded and those left at exit.
    const recording = (routeSource, atLoad = '') => `
      const fs = require('node:fs');
      const path = require('node:path');
      const { descriptorList } = require(${JSON.stringify(require.resolve('../../support/proc'))});
      // Node itself opens /dev/null on its way out; the listing's own
      // descriptor is gone by the time it is read.
      const descriptors = () => descriptorList('self').map((d) => d.slice(d.indexOf(':') + 1))
        .filter((target) => target !== 'gone' && target !== '/dev/null');
      const loaded = descriptors();
      process.on('exit', () => fs.writeFileSync(path.join(__dirname, 'descriptors.json'),
        JSON.stringify({ loaded, exit: descriptors() })));
      ${atLoad}
      module.exports = ${routeSource};`;
    const recorded = (dir) => JSON.parse(fs.readFileSync(path.join(dir, 'descriptors.json'), 'utf8'));

    test('a handler that throws ends serve with its exception, the client unanswered', async () => {
      const server = await startServer({
        tree: site(),
        routes: recording("{ 'boom': () => { throw new RangeError('handler failed'); } }"),
      });
      try {
        assert.deepStrictEqual(await get(server.port, 'about'), ok('html', about));
        const { bytes } = await exchange(server.port, 'GET /boom HTTP/1.1\r\n\r\n');
        assert.strictEqual(bytes.length, 0);
        const ended = await server.ended;
        assert.strictEqual(ended.message, 'handler failed');
        assert.strictEqual(ended.name, 'RangeError');
        const { loaded, exit } = recorded(server.dir);
        assert.deepStrictEqual(exit, loaded);
      } finally {
        server.stop();
      }
    });

    // A promise's text would be "[object Promise]", and what it waits for
    // never happens while serve holds the thread.
    test('a handler that returns a promise ends serve with HandlerNotSynchronous, naming its route', async (t) => {
      const cases = [
        ['an async function', 'async () => "late"'],
        ['a function returning a promise', '() => Promise.resolve("late")'],
        ['a function returning a thenable', '() => ({ then() {} })'],
      ];
      for (const [name, handler] of cases) {
        await t.test(name, async () => {
          const server = await startServer({ tree: site(), call: `serve({ 'api/*': ${handler} });` });
          try {
            const { bytes } = await exchange(server.port, 'GET /api/x HTTP/1.1\r\n\r\n');
            assert.strictEqual(bytes.length, 0);
            const ended = await server.ended;
            assert.deepStrictEqual(
              { code: ended.code, route: ended.route, message: ended.message },
              {
                code: 'HandlerNotSynchronous',
                route: 'api/*',
                message:
                  'the handler of route "api/*" returned a promise: route handlers must be synchronous, since nothing asynchronous completes while serve runs',
              },
            );
          } finally {
            server.stop();
          }
        });
      }
    });

    // Called again while it runs, serve would take the thread over and the
    // server that called it would never answer again.
    test('serve called while serve runs throws ServeRunning at once and changes nothing', async () => {
      const server = await startServer({
        tree: { ...site(), 'static/index.html': 'inner' },
        call: `
          const { descriptorList } = process.mainModule.require(${JSON.stringify(require.resolve('../../support/proc'))});
          const sockets = () => descriptorList('self').filter((d) => d.includes('socket:')).length;
          const nested = () => {
            const before = [process.cwd(), sockets()];
            try {
              serve({}, { port: 0 });
              return 'returned';
            } catch (e) {
              return [e.code, e.message, process.cwd() === before[0], sockets() === before[1]].join('|');
            }
          };
          let fromResponse;
          serve({ nested, 'seen': () => String(fromResponse) },
            { onResponse: () => { if (fromResponse === undefined) fromResponse = nested(); } });`,
      });
      try {
        const thrown =
          'ServeRunning|serve is already running on this thread: it was called from a route handler, onListening or onResponse, and serve never returns|true|true';
        assert.deepStrictEqual(await get(server.port, 'nested'), ok('html', thrown));
        assert.deepStrictEqual(await get(server.port, 'seen'), ok('html', thrown));
        assert.deepStrictEqual(await get(server.port, 'about'), ok('html', about));
      } finally {
        server.stop();
      }
    });

    // The launcher refuses a folder without static/, so in the first case
    // static/ goes while the routes load, after the launcher looked.
    const failures = [
      [
        'no static folder',
        () => {},
        `fs.rmSync(path.join(__dirname, 'static'), { recursive: true });`,
        'No such file or directory (os error 2)',
      ],
      [
        'a link to a folder deep in the scan',
        (dir) => {
          fs.mkdirSync(path.join(dir, 'static', 'a', 'b'), { recursive: true });
          fs.symlinkSync('..', path.join(dir, 'static', 'a', 'b', 'up'));
        },
        '',
        'Is a directory (os error 21)',
      ],
    ];
    for (const [name, spoil, atLoad, message] of failures) {
      test(`a failure at start-up (${name}) leaves no descriptor open`, async () => {
        const dir = makeSite(site());
        spoil(dir);
        const ended = await expectStartFailure({ dir, routes: recording('{}', atLoad) });
        assert.deepStrictEqual({ message: ended.message, code: ended.code }, { message, code: 'GenericFailure' });
        const { loaded, exit } = recorded(dir);
        assert.deepStrictEqual(exit, loaded);
      });
    }
  });
});

// Run alone, after the rest: a test process whose event loop stalls (as
// the tests above can make it, for a second or more) would send its late
// bytes past the bound the server gives a client to finish.
describe('clients that send more than the server reads', { concurrency: false }, () => {
  let server;
  before(async () => (server = await startSite()));
  after(() => server.stop());

  test('still receive the whole response', async () => {
    const headers = Array.from({ length: 32 }, (_, i) => `X-Filler-${i}: ${'h'.repeat(1000)}\r\n`).join('');
    const cases = [
      [
        'a POST with a 1 MiB body',
        Buffer.concat([
          Buffer.from(`POST /about HTTP/1.1\r\nHost: x\r\nContent-Length: ${MiB}\r\n\r\n`),
          Buffer.alloc(MiB, 'b'),
        ]),
      ],
      ['32 KiB of header lines', `GET /about HTTP/1.1\r\nHost: x\r\n${headers}\r\n`],
      ['two pipelined requests', 'GET /about HTTP/1.1\r\nHost: x\r\n\r\nGET /big.bin HTTP/1.1\r\n\r\n'],
    ];
    // A reset loses the response only some of the time, so each case is
    // tried a few times.
    for (const [name, request] of cases) {
      for (let attempt = 0; attempt < 5; ++attempt) {
        const { bytes, error } = await exchange(server.port, request);
        assert.ifError(error);
        assert.deepStrictEqual(bytes, ok('html', about), name);
      }
    }
    await assertHealthy(server, server.baseline);
  });

  // A client that writes a request's head and its body separately (as
  // many HTTP libraries do) whose body arrives after the server has
  // answered: closing then would reset the connection, and the client's
  // system would throw away what it had not read yet. The client reads
  // nothing until well after its body went out, so that a reset would
  // find the response unread.
  test('a body sent after its head never cuts the response short', async () => {
    const bodies = {
      'Content-Length': ['Content-Length: 5', 'hello'],
      chunked: ['Transfer-Encoding: chunked', '5\r\nhello\r\n0\r\n\r\n'],
    };
    const files = { '1 KiB': 'kib.bin', '256 KiB': 'quarter.bin' };
    for (const [size, file] of Object.entries(files)) {
      const expected = ok('other', site()[file]);
      for (const [framing, [field, body]] of Object.entries(bodies)) {
        for (const delayMs of [0, 5, 20, 50]) {
          const name = `${size}, ${framing}, body after ${delayMs} ms`;
          const { bytes, error } = await exchange(
            server.port,
            `POST /${file} HTTP/1.1\r\nHost: x\r\n${field}\r\n\r\n`,
            {
              onSocket: (socket) => {
                socket.pause();
                setTimeout(() => socket.write(body), delayMs);
                setTimeout(() => socket.resume(), delayMs + 100);
              },
            },
          );
          assert.ifError(error, name);
          assert.ok(bytes.equals(expected), `${name}: ${bytes.length} of ${expected.length} bytes`);
        }
      }
    }
    await assertHealthy(server, server.baseline);
  });

  // Whatever a client sends after its head (the start of a second
  // request, stray bytes, a body, a whole second request, later or at
  // once), the response arrives whole and ends in an end of stream, never
  // a reset. The client reads nothing until well after its last write, so
  // that a reset would find the response unread.
  test('nothing a client sends after its head cuts its response', async () => {
    const file = 'quarter.bin';
    const expected = ok('other', site()[file]);
    const head = `GET /${file} HTTP/1.1\r\nHost: t\r\n`;
    // [name, first write, [delay in ms, later write]...]
    const cases = [
      ...[0, 5, 20].map((ms) => [
        `the start of a second request, its rest ${ms} ms later`,
        `${head}\r\nGET `,
        [[ms, '/ HTTP/1.1\r\nHost: t\r\n\r\n']],
      ]),
      ['Content-Length: 0 and stray bytes', `${head}Content-Length: 0\r\n\r\nstray`, []],
      ['a body and a second request', `${head}Content-Length: 5\r\n\r\nhelloGET / HTTP/1.1\r\n\r\n`, []],
      ...[5, 30].map((ms) => [
        `a whole second request ${ms} ms later`,
        `${head}\r\n`,
        [[ms, 'GET / HTTP/1.1\r\nHost: t\r\n\r\n']],
      ]),
      [
        '1 MB of body at full speed',
        Buffer.concat([Buffer.from(`${head}Content-Length: 1000000\r\n\r\n`), Buffer.alloc(1000000, 'b')]),
        [],
      ],
    ];
    const tries = emulated ? 5 : 20;
    for (const [name, first, later] of cases) {
      for (let attempt = 0; attempt < tries; ++attempt) {
        const last = Math.max(0, ...later.map(([ms]) => ms));
        let connected;
        let wroteLast = 0;
        const { bytes, error } = await exchange(server.port, first, {
          onSocket: (socket) => {
            connected = Date.now();
            socket.pause();
            for (const [ms, bytes] of later) {
              setTimeout(() => {
                if (socket.writable) socket.write(bytes);
                wroteLast = Date.now() - connected;
              }, ms);
            }
            setTimeout(() => socket.resume(), last + 100);
          },
        });
        const tried = `${name}, try ${attempt + 1} (last write after ${wroteLast} ms)`;
        assert.ifError(error, tried);
        assert.ok(bytes.equals(expected), `${tried}: ${bytes.length} of ${expected.length} bytes`);
      }
    }
    await assertHealthy(server, server.baseline);
  });

  // A client that keeps its side open once answered is read to its end
  // beside the others: the next client is served at once, not after the
  // second (the drain bound) that the server gives the first to let go.
  test('a client that stays connected once answered holds no one up', async () => {
    const expected = ok('html', about);
    const held = net.connect({ port: server.port, host: '127.0.0.1', allowHalfOpen: true });
    const chunks = [];
    held.on('data', (chunk) => chunks.push(chunk));
    const ended = new Promise((resolve) => held.on('end', resolve));
    const closed = new Promise((resolve) => held.on('close', resolve));
    held.on('error', () => {});
    held.write('GET /about HTTP/1.1\r\nHost: x\r\n\r\n');
    await ended;
    const next = await exchange(server.port, 'GET / HTTP/1.1\r\nHost: x\r\n\r\n');
    held.end();
    await closed;
    assert.deepStrictEqual(next.bytes, ok('html', home));
    assert.deepStrictEqual(Buffer.concat(chunks), expected);
    if (!emulated) assert.ok(next.ms < 900, `the next client waited ${next.ms} ms`);
    await assertHealthy(server, server.baseline);
  });

  // A crowd larger than a few that all send on after their answers: each
  // is read to its end beside the others, and none loses its response to a
  // reset. Each reads nothing until well after its last write.
  test('a crowd that sends on after its answers all get them whole', async () => {
    const file = 'quarter.bin';
    const expected = ok('other', site()[file]);
    const crowd = await Promise.all(
      Array.from({ length: 20 }, () =>
        exchange(server.port, `GET /${file} HTTP/1.1\r\nHost: x\r\n\r\n`, {
          onSocket: (socket) => {
            socket.pause();
            const drip = setInterval(() => socket.writable && socket.write('more'), 50);
            setTimeout(() => clearInterval(drip), 400);
            setTimeout(() => socket.resume(), 500);
          },
        }),
      ),
    );
    for (const [i, { bytes, error }] of crowd.entries()) {
      assert.ifError(error, `client ${i}`);
      assert.ok(bytes.equals(expected), `client ${i}: ${bytes.length} of ${expected.length} bytes`);
    }
    await assertHealthy(server, server.baseline);
  });

  // Connections that never read their answer of 64 KiB and hold on: the
  // staged close keeps them (a reset could lose what they have not taken)
  // without making anyone else wait for them.
  test('connections that never read their answers hold up no one', async () => {
    const holders = Array.from({ length: 17 }, () => {
      const socket = net.connect({ port: server.port, host: '127.0.0.1', allowHalfOpen: true });
      socket.on('error', () => {});
      socket.on('connect', () => {
        socket.pause();
        socket.write('GET /sixty-four.bin HTTP/1.1\r\nHost: x\r\n\r\n');
      });
      return socket;
    });
    try {
      const waited = [];
      for (let i = 0; i < 20; ++i) {
        const started = Date.now();
        assert.deepStrictEqual(await get(server.port, 'about'), ok('html', about));
        waited.push(Date.now() - started);
        await sleep(Math.max(0, 100 - (Date.now() - started)));
      }
      waited.sort((a, b) => a - b);
      const p99 = waited[Math.ceil(waited.length * 0.99) - 1];
      assert.ok(p99 < 1100, `p99 ${p99} ms: ${waited}`);
    } finally {
      for (const socket of holders) socket.destroy();
    }
    await assertHealthy(server, server.baseline);
  });

  test('cannot hold the server by sending on after its response', async () => {
    let drip;
    const held = exchange(server.port, 'GET /about HTTP/1.1\r\nHost: x\r\n', {
      onSocket: (socket) => {
        drip = setInterval(() => socket.writable && socket.write('X-More: 1\r\n'), 200);
        socket.on('close', () => clearInterval(drip));
      },
    });
    await sleep(300);
    const started = Date.now();
    assert.deepStrictEqual(await get(server.port, ''), ok('html', home));
    const waited = Date.now() - started;
    assert.ok(waited < 3000, `the next request waited ${waited} ms`);
    clearInterval(drip);
    const { bytes } = await held;
    assert.deepStrictEqual(bytes, ok('html', about));
    await assertHealthy(server, server.baseline);
  });
});
