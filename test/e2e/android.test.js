'use strict';
// The Android builds, as far as a machine without an Android NDK can check
// them: the CMake option that links an app's libnode.so, built here against
// a stand-in library; and the install script under an Android host's
// rebuild (npm_config_platform=android), in a copy of the package as npm
// installs it, with a stand-in for the NDK's toolchain file that records
// what it was asked for and leaves the compiling to this machine's compiler;
// and the Android rules of scripts/release/elf.js, on ARM shared objects crafted
// with the cross compilers to keep or break each. (Where the resolver looks
// on Android: resolver.test.js.)
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');
const { buildCommands, nodeApiIncludeDir } = require('../../scripts/build');
const elf = require('../../scripts/release/elf');
const { targets } = require('../../scripts/matrix');
const { installedCopy, runInstallScript: install } = require('../support/package');

const root = path.join(__dirname, '..', '..');

function temporaryDir(t, prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// A shared library named as the host's is (soname libnode.so) that, like
// it, defines every Node-API function (as empty stubs here), at
// <dir>/bin/<abi>/libnode.so, the layout of the host package's
// android/libnode/. Returns the file.
function standInLibnode(dir, abi) {
  const file = path.join(dir, 'bin', abi, 'libnode.so');
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const { symbols } = require('node-api-headers');
  const newest = Object.keys(symbols)
    .sort((a, b) => Number(a.slice(1)) - Number(b.slice(1)))
    .pop();
  const names = [...symbols[newest].js_native_api_symbols, ...symbols[newest].node_api_symbols];
  const source = path.join(dir, 'libnode.c');
  fs.writeFileSync(source, names.map((name) => `void ${name}(void) {}\n`).join(''));
  execFileSync('cc', ['-shared', '-fPIC', '-Wl,-soname,libnode.so', '-o', file, source]);
  return file;
}

// A folder that passes for an Android NDK: its build/cmake/android.toolchain.cmake
// writes what the project's toolchain file set (ABI, API level, C++
// runtime) to asked-of-the-ndk.txt in the build folder and sets ANDROID, as
// the real one does; the compiler is this machine's. Also has the
// toolchains/llvm/prebuilt/<host> folder that a host's TOOLCHAIN names.
function standInNdk(dir) {
  const toolchain = path.join(dir, 'build', 'cmake', 'android.toolchain.cmake');
  fs.mkdirSync(path.dirname(toolchain), { recursive: true });
  fs.writeFileSync(
    toolchain,
    'set(ANDROID TRUE)\n' +
      'file(WRITE "${CMAKE_BINARY_DIR}/asked-of-the-ndk.txt" "${ANDROID_ABI} ${ANDROID_PLATFORM} ${ANDROID_STL}")\n',
  );
  fs.mkdirSync(path.join(dir, 'toolchains', 'llvm', 'prebuilt', 'linux-x86_64'), { recursive: true });
  return dir;
}

// Configures and builds the add-on in `buildDir` with the CMake arguments
// `extra`, its output kept off the test's.
function build({ buildDir, extra }) {
  for (const [program, ...args] of buildCommands('addon', { dir: buildDir, extra }))
    execFileSync(program, args, { cwd: root, stdio: 'pipe' });
}

// The dynamic section's entries as readelf prints them: "(NEEDED) Shared
// library: [libc.so.6]", one string each.
function dynamicEntries(file) {
  const text = execFileSync('readelf', ['-W', '--dynamic', file], { encoding: 'utf8' });
  return [...text.matchAll(/^\s*0x[0-9a-f]+\s+(\(.*)$/gm)].map((m) => m[1].replace(/\s+/g, ' ').trim());
}

// The entries that say what the file needs and where to look for it.
const linkage = (entries) => entries.filter((e) => /^\((NEEDED|RPATH|RUNPATH)\)/.test(e));

test('POCKET_SERVE_NODE_LIBRARY names the library as needed and adds nothing else', async (t) => {
  const libnode = standInLibnode(temporaryDir(t, 'pocket-libnode-'), 'x86_64');
  const buildDir = temporaryDir(t, 'pocket-build-');
  const file = path.join(buildDir, 'serve.node');
  build({ buildDir, extra: ['-DPOCKET_SERVE_PORTABLE=ON', `-DPOCKET_SERVE_NODE_LIBRARY=${libnode}`] });
  const linked = dynamicEntries(file);
  const loads = (env) =>
    spawnSync(process.execPath, ['-e', `console.log(typeof require(${JSON.stringify(file)}).serve)`], {
      env: { ...process.env, ...env },
      encoding: 'utf8',
    });

  await t.test('the same binary as without it, but for one NEEDED entry', () => {
    assert.ok(linkage(linked).includes('(NEEDED) Shared library: [libnode.so]'), linked.join('\n'));
    build({ buildDir, extra: ['-DPOCKET_SERVE_PORTABLE=ON', '-DPOCKET_SERVE_NODE_LIBRARY='] });
    const plain = dynamicEntries(file);
    assert.deepStrictEqual(linkage(linked), ['(NEEDED) Shared library: [libnode.so]', ...linkage(plain)]);
    // No run path either way: the app has loaded the library already.
    assert.deepStrictEqual(
      linkage(plain).filter((e) => !e.startsWith('(NEEDED)')),
      [],
    );
    build({ buildDir, extra: ['-DPOCKET_SERVE_PORTABLE=ON', `-DPOCKET_SERVE_NODE_LIBRARY=${libnode}`] });
  });
  await t.test('the loader must find the library, and then the add-on works in a node that exports Node-API', () => {
    const without = loads({});
    assert.notStrictEqual(without.status, 0);
    assert.match(without.stderr, /libnode\.so: cannot open shared object file/);
    const found = loads({ LD_LIBRARY_PATH: path.dirname(libnode) });
    assert.deepStrictEqual([found.status, found.stdout], [0, 'function\n'], found.stderr);
  });
  await t.test('a library that does not exist stops the configure step', () => {
    const missing = path.join(buildDir, 'no-such-libnode.so');
    const configure = spawnSync(
      'cmake',
      [
        '-S',
        root,
        '-B',
        buildDir,
        `-DNODE_API_INCLUDE_DIR=${nodeApiIncludeDir()}`,
        `-DPOCKET_SERVE_NODE_LIBRARY=${missing}`,
      ],
      {
        encoding: 'utf8',
      },
    );
    assert.notStrictEqual(configure.status, 0);
    assert.match(
      configure.stderr.replace(/\s+/g, ' '),
      new RegExp(`POCKET_SERVE_NODE_LIBRARY: no such file: ${missing.replace(/[.]/g, '\\.')}`),
    );
  });
});

test("under an Android host's rebuild, the install script's decision, shown by a dry run", async (t) => {
  const dir = installedCopy(t);
  const ndk = standInNdk(temporaryDir(t, 'pocket-ndk-'));
  const toolchain = path.join(ndk, 'toolchains', 'llvm', 'prebuilt', 'linux-x86_64');
  const hostLibnode = temporaryDir(t, 'pocket-host-libnode-');
  const ownLibnode = temporaryDir(t, 'pocket-own-libnode-');
  for (const abi of ['armeabi-v7a', 'arm64-v8a']) standInLibnode(hostLibnode, abi);
  standInLibnode(ownLibnode, 'arm64-v8a');
  const host = (arch) => ({
    npm_config_platform: 'android',
    npm_config_arch: arch,
    TOOLCHAIN: toolchain,
    npm_config_nodedir: hostLibnode,
  });
  const release = path.join(dir, 'build', 'Release');
  const headers = path.join(root, 'node_modules', 'node-api-headers', 'include');
  const commands = (arch, ndkDir, libnode) => [
    `pocket-serve: would run: cmake -S ${dir} -B ${release} -DCMAKE_TOOLCHAIN_FILE=${path.join(dir, 'cmake', `android-${arch}.cmake`)} ` +
      `-DPOCKET_SERVE_PORTABLE=ON -DCMAKE_BUILD_TYPE=Release -DNODE_API_INCLUDE_DIR=${headers} ` +
      `-DANDROID_NDK=${ndkDir} -DPOCKET_SERVE_NODE_LIBRARY=${libnode}`,
    `pocket-serve: would run: cmake --build ${release} --parallel`,
  ];
  const building = (arch, abi, ndkDir, ndkFrom, libnode, libnodeFrom) =>
    `pocket-serve: building the add-on for Android ${arch} (${abi}) into ${path.join(release, 'serve.node')}, ` +
    `with the NDK in ${ndkDir} (from ${ndkFrom}) and ${libnode} (from ${libnodeFrom})`;
  const hostArm64 = path.join(hostLibnode, 'bin', 'arm64-v8a', 'libnode.so');
  const ndkLine = 'the Android NDK (build/cmake/android.toolchain.cmake)';
  const giveNdk = "Give it with ANDROID_NDK_HOME=<the NDK's folder>.";
  const giveLibnode = (abi) =>
    `Give it with POCKET_SERVE_LIBNODE_DIR=<a folder holding bin/${abi}/libnode.so>, ` +
    "such as the android/libnode folder of the host's package (nodejs-mobile-react-native).";
  const cases = [
    {
      name: "arm64: the host's NDK (from TOOLCHAIN) and the host's libnode.so (from npm_config_nodedir)",
      env: host('arm64'),
      stdout: [
        building('arm64', 'arm64-v8a', ndk, 'TOOLCHAIN', hostArm64, 'npm_config_nodedir'),
        ...commands('arm64', ndk, hostArm64),
      ],
    },
    {
      name: '32-bit ARM: its own toolchain file and library',
      env: host('arm'),
      stdout: [
        building(
          'arm',
          'armeabi-v7a',
          ndk,
          'TOOLCHAIN',
          path.join(hostLibnode, 'bin', 'armeabi-v7a', 'libnode.so'),
          'npm_config_nodedir',
        ),
        ...commands('arm', ndk, path.join(hostLibnode, 'bin', 'armeabi-v7a', 'libnode.so')),
      ],
    },
    {
      name: 'ANDROID_NDK_HOME and POCKET_SERVE_LIBNODE_DIR come before what the host passes',
      env: { ...host('arm64'), ANDROID_NDK_HOME: ndk, TOOLCHAIN: '/nowhere', POCKET_SERVE_LIBNODE_DIR: ownLibnode },
      stdout: [
        building(
          'arm64',
          'arm64-v8a',
          ndk,
          'ANDROID_NDK_HOME',
          path.join(ownLibnode, 'bin', 'arm64-v8a', 'libnode.so'),
          'POCKET_SERVE_LIBNODE_DIR',
        ),
        ...commands('arm64', ndk, path.join(ownLibnode, 'bin', 'arm64-v8a', 'libnode.so')),
      ],
    },
    {
      name: 'no NDK given',
      env: { ...host('arm64'), TOOLCHAIN: '' },
      status: 1,
      stderr: [
        'pocket-serve: the app build asks for Android arm64 (arm64-v8a), and the build lacks',
        `  ${ndkLine}: neither ANDROID_NDK_HOME nor TOOLCHAIN is set. ${giveNdk}`,
      ],
    },
    {
      name: 'a given NDK that is not one, and a library folder without this ABI: both named, neither passed over',
      env: { ...host('arm'), ANDROID_NDK_HOME: hostLibnode, POCKET_SERVE_LIBNODE_DIR: ownLibnode },
      status: 1,
      stderr: [
        'pocket-serve: the app build asks for Android arm (armeabi-v7a), and the build lacks',
        `  ${ndkLine}: not in ${hostLibnode} (from ANDROID_NDK_HOME). ${giveNdk}`,
        `  the app's libnode.so for armeabi-v7a: not in ${path.join(ownLibnode, 'bin', 'armeabi-v7a', 'libnode.so')} (from POCKET_SERVE_LIBNODE_DIR). ${giveLibnode('armeabi-v7a')}`,
      ],
    },
    {
      name: 'no library given',
      env: { ...host('arm64'), npm_config_nodedir: '' },
      status: 1,
      stderr: [
        'pocket-serve: the app build asks for Android arm64 (arm64-v8a), and the build lacks',
        `  the app's libnode.so for arm64-v8a: neither POCKET_SERVE_LIBNODE_DIR nor npm_config_nodedir is set. ${giveLibnode('arm64-v8a')}`,
      ],
    },
    {
      name: "an ABI the add-on is not built for (the host's x86_64)",
      env: host('x86_64'),
      status: 1,
      stderr: [
        'pocket-serve: the app build asks for Android x86_64, but the add-on builds for Android on arm (armeabi-v7a) and arm64 (arm64-v8a) only. ' +
          'Leave the other ABIs out of the app (abiFilters "armeabi-v7a", "arm64-v8a" in android/app/build.gradle).',
      ],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const run = install(dir, { env: c.env, args: ['--dry-run'] });
      const lines = (text) => (text ? text.replace(/\n$/, '').split('\n') : []);
      assert.deepStrictEqual(
        { status: run.status, stdout: lines(run.stdout), stderr: lines(run.stderr) },
        { status: c.status || 0, stdout: c.stdout || [], stderr: c.stderr || [] },
      );
      assert.ok(!fs.existsSync(path.join(dir, 'build')), 'nothing was built');
    });
  }
  await t.test('on an Android device (Termux: no host rebuild), a plain build into build/Release/', () => {
    const run = install(dir, { args: ['--dry-run'], platform: 'android' });
    // No Android prebuild is for this machine's architecture.
    assert.deepStrictEqual(run.stdout.split('\n').slice(0, 3), [
      'pocket-serve: no add-on loads here (the local build: no such file; the prebuild: no such file); building it from source',
      `pocket-serve: would run: cmake -S ${dir} -B ${release} -DNODE_API_INCLUDE_DIR=${headers}`,
      `pocket-serve: would run: cmake --build ${release} --parallel`,
    ]);
    assert.strictEqual(run.status, 0, run.stderr);
  });
});

test("under an Android host's rebuild, the install script builds into build/Release/ with the NDK's toolchain at API 24 and the app's libnode.so", (t) => {
  const dir = installedCopy(t);
  const ndk = standInNdk(temporaryDir(t, 'pocket-ndk-'));
  const libnodeDir = temporaryDir(t, 'pocket-host-libnode-');
  standInLibnode(libnodeDir, 'arm64-v8a');
  // What a host's app build leaves of an earlier build: a folder to start afresh.
  fs.mkdirSync(path.join(dir, 'build', 'Release'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'build', 'Release', 'CMakeCache.txt'), 'left from another build\n');
  const env = {
    npm_config_platform: 'android',
    npm_config_arch: 'arm64',
    TOOLCHAIN: path.join(ndk, 'toolchains', 'llvm', 'prebuilt', 'linux-x86_64'),
    npm_config_nodedir: libnodeDir,
  };
  const run = install(dir, { env });
  assert.strictEqual(run.status, 0, run.stdout + run.stderr);
  const release = path.join(dir, 'build', 'Release');
  assert.strictEqual(fs.readFileSync(path.join(release, 'asked-of-the-ndk.txt'), 'utf8'), 'arm64-v8a 24 c++_static');
  const facts = elf.readElf(path.join(release, 'serve.node'));
  assert.ok(facts.needed.includes('libnode.so'), facts.needed.join(' '));
  // The host copies every .node file of the package into the app, but for
  // the prebuilds, which it removes: the build made one.
  const nodeFiles = fs
    .readdirSync(dir, { recursive: true })
    .filter((name) => name.endsWith('.node') && !/^(prebuilds|node_modules)\//.test(name));
  assert.deepStrictEqual(nodeFiles, [path.join('build', 'Release', 'serve.node')]);
});

// The compiler that makes a crafted binary for an Android target: Debian's C
// cross compiler for the Linux target of the same architecture.
function crossCompiler(target) {
  const { arch } = targets.find((t) => t.name === target);
  return `${targets.find((t) => t.platform === 'linux' && t.arch === arch).debian.triplet}-gcc`;
}

// A shared object for `target` made to break (or keep) the Android rules, in
// `dir`: it calls `libc` ({ name: version }) from a stand-in libc.so whose
// version script gives each call that version (LIBC, LIBC_N, LIBC_P, as
// Android's C library does), calls `nodeApi` from a stand-in libnode.so
// when `libnode`, needs `others` (more stand-in libraries), carries an
// Android API-level note of level `api` (none when undefined), exports only
// the registration function and is stripped. Returns readelf's facts.
function craftedAddon(dir, { target, api, libc = {}, nodeApi = [], libnode = true, others = [] }) {
  const cc = crossCompiler(target);
  const write = (name, text) => {
    fs.writeFileSync(path.join(dir, name), text);
    return path.join(dir, name);
  };
  const byVersion = {};
  for (const [name, version] of Object.entries(libc)) (byVersion[version] ||= []).push(name);
  // Each version after LIBC inherits the one before, as Android's do.
  const order = ['LIBC', 'LIBC_N', 'LIBC_O', 'LIBC_P'];
  const script = order
    .map(
      (version, i) =>
        `${version} { ${(byVersion[version] || ['_unused_' + i]).map((n) => `${n};`).join(' ')} }${i > 0 ? ` ${order[i - 1]}` : ''};`,
    )
    .join('\n');
  const stub = (soname, names, versions) => {
    const source = write(`${soname}.c`, names.map((n) => `void ${n}(void) {}\n`).join('') || 'int _empty;\n');
    const args = ['-shared', '-fPIC', '-nostdlib', `-Wl,-soname,${soname}`, '-o', path.join(dir, soname), source];
    if (versions) args.push(`-Wl,--version-script=${write(`${soname}.map`, versions)}`);
    execFileSync(cc, args);
  };
  stub('libc.so', [...Object.keys(libc), ...order.map((_, i) => '_unused_' + i)], script);
  if (libnode) stub('libnode.so', nodeApi);
  for (const soname of others) stub(soname, []);
  const calls = [...Object.keys(libc), ...nodeApi];
  const note =
    api === undefined
      ? ''
      : `__asm__(".section .note.android.ident,\\"a\\",%note\\n.balign 4\\n.long 8\\n.long 132\\n.long 1\\n` +
        `.asciz \\"Android\\"\\n.balign 4\\n.long ${api}\\n.asciz \\"r24\\"\\n.fill 124,1,0\\n.previous");\n`;
  const source = write(
    'addon.c',
    note +
      calls.map((n) => `extern void ${n}(void);\n`).join('') +
      `void *napi_register_module_v1(void *env, void *exports) {\n${calls.map((n) => `  ${n}();\n`).join('')}  return exports;\n}\n`,
  );
  const map = write('serve.map', '{ global: napi_register_module_v1; local: *; };\n');
  const file = path.join(dir, 'serve.node');
  const libraries = ['libc.so', ...(libnode ? ['libnode.so'] : []), ...others].map((soname) => `-l:${soname}`);
  // -nostdlib: no start-up files, so the binary imports exactly `calls`.
  execFileSync(cc, [
    '-shared',
    '-fPIC',
    '-nostdlib',
    '-s',
    '-o',
    file,
    source,
    `-L${dir}`,
    '-Wl,--no-as-needed',
    ...libraries,
    `-Wl,--version-script=${map}`,
  ]);
  return elf.readElf(file);
}

test('the Android rules of scripts/release/elf.js, on crafted binaries', async (t) => {
  // What a sound Android build imports: reviewed calls by Android's names, of
  // API 24 at most, and Node-API functions of version 8.
  const sound = {
    api: 24,
    libc: { __errno: 'LIBC', fstat: 'LIBC', open: 'LIBC', __gnu_strerror_r: 'LIBC', accept4: 'LIBC' },
    nodeApi: ['napi_create_function', 'napi_set_named_property'],
  };
  const cases = [
    { name: 'a sound build for arm64', target: 'android-arm64', ...sound, problems: [] },
    { name: 'a sound build for 32-bit ARM', target: 'android-arm', ...sound, problems: [] },
    { name: 'an older API level is fine', target: 'android-arm64', ...sound, api: 21, problems: [] },
    {
      name: "not linked against the app's libnode.so",
      target: 'android-arm64',
      ...sound,
      libnode: false,
      problems: ["does not need libnode.so (link the app's with POCKET_SERVE_NODE_LIBRARY)"],
    },
    {
      name: 'built for API 26',
      target: 'android-arm',
      ...sound,
      api: 26,
      problems: ['is built for Android API level 26, above 24'],
    },
    {
      name: 'no API-level note',
      target: 'android-arm64',
      ...sound,
      api: undefined,
      problems: ['has no Android API level note (.note.android.ident)'],
    },
    {
      name: 'a call that Android added in API 28',
      target: 'android-arm64',
      ...sound,
      libc: { ...sound.libc, getentropy: 'LIBC_P' },
      problems: [
        'imports C library calls newer than API level 24: getentropy@LIBC_P',
        'imports C library calls not in scripts/release/libc-calls.txt (Android names): getentropy',
      ],
    },
    {
      name: "glibc's names, and a call only the glibc builds make",
      target: 'android-arm64',
      ...sound,
      libc: { __errno_location: 'LIBC', fstat64: 'LIBC', gettext: 'LIBC_N' },
      problems: [
        'imports C library calls not in scripts/release/libc-calls.txt (Android names): __errno_location fstat64 gettext',
      ],
    },
    {
      name: 'a Node-API function of a later version than the add-on declares',
      target: 'android-arm',
      ...sound,
      nodeApi: [...sound.nodeApi, 'node_api_symbol_for'],
      problems: ['imports Node-API functions not in version 8: node_api_symbol_for'],
    },
    {
      name: 'a library besides the C library and libnode.so',
      target: 'android-arm64',
      ...sound,
      others: ['libc++_shared.so'],
      problems: ['needs libc++_shared.so'],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, (t) => {
      const facts = craftedAddon(temporaryDir(t, 'pocket-elf-'), c);
      assert.strictEqual(facts.androidApi, c.api);
      assert.deepStrictEqual(elf.problems(facts, c.target), c.problems);
    });
  }
});
