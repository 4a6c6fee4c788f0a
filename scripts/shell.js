'use strict';
// The helpers every script shares: a value as one shell word, a command
// found on PATH, and npm packages installed into a folder when any is
// missing. The package ships this file, since its install script quotes
// the commands it shows.
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

// `value` as one shell word, quoted where the shell would otherwise change it.
const shellWord = (value) =>
  /^[\w@%+=:,./-]+$/.test(String(value)) ? String(value) : `'${String(value).replace(/'/g, `'\\''`)}'`;

// The path of the program `name` on PATH or in one of `extraDirs`, or null.
function findCommand(name, extraDirs = []) {
  const dirs = [...(process.env.PATH || '').split(path.delimiter), ...extraDirs].filter(Boolean);
  for (const dir of dirs) {
    const file = path.join(dir, name);
    try {
      fs.accessSync(file, fs.constants.X_OK);
      if (fs.statSync(file).isFile()) return file;
    } catch {}
  }
  return null;
}

// The packages that `dir`'s package.json names (devDependencies too) and
// that are not in its node_modules/.
function missingNpmPackages(dir) {
  const manifest = JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8'));
  const names = Object.keys({ ...manifest.dependencies, ...manifest.devDependencies });
  return names.filter((name) => !fs.existsSync(path.join(dir, 'node_modules', name, 'package.json')));
}

// Runs npm with `args` in `dir` when any package its package.json names is
// missing, telling `log` first; true when it ran.
function ensureNpmPackages(dir, args, { log } = {}) {
  const missing = missingNpmPackages(dir);
  if (missing.length === 0) return false;
  log?.(`installing npm packages into ${path.basename(dir)}/ (${missing.join(', ')} missing)`);
  execFileSync('npm', args, { cwd: dir, stdio: 'inherit' });
  return true;
}

module.exports = { shellWord, findCommand, missingNpmPackages, ensureNpmPackages };
