'use strict';
// Where serve listens: its options, checked before anything opens; the
// address onListening is told; who can reach the server there.
const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const net = require('node:net');
const { makeSite, startServer, expectStartFailure } = require('../../support/server');
const { get, probe, rawRequest, hostField, freePort } = require('../../support/client');
const { ok, refused } = require('../../support/responses');

const proc = require.resolve('../../support/proc');

// Code for the child that calls serve with `options` (source text) and, when
// serve throws, adds to the message the working directory it left and how
// many sockets it left open beyond those the child had before.
function serveCall(options) {
  return `
    const { descriptorList } = process.mainModule.require(${JSON.stringify(proc)});
    const sockets = () => descriptorList('self').filter((d) => d.includes('socket:')).length;
    const before = sockets();
    try {
      serve({ seen: () => JSON.stringify(globalThis.seen) }, ${options});
    } catch (e) {
      if (e instanceof Error) e.message += '|' + process.cwd() + '|' + (sockets() - before);
      throw e;
    }`;
}

// The source of an onListening that keeps what it was called with, for the
// route /seen to answer.
const recorder = `onListening(address) {
  globalThis.seen = { calls: (globalThis.seen ? globalThis.seen.calls : 0) + 1, keys: Object.keys(address), address };
}`;

// Whether this machine can listen on ::1.
const ipv6Loopback = new Promise((resolve) => {
  const server = net.createServer();
  server.once('error', () => resolve(false));
  server.listen(0, '::1', () => server.close(() => resolve(true)));
});

async function expectServed(optionsSource, expected) {
  const server = await startServer({
    tree: { 'index.html': 'home' },
    call: serveCall(`{ ${optionsSource}${optionsSource ? ',' : ''} ${recorder} }`),
  });
  try {
    assert.strictEqual(server.host, expected.host);
    if (expected.port !== undefined) assert.strictEqual(server.port, expected.port);
    assert.notStrictEqual(server.port, 0);
    const seen = JSON.parse((await get(server.port, 'seen', { host: expected.via })).toString().split('\r\n\r\n')[1]);
    // The address to open: a wildcard by its loopback address, IPv6 in
    // brackets; without a token, no key (token undefined, which JSON drops).
    const opened = { '0.0.0.0': '127.0.0.1', '::': '::1' }[expected.host] ?? expected.host;
    const url = `http://${opened.includes(':') ? `[${opened}]` : opened}:${server.port}/`;
    assert.deepStrictEqual(seen, {
      calls: 1,
      keys: ['host', 'port', 'url', 'token'],
      address: { host: expected.host, port: server.port, url },
    });
    for (const [host, outcome] of expected.reach || []) {
      assert.strictEqual(await probe(server.port, host), outcome, `${host}:${server.port}`);
    }
    assert.deepStrictEqual(await get(server.port, '', { host: expected.via }), ok('html', 'home'));
  } finally {
    await server.stop();
  }
}

test('each accepted options value listens where it says and tells onListening so', async (t) => {
  const fixed = await freePort();
  const cases = [
    {
      name: 'no options: every IPv4 interface',
      options: '',
      host: '0.0.0.0',
      via: '127.0.0.1',
      reach: [['127.0.0.2', 'connected']],
    },
    {
      name: '127.0.0.1 is not reachable on another loopback address',
      options: `host: '127.0.0.1'`,
      host: '127.0.0.1',
      via: '127.0.0.1',
      reach: [['127.0.0.2', 'ECONNREFUSED']],
    },
    {
      name: 'localhost is 127.0.0.1',
      options: `host: 'localhost'`,
      host: '127.0.0.1',
      via: '127.0.0.1',
      reach: [['127.0.0.2', 'ECONNREFUSED']],
    },
    {
      name: '0.0.0.0 is reachable on another loopback address',
      options: `host: '0.0.0.0', port: undefined`,
      host: '0.0.0.0',
      via: '127.0.0.2',
      reach: [['127.0.0.1', 'connected']],
    },
    {
      name: 'a fixed port',
      options: `host: '127.0.0.1', port: ${fixed}`,
      host: '127.0.0.1',
      port: fixed,
      via: '127.0.0.1',
    },
    {
      name: 'port 0 and an inherited host, as for...in lists it',
      options: `port: 0, __proto__: { host: '127.0.0.1' }`,
      host: '127.0.0.1',
      via: '127.0.0.1',
    },
  ];
  for (const c of cases) await t.test(c.name, () => expectServed(c.options, c));
});

test('IPv6 hosts listen where they say', async (t) => {
  if (!(await ipv6Loopback)) return t.skip('this machine has no IPv6 loopback address (::1)');
  const cases = [
    { name: '::1 alone', options: `host: '::1'`, host: '::1', via: '::1', reach: [['127.0.0.1', 'ECONNREFUSED']] },
    {
      name: ':: takes IPv4 clients too',
      options: `host: '::'`,
      host: '::',
      via: '::1',
      reach: [
        ['127.0.0.1', 'connected'],
        ['127.0.0.2', 'connected'],
      ],
    },
    {
      name: 'an IPv4-mapped address listens on that IPv4 address',
      options: `host: '::ffff:127.0.0.1'`,
      host: '::ffff:127.0.0.1',
      via: '127.0.0.1',
      reach: [
        ['127.0.0.2', 'ECONNREFUSED'],
        ['::1', 'ECONNREFUSED'],
      ],
    },
  ];
  for (const c of cases) await t.test(c.name, () => expectServed(c.options, c));
});

test('each refused options value ends serve with InvalidArg before anything opens', async (t) => {
  const hostRule = 'host must be an IP address literal or localhost, not ';
  const portRule = 'port must be an integer from 0 to 65535, not ';
  const hostsRule = 'allowedHosts must be true or an array of host names, not ';
  const entryRule = (i) =>
    `allowedHosts[${i}] must be a host name such as "example.test" or ".example.test" (it and every name below it), not `;
  const optionList =
    'the options are host, port, onListening, allowedHosts, allowCrossSite, token, onResponse, onResponses, fileAddresses, cache, types, fallback, notFound, routeErrors and dotFiles';
  const cases = [
    ['null', 'options must be an object or undefined, not null'],
    ['42', 'options must be an object or undefined, not 42'],
    [`'127.0.0.1'`, 'options must be an object or undefined, not "127.0.0.1"'],
    ['() => {}', 'options must be an object or undefined, not a function'],
    [`{ hots: '127.0.0.1' }`, `unknown option "hots": ${optionList}`],
    [`{ host: '127.0.0.1', onlistening() {} }`, `unknown option "onlistening": ${optionList}`],
    [`{ allowedHost: ['a.test'] }`, `unknown option "allowedHost": ${optionList}`],
    [`{ host: 'example.com' }`, `${hostRule}"example.com"`],
    [`{ host: ' 127.0.0.1' }`, `${hostRule}" 127.0.0.1"`],
    [`{ host: '127.0.0.1\\u0000.example.com' }`, `${hostRule}"127.0.0.1\\u0000.example.com"`],
    [`{ host: '1.2.3' }`, `${hostRule}"1.2.3"`],
    [`{ host: '[::1]' }`, `${hostRule}"[::1]"`],
    [`{ host: '' }`, `${hostRule}""`],
    [`{ host: 127 }`, `${hostRule}127`],
    [`{ host: null }`, `${hostRule}null`],
    [`{ host: ['127.0.0.1'] }`, `${hostRule}an array`],
    [`{ port: 65536 }`, `${portRule}65536`],
    [`{ port: -1 }`, `${portRule}-1`],
    [`{ port: 80.5 }`, `${portRule}80.5`],
    [`{ port: NaN }`, `${portRule}NaN`],
    [`{ port: '8080' }`, `${portRule}"8080"`],
    [`{ port: 8080n }`, `${portRule}a bigint`],
    [`{ port: true }`, `${portRule}true`],
    [`{ onListening: 'yes' }`, 'onListening must be a function, not "yes"'],
    [`{ allowedHosts: false }`, `${hostsRule}false`],
    [`{ allowedHosts: 'app.test' }`, `${hostsRule}"app.test"`],
    [`{ allowedHosts: null }`, `${hostsRule}null`],
    [`{ allowedHosts: { 0: 'app.test', length: 1 } }`, `${hostsRule}an object`],
    [`{ allowedHosts: ['a b'] }`, `${entryRule(0)}"a b"`],
    [`{ allowedHosts: ['app.test', ''] }`, `${entryRule(1)}""`],
    [`{ allowedHosts: ['app.test:8080'] }`, `${entryRule(0)}"app.test:8080"`],
    [`{ allowedHosts: ['*.app.test'] }`, `${entryRule(0)}"*.app.test"`],
    [`{ allowedHosts: ['.'] }`, `${entryRule(0)}"."`],
    [`{ allowedHosts: [true] }`, `${entryRule(0)}true`],
    // An address is judged as one, never as a name.
    [`{ allowedHosts: ['192.168.1.20'] }`, `${entryRule(0)}"192.168.1.20"`],
    [`{ allowedHosts: ['app.test', '127.1'] }`, `${entryRule(1)}"127.1"`],
    [`{ allowedHosts: ['0x7f000001'] }`, `${entryRule(0)}"0x7f000001"`],
    [`{ allowCrossSite: 'yes' }`, 'allowCrossSite must be true, false or an array of route patterns, not "yes"'],
    [`{ allowCrossSite: 1 }`, 'allowCrossSite must be true, false or an array of route patterns, not 1'],
    [`{ allowCrossSite: null }`, 'allowCrossSite must be true, false or an array of route patterns, not null'],
    [`{ allowCrossSite: ['seen', 'seen '] }`, 'allowCrossSite[1] must be the pattern of a route, not "seen "'],
    [`{ allowCrossSite: [1] }`, 'allowCrossSite[0] must be the pattern of a route, not 1'],
    [`{ onResponse: console }`, 'onResponse must be a function, not an object'],
    [`{ onResponses: [] }`, 'onResponses must be a function, not an array'],
    [`{ fileAddresses: 'yes' }`, 'fileAddresses must be true or false, not "yes"'],
    [`{ fileAddresses: 1 }`, 'fileAddresses must be true or false, not 1'],
    [`{ cache: 'no-cache' }`, 'cache must be "immutable" or "revalidate", not "no-cache"'],
    [`{ cache: true }`, 'cache must be "immutable" or "revalidate", not true'],
    [`{ types: 'WEB' }`, 'types must be "basic" or "web", not "WEB"'],
    [`{ types: ['web'] }`, 'types must be "basic" or "web", not an array'],
    [`{ routeErrors: 'ignore' }`, 'routeErrors must be "end" or "answer", not "ignore"'],
    [`{ routeErrors: 'Answer' }`, 'routeErrors must be "end" or "answer", not "Answer"'],
    [`{ routeErrors: true }`, 'routeErrors must be "end" or "answer", not true'],
    [`{ dotFiles: 'no' }`, 'dotFiles must be true or false, not "no"'],
    [`{ onresponse() {} }`, `unknown option "onresponse": ${optionList}`],
    [`{ host: 'example.com', port: -1 }`, `${hostRule}"example.com"`],
  ];
  for (const [options, message] of cases) {
    await t.test(options, async () => {
      const dir = makeSite({ 'index.html': 'x' });
      const ended = await expectStartFailure({ dir, call: serveCall(options) });
      // Nothing left open, and the working directory is where it was.
      assert.deepStrictEqual(
        { name: ended.name, code: ended.code, message: ended.message },
        { name: 'Error', code: 'InvalidArg', message: `${message}|${fs.realpathSync(dir)}|0` },
      );
    });
  }
});

// A rebinding page calls the server by its own name; a page of another site
// makes the browser mark its requests cross-site. Which of them the server
// refuses depends on where it listens, unless the options say.
test('who may reach the server follows the listener address unless the options say', async (t) => {
  const cases = [
    // [name, options, host to connect to, refuses a foreign host, refuses
    // cross-site, refuses an IPv4-mapped literal]
    ['0.0.0.0 by default: no check', ``, '127.0.0.1', false, false, false],
    ['127.0.0.1 by default: both checks', `host: '127.0.0.1'`, '127.0.0.1', true, true, true],
    ['localhost by default: both checks', `host: 'localhost'`, '127.0.0.1', true, true, true],
    ['another loopback address by default: both checks', `host: '127.0.0.2'`, '127.0.0.2', true, true, true],
    ['127.0.0.1, every host', `host: '127.0.0.1', allowedHosts: true`, '127.0.0.1', false, true, false],
    [
      '127.0.0.1, the foreign host named',
      `host: '127.0.0.1', allowedHosts: ['Evil.Test']`,
      '127.0.0.1',
      false,
      true,
      true,
    ],
    ['127.0.0.1, its domain named', `host: '127.0.0.1', allowedHosts: ['.test']`, '127.0.0.1', false, true, true],
    [
      '127.0.0.1, no name beyond the built-in ones',
      `host: '127.0.0.1', allowedHosts: []`,
      '127.0.0.1',
      true,
      true,
      true,
    ],
    ['127.0.0.1, cross-site allowed', `host: '127.0.0.1', allowCrossSite: true`, '127.0.0.1', true, false, true],
    [
      '127.0.0.1, both off',
      `host: '127.0.0.1', allowedHosts: true, allowCrossSite: true`,
      '127.0.0.1',
      false,
      false,
      false,
    ],
    // Off loopback, a LAN client calls the server by its address.
    ['0.0.0.0, hosts named', `allowedHosts: ['app.test']`, '127.0.0.1', true, false, false],
    ['0.0.0.0, cross-site refused', `allowCrossSite: false`, '127.0.0.1', false, true, false],
  ];
  if (await ipv6Loopback) cases.push(['::1 by default: both checks', `host: '::1'`, '::1', true, true, true]);
  for (const [name, options, via, refusesHost, refusesCrossSite, refusesMapped] of cases) {
    await t.test(name, async () => {
      const server = await startServer({ tree: { 'index.html': 'home' }, call: `serve({}, { ${options} })` });
      try {
        const own = hostField(via, server.port);
        const ask = (fields) => rawRequest(server.port, `GET / HTTP/1.1\r\n${fields}\r\n`, { host: via });
        const image = 'Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n';
        const link = 'Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n';
        const shownVia = via.includes(':') ? `[${via}]` : via;
        const home = ok('html', 'home');
        assert.deepStrictEqual(await ask(`Host: ${own}\r\n`), home, 'its own address');
        assert.deepStrictEqual(await ask(`Host: localhost:${server.port}\r\n`), home, 'localhost');
        assert.deepStrictEqual(await ask(''), home, 'no Host field');
        assert.deepStrictEqual(
          await ask(`Host: evil.test:${server.port}\r\n`),
          refusesHost ? refused('host', 'evil.test') : home,
          'a foreign host',
        );
        assert.deepStrictEqual(
          await ask(`Host: ${own}\r\n${image}`),
          refusesCrossSite ? refused('cross-site', shownVia) : home,
          'an <img> of another site',
        );
        assert.deepStrictEqual(await ask(`Host: ${own}\r\n${link}`), home, 'a link from another site');
        assert.deepStrictEqual(
          await ask(`Host: [::ffff:127.0.0.1]:${server.port}\r\n`),
          refusesMapped ? refused('address', '[::ffff:127.0.0.1]') : home,
          'an IPv4-mapped literal',
        );
      } finally {
        await server.stop();
      }
    });
  }
});

// Each row a request's head, sent raw to a server on 127.0.0.1 with its
// default checks, and the exact answer: what a head may say of where it
// comes from and what it is for. The records then say which were refused
// and why, and the route ran for the rows answered by it alone.
test('a loopback server answers each head as its fields say', async () => {
  const server = await startServer({
    tree: { 'index.html': 'home' },
    call: `let calls = 0;
      const refusals = [];
      serve({ 'api/x': () => 'ran ' + ++calls, 'api/log': () => JSON.stringify({ calls, refusals }) },
        { host: '127.0.0.1', onResponse: ({ refused }) => { refusals.push(refused ?? null); } });`,
  });
  try {
    const port = server.port;
    const own = `Host: 127.0.0.1:${port}\r\n`;
    const home = ok('html', 'home');
    const ran = (n) => ok('html', `ran ${n}`);
    const speculative = refused('speculative');
    const address = (host) => refused('address', host);
    const crossSite = refused('cross-site', '127.0.0.1');
    const prefetchNavigation = `${own}Sec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n`;
    // [name, target, fields, answer, the record's refused]
    const rows = [
      ['the page itself', '/', own, home, null],
      ['the route itself', '/api/x', own, ran(1), null],
      // Each mark of a prefetch or prerender: a page is answered, a route refused.
      ...[
        'Sec-Purpose: prefetch',
        'Sec-Purpose: prefetch;prerender',
        'Sec-Purpose: prefetch;anonymous-client-ip',
        'Purpose: prefetch',
        'Purpose: preview',
        'X-Purpose: preview',
        'X-Purpose: prefetch',
        'X-Moz: prefetch',
      ].flatMap((mark) => [
        [`${mark}, a page`, '/', `${prefetchNavigation}${mark}\r\n`, home, null],
        [`${mark}, a route`, '/api/x', `${prefetchNavigation}${mark}\r\n`, speculative, 'speculative'],
      ]),
      [
        "the app's own prefetch of a route",
        '/api/x',
        `${own}Sec-Fetch-Site: same-origin\r\nSec-Purpose: prefetch\r\n`,
        speculative,
        'speculative',
      ],
      [
        "a prefetch of another site's link",
        '/api/x',
        `${own}Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\nSec-Purpose: prefetch\r\n`,
        speculative,
        'speculative',
      ],
      [
        'no purpose of those',
        '/api/x',
        `${own}Sec-Purpose: prefetcher\r\nPurpose: fetch\r\nX-Moz: preview\r\n`,
        ran(2),
        null,
      ],
      // Each spelling of the host.
      ['127.0.0.1', '/api/x', own, ran(3), null],
      ['another loopback address', '/api/x', 'Host: 127.0.0.2\r\n', ran(4), null],
      ['[::1]', '/api/x', `Host: [::1]:${port}\r\n`, ran(5), null],
      ['localhost', '/api/x', `Host: localhost:${port}\r\n`, ran(6), null],
      ['a name below localhost', '/api/x', `Host: app.localhost:${port}\r\n`, ran(7), null],
      ['no Host field', '/api/x', '', ran(8), null],
      ['0.0.0.0', '/api/x', `Host: 0.0.0.0:${port}\r\n`, address('0.0.0.0'), 'host'],
      ['0.0.0.0, a page', '/', `Host: 0.0.0.0:${port}\r\n`, address('0.0.0.0'), 'host'],
      ['[::]', '/api/x', `Host: [::]:${port}\r\n`, address('[::]'), 'host'],
      ['IPv4-mapped', '/api/x', `Host: [::ffff:127.0.0.1]:${port}\r\n`, address('[::ffff:127.0.0.1]'), 'host'],
      ['IPv4-mapped in hexadecimal', '/api/x', `Host: [::ffff:7f00:1]:${port}\r\n`, address('[::ffff:7f00:1]'), 'host'],
      ['IPv4-compatible', '/api/x', `Host: [::127.0.0.1]:${port}\r\n`, address('[::127.0.0.1]'), 'host'],
      ['a LAN address', '/api/x', 'Host: 192.168.1.20\r\n', address('192.168.1.20'), 'host'],
      ['a link-local IPv6 address', '/api/x', 'Host: [fe80::1]\r\n', address('[fe80::1]'), 'host'],
      ['another name', '/api/x', `Host: evil.test:${port}\r\n`, refused('host', 'evil.test'), 'host'],
      ['a name that looks like an address', '/api/x', 'Host: 127.1\r\n', refused('host', '127.1'), 'host'],
      // Two of a field: neither is believed.
      ['two Host fields', '/api/x', `${own}Host: evil.test\r\n`, refused('repeated-host', 2), 'host'],
      ['two equal Host fields, a page', '/', `${own}${own}`, refused('repeated-host', 2), 'host'],
      [
        'two Sec-Fetch-Site',
        '/api/x',
        `${own}Sec-Fetch-Site: same-origin\r\nSec-Fetch-Site: cross-site\r\n`,
        crossSite,
        'cross-site',
      ],
      [
        'two Origin',
        '/api/x',
        `${own}Origin: http://127.0.0.1:${port}\r\nOrigin: http://evil.test\r\n`,
        crossSite,
        'cross-site',
      ],
      ['two Sec-Purpose', '/', `${own}Sec-Purpose: a\r\nSec-Purpose: prefetch\r\n`, crossSite, 'cross-site'],
    ];
    for (const [name, target, fields, answer] of rows) {
      const got = await rawRequest(port, `GET ${target} HTTP/1.1\r\n${fields}\r\n`);
      assert.strictEqual(got.toString(), answer.toString(), name);
    }
    const log = JSON.parse((await get(port, 'api/log')).toString().split('\r\n\r\n')[1]);
    assert.deepStrictEqual(log, { calls: 8, refusals: rows.map((row) => row[4]) });
  } finally {
    await server.stop();
  }
});

test('the routes are read before the options', async () => {
  const ended = await expectStartFailure({
    call: `serve({ get x() { throw new RangeError('from the routes'); } }, null)`,
  });
  assert.deepStrictEqual([ended.name, ended.message], ['RangeError', 'from the routes']);
});

test('a fixed port in use ends serve with the system text', async () => {
  const taken = net.createServer();
  await new Promise((resolve) => taken.listen(0, '127.0.0.1', resolve));
  try {
    const { port } = taken.address();
    const ended = await expectStartFailure({ call: serveCall(`{ host: '127.0.0.1', port: ${port} }`) });
    assert.strictEqual(ended.code, 'GenericFailure');
    assert.strictEqual(ended.message.split('|')[0], 'Address already in use (os error 98)');
    assert.strictEqual(ended.message.split('|')[2], '0');
  } finally {
    taken.close();
  }
});

test('onListening that throws ends serve with its exception, the listener closed', async () => {
  const server = await startServer({
    call: serveCall(`{ host: '127.0.0.1', onListening(address) { throw new RangeError('not now ' + address.port); } }`),
  });
  const how = await server.ended;
  assert.strictEqual(how.name, 'RangeError');
  // The message names the port it was told; no socket was left open when
  // serve threw.
  const [message, , sockets] = how.message.split('|');
  assert.deepStrictEqual([message, sockets], [`not now ${server.port}`, '0']);
});
