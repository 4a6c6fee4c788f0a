'use strict';
// The package as npm packs it, for the tests that install it into a new
// project as a user would.
const { execFileSync } = require('node:child_process');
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
  return path.join(dir, fs.readdirSync(dir).find((name) => name.endsWith('.tgz')));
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

module.exports = { pack, tarball };
