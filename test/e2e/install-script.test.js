'use strict';
// The install script's decision where a prebuild loads, in a copy of the
// package as npm installs it whose prebuild for this system is the local
// build: nothing to build, unless npm_config_build_from_source asks for a
// build from source (which npm 10 and 11 set for --build-from-source).
// A dry run shows the decision; a real run shows a failed build's error.
// (The whole install, under npm 10 and npm 12: test/package/install.test.js.)
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const addon = require('../../lib/addon');
const { installedCopy, runInstallScript } = require('../support/package');
const { emulated } = require('../../support/server');

const root = path.join(__dirname, '..', '..');

// A package copy whose prebuild for this system is the add-on under test.
function copyWithPrebuild(t) {
  const dir = installedCopy(t);
  const prebuild = path.join(dir, 'prebuilds', addon.prebuildFolder(addon.currentSystem()), 'serve.node');
  fs.mkdirSync(path.dirname(prebuild), { recursive: true });
  fs.copyFileSync(process.env.POCKET_SERVE_ADDON || path.join(root, 'build', 'serve.node'), prebuild);
  return { dir, prebuild };
}

// The script runs in this machine's node as it is, which cannot load an
// add-on that needs the node command the tests are given (an emulated
// node's, or a sanitizer build that needs its runtime preloaded).
const skip =
  (emulated || process.env.POCKET_SERVE_NODE_COMMAND) &&
  "the install script runs in this machine's node, not in the node command given for the add-on under test";

const lines = (text) => (text ? text.replace(/\n$/, '').split('\n') : []);

test(
  'npm_config_build_from_source decides whether the install builds where the prebuild loads',
  { skip },
  async (t) => {
    const { dir, prebuild } = copyWithPrebuild(t);
    const built = path.join(dir, 'build', 'serve.node');
    const nothing = [`pocket-serve: the prebuild loads (${prebuild}); nothing to build`];
    const building = `pocket-serve: building the add-on from source into ${built}, as npm_config_build_from_source asks`;
    const cases = [
      { name: 'not set', env: {}, stdout: nothing },
      { name: 'empty', env: { npm_config_build_from_source: '' }, stdout: nothing },
      { name: '"false" (npm --no-build-from-source)', env: { npm_config_build_from_source: 'false' }, stdout: nothing },
      { name: '"0"', env: { npm_config_build_from_source: '0' }, stdout: nothing },
      { name: '"true" (npm --build-from-source)', env: { npm_config_build_from_source: 'true' }, building: true },
      { name: '"TRUE"', env: { npm_config_build_from_source: 'TRUE' }, building: true },
    ];
    for (const c of cases) {
      await t.test(c.name, () => {
        const run = runInstallScript(dir, { env: c.env, args: ['--dry-run'] });
        assert.strictEqual(run.status, 0, run.stderr);
        const stdout = lines(run.stdout);
        if (c.building) {
          assert.strictEqual(stdout[0], building);
          assert.deepStrictEqual(
            stdout.slice(1).map((line) => line.split(' ').slice(0, 6).join(' ')),
            [
              `pocket-serve: would run: cmake -S ${dir}`,
              `pocket-serve: would run: cmake --build ${path.join(dir, 'build')}`,
            ],
          );
        } else {
          assert.deepStrictEqual(stdout, c.stdout);
        }
        assert.ok(!fs.existsSync(path.join(dir, 'build')), 'nothing was built');
      });
    }
  },
);

test(
  'asked for a build from source that cannot run, the install fails and says why, though the prebuild would load',
  { skip },
  (t) => {
    const { dir } = copyWithPrebuild(t);
    const run = runInstallScript(dir, {
      env: { npm_config_build_from_source: 'true', PATH: path.join(dir, 'no-tools') },
    });
    assert.strictEqual(run.status, 1);
    assert.deepStrictEqual(lines(run.stderr), [
      'pocket-serve: the build from source that npm_config_build_from_source asks for failed: cmake is not installed (not found on PATH)',
    ]);
  },
);
