#!/usr/bin/env node
// The package's install script. An add-on that loads here (the prebuild for
// this system, or a build made before) leaves nothing to do, and nothing is
// built: a machine without a compiler installs the package all the same.
// Only when none loads is one built from source, and then a failed build
// fails the install, since the package could not work.
//
// Under the rebuild of an Android host's app build (npm_config_platform
// android, npm_config_arch arm or arm64, on the build machine) nothing here
// can load, and the add-on is cross-built for that ABI as its prebuild is,
// with the Android NDK and linked against the app's libnode.so, into
// build/Release/serve.node, where the host picks it up and where the
// resolver looks on the phone. The NDK and the library come from the
// environment (androidNeeds in scripts/build.js says which variables); when
// either is missing the install fails, naming it and how to give it.
//
// npm may not run this at all (scripts ignored, or not yet approved); the
// package works without it wherever a prebuild fits.
//
// npm_config_build_from_source=true in the environment (which npm 10 and 11
// also set for `npm install --build-from-source`) asks for a build from
// source even where a prebuild loads; the resolver then loads that build,
// which comes before the prebuild.
//
//   node scripts/install.js [--dry-run]   --dry-run prints the CMake commands
//                                         it would run, and runs nothing
'use strict';
const fs = require('node:fs');
const addon = require('../lib/addon');
const { build, buildCommands, androidNeeds } = require('./build');
const { targets } = require('./matrix');
const { shellWord } = require('./shell');

// A command as a shell line.
const shellLine = (command) => command.map(shellWord).join(' ');

// Builds the configuration `name` with `options` (scripts/build.js), or with
// `dryRun` prints its commands instead.
function buildOrShow(name, options, dryRun) {
  if (dryRun) {
    for (const command of buildCommands(name, options)) console.log(`pocket-serve: would run: ${shellLine(command)}`);
    return;
  }
  build(name, options);
}

// The cross build for an Android host's rebuild, for the architecture that
// `env` names. Returns the exit code.
function buildForAndroidHost(env, dryRun) {
  const arch = env.npm_config_arch;
  const asked = `the app build asks for Android ${arch || '(no npm_config_arch)'}`;
  const androids = targets.filter((t) => t.platform === 'android');
  const target = androids.find((t) => t.arch === arch);
  if (!target) {
    console.error(
      `pocket-serve: ${asked}, but the add-on builds for Android on ${androids.map((t) => `${t.arch} (${t.abi})`).join(' and ')} only. ` +
        `Leave the other ABIs out of the app (abiFilters ${androids.map((t) => `"${t.abi}"`).join(', ')} in android/app/build.gradle).`,
    );
    return 1;
  }
  const needs = androidNeeds(env, target, { host: true });
  if (needs.missing.length > 0) {
    console.error(
      [`pocket-serve: ${asked} (${target.abi}), and the build lacks`, ...needs.missing.map((m) => `  ${m}`)].join('\n'),
    );
    return 1;
  }
  const { dir, file } = addon.localBuild({ platform: 'android' });
  console.log(
    `pocket-serve: building the add-on for Android ${arch} (${target.abi}) into ${file}, ` +
      `with the NDK in ${needs.ndk.path} (from ${needs.ndk.from}) and ${needs.libnode.path} (from ${needs.libnode.from})`,
  );
  // A fresh build folder: a configuration left from another ABI or
  // toolchain would be reused as it is.
  if (!dryRun) fs.rmSync(dir, { recursive: true, force: true });
  try {
    buildOrShow('prebuild', { target, dir, extra: needs.extra }, dryRun);
  } catch (error) {
    // CMake's own output (the compiler's errors) has been shown already.
    console.error(`pocket-serve: the build for Android ${arch} (${target.abi}) failed: ${error.message}`);
    return 1;
  }
  return 0;
}

// True when `env` asks for a build from source: npm's own spelling of a
// set flag is "true"; an empty value, "false" or "0" is a flag left unset.
function buildFromSourceAsked(env) {
  const value = env.npm_config_build_from_source;
  return value !== undefined && !['', 'false', '0'].includes(value.toLowerCase());
}

// The build from source that npm_config_build_from_source asks for. Returns
// the exit code.
function buildAsAsked(env, dryRun) {
  const { dir, file } = addon.localBuild();
  console.log(`pocket-serve: building the add-on from source into ${file}, as npm_config_build_from_source asks`);
  try {
    buildOrShow('addon', { dir }, dryRun);
  } catch (error) {
    const why = error.code === 'ENOENT' ? `${error.path} is not installed (not found on PATH)` : error.message;
    console.error(`pocket-serve: the build from source that npm_config_build_from_source asks for failed: ${why}`);
    return 1;
  }
  if (dryRun) return 0;
  // The build must be what loads, not a prebuild behind a build that fails.
  const found = addon.find(env);
  if (found.file !== file) {
    console.error(`pocket-serve: the build from source, ${file}, does not load; ${found.origin} (${found.file}) would`);
    return 1;
  }
  return 0;
}

function main(argv, env) {
  const dryRun = argv.includes('--dry-run');
  if (env.npm_config_platform === 'android') return buildForAndroidHost(env, dryRun);
  if (buildFromSourceAsked(env)) return buildAsAsked(env, dryRun);
  let missing;
  try {
    const found = addon.find(env);
    console.log(`pocket-serve: ${found.origin} loads (${found.file}); nothing to build`);
    return 0;
  } catch (error) {
    if (error.code !== 'ERR_POCKET_SERVE_NO_ADDON') throw error;
    missing = error;
  }
  const reasons = missing.tried.map((f) => `${f.origin}: ${f.reason}`).join('; ');
  console.log(`pocket-serve: no add-on loads here (${reasons}); building it from source`);
  try {
    buildOrShow('addon', { dir: addon.localBuild().dir }, dryRun);
  } catch (error) {
    const why = error.code === 'ENOENT' ? `${error.path} is not installed (not found on PATH)` : error.message;
    console.error(`${missing.message}\n\nThe build from source failed: ${why}`);
    return 1;
  }
  // What was built must load, or the package would fail on first use.
  if (!dryRun) addon.find(env);
  return 0;
}

// The package's own add-ons: a POCKET_SERVE_ADDON in the installing shell
// names a file for some other run, not this package's.
const env = { ...process.env };
delete env.POCKET_SERVE_ADDON;
process.exitCode = main(process.argv.slice(2), env);
