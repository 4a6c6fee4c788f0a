'use strict';
// The package as npm pack makes it, installed as a user would install it:
// into an empty project, from the tarball alone (an empty npm cache and
// --offline, so nothing may come from a registry), by an npm that finds no
// compiler. The tarball is POCKET_SERVE_TARBALL, else one packed here (its
// prepack step builds the prebuilds, which needs the cross compilers).
//
// The server runs in the node that the suite's servers run in
// (POCKET_SERVE_NODE_COMMAND): scripts/checks/arm.sh runs this file with an
// emulated ARM node, which must load the prebuild for its own architecture.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync, spawn } = require('node:child_process');
const elf = require('../../scripts/release/elf');
const { targets } = require('../../scripts/matrix');
const { defaultNodeCommand, startTimeoutMs } = require('../../lib/launcher');
const { emulated } = require('../../support/server');
const { listeningPort } = require('../../support/proc');
const { get } = require('../../support/client');
const { ok } = require('../../support/responses');
const { tarball } = require('../support/package');
const { ensureRuntime, runtimes } = require('../../scripts/checks/runtimes');

const linuxTargets = targets.filter((t) => t.platform === 'linux').map((t) => t.name);

function temporaryDir(t, prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// A folder to put first on PATH that holds node, npm and sh (npm runs
// scripts with sh) and nothing else: no cmake, make, cc, c++ or g++.
function bareBin(t) {
  const dir = temporaryDir(t, 'pocket-bin-');
  const npmCli = fs.realpathSync(execFileSync('sh', ['-c', 'command -v npm'], { encoding: 'utf8' }).trim());
  fs.symlinkSync(process.execPath, path.join(dir, 'node'));
  fs.symlinkSync(npmCli, path.join(dir, 'npm'));
  fs.symlinkSync('/bin/sh', path.join(dir, 'sh'));
  return dir;
}

// Installs `file` into a new empty project with `args` and the PATH `PATH`,
// then runs each of `then` (npm's arguments) there; `npm` is the command
// line of the npm to use (this machine's, or one of scripts/checks/runtimes.js),
// `env` what to add to the environment. Returns the project folder and how
// long npm took.
function installInto(t, file, { args = [], PATH, npm = ['npm'], env: extra = {}, then = [] }) {
  const project = temporaryDir(t, 'pocket-app-');
  fs.writeFileSync(
    path.join(project, 'package.json'),
    JSON.stringify({ name: 'app', version: '1.0.0', private: true }),
  );
  const cache = temporaryDir(t, 'pocket-cache-');
  const env = { ...process.env, PATH, ...extra };
  delete env.POCKET_SERVE_ADDON;
  const started = process.hrtime.bigint();
  for (const command of [['install', ...args, file], ...then]) {
    execFileSync(npm[0], [...npm.slice(1), ...command, '--offline', '--cache', cache, '--no-audit', '--no-fund'], {
      cwd: project,
      env,
      stdio: ['ignore', 'ignore', 'pipe'],
    });
  }
  return { project, seconds: Number(process.hrtime.bigint() - started) / 1e9 };
}

// Runs `require('pocket-serve')` in the project, serving its static/ and
// two routes, one of which answers which .node files this process loaded
// and its architecture. Resolves to { port, stop }.
async function serveFromProject(t, project) {
  fs.mkdirSync(path.join(project, 'static'));
  fs.writeFileSync(path.join(project, 'static', 'index.html'), '<h1>installed</h1>');
  fs.writeFileSync(
    path.join(project, 'server.js'),
    `const { serve } = require('pocket-serve');
const loaded = Object.keys(require.cache).filter((file) => file.endsWith('.node'));
serve({
  'which': () => JSON.stringify({ arch: process.arch, loaded }),
  'hello/*': (name) => 'Hello ' + name,
});
`,
  );
  const [program, ...args] = defaultNodeCommand();
  const env = { ...process.env };
  delete env.POCKET_SERVE_ADDON;
  const child = spawn(program, [...args, 'server.js'], { cwd: project, env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const stop = () => child.exitCode === null && child.signalCode === null && child.kill('SIGKILL');
  t.after(stop);
  const started = Date.now();
  for (;;) {
    const port = listeningPort(child.pid);
    if (port !== undefined) return { port, stop };
    if (child.exitCode !== null || Date.now() - started > startTimeoutMs()) {
      stop();
      throw new Error(`the installed package did not listen: ${stderr}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

test('the tarball holds the three Linux prebuilds, each fit to ship, and no local build', (t) => {
  const listing = execFileSync('tar', ['-tzf', tarball()], { encoding: 'utf8' }).split('\n');
  const prebuilt = listing
    .filter((name) => /^package\/prebuilds\/[^/]+\/serve\.node$/.test(name))
    .map((name) => name.split('/')[2]);
  for (const target of linuxTargets)
    assert.ok(prebuilt.includes(target), `prebuilds/${target}/serve.node is in the tarball`);
  assert.deepStrictEqual(
    prebuilt.filter((target) => !elf.targets[target]),
    [],
    'no prebuild for an unknown target',
  );
  assert.ok(!listing.some((name) => name.startsWith('package/build/')), 'no build/ folder');
  // Headers for a build from source where no prebuild fits, without a registry.
  assert.ok(listing.includes('package/node_modules/node-api-headers/include/node_api.h'));

  const dir = temporaryDir(t, 'pocket-unpacked-');
  execFileSync('tar', ['-xzf', tarball(), '-C', dir, 'package/prebuilds']);
  for (const target of prebuilt) {
    const file = path.join(dir, 'package', 'prebuilds', target, 'serve.node');
    const facts = elf.readElf(file);
    t.diagnostic(`${target}: ${elf.summary(file, facts)}`);
    assert.deepStrictEqual(elf.problems(facts, target), [], target);
  }
});

test('installed from the tarball, require("pocket-serve") loads the prebuild and serves', async (t) => {
  const cases = [
    { name: 'no compiler on PATH, install scripts run', bare: true, args: [] },
    { name: 'no compiler on PATH, install scripts ignored', bare: true, args: ['--ignore-scripts'] },
    { name: 'compilers on PATH: the prebuild still loads, nothing is built', bare: false, args: [] },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const PATH = c.bare ? bareBin(t) : process.env.PATH;
      const { project, seconds } = installInto(t, tarball(), { args: c.args, PATH });
      t.diagnostic(`npm install took ${seconds.toFixed(1)} s`);
      const installed = path.join(project, 'node_modules', 'pocket-serve');
      assert.ok(!fs.existsSync(path.join(installed, 'build')), 'nothing was built');

      const server = await serveFromProject(t, project);
      try {
        const which = await get(server.port, 'which');
        const { arch } = JSON.parse(which.subarray(which.indexOf('\r\n\r\n') + 4).toString());
        if (emulated) assert.notStrictEqual(arch, process.arch, 'the server runs in the emulated node');
        const prebuild = path.join(installed, 'prebuilds', `linux-${arch}`, 'serve.node');
        assert.deepStrictEqual(which, ok('html', JSON.stringify({ arch, loaded: [prebuild] })));
        assert.deepStrictEqual(await get(server.port, ''), ok('html', '<h1>installed</h1>'));
        assert.deepStrictEqual(await get(server.port, 'hello/phone'), ok('html', 'Hello phone'));
      } finally {
        server.stop();
      }
    });
  }
});

test(
  'where no prebuild fits, the install script builds from source, offline',
  {
    skip: emulated && 'the build is for this machine, not the emulated node',
  },
  async (t) => {
    // The same package without the prebuild for this machine.
    const dir = temporaryDir(t, 'pocket-repack-');
    execFileSync('tar', ['-xzf', tarball(), '-C', dir]);
    fs.rmSync(path.join(dir, 'package', 'prebuilds', `linux-${process.arch}`), { recursive: true });
    const file = path.join(dir, 'pocket-serve-without-prebuild.tgz');
    execFileSync('tar', ['-czf', file, '-C', dir, 'package']);

    const { project, seconds } = installInto(t, file, { PATH: process.env.PATH });
    t.diagnostic(`npm install with a build from source took ${seconds.toFixed(1)} s`);
    const built = path.join(project, 'node_modules', 'pocket-serve', 'build', 'serve.node');
    const server = await serveFromProject(t, project);
    try {
      const which = await get(server.port, 'which');
      assert.deepStrictEqual(which, ok('html', JSON.stringify({ arch: process.arch, loaded: [built] })));
    } finally {
      server.stop();
    }
  },
);

test(
  'asked for a build from source, the install builds one where the prebuild loads, and the app loads that build',
  {
    skip: emulated && 'the build is for this machine, not the emulated node',
  },
  async (t) => {
    const asked = { npm_config_build_from_source: 'true' };
    const cases = [
      { name: 'npm 10: npm install --build-from-source', npm: 'npm10', args: ['--build-from-source'] },
      { name: 'npm 10: npm_config_build_from_source=true npm install', npm: 'npm10', env: asked },
      // npm 12 refuses flags it does not know, and holds the install script
      // until it is approved; the environment form asks all the same.
      {
        name: 'npm 12: npm_config_build_from_source=true, the held script approved, then npm rebuild',
        npm: 'npm12',
        env: asked,
        then: [
          ['install-scripts', 'approve', 'pocket-serve'],
          ['rebuild', 'pocket-serve'],
        ],
      },
    ];
    for (const c of cases) {
      await t.test(`${c.name} (npm ${runtimes[c.npm].version})`, async (t) => {
        const npm = [process.execPath, ensureRuntime(c.npm)];
        const { project, seconds } = installInto(t, tarball(), {
          PATH: process.env.PATH,
          npm,
          args: c.args,
          env: c.env,
          then: c.then,
        });
        t.diagnostic(`npm took ${seconds.toFixed(1)} s`);
        const installed = path.join(project, 'node_modules', 'pocket-serve');
        assert.ok(
          fs.existsSync(path.join(installed, 'prebuilds', `linux-${process.arch}`, 'serve.node')),
          'the prebuild is there',
        );
        const server = await serveFromProject(t, project);
        try {
          const which = await get(server.port, 'which');
          const built = path.join(installed, 'build', 'serve.node');
          assert.deepStrictEqual(which, ok('html', JSON.stringify({ arch: process.arch, loaded: [built] })));
        } finally {
          server.stop();
        }
      });
    }
  },
);
