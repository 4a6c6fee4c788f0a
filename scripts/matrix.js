#!/usr/bin/env node
// The one list of each of the build's facts: the targets a prebuild is made
// for, the CMake configurations the scripts build, and the Debian packages
// each step needs. Every script that builds, checks or installs asks here
// instead of keeping a copy.
//
// The configurations are CMake command lines rather than CMake presets: the
// build from source must work with CMake 3.18, which reads no presets.
//
// For shell scripts:
//   node scripts/matrix.js build <configuration> [target] [--dir D] [--only T]...
//                                  configures and builds it (CMake's configure
//                                  report kept quiet); --only builds just the
//                                  CMake targets named
//   node scripts/matrix.js packages <step> ...    every package of the steps
//   node scripts/matrix.js missing <step> ...     those not installed here
//   node scripts/matrix.js target <name or Debian architecture>
//                                  the target's facts as shell assignments
'use strict';
const { execFileSync, execSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { parseArgs } = require('node:util');

const root = path.resolve(__dirname, '..');

// An Android target for Node's `arch` and the Android ABI, built with the
// toolchain file cmake/android-<arch>.cmake.
function androidTarget(arch, abi, elfClass, machine) {
  return {
    name: `android-${arch}`,
    platform: 'android',
    arch,
    libc: 'bionic',
    elf: { class: elfClass, machine },
    ndk: true,
    abi,
    cmake: [`-DCMAKE_TOOLCHAIN_FILE=${path.join(root, 'cmake', `android-${arch}.cmake`)}`],
  };
}

// Each target as lib/addon.js names its prebuild folder (Node's
// <platform>-<arch>), with the ELF header its loader accepts as readelf names
// it, its C library, and how it is built:
//   zig       the Linux prebuild, with zig's C++ compiler (scripts/zig.js):
//             its target triple with the glibc release it links against,
//             its CPU baseline, and CMake's name for the processor;
//   debian    for scripts/arm.sh: the Debian architecture, the prefix of
//             Debian's cross compiler (which builds the unit tests, with the
//             toolchain file in `cmake`) and the emulator;
//   ndk       the Android prebuild, with the NDK's toolchain in `cmake`
//             for its Android ABI (the name an Android app gives it).
// A 32-bit ARM Linux binary must also use the hard-float calling convention
// of armhf: a soft-float one would load and then pass floating-point values
// in the wrong registers. Its CPU baseline is ARMv6 with VFPv2 (the
// Raspberry Pi 1 and Zero, and the ARMv6 userland of 32-bit Raspberry Pi OS),
// whose code every ARMv7 and ARMv8 processor runs as well.
const targets = [
  {
    name: 'linux-x64',
    platform: 'linux',
    arch: 'x64',
    libc: 'glibc',
    elf: { class: 'ELF64', machine: 'Advanced Micro Devices X86-64' },
    zig: { target: 'x86_64-linux-gnu.2.17', cpu: 'x86_64', processor: 'x86_64' },
  },
  {
    name: 'linux-arm64',
    platform: 'linux',
    arch: 'arm64',
    libc: 'glibc',
    elf: { class: 'ELF64', machine: 'AArch64' },
    zig: { target: 'aarch64-linux-gnu.2.17', cpu: 'generic', processor: 'aarch64' },
    debian: { arch: 'arm64', triplet: 'aarch64-linux-gnu', qemu: 'qemu-aarch64' },
    compiler: 'aarch64-linux-gnu-g++',
    compilerPackage: 'g++-aarch64-linux-gnu',
    cmake: [`-DCMAKE_TOOLCHAIN_FILE=${path.join(root, 'cmake', 'arm64-toolchain.cmake')}`],
  },
  {
    name: 'linux-arm',
    platform: 'linux',
    arch: 'arm',
    libc: 'glibc',
    elf: { class: 'ELF32', machine: 'ARM', flags: /hard-float ABI/ },
    zig: { target: 'arm-linux-gnueabihf.2.17', cpu: 'arm1176jzf_s', processor: 'arm' },
    debian: { arch: 'armhf', triplet: 'arm-linux-gnueabihf', qemu: 'qemu-arm' },
    compiler: 'arm-linux-gnueabihf-g++',
    compilerPackage: 'g++-arm-linux-gnueabihf',
    cmake: [`-DCMAKE_TOOLCHAIN_FILE=${path.join(root, 'cmake', 'armhf-toolchain.cmake')}`],
  },
  androidTarget('arm', 'armeabi-v7a', 'ELF32', 'ARM'),
  androidTarget('arm64', 'arm64-v8a', 'ELF64', 'AArch64'),
];

// The target named `name` (linux-arm) or built for the Debian architecture
// `name` (armhf); undefined when there is none.
function findTarget(name) {
  return targets.find((t) => t.name === name || t.debian?.arch === name);
}

// The flags of the sanitizer build: its runtime must see every allocation,
// so it is never combined with the shipped build's linked-in C++ runtime.
const sanitizers = '-fsanitize=address,undefined';

// Each CMake configuration: the folder below the root it builds in by
// default, whether it builds the add-on (and so needs node_api.h), whether
// it is built for one of the targets, whether its folder is emptied first,
// what must be ready before CMake runs, and its CMake arguments (functions
// of that target). The add-on alone is what `npm run build` and a source install build.
const configurations = {
  // The add-on, with the system's compiler, in the folder where the
  // resolver looks for a local build.
  addon: { dir: () => require('../lib/addon').localBuild().dir, addon: true, cmake: () => [] },
  // The C++ unit tests, with the system's compiler.
  tests: { dir: 'build-tests', cmake: () => ['-DPOCKET_SERVE_TESTS=ON', '-DCMAKE_BUILD_TYPE=Debug'] },
  // The add-on and the unit tests with AddressSanitizer and
  // UndefinedBehaviorSanitizer (scripts/sanitize.sh).
  sanitize: {
    dir: 'build-asan',
    addon: true,
    cmake: () => [
      '-DCMAKE_BUILD_TYPE=RelWithDebInfo',
      '-DCMAKE_CXX_COMPILER=g++',
      '-DPOCKET_SERVE_TESTS=ON',
      `-DCMAKE_CXX_FLAGS=${sanitizers} -fno-sanitize-recover=undefined -fno-omit-frame-pointer`,
      `-DCMAKE_EXE_LINKER_FLAGS=${sanitizers}`,
      `-DCMAKE_MODULE_LINKER_FLAGS=${sanitizers}`,
    ],
  },
  // The libFuzzer targets in fuzz/, with clang (scripts/fuzz.sh).
  fuzz: {
    dir: 'build-fuzz',
    cmake: () => ['-DCMAKE_BUILD_TYPE=Debug', '-DCMAKE_CXX_COMPILER=clang++', '-DPOCKET_SERVE_FUZZ=ON'],
  },
  // The add-on to ship for a target: C++ runtime linked in, stripped
  // (scripts/prebuilds.js, and scripts/arm.sh, which tests what ships).
  // Built from nothing each time, so that what ships owes nothing to an
  // earlier build's cache (another compiler's, say).
  prebuild: {
    dir: (target) => path.join('build-prebuild', target.name),
    addon: true,
    perTarget: true,
    fresh: true,
    prepare: (target) => target.zig && require('./zig').prepare(target),
    cmake: (target) => [
      ...(target.zig
        ? [
            `-DCMAKE_TOOLCHAIN_FILE=${path.join(root, 'cmake', 'zig-toolchain.cmake')}`,
            `-DPOCKET_SERVE_ZIG_TOOLS=${require('./zig').toolsDir(target)}`,
            `-DPOCKET_SERVE_ZIG_PROCESSOR=${target.zig.processor}`,
          ]
        : target.cmake),
      '-DPOCKET_SERVE_PORTABLE=ON',
      '-DCMAKE_BUILD_TYPE=Release',
    ],
  },
  // The unit tests cross-built for a target, run under its emulator
  // (scripts/arm.sh).
  'cross-tests': {
    perTarget: true,
    dir: (target) => path.join(`build-${target.debian.arch}`, 'tests'),
    cmake: (target) => [...target.cmake, '-DPOCKET_SERVE_TESTS=ON', '-DCMAKE_BUILD_TYPE=Debug'],
  },
};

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

// The Debian packages each step needs, each with how to tell it is
// installed: a command on PATH or a file. A step that depends on a target
// is a function of it.
const packages = {
  // Building the add-on from source.
  build: () => [
    { package: 'cmake', command: 'cmake' },
    { package: 'g++', command: 'g++' },
    { package: 'make', command: 'make' },
  ],
  // npm test: the unit tests (GoogleTest, and PCRE2 as the route matcher's
  // reference), the end-to-end tests' client, and the cross compilers below.
  test: () => [
    { package: 'libgtest-dev', file: '/usr/include/gtest/gtest.h' },
    { package: 'libpcre2-dev', file: '/usr/include/pcre2.h' },
    { package: 'pkg-config', command: 'pkg-config' },
    { package: 'curl', command: 'curl' },
    // The launcher test that watches which files a server opens.
    { package: 'strace', command: 'strace' },
    // The C cross compilers that make the ARM binaries on which the Android
    // checks of scripts/elf.js are tested.
    { package: 'gcc-aarch64-linux-gnu', command: 'aarch64-linux-gnu-gcc' },
    { package: 'gcc-arm-linux-gnueabihf', command: 'arm-linux-gnueabihf-gcc' },
  ],
  // Debian's Chromium, which the browser test drives headless.
  browser: () => [{ package: 'chromium', command: 'chromium' }],
  // The bench's and the attack script's nginx, measured beside the add-on.
  bench: () => [{ package: 'nginx-light', file: '/usr/sbin/nginx' }],
  // clang-format, for the form of all C and C++ (scripts/style.js).
  format: () => [{ package: 'clang-format', command: 'clang-format' }],
  // The libFuzzer targets: clang and its fuzzer runtime.
  fuzz: () => [
    { package: 'clang', command: 'clang++' },
    { package: 'libclang-rt-dev', command: null },
  ],
  // A prebuild for a target (the compiler is zig, from npm, or the NDK's).
  prebuild: () => [
    { package: 'cmake', command: 'cmake' },
    { package: 'make', command: 'make' },
  ],
  // scripts/arm.sh on this machine: the cross compiler, the emulator, and
  // GoogleTest's sources to cross-build the unit tests with.
  arm: (target) => [
    { package: target.compilerPackage, command: target.compiler },
    { package: 'qemu-user', command: target.debian.qemu },
    { package: 'cmake', command: 'cmake' },
    { package: 'make', command: 'make' },
    { package: 'pkg-config', command: 'pkg-config' },
    { package: 'googletest', file: '/usr/src/googletest/CMakeLists.txt' },
  ],
  // scripts/bullseye.sh on this machine: debootstrap makes its Debian 11
  // roots, qemu runs the ARM ones. (Its amd64 root gets the build step's
  // packages.)
  bullseye: () => [
    { package: 'debootstrap', command: 'debootstrap' },
    { package: 'qemu-user', command: 'qemu-arm' },
  ],
  // What the official 32-bit ARM Node.js loads beyond Debian's base system
  // (scripts/bullseye.sh puts it in its armhf root).
  'armv7l-node': () => [{ package: 'libatomic1', command: null }],
  // The target's own packages that scripts/arm.sh unpacks into its sysroot:
  // a Node.js 18 (Node-API 9) with the libraries it loads, and PCRE2 for the
  // unit tests' reference matcher.
  sysroot: () =>
    [
      'nodejs libnode108 libc6 libstdc++6 libgcc-s1 libuv1 libicu72 libssl3 libbrotli1',
      'libc-ares2 libnghttp2-14 zlib1g node-acorn node-cjs-module-lexer node-undici',
      'node-busboy node-xtend',
      'libpcre2-8-0 libpcre2-dev',
    ]
      .join(' ')
      .split(' ')
      .map((name) => ({ package: name, command: null })),
};

// The packages of the steps named in `steps`, each "step" or "step:target"
// (prebuild:linux-arm, arm:armhf), without repeats, in order.
function packagesFor(steps) {
  const found = [];
  for (const step of steps) {
    const [name, targetName] = step.split(':');
    const list = packages[name];
    if (!list) throw new Error(`unknown step ${name} (${Object.keys(packages).join(', ')})`);
    const target = targetName && findTarget(targetName);
    if (targetName && !target) throw new Error(`unknown target ${targetName}`);
    for (const need of list(target)) if (!found.some((f) => f.package === need.package)) found.push(need);
  }
  return found;
}

// The path of the command `name` as the shell finds it, or null.
function commandPath(name) {
  try {
    const found = execSync(`command -v ${name}`, {
      stdio: ['ignore', 'pipe', 'ignore'],
      shell: '/bin/sh',
      encoding: 'utf8',
    });
    return found.trim() || null;
  } catch {
    return null;
  }
}

function hasCommand(name) {
  return commandPath(name) !== null;
}

// Whether `need` is installed: its command or file, or else what dpkg says.
function installed(need) {
  if (need.command) return hasCommand(need.command);
  if (need.file) return fs.existsSync(need.file);
  try {
    return /^install ok installed$/m.test(
      execFileSync('dpkg-query', ['-W', '-f=${Status}\n', need.package], {
        encoding: 'utf8',
        stdio: ['ignore', 'pipe', 'ignore'],
      }),
    );
  } catch {
    return false;
  }
}

// `value` as one shell word, quoted where the shell would otherwise change it.
const shellWord = (value) =>
  /^[\w@%+=:,./-]+$/.test(String(value)) ? String(value) : `'${String(value).replace(/'/g, `'\\''`)}'`;

// The arguments of `build`: the configuration, its target, and the flags
// --dir and --only.
function buildArguments(args) {
  const { values, positionals } = parseArgs({
    args,
    allowPositionals: true,
    options: { dir: { type: 'string' }, only: { type: 'string', multiple: true } },
  });
  const [name, target] = positionals;
  return { name, target, dir: values.dir, only: values.only, quiet: true };
}

function main([command, ...args]) {
  if (command === 'build') {
    const { name, ...options } = buildArguments(args);
    build(name, options);
  } else if (command === 'packages' || command === 'missing') {
    const needs = packagesFor(args).filter((need) => command === 'packages' || !installed(need));
    if (needs.length > 0) console.log(needs.map((need) => need.package).join(' '));
  } else if (command === 'target') {
    const target = findTarget(args[0]);
    if (!target) throw new Error(`unknown target ${args[0]}`);
    const facts = {
      name: target.name,
      compiler: target.compiler,
      compiler_package: target.compilerPackage,
      ...target.debian,
    };
    for (const [key, value] of Object.entries(facts))
      if (value !== undefined) console.log(`${key}=${shellWord(value)}`);
  } else {
    throw new Error('usage: node scripts/matrix.js build|packages|missing|target ...');
  }
}

module.exports = {
  targets,
  findTarget,
  configurations,
  configuration,
  configure,
  build,
  buildCommands,
  nodeApiIncludeDir,
  packages,
  packagesFor,
  installed,
  commandPath,
  hasCommand,
  shellWord,
};

if (require.main === module) {
  try {
    main(process.argv.slice(2));
  } catch (error) {
    console.error(`matrix: ${error.message}`);
    process.exit(1);
  }
}
