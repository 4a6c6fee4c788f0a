'use strict';
// The cost figures: strace's and callgrind's totals read from their own
// output, and, on the anchors (where strace is installed), the exact count
// of their calls per request, which any window edge left in the figure
// would show.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const servers = require('./servers');
const { findCommand } = require('../scripts/shell');
const cost = require('./cost');

test('the counts are read from strace and callgrind summaries', () => {
  const strace = (...rows) =>
    [
      '% time     seconds  usecs/call     calls    errors syscall',
      '------ ----------- ----------- --------- --------- ----------------',
      ...rows,
      '',
    ].join('\n');
  const row = (calls, errors, name) =>
    ` 10.00    0.001000          10 ${String(calls).padStart(9)} ${String(errors || '').padStart(9)} ${name}`;
  const cases = [
    {
      name: 'reads that found nothing and polls are waits',
      text: strace(
        row(200, 0, 'sendmsg'),
        row(476, 60, 'recvfrom'),
        row(62, 0, 'poll'),
        row(200, 0, 'close'),
        '------ ----------- ----------- --------- --------- ----------------',
        row(938, 60, 'total'),
      ),
      counts: { work: 816, waits: 122 },
    },
    {
      name: 'no errors column',
      text: strace(row(200, 0, 'sendto'), row(800, 0, 'total')),
      counts: { work: 800, waits: 0 },
    },
    {
      name: 'a poll that failed is counted once',
      text: strace(row(10, 2, 'poll'), row(10, 2, 'total')),
      counts: { work: 0, waits: 10 },
    },
    { name: 'cut short', text: strace(row(200, 0, 'sendto')), counts: { work: NaN, waits: NaN } },
  ];
  for (const c of cases) assert.deepStrictEqual(cost.straceCounts(c.text), c.counts, c.name);
  const part = (lines) => `version: 1\npart: 2\nevents: Ir\n${lines}`;
  assert.strictEqual(cost.callgrindTotal(part('summary: 491512\ntotals: 491512\n')), 491512);
  assert.ok(Number.isNaN(cost.callgrindTotal(part(''))));
});

test('the code lines are those whose most run instruction ran often enough', () => {
  // Addresses absolute, relative and repeated; a call's inclusive cost
  // (after calls=) is no instruction's runs.
  const dump = [
    'positions: instr',
    'events: Ir',
    'ob=(1) /srv',
    'fn=(1) serve',
    '0x1000 100', // line 0x40
    '+4 100',
    '+60 100', // 0x1040: line 0x41
    'cfn=(2) helper',
    'calls=100 0x2000',
    '* 5000', // the call, callee and all
    '+2 49', // 0x1042: still line 0x41
    'fn=(2)',
    '0x2000 60', // line 0x80: its instructions together ran 110 times, the most run 60
    '+1 50',
    '0x3000 30', // line 0xc0
    'fn=(3) other',
    '0x3008 30', // another instruction of line 0xc0
    '0x3040 10', // line 0xc1
    '-64 30', // 0x3000 again, in another context: 60 runs in all
    'totals: 100',
  ].join('\n');
  const cases = [
    { least: 1, lines: 5 },
    { least: 60, lines: 4 },
    { least: 61, lines: 2 },
    { least: 101, lines: 0 },
  ];
  for (const c of cases) assert.strictEqual(cost.codeLines(dump, c.least), c.lines, `at least ${c.least}`);
});

test('the page and route workloads are measured on the add-on and the anchors that serve them', () => {
  const pairs = (only) => cost.costCases(only).map((c) => `${c.workload.id} ${c.server}`);
  assert.deepStrictEqual(pairs(), [
    'page addon',
    'page minimal',
    'page minimalStaged',
    'page sendfile',
    'route addon',
    'route minimal',
    'route minimalStaged',
  ]);
  assert.deepStrictEqual(pairs(['route', 'file1m']), ['route addon', 'route minimal', 'route minimalStaged']);
  assert.deepStrictEqual(pairs(['file1m']), []);
});

async function withAnchor(name, response, under, body) {
  servers.buildPrograms();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pocket-cost-'));
  fs.writeFileSync(path.join(dir, 'response'), response);
  const server = await servers.startAnchor(name, path.join(dir, 'response'), null, under?.(dir));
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
  await withAnchor('minimal', response, null, async (server) => {
    const other = Buffer.from(response.toString().replace('hi', 'ho'));
    await assert.rejects(cost.sendRequests(server.port, request, other, 3), /unexpected answer/);
  });
});

const noStrace = !findCommand('strace') && 'strace is not installed';
const noValgrind = !findCommand('vgdb') && 'valgrind is not installed';

// accept4, recvfrom, the send and close; closing in stages adds the
// shutdown and the read that finds the end of the oldest connection held.
// Windows shorter than the ring of the staged close would leave its
// filling in the figure. One call a window is beyond the method: strace
// counts the accept it finds the server blocked in, or not, by when it
// attaches, and a loaded machine can leave the oldest client of the ring
// not yet ended (a read that finds nothing, a look at its state).
test('the anchors make exactly their system calls per request', { skip: noStrace }, async () => {
  const cases = [
    { name: 'minimal', calls: 4 },
    { name: 'minimalStaged', calls: 6 },
    { name: 'sendfile', calls: 4 },
    { name: 'sendfileStaged', calls: 6 },
  ];
  for (const c of cases) {
    await withAnchor(c.name, response, null, async (server, dir) => {
      const send = (count) => cost.sendRequests(server.port, request, response, count);
      const count = 80;
      const counts = await cost.syscallsPerRequest(server, send, count, path.join(dir, 'strace.txt'));
      const oneCallAWindow = 1 / count + 1e-9;
      assert.ok(
        Math.abs(counts.work - c.calls) <= oneCallAWindow && counts.waits <= oneCallAWindow,
        `${c.name}: ${JSON.stringify(counts)}, not ${c.calls} calls and no wait`,
      );
    });
  }
});

test(
  'the minimal server runs some tens of user-space instructions, from a few lines of code, per request',
  { skip: noValgrind },
  async () => {
    const outFile = (dir) => path.join(dir, 'callgrind.out');
    await withAnchor(
      'minimalStaged',
      response,
      (dir) => cost.callgrindCommand(outFile(dir)),
      async (server, dir) => {
        const send = (count) => cost.sendRequests(server.port, request, response, count);
        const [perRequest] = await cost.instructionsPerRequest({ server, outFile: outFile(dir), parts: 0 }, [send], 80);
        const { instructions, codeLines } = perRequest;
        assert.ok(instructions > 10 && instructions < 1000, `${instructions} instructions per request`);
        // Its loop and the C library's calls.
        assert.ok(codeLines >= 5 && codeLines < 60, `${codeLines} code lines per request`);
      },
    );
  },
);
