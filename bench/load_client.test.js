'use strict';
// The load client counts a response only when it is byte for byte the
// expected one, whatever way it differs; a mask lets a clock field differ.
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const servers = require('./servers');

test('counts only byte-exact responses', async () => {
  servers.buildPrograms();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pocket-client-'));
  const sent = Buffer.from('HTTP/1.1 200\r\nDate: Mon, 01 Jan 2024 00:00:00 GMT\r\n\r\nbody bytes');
  const file = (name, bytes) => {
    fs.writeFileSync(path.join(dir, name), bytes);
    return path.join(dir, name);
  };
  const server = await servers.startAnchor('minimal', file('response', sent));
  try {
    const request = file('request', 'GET / HTTP/1.1\r\n\r\n');
    const run = (expected, masks = []) => {
      const args = [
        '--port',
        server.port,
        '--request',
        request,
        '--expect',
        file('expected', expected),
        '--connections',
        4,
        '--threads',
        2,
        '--seconds',
        0.2,
      ];
      for (const mask of masks) args.push('--mask', mask);
      return JSON.parse(
        execFileSync(path.join(servers.buildDir, 'load_client'), args.map(String), { encoding: 'utf8' }),
      );
    };
    const otherDate = Buffer.from(sent.toString().replace('Mon, 01', 'Tue, 02'));
    const dateAt = `${sent.indexOf('Mon')}:29`;
    const cases = [
      { name: 'the same bytes', expected: sent, good: true },
      { name: 'one byte differs', expected: Buffer.from(sent.toString().replace('body', 'bodY')), good: false },
      { name: 'the response is longer than what came', expected: Buffer.concat([sent, Buffer.from('!')]), good: false },
      { name: 'the response is shorter than what came', expected: sent.subarray(0, sent.length - 1), good: false },
      { name: 'another date, unmasked', expected: otherDate, good: false },
      { name: 'another date, masked', expected: otherDate, masks: [dateAt], good: true },
    ];
    for (const c of cases) {
      const counts = run(c.expected, c.masks);
      if (c.good) {
        assert.ok(counts.responses > 0 && counts.errors === 0, `${c.name}: ${JSON.stringify(counts)}`);
        assert.strictEqual(counts.bytes, counts.responses * sent.length, c.name);
      } else {
        assert.ok(counts.responses === 0 && counts.errors > 0, `${c.name}: ${JSON.stringify(counts)}`);
      }
    }
  } finally {
    await server.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
