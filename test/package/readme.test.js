'use strict';
// The README's install commands, run as written: each shell block marked
// <!-- install: NAME --> in the line before it (in the README or a page of
// docs/, wherever it stands), in an empty folder of its own (the block
// makes my-app/ itself), with `<repository>` standing for this repository. The
// tarball block runs alone in a fresh clone (git clone and nothing else: no
// npm package installed), as a newcomer who wants the tarball would run it;
// after each, the app serves a page with the add-on the README says it gets.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFile, execFileSync, spawn } = require('node:child_process');
const { promisify } = require('node:util');
const { get } = require('../../support/client');
const { ok } = require('../../support/responses');
const { targets } = require('../../scripts/matrix');
const { documents } = require('../support/docs');

const root = path.join(__dirname, '..', '..');
const version = require('../../package.json').version;

// The shell blocks marked <!-- install: NAME -->, by name.
function installBlocks(text) {
  const blocks = {};
  for (const match of text.matchAll(/^<!-- install: (\S+) -->\n```sh\n([\s\S]*?)\n```$/gm)) blocks[match[1]] = match[2];
  return blocks;
}

// Runs `script` with sh -e in `cwd`, its output kept for a failure's message.
async function runScript(script, cwd, env) {
  try {
    await promisify(execFile)('sh', ['-e', '-c', script], { cwd, env, maxBuffer: 64 << 20 });
  } catch (error) {
    throw new Error(
      `the README's commands failed (${error.code ?? error.signal}):\n${script}\n${error.stdout}${error.stderr}`,
    );
  }
}

// Serves my-app's static/ from `require('pocket-serve')` in this machine's
// node, and resolves to the .node files it loaded, after checking a page.
async function servedAddons(t, app) {
  const child = spawn(process.execPath, ['server.js'], { cwd: app, stdio: ['ignore', 'pipe', 'pipe'] });
  t.after(() => child.exitCode === null && child.signalCode === null && child.kill('SIGKILL'));
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const port = await new Promise((resolve, reject) => {
    let stdout = '';
    child.stdout.on('data', (chunk) => {
      stdout += chunk;
      if (/^\d+\n/.test(stdout)) resolve(Number.parseInt(stdout, 10));
    });
    child.on('exit', (code, signal) =>
      reject(new Error(`the app ended (${code ?? signal}) before it listened:\n${stderr}`)),
    );
  });
  assert.deepStrictEqual(await get(port, ''), ok('html', '<h1>my app</h1>'));
  const which = await get(port, 'which');
  child.kill('SIGKILL');
  return JSON.parse(which.subarray(which.indexOf('\r\n\r\n') + 4).toString());
}

// A new empty folder for the commands: { work, app }, app the my-app/ they
// are to make.
function workFolder(t) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'pocket-readme-install-'));
  t.after(() => fs.rmSync(work, { recursive: true, force: true }));
  return { work, app: path.join(work, 'my-app') };
}

// Gives the app the commands made a page in its static/ and a server.js
// that answers which .node files it loaded.
function writeApp(app) {
  assert.ok(fs.existsSync(path.join(app, 'node_modules', 'pocket-serve')), 'the commands installed no pocket-serve');
  fs.mkdirSync(path.join(app, 'static'), { recursive: true });
  fs.writeFileSync(path.join(app, 'static', 'index.html'), '<h1>my app</h1>');
  fs.writeFileSync(
    path.join(app, 'server.js'),
    `const fs = require('node:fs');
const { serve } = require('pocket-serve');
const loaded = Object.keys(require.cache).filter((file) => file.endsWith('.node'));
serve({ which: () => JSON.stringify(loaded) }, { host: '127.0.0.1', onListening: ({ port }) => fs.writeSync(1, port + '\\n') });
`,
  );
}

test(
  "the README's install commands work as written: from a clone, and from the tarball packed in a fresh clone",
  {
    skip: Boolean(process.env.POCKET_SERVE_NODE_COMMAND) && 'builds and packs for this machine, not the emulated node',
    timeout: 600000,
  },
  async (t) => {
    const blocks = installBlocks(
      documents()
        .map((doc) => doc.text)
        .join('\n'),
    );
    assert.deepStrictEqual(Object.keys(blocks), ['clone', 'tarball'], 'the README and docs/ mark two install blocks');
    assert.match(
      blocks.tarball,
      new RegExp(`pocket-serve-${version.replace(/\./g, '\\.')}\\.tgz`),
      'the tarball block names this version',
    );

    const env = { ...process.env };
    delete env.POCKET_SERVE_ADDON;

    await t.test("from a clone: the app loads the clone's build from source", async (t) => {
      const { work, app } = workFolder(t);
      await runScript(blocks.clone.replaceAll('<repository>', root), work, env);
      writeApp(app);
      assert.deepStrictEqual(await servedAddons(t, app), [path.join(work, 'pocket-serve', 'build', 'serve.node')]);
    });
    await t.test('from the tarball packed in a fresh clone: the app loads its prebuild', async (t) => {
      const { work, app } = workFolder(t);
      execFileSync('git', ['clone', '--quiet', root, path.join(work, 'pocket-serve')], {
        stdio: ['ignore', 'ignore', 'inherit'],
      });
      // zig's caches of this tree, when it packed before, spare the clone's
      // pack the build of each target's C++ runtime (minutes); what it packs
      // is the same.
      const zigCache = path.join('build-prebuild', 'zig-cache');
      if (fs.existsSync(path.join(root, zigCache)))
        fs.cpSync(path.join(root, zigCache), path.join(work, 'pocket-serve', zigCache), { recursive: true });
      await runScript(blocks.tarball, work, env);
      writeApp(app);
      // What a fresh clone packs is whole: every Linux prebuild, and the
      // headers a build from source reads, with no npm install before.
      const listing = execFileSync('tar', ['-tzf', path.join(app, `pocket-serve-${version}.tgz`)], {
        encoding: 'utf8',
      }).split('\n');
      const linux = targets
        .filter((target) => target.platform === 'linux')
        .map((target) => `package/prebuilds/${target.name}/serve.node`);
      assert.deepStrictEqual(
        linux.filter((file) => !listing.includes(file)),
        [],
        'prebuilds missing from the tarball',
      );
      assert.ok(
        listing.includes('package/node_modules/node-api-headers/include/node_api.h'),
        'node-api-headers is bundled',
      );
      const installed = path.join(app, 'node_modules', 'pocket-serve');
      assert.ok(!fs.lstatSync(installed).isSymbolicLink(), 'the app holds the installed tarball, not a link');
      assert.deepStrictEqual(await servedAddons(t, app), [
        path.join(installed, 'prebuilds', `linux-${process.arch}`, 'serve.node'),
      ]);
    });
  },
);
