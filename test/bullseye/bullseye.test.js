'use strict';
// The packed package on Debian 11 (bullseye): in the roots that
// scripts/checks/bullseye.sh makes (POCKET_SERVE_BULLSEYE) with the official Node.js
// builds in them, the tarball (POCKET_SERVE_TARBALL) installed as a user
// would install it, and a server in that root's node serving a page, checked
// byte for byte from here. The amd64 root runs under chroot, in a mount
// namespace of its own for its /proc; the ARM ones under qemu with -L, so
// that their node loads bullseye's C library. Each check is one of
// POCKET_SERVE_BULLSEYE_CHECKS.
const { describe, test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { execFile, execFileSync, spawn } = require('node:child_process');
const { promisify } = require('node:util');
const { get } = require('../../support/client');
const { ok } = require('../../support/responses');
const { emulated } = require('../../scripts/matrix');

const cache = process.env.POCKET_SERVE_BULLSEYE;
const checks = (process.env.POCKET_SERVE_BULLSEYE_CHECKS || '').split(/\s+/).filter(Boolean);
const tarball = process.env.POCKET_SERVE_TARBALL && path.resolve(process.env.POCKET_SERVE_TARBALL);
const startTimeoutMs = 120000;
// Debian 11's C library: what a prebuild must load with.
const bullseyeGlibc = '2.31';

function skipUnless(check) {
  if (!cache || !tarball) return 'needs the roots and the tarball: run scripts/checks/bullseye.sh';
  return !checks.includes(check) && `not asked for (${checks.join(' ')})`;
}

const amd64 = cache && path.join(cache, 'amd64');
// PATHs in the amd64 root: node with npm 10 and bullseye's tools (GCC 10,
// CMake 3.18, make); the same with npm 12 first; and node, npm and sh alone.
const withTools = '/opt/node/bin:/opt/npm/bin:/usr/bin:/bin';
const withNpm12 = '/opt/node/bin:/opt/npm12/bin:/usr/bin:/bin';
const bare = '/opt/bare';

// A new folder below the root's /tmp, removed after the test: { host,
// inside }, its path from here and from inside the root.
function scratch(t, rootDir) {
  const host = fs.mkdtempSync(path.join(rootDir, 'tmp', 'pocket-'));
  t.after(() => fs.rmSync(host, { recursive: true, force: true }));
  return { host, inside: `/${path.relative(rootDir, host)}` };
}

// The command line that runs `command` in the amd64 root, in `cwd` (a path
// inside it), with only PATH and HOME set.
function inAmd64(command, { cwd, PATH }) {
  return [
    'unshare',
    [
      '--mount',
      'chroot',
      amd64,
      '/usr/bin/env',
      '-i',
      `PATH=${PATH}`,
      'HOME=/root',
      '/bin/sh',
      '-c',
      '/bin/mount -t proc proc /proc && cd "$0" && exec "$@"',
      cwd,
      ...command,
    ],
  ];
}

// Runs `command` in the amd64 root and resolves to its output; a failure
// carries what it printed. Never synchronous: the checks run side by side.
async function runInAmd64(command, options) {
  const [program, args] = inAmd64(command, options);
  try {
    return (await promisify(execFile)(program, args, { encoding: 'utf8', maxBuffer: 16 << 20 })).stdout;
  } catch (error) {
    throw new Error(
      `${command.join(' ')} failed in the bullseye root (${error.status ?? error.signal}):\n${error.stdout}${error.stderr}`,
    );
  }
}

// node, npm and sh, and nothing else: no compiler, cmake or make.
function bareBin() {
  const dir = path.join(amd64, bare.slice(1));
  if (fs.existsSync(dir)) return;
  fs.mkdirSync(dir);
  fs.symlinkSync('/opt/node/bin/node', path.join(dir, 'node'));
  fs.symlinkSync('/opt/npm/bin/npm', path.join(dir, 'npm'));
  fs.symlinkSync('/bin/sh', path.join(dir, 'sh'));
}

// The tarball as `npm pack` names it, in `dir`, without the prebuild folders
// `drop` (['linux-x64']): its file name.
function tarballIn(dir, drop = []) {
  const name = path.basename(tarball);
  if (drop.length === 0) {
    fs.copyFileSync(tarball, path.join(dir, name));
    return name;
  }
  const unpacked = fs.mkdtempSync(path.join(dir, 'unpacked-'));
  execFileSync('tar', ['-xzf', tarball, '-C', unpacked]);
  for (const folder of drop) fs.rmSync(path.join(unpacked, 'package', 'prebuilds', folder), { recursive: true });
  execFileSync('tar', ['-czf', path.join(dir, name), '-C', unpacked, 'package']);
  fs.rmSync(unpacked, { recursive: true });
  return name;
}

// An empty project in `project` with a server that serves its static/ and
// two routes, one of which tells the architecture, the C library's version
// and which .node files were loaded; it prints the port it listens on.
const page = '<h1>bullseye</h1>';
function makeProject(project) {
  fs.writeFileSync(
    path.join(project, 'package.json'),
    JSON.stringify({ name: 'app', version: '1.0.0', private: true }),
  );
  fs.mkdirSync(path.join(project, 'static'));
  fs.writeFileSync(path.join(project, 'static', 'index.html'), page);
  fs.writeFileSync(
    path.join(project, 'server.js'),
    `const fs = require('node:fs');
const { serve } = require('pocket-serve');
const glibc = process.report.getReport().header.glibcVersionRuntime;
const loaded = Object.keys(require.cache).filter((file) => file.endsWith('.node'));
serve(
  { which: () => JSON.stringify({ arch: process.arch, glibc, loaded }), 'hello/*': (name) => 'Hello ' + name },
  { host: '127.0.0.1', onListening: ({ port }) => fs.writeSync(1, port + '\\n') },
);
`,
  );
}

// Starts [program, args] and resolves to the port it prints; fails with
// what it wrote to stderr when it ends first.
function startServer(t, [program, args], options = {}) {
  const env = { ...process.env };
  delete env.POCKET_SERVE_ADDON;
  const child = spawn(program, args, { env, stdio: ['ignore', 'pipe', 'pipe'], ...options });
  t.after(() => child.exitCode === null && child.signalCode === null && child.kill('SIGKILL'));
  let stdout = '';
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(
      () => reject(new Error(`the server did not listen within ${startTimeoutMs} ms: ${stderr}`)),
      startTimeoutMs,
    );
    child.stdout.on('data', (chunk) => {
      stdout += chunk;
      const line = /^(\d+)\n/.exec(stdout);
      if (line) {
        clearTimeout(timer);
        resolve(Number(line[1]));
      }
    });
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`the server ended (${code ?? signal}) before it listened:\n${stderr}`));
    });
  });
}

// The server's answers, byte for byte: the page, a route, and which add-on
// it loaded under which C library.
async function assertServes(port, expected) {
  assert.deepStrictEqual(await get(port, ''), ok('html', page));
  assert.deepStrictEqual(await get(port, 'hello/bullseye'), ok('html', 'Hello bullseye'));
  assert.deepStrictEqual(await get(port, 'which'), ok('html', JSON.stringify(expected)));
}

// npm install of the tarball, as the README gives it, in `project` (inside
// the amd64 root) with an empty cache and nothing fetched.
async function npmInstallInAmd64(project, name, { PATH, args = [] }) {
  const started = process.hrtime.bigint();
  await runInAmd64(
    ['npm', 'install', '--offline', '--cache', `${project}/.npm`, '--no-audit', '--no-fund', ...args, `./${name}`],
    { cwd: project, PATH },
  );
  return Number(process.hrtime.bigint() - started) / 1e9;
}

// The checks are independent of each other: they run side by side, each
// in folders of its own.
describe('Debian 11', { concurrency: true }, () => {
  test(
    'prebuild: with no compiler on PATH, the x64 prebuild loads with glibc 2.31 and serves',
    { skip: skipUnless('prebuild') },
    async (t) => {
      bareBin();
      await assert.rejects(
        runInAmd64(['sh', '-c', 'command -v g++ || command -v cc || command -v cmake || command -v make'], {
          cwd: '/',
          PATH: bare,
        }),
      );
      for (const args of [[], ['--ignore-scripts']]) {
        await t.test(args.length === 0 ? 'install scripts run' : 'install scripts ignored', async (t) => {
          const project = scratch(t, amd64);
          makeProject(project.host);
          const seconds = await npmInstallInAmd64(project.inside, tarballIn(project.host), { PATH: bare, args });
          t.diagnostic(`npm install took ${seconds.toFixed(1)} s`);
          assert.ok(
            !fs.existsSync(path.join(project.host, 'node_modules', 'pocket-serve', 'build')),
            'nothing was built',
          );
          const port = await startServer(t, inAmd64(['node', 'server.js'], { cwd: project.inside, PATH: bare }));
          const prebuild = `${project.inside}/node_modules/pocket-serve/prebuilds/linux-x64/serve.node`;
          await assertServes(port, { arch: 'x64', glibc: bullseyeGlibc, loaded: [prebuild] });
        });
      }
    },
  );

  test(
    "source: without the x64 prebuild, the install builds with bullseye's GCC 10, CMake 3.18 and make, and serves",
    { skip: skipUnless('source') },
    async (t) => {
      t.diagnostic(
        (
          await runInAmd64(['sh', '-c', 'g++ --version | head -n 1; cmake --version | head -n 1'], {
            cwd: '/',
            PATH: withTools,
          })
        )
          .trim()
          .replace(/\n/g, '; '),
      );
      const project = scratch(t, amd64);
      makeProject(project.host);
      const seconds = await npmInstallInAmd64(project.inside, tarballIn(project.host, ['linux-x64']), {
        PATH: withTools,
      });
      t.diagnostic(`npm install with the build from source took ${seconds.toFixed(1)} s`);
      const port = await startServer(t, inAmd64(['node', 'server.js'], { cwd: project.inside, PATH: withTools }));
      const built = `${project.inside}/node_modules/pocket-serve/build/serve.node`;
      await assertServes(port, { arch: 'x64', glibc: bullseyeGlibc, loaded: [built] });
    },
  );

  // npm 12 installs the package without running its install script (it waits
  // for approval), so where no prebuild fits nothing loads. The error's advice
  // is taken as written: each quoted command of its last line, run in the
  // project.
  test(
    'npm12: with the install script held, what the error advises builds the add-on',
    { skip: skipUnless('npm12') },
    async (t) => {
      const project = scratch(t, amd64);
      makeProject(project.host);
      await npmInstallInAmd64(project.inside, tarballIn(project.host, ['linux-x64']), { PATH: withNpm12 });
      const installed = path.join(project.host, 'node_modules', 'pocket-serve');
      assert.ok(!fs.existsSync(path.join(installed, 'build')), 'npm 12 ran no install script');

      const report =
        "try { require('pocket-serve'); console.log('{}'); } catch (e) { console.log(JSON.stringify({ code: e.code, message: e.message })); }";
      const failure = JSON.parse(await runInAmd64(['node', '-e', report], { cwd: project.inside, PATH: withNpm12 }));
      assert.strictEqual(failure.code, 'ERR_POCKET_SERVE_NO_ADDON');
      const advice = failure.message.split('\n').pop();
      const commands = [...advice.matchAll(/"([^"]+)"/g)].map((m) => m[1]);
      t.diagnostic(`advised: ${commands.join(' | ')}`);
      assert.deepStrictEqual(commands.slice(1), [
        'npm install-scripts approve pocket-serve',
        'npm rebuild pocket-serve',
      ]);
      const ways = [
        { name: 'the build script', run: [commands[0]] },
        { name: 'approve, then rebuild', run: commands.slice(1) },
      ];
      const built = `${project.inside}/node_modules/pocket-serve/build/serve.node`;
      for (const way of ways) {
        await t.test(way.name, async (t) => {
          fs.rmSync(path.join(installed, 'build'), { recursive: true, force: true });
          for (const command of way.run)
            await runInAmd64(['sh', '-c', command], { cwd: project.inside, PATH: withNpm12 });
          const port = await startServer(t, inAmd64(['node', 'server.js'], { cwd: project.inside, PATH: withNpm12 }));
          await assertServes(port, { arch: 'x64', glibc: bullseyeGlibc, loaded: [built] });
        });
      }
    },
  );

  // One check per emulated target of the table, named by its Debian
  // architecture, as scripts/checks/bullseye.sh makes its roots.
  const arms = emulated().map((t) => ({
    check: t.debian.arch,
    emulator: t.debian.qemu,
    arch: t.arch,
    prebuild: t.name,
  }));
  for (const arm of arms) {
    test(
      `${arm.check}: the ${arm.prebuild} prebuild loads in the official ${arm.arch} node with glibc 2.31 and serves`,
      { skip: skipUnless(arm.check) },
      async (t) => {
        const rootDir = path.join(cache, arm.check);
        const project = scratch(t, rootDir);
        makeProject(project.host);
        // Unpacking the tarball is the same on any machine; npm runs here, and
        // only the server in the emulated node.
        const env = { ...process.env };
        delete env.POCKET_SERVE_ADDON;
        const name = tarballIn(project.host);
        await promisify(execFile)(
          'npm',
          [
            'install',
            '--offline',
            '--cache',
            path.join(project.host, '.npm'),
            '--no-audit',
            '--no-fund',
            '--ignore-scripts',
            `./${name}`,
          ],
          {
            cwd: project.host,
            env,
          },
        );
        const node = path.join(rootDir, 'opt', 'node', 'bin', 'node');
        const port = await startServer(t, [arm.emulator, ['-L', rootDir, node, 'server.js']], { cwd: project.host });
        const prebuild = path.join(
          project.host,
          'node_modules',
          'pocket-serve',
          'prebuilds',
          arm.prebuild,
          'serve.node',
        );
        await assertServes(port, { arch: arm.arch, glibc: bullseyeGlibc, loaded: [prebuild] });
      },
    );
  }
});
