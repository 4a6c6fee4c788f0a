'use strict';
// The package as npm packs it, for the tests that install it into a new
// project as a user would.
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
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

module.exports = { pack };
