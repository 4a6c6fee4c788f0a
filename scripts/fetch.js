'use strict';
// One npm package at an exact version, fetched from the registry with
// `npm pack` (npm's cache serves a second fetch without the network),
// checked against the integrity pinned here and unpacked: the way the steps
// that need a big tool (zig, another Node.js, Bun, Deno) or a dependency
// before `npm install` has run (node-api-headers) get it, so none of them is
// a dependency that a clone's `npm install` would fetch.
const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

// The integrity string (as npm writes it, sha512-<base64>) of `file`.
function integrityOf(file) {
  return `sha512-${crypto.createHash('sha512').update(fs.readFileSync(file)).digest('base64')}`;
}

// Unpacks { package, version, integrity } into `dir` (made anew), whose
// package/ then holds the package's files, unless `dir` already holds that
// very package; returns dir/package. A tarball whose integrity differs
// from the pinned one is refused and nothing is left in `dir`. `log` is
// told of a fetch.
function fetchPackage(pinned, dir, { log = console.log } = {}) {
  const id = `${pinned.package}@${pinned.version}`;
  const marker = path.join(dir, '.unpacked');
  const unpacked = path.join(dir, 'package');
  if (fs.existsSync(marker) && fs.readFileSync(marker, 'utf8') === `${id} ${pinned.integrity}\n`) return unpacked;
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  log(`fetching ${id}`);
  // Under a lifecycle script (npm pack's prepack) the environment carries
  // that command's settings: its --dry-run would fetch nothing, its --json
  // would change what this reads.
  const env = { ...process.env };
  for (const name of Object.keys(env)) if (/^npm_config_(dry_run|json)$/i.test(name)) delete env[name];
  const name = execFileSync('npm', ['pack', '--silent', '--prefer-offline', '--pack-destination', dir, id], {
    encoding: 'utf8',
    env,
    stdio: ['ignore', 'pipe', 'inherit'],
  })
    .trim()
    .split('\n')
    .pop();
  const tarball = path.join(dir, name);
  const digest = integrityOf(tarball);
  if (digest !== pinned.integrity) {
    fs.rmSync(dir, { recursive: true, force: true });
    throw new Error(`${id} has integrity ${digest}, not the pinned ${pinned.integrity}`);
  }
  execFileSync('tar', ['-xzf', tarball, '-C', dir]);
  fs.rmSync(tarball);
  fs.writeFileSync(marker, `${id} ${pinned.integrity}\n`);
  return unpacked;
}

module.exports = { fetchPackage, integrityOf };
