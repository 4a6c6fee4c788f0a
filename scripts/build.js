#!/usr/bin/env node
// The one build verb: configures and builds one CMake configuration of
// scripts/matrix.js, offline (node_api.h comes from the node-api-headers
// package, or else from Node's own include folder). By default the add-on,
// into build/serve.node (build/Release/ on Android): npm run build.
//
//   node scripts/build.js [configuration [target]] [--dir D] [--only T]... [--quiet]
//                         --dir builds in D instead of the configuration's
//                         folder; --only builds just the CMake targets named;
//                         --quiet keeps CMake's configure report, not its
//                         errors, off the output
'use strict';
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { parseArgs } = require('node:util');
const { configurations, findTarget, targets } = require('./matrix');

const root = path.resolve(__dirname, '..');

// node_api.h's folder: from the node-api-headers package, or else Node's own.
function nodeApiIncludeDir() {
  try {
    const dir = require('node-api-headers').include_dir;
    if (fs.existsSync(path.join(dir, 'node_api.h'))) return dir;
  } catch {}
  const own = path.join(path.dirname(process.execPath), '..', 'include', 'node');
  if (fs.existsSync(path.join(own, 'node_api.h'))) return own;
  throw new Error('node_api.h not found: run npm install (for node-api-headers) first');
}

// The configuration `name` for `target` (a target's name, when it needs one)
// as { dir, args }: its build folder (`dir` when given) and the arguments of
// its CMake configure step, with `extra` after them (what only the caller
// knows, such as an Android build's NDK and libnode.so).
function configuration(name, { target, dir, extra = [] } = {}) {
  const config = configurations[name];
  if (!config) throw new Error(`unknown configuration ${name} (${Object.keys(configurations).join(', ')})`);
  const resolved = typeof target === 'string' ? findTarget(target) : target;
  if (config.perTarget && !resolved)
    throw new Error(`configuration ${name} needs a target (${targets.map((t) => t.name).join(', ')})`);
  const buildDir = path.resolve(root, dir || (typeof config.dir === 'function' ? config.dir(resolved) : config.dir));
  const args = ['-S', root, '-B', buildDir, ...config.cmake(resolved)];
  if (config.addon) args.push(`-DNODE_API_INCLUDE_DIR=${nodeApiIncludeDir()}`);
  return { dir: buildDir, args: [...args, ...extra] };
}

// Configures `name` (see configuration), after its preparation (fetching
// the compiler of a prebuild, say); `quiet` keeps CMake's report, not
// its errors, off the output. Returns the build folder.
function configure(name, options = {}) {
  const { dir, args } = configuration(name, options);
  const config = configurations[name];
  if (config.fresh) fs.rmSync(dir, { recursive: true, force: true });
  config.prepare?.(typeof options.target === 'string' ? findTarget(options.target) : options.target);
  execFileSync('cmake', args, { cwd: root, stdio: options.quiet ? ['ignore', 'ignore', 'inherit'] : 'inherit' });
  return dir;
}

// The command that builds what is configured in `dir`: every CMake target, or
// those named in `only`.
const buildStep = (dir, only = []) => [
  'cmake',
  '--build',
  dir,
  '--parallel',
  ...only.flatMap((name) => ['--target', name]),
];

// Configures and builds the configuration `name` (see configure; `only` as
// for buildStep). Returns the build folder.
function build(name = 'addon', options = {}) {
  const dir = configure(name, options);
  const [program, ...args] = buildStep(dir, options.only);
  execFileSync(program, args, { cwd: root, stdio: 'inherit' });
  return dir;
}

// The commands that build(name, options) runs, as argument lists.
function buildCommands(name = 'addon', options = {}) {
  const { dir, args } = configuration(name, options);
  return [['cmake', ...args], buildStep(dir, options.only)];
}

// The command line's arguments: the configuration, its target, and the
// flags --dir, --only and --quiet.
function buildArguments(args) {
  const { values, positionals } = parseArgs({
    args,
    allowPositionals: true,
    options: {
      dir: { type: 'string' },
      only: { type: 'string', multiple: true },
      quiet: { type: 'boolean', default: false },
    },
  });
  const [name = 'addon', target] = positionals;
  return { name, options: { target, dir: values.dir, only: values.only, quiet: values.quiet } };
}

// The first of `sources` that is set decides: { path, from } when
// `fits(path)` holds, else { missing: why }. `sources` is one or two
// environment variables, in the order they are asked, as
// [{ name, value, toPath }] with the path each value gives. A setting that
// does not fit is reported, never passed over for the other.
function firstSet(sources, fits, what) {
  const source = sources.find((s) => s.value);
  const names = sources.map((s) => s.name);
  if (!source)
    return {
      missing: `${what}: ${names.length > 1 ? `neither ${names.join(' nor ')} is set` : `${names[0]} is not set`}`,
    };
  const found = source.toPath(source.value);
  if (!fits(found)) return { missing: `${what}: not in ${found} (from ${source.name})` };
  return { path: found, from: source.name };
}

// What a build of the add-on for the Android target `target` (of
// scripts/matrix.js) needs, from the environment `env`: { ndk, libnode,
// missing, extra }. ndk and libnode are { path, from }; missing lists each
// thing not found, with how to give it; extra is the CMake arguments that
// pass them, when nothing is missing.
//   The NDK: ANDROID_NDK_HOME, else (`host`: under an Android host's
// rebuild) the NDK whose toolchain the host names in TOOLCHAIN
// (<ndk>/toolchains/llvm/prebuilt/<host>).
//   The app's libnode.so, which the add-on must name as needed: in a folder
// laid out as the host package's android/libnode/ (bin/<abi>/libnode.so),
// which POCKET_SERVE_LIBNODE_DIR names, else (`host`) the host's
// npm_config_nodedir.
function androidNeeds(env, target, { host = false } = {}) {
  const ofHost = (sources) => (host ? sources : sources.slice(0, 1));
  const ndk = firstSet(
    ofHost([
      { name: 'ANDROID_NDK_HOME', value: env.ANDROID_NDK_HOME, toPath: (value) => path.resolve(value) },
      { name: 'TOOLCHAIN', value: env.TOOLCHAIN, toPath: (value) => path.resolve(value, '..', '..', '..', '..') },
    ]),
    (dir) => fs.existsSync(path.join(dir, 'build', 'cmake', 'android.toolchain.cmake')),
    'the Android NDK (build/cmake/android.toolchain.cmake)',
  );
  const toLibnode = (value) => path.resolve(value, 'bin', target.abi, 'libnode.so');
  const libnode = firstSet(
    ofHost([
      { name: 'POCKET_SERVE_LIBNODE_DIR', value: env.POCKET_SERVE_LIBNODE_DIR, toPath: toLibnode },
      { name: 'npm_config_nodedir', value: env.npm_config_nodedir, toPath: toLibnode },
    ]),
    (file) => fs.existsSync(file),
    `the app's libnode.so for ${target.abi}`,
  );
  const missing = [];
  if (ndk.missing) missing.push(`${ndk.missing}. Give it with ANDROID_NDK_HOME=<the NDK's folder>.`);
  if (libnode.missing) {
    missing.push(
      `${libnode.missing}. Give it with POCKET_SERVE_LIBNODE_DIR=<a folder holding bin/${target.abi}/libnode.so>, ` +
        "such as the android/libnode folder of the host's package (nodejs-mobile-react-native).",
    );
  }
  const extra =
    missing.length > 0 ? undefined : [`-DANDROID_NDK=${ndk.path}`, `-DPOCKET_SERVE_NODE_LIBRARY=${libnode.path}`];
  return { ndk, libnode, missing, extra };
}

module.exports = {
  nodeApiIncludeDir,
  configuration,
  configure,
  build,
  buildCommands,
  buildArguments,
  androidNeeds,
};

if (require.main === module) {
  try {
    const { name, options } = buildArguments(process.argv.slice(2));
    build(name, options);
  } catch (error) {
    console.error(`build: ${error.message}`);
    process.exit(1);
  }
}
