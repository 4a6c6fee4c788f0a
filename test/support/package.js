'use strict';
// The package as npm packs it, for the tests that install it into a new
// project as a user would, and as npm installs it (a copy of its files),
// for the tests of its install script.
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.join(__dirname, '..', '..');

// Packs the working tree into the folder `dir` and returns the tarball's
// path. With `prebuilds` the pack runs its prepack step, which cross-builds
// the prebuilds; without, the package holds no add-on of its own, and the
// node that loads it needs POCKET_SERVE_ADDON.
function pack(dir, { prebuilds = false } = {}) {
  const args = ['pack', '--silent', '--pack-destination', dir, ...(prebuilds ? [] : ['--ignore-scripts'])];
  execFileSync('npm', args, { cwd: root, stdio: ['ignore', 'ignore', 'inherit'] });
  return path.join(
    dir,
    fs.readdirSync(dir).find((name) => name.endsWith('.tgz')),
  );
}

// The tarball a test installs: POCKET_SERVE_TARBALL (CI packs once for
// every step), else one packed here with its prebuilds, once per process.
let packed;
function tarball() {
  if (process.env.POCKET_SERVE_TARBALL) return path.resolve(process.env.POCKET_SERVE_TARBALL);
  if (!packed) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pocket-pack-'));
    process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
    packed = pack(dir, { prebuilds: true });
  }
  return packed;
}

// The package's files as npm installs them (package.json's "files"), with
// its bundled node-api-headers, in a new folder removed after the test `t`.
function installedCopy(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pocket-installed-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const { files } = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
  for (const name of ['package.json', ...files]) {
    if (fs.existsSync(path.join(root, name)))
      fs.cpSync(path.join(root, name), path.join(dir, name), { recursive: true });
  }
  fs.mkdirSync(path.join(dir, 'node_modules'));
  fs.symlinkSync(
    path.join(root, 'node_modules', 'node-api-headers'),
    path.join(dir, 'node_modules', 'node-api-headers'),
  );
  return dir;
}

// Runs the install script of the package copy `dir` with the environment
// `env` added (npm's settings and the add-on's variables of this process
// left out) and `args`; `platform`, when given, fakes process.platform.
// Returns { status, stdout, stderr }.
function runInstallScript(dir, { env = {}, args = [], platform } = {}) {
  const script = path.join(dir, 'scripts', 'install.js');
  const fake = platform ? `Object.defineProperty(process, 'platform', { value: ${JSON.stringify(platform)} });` : '';
  const code = `${fake} process.argv.splice(1, 0, ${JSON.stringify(script)}); require(${JSON.stringify(script)});`;
  const clean = { ...process.env };
  for (const name of ['POCKET_SERVE_ADDON', 'ANDROID_NDK_HOME', 'TOOLCHAIN', 'POCKET_SERVE_LIBNODE_DIR'])
    delete clean[name];
  for (const name of Object.keys(clean)) if (name.startsWith('npm_config_')) delete clean[name];
  const run = spawnSync(process.execPath, ['-e', code, '--', ...args], {
    cwd: dir,
    env: { ...clean, ...env },
    encoding: 'utf8',
  });
  return { status: run.status, stdout: run.stdout, stderr: run.stderr };
}

module.exports = { pack, tarball, installedCopy, runInstallScript };
