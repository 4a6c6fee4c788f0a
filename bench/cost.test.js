'use strict';
// The cost figures: strace's and callgrind's totals read from their own
// output, and, on the minimal server (where strace is installed), the
// exact count of its four calls per request, which any window edge left in
// the figure would show.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const servers = require('./servers');
const { findCommand } = require('../support/proc');
const cost = require('./cost');

test('the totals are read from strace and callgrind summaries', () => {
  const strace = (total) => `% time     seconds  usecs/call     calls    errors syscall
------ ----------- ----------- --------- --------- ----------------
 31.24    0.005735          28       200           sendmsg
 15.32    0.002813           5       476        60 recvfrom
------ ----------- ----------- --------- --------- ----------------
${total}
`;
  const cases = [
    { name: 'strace, with errors', read: cost.straceTotal, text: strace('100.00    0.018360          13      1359        62 total'), total: 1359 },
    { name: 'strace, no errors', read: cost.straceTotal, text: strace('100.00    0.026880          33       800           total'), total: 800 },
    { name: 'strace, cut short', read: cost.straceTotal, text: strace(''), total: NaN },
    { name: 'callgrind part', read: cost.callgrindTotal, text: 'version: 1\npart: 2\nevents: Ir\nsummary: 491512\ntotals: 491512\n', total: 491512 },
    { name: 'callgrind, no totals', read: cost.callgrindTotal, text: 'version: 1\npart: 2\nevents: Ir\n', total: NaN },
  ];
  for (const c of cases) assert.deepStrictEqual(c.read(c.text), c.total, c.name);
});

test('the page and route workloads are measured on the add-on and the C servers that serve them', () => {
  const pairs = (only) => cost.costCases(only).map((c) => `${c.workload.id} ${c.server}`);
  assert.deepStrictEqual(pairs(), ['page addon', 'page minimal', 'page sendfile', 'route addon', 'route minimal']);
  assert.deepStrictEqual(pairs(['route', 'file1m']), ['route addon', 'route minimal']);
  assert.deepStrictEqual(pairs(['file1m']), []);
});

async function withMinimal(response, under, body) {
  servers.buildPrograms();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pocket-cost-'));
  fs.writeFileSync(path.join(dir, 'response'), response);
  const server = await servers.startMinimal(path.join(dir, 'response'), null, under?.(dir));
  try {
    await body(server, dir);
  } finally {
    await server.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

const response = Buffer.from('HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi');
const request = Buffer.from('GET / HTTP/1.1\r\n\r\n');

test('an answer other than the expected one fails the measurement', async () => {
  await withMinimal(response, null, async (server) => {
    const other = Buffer.from(response.toString().replace('hi', 'ho'));
    await assert.rejects(cost.sendRequests(server.port, request, other, 3), /unexpected answer/);
  });
});

test('the minimal server makes exactly four system calls per request', { skip: !findCommand('strace') && 'strace is not installed' }, async () => {
  await withMinimal(response, null, async (server, dir) => {
    const send = (count) => cost.sendRequests(server.port, request, response, count);
    assert.strictEqual(await cost.syscallsPerRequest(server, send, 30, path.join(dir, 'strace.txt')), 4);
  });
});

test('the minimal server runs some tens of user-space instructions per request', { skip: !findCommand('vgdb') && 'valgrind is not installed' }, async () => {
  const outFile = (dir) => path.join(dir, 'callgrind.out');
  await withMinimal(response, (dir) => cost.callgrindCommand(outFile(dir)), async (server, dir) => {
    const send = (count) => cost.sendRequests(server.port, request, response, count);
    const perRequest = await cost.instructionsPerRequest({ server, outFile: outFile(dir), parts: 0 }, send, 30);
    assert.ok(perRequest > 10 && perRequest < 1000, `${perRequest} instructions per request`);
  });
});
