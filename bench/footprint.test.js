'use strict';
// The footprint script's short form: every row's server answers the page
// byte for byte (the script fails otherwise) with its switches, and each
// row gets a rate and a ratio.
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const path = require('node:path');

test('the footprint rows run and each prints its rate and ratio', () => {
  const args = ['--rounds', '1', '--seconds', '0.2', '--clients', '4', '--code-lines', '100', '--data-lines', '8'];
  const output = execFileSync(process.execPath, [path.join(__dirname, 'footprint.js'), ...args], {
    encoding: 'utf8',
    timeout: 120000,
  });
  const rows = output
    .trim()
    .split('\n')
    .slice(1)
    .map((line) => /^ {2}(.+?)\s+(\d+)\s+(\d\.\d{3})$/.exec(line));
  assert.deepStrictEqual(
    rows.map((row) => row && row[1]),
    [
      'staged anchor',
      '+ an idle thread',
      '+ 100 code lines',
      '+ 8 data lines',
      "in Node's process",
      'in Node + 100 code lines',
      'add-on',
    ],
    output,
  );
  assert.strictEqual(rows[0][3], '1.000');
  for (const row of rows) assert.ok(Number(row[2]) > 0, row[0]);
});
