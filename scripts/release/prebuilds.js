#!/usr/bin/env node
// npm run prebuilds [target ...]: builds the add-on to ship, for each target
// (all of them when none is named), into prebuilds/<target>/serve.node,
// which npm pack puts in the package and lib/addon.js loads when no local
// build does. Each binary is built with the C++ runtime linked in and
// stripped (POCKET_SERVE_PORTABLE), then checked by scripts/release/elf.js, whose
// facts are printed: a binary that breaks a rule fails the prebuild.
//
// The Linux targets are built with zig's C++ compiler (scripts/zig.js,
// fetched from the npm registry on first use), against glibc 2.17; CMake
// and make are Debian's (installed with apt-get when run as root). The
// Android targets need the Android NDK that
// ANDROID_NDK_HOME names and the app's libnode.so for each ABI, in the
// folder POCKET_SERVE_LIBNODE_DIR names (bin/<abi>/libnode.so, as in the
// host package's android/libnode/); without them they are skipped.
//
// A fresh clone packs as it is (git clone, then npm pack): node-api-headers,
// which the build and the checks read and the package bundles, is put in
// node_modules/ first when npm install has not run, at the version and
// integrity of package-lock.json.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { build, androidNeeds } = require('../build');
const { ensureSystemPackages } = require('../setup');
const { targets } = require('../matrix');
const elf = require('./elf');
const { fetchPackage } = require('../fetch');

const root = path.resolve(__dirname, '..', '..');
const prebuilds = path.join(root, 'prebuilds');

// node-api-headers in node_modules/, as package-lock.json pins it, unless
// it is there already.
function ensureNodeApiHeaders() {
  const name = 'node-api-headers';
  try {
    require.resolve(`${name}/package.json`, { paths: [root] });
    return;
  } catch {}
  const locked = require('../../package-lock.json').packages[`node_modules/${name}`];
  const pinned = { package: name, version: locked.version, integrity: locked.integrity };
  const unpacked = fetchPackage(pinned, path.join(root, 'build-prebuild', name), {
    log: (line) => console.log(`prebuilds: ${line}`),
  });
  fs.cpSync(unpacked, path.join(root, 'node_modules', name), { recursive: true });
}

// Builds `target` and returns the file it put in prebuilds/.
function buildTarget(target) {
  const extra = target.ndk ? androidNeeds(process.env, target).extra : [];
  const buildDir = build('prebuild', { target, extra, quiet: true });
  const dir = path.join(prebuilds, target.name);
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, 'serve.node');
  fs.copyFileSync(path.join(buildDir, 'serve.node'), file);
  return file;
}

function main(names) {
  const unknown = names.filter((name) => !targets.some((t) => t.name === name));
  if (unknown.length > 0) {
    console.error(
      `prebuilds: unknown target ${unknown.join(', ')} (targets: ${targets.map((t) => t.name).join(', ')})`,
    );
    return 2;
  }
  let chosen = names.length > 0 ? targets.filter((t) => names.includes(t.name)) : targets;
  // The whole set is rebuilt from nothing, so that a package never holds a
  // binary left from an earlier build (an Android one built elsewhere, say).
  if (names.length === 0) fs.rmSync(prebuilds, { recursive: true, force: true });
  for (const target of chosen.filter((t) => t.ndk)) {
    const { missing } = androidNeeds(process.env, target);
    if (missing.length === 0) continue;
    console.log([`prebuilds: ${target.name} skipped, for want of`, ...missing.map((m) => `  ${m}`)].join('\n'));
    chosen = chosen.filter((t) => t !== target);
  }
  ensureSystemPackages(chosen.map((t) => `prebuild:${t.name}`));
  ensureNodeApiHeaders();
  const lines = [];
  let failed = false;
  for (const target of chosen) {
    const file = buildTarget(target);
    const facts = elf.readElf(file);
    lines.push(`${target.name}: ${elf.summary(file, facts)}`);
    for (const problem of elf.problems(facts, target.name)) {
      lines.push(`  ${path.relative(root, file)} ${problem}`);
      failed = true;
    }
  }
  for (const line of lines) console.log(`prebuilds: ${line}`);
  return failed ? 1 : 0;
}

if (require.main === module) {
  try {
    process.exitCode = main(process.argv.slice(2));
  } catch (error) {
    console.error(`prebuilds: ${error.message}`);
    process.exitCode = 1;
  }
}
