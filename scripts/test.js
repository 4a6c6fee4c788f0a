#!/usr/bin/env node
// npm test: C++ unit tests through CTest, then the end-to-end tests with
// Node's test runner. `npm test -- unit` or `npm test -- e2e` runs one kind.
'use strict';
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { root, hasCommand, ensureSystemPackages, ensureBuilt, browserPackage } = require('./setup');

const kinds = process.argv.slice(2);
const wants = (kind) => kinds.length === 0 || kinds.includes(kind);

ensureSystemPackages([
  { package: 'libgtest-dev', present: () => fs.existsSync('/usr/include/gtest/gtest.h') },
  { package: 'libpcre2-dev', present: () => fs.existsSync('/usr/include/pcre2.h') },
  { package: 'pkg-config', present: () => hasCommand('pkg-config') },
  { package: 'curl', present: () => hasCommand('curl') },
  ...(wants('e2e') ? [browserPackage] : []),
]);
ensureBuilt();

const run = (program, args) => execFileSync(program, args, { cwd: root, stdio: 'inherit' });

try {
  if (wants('unit')) {
    const dir = path.join(root, 'build-tests');
    run('cmake', ['-S', root, '-B', dir, '-DPOCKET_SERVE_TESTS=ON', '-DCMAKE_BUILD_TYPE=Debug']);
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
