#!/usr/bin/env node
'use strict';
// Set-up shared by npm start, npm test and the other scripts: the system
// packages a step needs, the npm dependencies, and a current build of the
// add-on.
//
//   node scripts/setup.js ensure <step> ...   the Debian packages of those
//                                             steps of scripts/matrix.js
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { packagesFor, installed, commandPath, hasCommand } = require('./matrix');

const root = path.resolve(__dirname, '..');

// The one way packages are installed here: the package lists updated once,
// then apt-get install without recommended packages, each waiting for
// another apt or dpkg to finish rather than failing.
const aptSteps = (names) =>
  [
    ['update', '-q'],
    ['install', '-y', '-q', '--no-install-recommends', ...names],
  ].map((args) => ['apt-get', '-o', 'DPkg::Lock::Timeout=300', ...args]);

// Runs one apt-get command, and once more after a pause when it fails (a
// mirror's hiccup); true when it succeeded.
function runWithRetry([program, ...args]) {
  const run = () =>
    spawnSync(program, args, { stdio: 'inherit', env: { ...process.env, DEBIAN_FRONTEND: 'noninteractive' } })
      .status === 0;
  if (run()) return true;
  console.error(`${program} ${args.join(' ')} failed; trying once more in 10 s`);
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 10_000);
  return run();
}

// steps: the steps of scripts/matrix.js whose Debian packages are needed
// ('build', 'prebuild:linux-arm', 'arm:armhf', ...). Installs what is missing
// with apt-get when running as root; otherwise stops with the exact command
// to run.
function ensureSystemPackages(steps) {
  const missing = packagesFor(steps)
    .filter((need) => !installed(need))
    .map((need) => need.package);
  if (missing.length === 0) return;
  const commands = aptSteps(missing);
  if (process.getuid?.() !== 0) {
    console.error(`Missing system packages. Run:\n  sudo sh -c '${commands.map((c) => c.join(' ')).join(' && ')}'`);
    process.exit(1);
  }
  console.error(`Installing ${missing.join(' ')}`);
  if (!commands.every(runWithRetry)) {
    console.error(`Could not install ${missing.join(' ')}`);
    process.exit(1);
  }
}

// True when a package that package.json names (devDependencies too: the
// browser test needs one) is not in node_modules.
function npmPackagesMissing() {
  const manifest = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
  const names = Object.keys({ ...manifest.dependencies, ...manifest.devDependencies });
  return names.some((name) => !fs.existsSync(path.join(root, 'node_modules', name, 'package.json')));
}

// npm dependencies and the add-on itself, built from the working tree. What
// runs next in this process and its children uses that very build: it is
// named in POCKET_SERVE_ADDON (unless a caller named another), so that a
// build that fails to load is an error rather than a quiet fall-back to a
// prebuild from some earlier npm pack.
function ensureBuilt() {
  ensureSystemPackages(['build']);
  if (npmPackagesMissing()) {
    execFileSync('npm', ['install', '--no-audit', '--no-fund', '--ignore-scripts'], {
      cwd: root,
      stdio: 'inherit',
    });
  }
  require('./matrix').build();
  process.env.POCKET_SERVE_ADDON ||= path.join(root, 'build', 'serve.node');
}

module.exports = { root, commandPath, hasCommand, ensureSystemPackages, ensureBuilt };

if (require.main === module) {
  const [command, ...steps] = process.argv.slice(2);
  try {
    if (command !== 'ensure' || steps.length === 0) throw new Error('usage: node scripts/setup.js ensure <step> ...');
    ensureSystemPackages(steps);
  } catch (error) {
    console.error(`setup: ${error.message}`);
    process.exit(1);
  }
}
