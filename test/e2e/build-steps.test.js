'use strict';
// The build verb and the suite runner that every script and CI step calls:
// what `node scripts/build.js` runs, and what `node scripts/test.js`
// runs for the kinds and files it is given; and the scripts' shelves: every
// script that a command line, CI or the docs name is where they say, and
// what the package's install runs is all in the package.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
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

// The texts that name scripts by path: package.json's commands, CI, the
// build files, and every script, test, doc and support file.
function textsNamingScripts() {
  const manifest = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
  const walk = (dir) =>
    fs.readdirSync(path.join(root, dir), { withFileTypes: true }).flatMap((entry) => {
      const name = path.join(dir, entry.name);
      if (entry.isDirectory()) return entry.name === 'node_modules' ? [] : walk(name);
      return /\.(js|sh|md|cmake)$/.test(entry.name) ? [name] : [];
    });
  const files = [
    '.ci/run',
    'README.md',
    'CMakeLists.txt',
    ...['scripts', 'docs', 'bench', 'test', 'support', 'lib', 'bin', 'cmake'].flatMap(walk),
  ];
  return [
    { name: 'package.json', text: Object.values(manifest.scripts).join('\n') },
    ...files.map((name) => ({ name, text: fs.readFileSync(path.join(root, name), 'utf8') })),
  ];
}

test('every script that a command line, CI, the docs or another script name is there', () => {
  const named = textsNamingScripts().flatMap(({ name, text }) =>
    [...text.matchAll(/\b((?:scripts|bench)\/[\w./-]*\w\.(?:js|sh|c))\b/g)].map((m) => ({ name, file: m[1] })),
  );
  assert.ok(named.some((n) => n.file === 'scripts/build.js' && n.name === 'package.json'));
  const gone = named.filter(({ file }) => !fs.existsSync(path.join(root, file)));
  assert.deepStrictEqual(
    gone.map(({ name, file }) => `${name} names ${file}`),
    [],
  );
});

// The project's files that `file` requires by a relative path, however deep
// in a function the require is.
function relativeRequires(file) {
  const text = fs.readFileSync(file, 'utf8');
  return [...text.matchAll(/require\('(\.{1,2}\/[^']+)'\)/g)].map((m) =>
    require.resolve(path.resolve(path.dirname(file), m[1])),
  );
}

test("every file the package's install script requires is in the package", () => {
  const manifest = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
  const shipped = (file) => {
    const relative = path.relative(root, file);
    return manifest.files.some((entry) => (entry.endsWith('/') ? relative.startsWith(entry) : relative === entry));
  };
  const start = path.join(root, manifest.scripts.install.replace(/^node /, ''));
  const seen = new Set([start]);
  for (const file of seen) for (const needed of relativeRequires(file)) seen.add(needed);
  const unshipped = [...seen].filter((file) => !shipped(file)).map((file) => path.relative(root, file));
  assert.deepStrictEqual(unshipped, [], 'required by the install script, not in package.json files');
  assert.ok(seen.has(path.join(root, 'scripts', 'shell.js')), 'the walk reaches the shared helpers');
});
