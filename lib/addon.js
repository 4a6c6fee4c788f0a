'use strict';
// Finds and loads the add-on, serve.node. Every place that needs it (the
// package entry, the server's child process, the command's check before it
// starts one, the install script, the tests) asks here, so all of them load
// the same file.
//
// The places are tried in order and the reason each one failed is kept, so
// that when none loads the error says what was tried and why each failed.
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');

// The C library of this Linux process: { libc: 'glibc', libcVersion } from
// glibc's own report of its version; { libc: 'musl' } when musl's loader is
// among the loaded objects (musl reports no version); else 'unknown'. What
// the running process uses decides, not what the system has installed: a
// glibc build loaded into a musl process would fail on its first call.
function linuxCLibrary(proc) {
  const report = proc.report.getReport();
  const version = report.header && report.header.glibcVersionRuntime;
  if (version) return { libc: 'glibc', libcVersion: version };
  const objects = report.sharedObjects || [];
  if (objects.some((file) => /(^|\/)(ld-musl-|libc\.musl-)/.test(file))) return { libc: 'musl' };
  return { libc: 'unknown' };
}

// The system the add-on must fit: { platform, arch, libc, libcVersion,
// armVersion }, with Node's names for the platform and architecture. libc is
// 'glibc', 'musl' or 'unknown' on Linux, 'bionic' on Android, and undefined
// where the platform has one C library only. armVersion, on 32-bit ARM, is
// the instruction set version this node was built for (6 on a Raspberry Pi
// Zero). Reading the report takes some milliseconds, so this process's
// answer is kept.
let thisSystem;
function currentSystem(proc = process) {
  if (proc === process && thisSystem) return thisSystem;
  const system = {
    platform: proc.platform,
    arch: proc.arch,
    libc: undefined,
    libcVersion: undefined,
    armVersion: undefined,
  };
  if (system.arch === 'arm') system.armVersion = Number(proc.config?.variables?.arm_version) || undefined;
  if (system.platform === 'linux') Object.assign(system, linuxCLibrary(proc));
  if (system.platform === 'android') system.libc = 'bionic';
  if (proc === process) thisSystem = system;
  return system;
}

// <platform>-<arch>, where a 32-bit ARM older than the "arm" prebuild's
// baseline is "armv<version>": the Linux one uses ARMv6 instructions, the
// Android one ARMv7, which an older processor would trap on while the add-on
// loads, taking the process with it.
function systemName(system) {
  const baseline = system.platform === 'android' ? 7 : 6;
  const older = system.arch === 'arm' && system.armVersion < baseline;
  return `${system.platform}-${older ? `armv${system.armVersion}` : system.arch}`;
}

// The folder below prebuilds/ for `system`, or null when none may be tried:
// <platform>-<arch> for glibc Linux and the other platforms, with "-musl"
// after it for musl, whose builds must be told apart from glibc's. A Linux
// with an unknown C library gets none.
function prebuildFolder(system) {
  const name = systemName(system);
  if (system.platform !== 'linux' || system.libc === 'glibc') return name;
  if (system.libc === 'musl') return `${name}-musl`;
  return null;
}

// "linux-x64 with glibc 2.36", "linux-arm64 with musl", "android-arm".
function describeSystem(system) {
  const name = systemName(system);
  if (system.libc === undefined || system.libc === 'bionic') return name;
  if (system.libc === 'unknown') return `${name} with an unknown C library`;
  return `${name} with ${system.libc}${system.libcVersion ? ` ${system.libcVersion}` : ''}`;
}

// Where a build from source puts serve.node on `system`, the build folder and
// the file in it. On Android that is build/Release/, where the app build of an
// Android host copies a module's prebuild and where its rebuild expects one;
// elsewhere build/.
function localBuild(system = currentSystem()) {
  const dir = system.platform === 'android' ? path.join(root, 'build', 'Release') : path.join(root, 'build');
  return { dir, file: path.join(dir, 'serve.node') };
}

// The places serve.node may be, in the order they are tried, as
// [{ file, origin }]. POCKET_SERVE_ADDON, when set, is the only one: it names
// a build of its own (a sanitizer or a cross build, say), and falling back to
// another would quietly test the wrong add-on. Otherwise the local build comes
// first, so that one made from source wins over the shipped binary, then the
// prebuild for `system`.
function candidates(env = process.env, given) {
  if (env.POCKET_SERVE_ADDON) {
    return [{ file: path.resolve(env.POCKET_SERVE_ADDON), origin: 'POCKET_SERVE_ADDON' }];
  }
  const system = given || currentSystem();
  const found = [{ file: localBuild(system).file, origin: 'the local build' }];
  const folder = prebuildFolder(system);
  if (folder) found.push({ file: path.join(root, 'prebuilds', folder, 'serve.node'), origin: 'the prebuild' });
  return found;
}

// The error for when no candidate would do: `failures` is [{ file, origin,
// reason }], one per candidate tried.
function noAddonError(failures, system) {
  const tried = failures.map((f) => `  ${f.file} (${f.origin}): ${f.reason}`);
  const overridden = failures.some((f) => f.origin === 'POCKET_SERVE_ADDON');
  const lines = overridden
    ? [
        'the add-on (serve.node) could not be loaded; tried:',
        ...tried,
        `POCKET_SERVE_ADDON, when set, is the only file tried; unset it to use the local build ("npm run build" in ${root}).`,
      ]
    : [
        `the add-on (serve.node) could not be loaded on ${describeSystem(system)}; tried:`,
        ...tried,
        // The build script itself works whatever npm did or held back; npm 12
        // and newer hold install scripts, and "npm rebuild" quietly skips a
        // held one.
        'No prebuilt add-on loads here. Build one from source (it needs CMake 3.18, GCC 10 or Clang 14, or newer, and make): ' +
          `"node ${path.join(root, 'scripts', 'build.js')}". npm 12 and newer hold install scripts until approved: ` +
          '"npm install-scripts approve pocket-serve" in the project, then "npm rebuild pocket-serve", builds it too.',
      ];
  const error = new Error(lines.join('\n'));
  error.code = 'ERR_POCKET_SERVE_NO_ADDON';
  error.tried = failures;
  return error;
}

// The first line of a loader's error: dlopen's own text, which names the
// file and the cause (a wrong architecture, a missing library, a C library
// too old for the binary).
function firstLine(error) {
  return String(error && error.message !== undefined ? error.message : error).split('\n')[0];
}

// The first candidate that will do, as { file, origin }: in mode 'locate' the
// first that exists, and nothing is loaded (a process that cannot load the
// add-on itself, because it starts an emulated or preloaded node for that,
// can still check for it); in mode 'find' the first that loads, with its
// exports. Throws noAddonError, with each candidate's reason, when none will
// do.
function walk(mode, env, system) {
  const failures = [];
  for (const candidate of candidates(env, system)) {
    if (!fs.existsSync(candidate.file)) {
      failures.push({ ...candidate, reason: 'no such file' });
      continue;
    }
    if (mode === 'locate') return candidate;
    try {
      return { ...candidate, exports: require(candidate.file) };
    } catch (error) {
      failures.push({ ...candidate, reason: firstLine(error) });
    }
  }
  throw noAddonError(failures, system);
}

// The system to resolve for: none when POCKET_SERVE_ADDON names the file.
const systemFor = (env) => (env.POCKET_SERVE_ADDON ? undefined : currentSystem());

// The file of the first candidate that exists.
function locate(env = process.env, system = systemFor(env)) {
  return walk('locate', env, system).file;
}

// The first candidate that loads, as { file, origin, exports }.
function find(env = process.env, system = systemFor(env)) {
  return walk('find', env, system);
}

// The exports of the first candidate that loads ({ serve }).
function load(env = process.env) {
  return find(env).exports;
}

module.exports = { candidates, localBuild, locate, find, load, currentSystem, prebuildFolder, describeSystem };
