#!/usr/bin/env node
// Builds the add-on with CMake into build/serve.node (build/Release/ on
// Android), offline: node_api.h comes from the node-api-headers package, or
// else from Node's own include folder. The configurations, and the build
// step itself, are those of scripts/matrix.js.
//
//   node scripts/build.js [configuration [target]]   (default: addon)
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { build, buildCommands, nodeApiIncludeDir } = require('./matrix');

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

module.exports = { build, buildCommands, nodeApiIncludeDir, androidNeeds };

if (require.main === module) {
  try {
    const [name, target] = process.argv.slice(2);
    build(name, { target });
  } catch (error) {
    console.error(error.message);
    process.exit(1);
  }
}
