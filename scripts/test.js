#!/usr/bin/env node
// npm test: C++ unit tests through CTest, then the end-to-end tests with
// Node's test runner. `npm test -- unit` or `npm test -- e2e` runs one kind.
'use strict';
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { root, ensureSystemPackages, ensureBuilt } = require('./setup');
const { configure } = require('./matrix');

const kinds = process.argv.slice(2);
const wants = (kind) => kinds.length === 0 || kinds.includes(kind);

ensureSystemPackages(['test', ...(wants('e2e') ? ['browser'] : [])]);
ensureBuilt();

const run = (program, args) => execFileSync(program, args, { cwd: root, stdio: 'inherit' });

try {
  if (wants('unit')) {
    const dir = configure('tests');
    run('cmake', ['--build', dir, '--parallel']);
    run('ctest', ['--test-dir', dir, '--output-on-failure', '--parallel', '4']);
  }
  if (wants('e2e')) {
    const files = fs
      .readdirSync(path.join(root, 'test', 'e2e'))
      .filter((name) => name.endsWith('.test.js'))
      .map((name) => path.join('test', 'e2e', name));
    run(process.execPath, ['--test', '--test-concurrency=4', ...files]);
  }
} catch (error) {
  process.exit(typeof error.status === 'number' ? error.status : 1);
}
