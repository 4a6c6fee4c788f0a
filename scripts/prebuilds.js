#!/usr/bin/env node
// npm run prebuilds [target ...]: builds the add-on to ship, for each target
// (all of them when none is named), into prebuilds/<target>/serve.node,
// which npm pack puts in the package and lib/addon.js loads when no local
// build does. Each binary is built with the C++ runtime linked in and
// stripped (POCKET_SERVE_PORTABLE), then checked by scripts/elf.js, whose
// facts are printed: a binary that breaks a rule fails the prebuild.
//
// The Linux targets are built with Debian's compilers (installed with
// apt-get when run as root). The Android targets need the Android NDK that
// ANDROID_NDK_HOME names; without one they are skipped.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { build } = require('./build');
const { ensureSystemPackages, hasCommand } = require('./setup');
const elf = require('./elf');

const root = path.resolve(__dirname, '..');
const prebuilds = path.join(root, 'prebuilds');

// Each target as lib/addon.js names its folder, with how to build it:
// the compiler's command and Debian package, or the NDK toolchain file.
const targets = [
  {
    name: 'linux-x64',
    compiler: 'x86_64-linux-gnu-g++',
    package: process.arch === 'x64' ? 'g++' : 'g++-x86-64-linux-gnu',
    cmake: ['-DCMAKE_CXX_COMPILER=x86_64-linux-gnu-g++'],
  },
  {
    name: 'linux-arm64',
    compiler: 'aarch64-linux-gnu-g++',
    package: 'g++-aarch64-linux-gnu',
    cmake: [`-DCMAKE_TOOLCHAIN_FILE=${path.join(root, 'cmake', 'arm64-toolchain.cmake')}`],
  },
  {
    name: 'linux-arm',
    compiler: 'arm-linux-gnueabihf-g++',
    package: 'g++-arm-linux-gnueabihf',
    cmake: [`-DCMAKE_TOOLCHAIN_FILE=${path.join(root, 'cmake', 'armhf-toolchain.cmake')}`],
  },
  { name: 'android-arm', ndk: true, cmake: [`-DCMAKE_TOOLCHAIN_FILE=${path.join(root, 'cmake', 'android-arm.cmake')}`] },
  { name: 'android-arm64', ndk: true, cmake: [`-DCMAKE_TOOLCHAIN_FILE=${path.join(root, 'cmake', 'android-arm64.cmake')}`] },
];

function ndkPresent(env = process.env) {
  const home = env.ANDROID_NDK_HOME;
  return Boolean(home) && fs.existsSync(path.join(home, 'build', 'cmake', 'android.toolchain.cmake'));
}

// Builds `target` and returns the file it put in prebuilds/.
function buildTarget(target) {
  const buildDir = path.join(root, 'build-prebuild', target.name);
  build({ buildDir, extra: [...target.cmake, '-DPOCKET_SERVE_PORTABLE=ON', '-DCMAKE_BUILD_TYPE=Release'], quiet: true });
  const dir = path.join(prebuilds, target.name);
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, 'serve.node');
  fs.copyFileSync(path.join(buildDir, 'serve.node'), file);
  return file;
}

function main(names) {
  const unknown = names.filter((name) => !targets.some((t) => t.name === name));
  if (unknown.length > 0) {
    console.error(`prebuilds: unknown target ${unknown.join(', ')} (targets: ${targets.map((t) => t.name).join(', ')})`);
    return 2;
  }
  let chosen = names.length > 0 ? targets.filter((t) => names.includes(t.name)) : targets;
  // The whole set is rebuilt from nothing, so that a package never holds a
  // binary left from an earlier build (an Android one built elsewhere, say).
  if (names.length === 0) fs.rmSync(prebuilds, { recursive: true, force: true });
  const skipped = chosen.filter((t) => t.ndk && !ndkPresent());
  if (skipped.length > 0) {
    console.log(`prebuilds: ${skipped.map((t) => t.name).join(' and ')} skipped: ANDROID_NDK_HOME does not name an Android NDK`);
    chosen = chosen.filter((t) => !skipped.includes(t));
  }
  const compilers = chosen.filter((t) => t.compiler);
  ensureSystemPackages([
    { package: 'cmake', present: () => hasCommand('cmake') },
    { package: 'make', present: () => hasCommand('make') },
    ...compilers.map((t) => ({ package: t.package, present: () => hasCommand(t.compiler) })),
  ]);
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

module.exports = { targets };

if (require.main === module) {
  try {
    process.exitCode = main(process.argv.slice(2));
  } catch (error) {
    console.error(`prebuilds: ${error.message}`);
    process.exitCode = 1;
  }
}
