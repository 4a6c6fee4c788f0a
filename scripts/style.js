#!/usr/bin/env node
// The code's form, one command for each everyday use:
//
//   node scripts/style.js format   rewrites C and C++ with clang-format and
//                                  JavaScript with the formatter (npm run format)
//   node scripts/style.js lint     runs the linter (npm run lint)
//   node scripts/style.js check    fails on any file the formatters would
//                                  change and on any lint finding (CI)
//
// The JavaScript formatter and linter are pinned in tools/style/ with their
// own lock file, and installed there on first use, so that the package's
// own install stays light. clang-format is the system's (the format step of
// scripts/matrix.js).
'use strict';
const { execFileSync } = require('node:child_process');
const path = require('node:path');

const { root, ensureSystemPackages } = require('./setup');
const { ensureNpmPackages } = require('./shell');

const tools = path.join(root, 'tools', 'style');

const run = (program, args) => execFileSync(program, args, { cwd: root, stdio: 'inherit' });
const tracked = (...patterns) =>
  execFileSync('git', ['ls-files', '--', ...patterns], { cwd: root, encoding: 'utf8' })
    .split('\n')
    .filter(Boolean);

// The path of a tool's command, installed from tools/style's lock file when
// any of its packages is missing.
function tool(name) {
  ensureNpmPackages(tools, ['ci', '--no-audit', '--no-fund', '--loglevel=error'], {
    log: () => console.error('style: installing the formatter and the linter into tools/style/'),
  });
  return path.join(tools, 'node_modules', '.bin', name);
}

const nativeSources = () => tracked('*.cpp', '*.h', '*.c');
const scripts = () => tracked('*.js', '*.mjs', '*.cjs');

const steps = {
  format() {
    run('clang-format', ['-i', ...nativeSources()]);
    run(tool('prettier'), ['--log-level', 'warn', '--write', ...scripts()]);
  },
  lint() {
    run(tool('eslint'), ['--config', path.join(tools, 'eslint.config.js'), '--max-warnings', '0', '.']);
  },
  check() {
    run('clang-format', ['--dry-run', '-Werror', ...nativeSources()]);
    run(tool('prettier'), ['--log-level', 'warn', '--check', ...scripts()]);
    steps.lint();
  },
};

const step = steps[process.argv[2]];
if (!step) {
  console.error(`usage: node scripts/style.js ${Object.keys(steps).join('|')}`);
  process.exit(2);
}
try {
  ensureSystemPackages(['format']);
  step();
} catch (error) {
  process.exit(typeof error.status === 'number' ? error.status : 1);
}
