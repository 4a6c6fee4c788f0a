'use strict';
// Which serve.node the resolver (lib/addon.js) picks, and its error when none
// loads, for systems this machine is not: a child node process with a faked
// process.platform, process.arch and C library loads the resolver from a
// copy of the package that holds only the files each case gives it.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const root = path.join(__dirname, '..', '..');

// Runs the resolver of the package copy `dir` in a node whose system is
// `fake` ({ platform, arch, libc }: libc as { glibc: '2.17' } or { objects:
// [shared objects] }, a report without glibc's version). Returns what the
// resolver's `mode` ('find', which loads, or 'locate', which only looks)
// picked ({ file }) or the error it threw ({ message, code }).
function resolveIn(dir, fake, mode = 'find') {
  const code = `
    const fake = ${JSON.stringify(fake)};
    if (fake.platform) Object.defineProperty(process, 'platform', { value: fake.platform });
    if (fake.arch) Object.defineProperty(process, 'arch', { value: fake.arch });
    if (fake.armVersion) {
      const variables = { ...process.config.variables, arm_version: fake.armVersion };
      Object.defineProperty(process, 'config', { value: { ...process.config, variables } });
    }
    if (fake.libc) {
      const real = process.report.getReport();
      const header = { ...real.header };
      delete header.glibcVersionRuntime;
      if (fake.libc.glibc) header.glibcVersionRuntime = fake.libc.glibc;
      const report = { ...real, header, sharedObjects: fake.libc.objects || real.sharedObjects };
      Object.defineProperty(process.report, 'getReport', { value: () => report });
    }
    const addon = require(${JSON.stringify(path.join(dir, 'lib', 'addon.js'))});
    try {
      const found = addon[${JSON.stringify(mode)}]({});
      console.log(JSON.stringify({ file: typeof found === 'string' ? found : found.file }));
    } catch (error) {
      console.log(JSON.stringify({ message: error.message, code: error.code }));
    }`;
  const env = { ...process.env };
  delete env.POCKET_SERVE_ADDON;
  return JSON.parse(execFileSync(process.execPath, ['-e', code], { env, encoding: 'utf8' }));
}

// A copy of the package's resolver in a temporary folder, with `files`
// ({ 'build/serve.node': contents or a path to copy }) beside it.
function packageCopy(t, files = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pocket-resolver-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.mkdirSync(path.join(dir, 'lib'));
  fs.copyFileSync(path.join(root, 'lib', 'addon.js'), path.join(dir, 'lib', 'addon.js'));
  for (const [name, contents] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
    if (contents.copyOf) fs.copyFileSync(contents.copyOf, path.join(dir, name));
    else fs.writeFileSync(path.join(dir, name), contents);
  }
  return dir;
}

// The advice for a package copy in `dir`.
const remedy = (dir) =>
  'No prebuilt add-on loads here. Build one from source (it needs CMake 3.18, GCC 10 or Clang 14, or newer, and make): ' +
  `"node ${path.join(dir, 'scripts', 'build.js')}". npm 12 and newer hold install scripts until approved: ` +
  '"npm install-scripts approve pocket-serve" in the project, then "npm rebuild pocket-serve", builds it too.';

test('with no build and no prebuild for the system, the error names the system and each file tried', async (t) => {
  const cases = [
    {
      name: 'a platform without prebuilds',
      fake: { platform: 'freebsd', arch: 'riscv64' },
      system: 'freebsd-riscv64',
      prebuild: 'freebsd-riscv64',
    },
    {
      name: 'an architecture without prebuilds, on glibc',
      fake: { platform: 'linux', arch: 'riscv64', libc: { glibc: '2.39' } },
      system: 'linux-riscv64 with glibc 2.39',
      prebuild: 'linux-riscv64',
    },
    {
      name: 'musl: its own folder, never the glibc build beside it',
      fake: { platform: 'linux', arch: 'x64', libc: { objects: ['/lib/ld-musl-x86_64.so.1'] } },
      system: 'linux-x64 with musl',
      prebuild: 'linux-x64-musl',
    },
    {
      name: 'ARMv5: its own folder, never the ARMv6 build beside it',
      fake: { platform: 'linux', arch: 'arm', armVersion: '5', libc: { glibc: '2.31' } },
      system: 'linux-armv5 with glibc 2.31',
      prebuild: 'linux-armv5',
    },
    {
      name: 'ARMv6 on Android: its own folder, never the ARMv7 build',
      fake: { platform: 'android', arch: 'arm', armVersion: '6' },
      system: 'android-armv6',
      local: 'build/Release/serve.node',
      prebuild: 'android-armv6',
    },
    {
      name: 'Android',
      fake: { platform: 'android', arch: 'arm64' },
      system: 'android-arm64',
      local: 'build/Release/serve.node',
      prebuild: 'android-arm64',
    },
    {
      name: 'a Linux C library that is neither: no prebuild is tried',
      fake: { platform: 'linux', arch: 'x64', libc: { objects: ['/lib/libc.so'] } },
      system: 'linux-x64 with an unknown C library',
      prebuild: null,
    },
  ];
  // Glibc builds for linux-x64 and ARMv6, and an Android ARMv7 build, are
  // present in every case: only a system that one fits may try it.
  const dir = packageCopy(t, {
    'prebuilds/linux-x64/serve.node': 'a glibc build\n',
    'prebuilds/linux-arm/serve.node': 'an ARMv6 build\n',
    'prebuilds/android-arm/serve.node': 'an ARMv7 build\n',
  });
  for (const c of cases) {
    await t.test(c.name, () => {
      const tried = [`  ${path.join(dir, c.local || 'build/serve.node')} (the local build): no such file`];
      if (c.prebuild) {
        tried.push(`  ${path.join(dir, 'prebuilds', c.prebuild, 'serve.node')} (the prebuild): no such file`);
      }
      assert.deepStrictEqual(resolveIn(dir, c.fake), {
        code: 'ERR_POCKET_SERVE_NO_ADDON',
        message: [`the add-on (serve.node) could not be loaded on ${c.system}; tried:`, ...tried, remedy(dir)].join(
          '\n',
        ),
      });
    });
  }
});

// A serve.node this machine's node loads (also when the suite's servers run
// in an emulated node, whose add-on it is not).
const built = path.join(root, 'build', 'serve.node');

test(
  'the local build comes before the prebuild, and a prebuild that fails to load is reported with the reason',
  {
    skip: !fs.existsSync(built) && 'needs build/serve.node: npm run build',
  },
  async (t) => {
    const glibc = { platform: 'linux', arch: process.arch, libc: { glibc: '2.36' } };
    const folder = `linux-${process.arch}`;
    await t.test('both present: the local build', (t) => {
      const dir = packageCopy(t, {
        'build/serve.node': { copyOf: built },
        [`prebuilds/${folder}/serve.node`]: { copyOf: built },
      });
      assert.deepStrictEqual(resolveIn(dir, glibc), { file: path.join(dir, 'build', 'serve.node') });
    });
    await t.test('the prebuild alone', (t) => {
      const dir = packageCopy(t, { [`prebuilds/${folder}/serve.node`]: { copyOf: built } });
      assert.deepStrictEqual(resolveIn(dir, glibc), { file: path.join(dir, 'prebuilds', folder, 'serve.node') });
    });
    await t.test('a local build that does not load falls back to the prebuild', (t) => {
      const dir = packageCopy(t, {
        'build/serve.node': 'not a shared object\n'.repeat(10),
        [`prebuilds/${folder}/serve.node`]: { copyOf: built },
      });
      assert.deepStrictEqual(resolveIn(dir, glibc), { file: path.join(dir, 'prebuilds', folder, 'serve.node') });
    });
    await t.test('a prebuild the loader refuses', (t) => {
      const dir = packageCopy(t, { [`prebuilds/${folder}/serve.node`]: 'not a shared object\n'.repeat(10) });
      const file = path.join(dir, 'prebuilds', folder, 'serve.node');
      assert.deepStrictEqual(resolveIn(dir, glibc), {
        code: 'ERR_POCKET_SERVE_NO_ADDON',
        message: [
          `the add-on (serve.node) could not be loaded on linux-${process.arch} with glibc 2.36; tried:`,
          `  ${path.join(dir, 'build', 'serve.node')} (the local build): no such file`,
          `  ${file} (the prebuild): ${file}: invalid ELF header`,
          remedy(dir),
        ].join('\n'),
      });
    });
  },
);

test(
  'on Android the add-on is where the host app build puts it, build/Release/, then the prebuild; build/serve.node is not looked at',
  {
    skip: !fs.existsSync(built) && 'needs build/serve.node: npm run build',
  },
  async (t) => {
    const android = { platform: 'android', arch: process.arch };
    const release = 'build/Release/serve.node';
    const prebuild = `prebuilds/android-${process.arch}/serve.node`;
    const garbage = 'not a shared object\n'.repeat(10);
    const cases = [
      {
        name: 'both present: build/Release',
        files: { [release]: { copyOf: built }, [prebuild]: { copyOf: built } },
        find: release,
        locate: release,
      },
      {
        name: 'a build/serve.node beside the prebuild: the prebuild',
        files: { 'build/serve.node': { copyOf: built }, [prebuild]: { copyOf: built } },
        find: prebuild,
        locate: prebuild,
      },
      // locate only looks, so it names a file that find then skips.
      {
        name: 'a build/Release that does not load',
        files: { [release]: garbage, [prebuild]: { copyOf: built } },
        find: prebuild,
        locate: release,
      },
    ];
    for (const c of cases) {
      await t.test(c.name, (t) => {
        const dir = packageCopy(t, c.files);
        for (const mode of ['find', 'locate']) {
          assert.deepStrictEqual(resolveIn(dir, android, mode), { file: path.join(dir, c[mode]) }, mode);
        }
      });
    }
  },
);

test('every 32-bit ARM Linux node from ARMv6 up (32-bit Raspberry Pi OS builds its node for ARMv6) is given the one "arm" prebuild', async (t) => {
  const dir = packageCopy(t, { 'prebuilds/linux-arm/serve.node': 'an ARMv6 build\n' });
  for (const armVersion of ['6', '7', '8']) {
    const fake = { platform: 'linux', arch: 'arm', armVersion, libc: { glibc: '2.31' } };
    assert.deepStrictEqual(
      resolveIn(dir, fake, 'locate'),
      { file: path.join(dir, 'prebuilds', 'linux-arm', 'serve.node') },
      `ARMv${armVersion}`,
    );
  }
});
