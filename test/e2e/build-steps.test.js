'use strict';
// The build verb and the suite runner that every script and CI step calls:
// what `node scripts/build.js` runs, and what `node scripts/test.js`
// runs for the kinds and files it is given.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { buildCommands } = require('../../scripts/build');
const { readArguments, defaultParallelism } = require('../../scripts/test');

const root = path.join(__dirname, '..', '..');

test('the build verb configures, then builds every target or only those named', () => {
  const dir = path.join(root, 'build-fuzz');
  const [configure, buildAll] = buildCommands('fuzz');
  assert.deepStrictEqual(configure.slice(0, 5), ['cmake', '-S', root, '-B', dir]);
  assert.deepStrictEqual(buildAll, ['cmake', '--build', dir, '--parallel']);
  const [, buildTwo] = buildCommands('fuzz', { dir: 'elsewhere', only: ['utf8_fuzz', 'site_key_fuzz'] });
  assert.deepStrictEqual(buildTwo, [
    'cmake',
    '--build',
    path.join(root, 'elsewhere'),
    '--parallel',
    '--target',
    'utf8_fuzz',
    '--target',
    'site_key_fuzz',
  ]);
});

test('the suite runner runs the kinds and files it is given, unit tests first', () => {
  const suite = readArguments(['e2e']).e2eFiles;
  assert.ok(suite.includes(path.join('test', 'e2e', 'build-steps.test.js')), 'the suite is every file in test/e2e');
  const extra = path.join('test', 'arm', 'large-file.test.js');
  const cases = [
    { args: [], unit: true, files: suite },
    { args: ['unit'], unit: true, files: [] },
    { args: ['e2e'], unit: false, files: suite },
    { args: ['unit', 'e2e'], unit: true, files: suite },
    // Files alone run alone; with `e2e` they run beside the suite.
    { args: [extra], unit: false, files: [extra] },
    { args: ['e2e', extra], unit: false, files: [...suite, extra] },
  ];
  for (const { args, unit, files } of cases) {
    const plan = readArguments(args);
    assert.strictEqual(plan.unit, unit, args.join(' '));
    assert.deepStrictEqual(plan.e2eFiles, files, args.join(' '));
  }
  const given = readArguments(['--addon', 'build-asan/serve.node', '--unit-dir', 'build-asan', '--keep-going']);
  assert.strictEqual(given.addon, path.resolve('build-asan/serve.node'));
  assert.strictEqual(given.unitDir, path.resolve('build-asan'));
  assert.strictEqual(given.keepGoing, true);
  assert.throws(() => readArguments(['--adon', 'x']), /Unknown option '--adon'/);
  // Side by side only where there are cores for it: on 2 they run in turn.
  for (const [cores, unitJobs, concurrency] of [
    [1, '1', '1'],
    [2, '2', '1'],
    [6, '4', '2'],
    [15, '4', '4'],
    [64, '4', '4'],
  ]) {
    assert.deepStrictEqual(defaultParallelism(cores), { unitJobs, concurrency }, `${cores} cores`);
  }
});
