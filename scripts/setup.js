'use strict';
// Set-up shared by npm start and npm test: the system packages a step needs,
// the npm dependencies, and a current build of the add-on.
const { execFileSync, execSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { packagesFor, installed, commandPath, hasCommand } = require('./matrix');

const root = path.resolve(__dirname, '..');

// steps: the steps of scripts/matrix.js whose Debian packages are needed
// ('build', 'prebuild:linux-arm', ...). Installs what is missing with apt-get
// when running as root; otherwise stops with the exact command to run.
function ensureSystemPackages(steps) {
  const missing = packagesFor(steps)
    .filter((need) => !installed(need))
    .map((need) => need.package);
  if (missing.length === 0) return;
  const command = `apt-get update && apt-get install -y ${missing.join(' ')}`;
  if (process.getuid?.() !== 0) {
    console.error(`Missing system packages. Run:\n  sudo sh -c '${command}'`);
    process.exit(1);
  }
  console.error(`Installing ${missing.join(' ')}`);
  execSync(command, {
    stdio: 'inherit',
    shell: '/bin/sh',
    env: { ...process.env, DEBIAN_FRONTEND: 'noninteractive' },
  });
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
  require('./build').build();
  process.env.POCKET_SERVE_ADDON ||= path.join(root, 'build', 'serve.node');
}

module.exports = { root, commandPath, hasCommand, ensureSystemPackages, ensureBuilt };
