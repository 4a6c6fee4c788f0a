'use strict';
// The pocket-serve command and the launcher under it, as a user runs them.
const { test } = require('node:test');
const assert = require('node:assert');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { makeSite, startServer } = require('../../support/server');
const { get, probe, rawRequest, freePort } = require('../../support/client');
const { kinds, ok, okAs, notFound, refused } = require('../../support/responses');
const { launch, startTimeoutMs, defaultNodeCommand } = require('../../lib/launcher');
const { shown } = require('../../lib/options');
const { runCommand, portOf, command } = require('../support/command');

const root = path.join(__dirname, '..', '..');
const examples = path.join(root, 'examples');
const { version } = require('../../package.json');

const { setTimeout: sleep } = require('node:timers/promises');

test('pocket-serve serves a folder and its routes on the addresses it prints', async () => {
  const run = runCommand([examples, '--routes', path.join(examples, 'routes.js')]);
  try {
    const addresses = await run.listening;
    assert.match(addresses[0], /^http:\/\/127\.0\.0\.1:\d+\/$/);
    assert.ok(
      addresses.every((a) => portOf(a) === portOf(addresses[0])),
      addresses.join(' '),
    );
    const port = portOf(addresses[0]);
    const index = fs.readFileSync(path.join(examples, 'static', 'index.html'));
    assert.deepStrictEqual(await get(port, ''), ok('html', index));
    assert.deepStrictEqual(await get(port, 'hello/J%C3%B6rg%3C'), ok('html', 'Hello, Jörg&#60;!'));
    assert.match((await get(port, 'api/time')).toString(), /\r\n\r\n\d{4}-\d\d-\d\dT[\d:.]+Z$/);
  } finally {
    run.child.kill('SIGINT');
  }
  const how = await run.exited;
  assert.deepStrictEqual([how.status, how.stderr], [130, '']);
});

test('pocket-serve stops a server whose routes would keep SIGINT and SIGTERM', async () => {
  const dir = makeSite({ 'index.html': 'hi' });
  fs.writeFileSync(
    path.join(dir, 'routes.js'),
    "for (const s of ['SIGINT', 'SIGTERM']) process.on(s, () => {}); module.exports = {};",
  );
  const run = runCommand([dir, '--routes', path.join(dir, 'routes.js')]);
  const [address] = await run.listening;
  assert.deepStrictEqual(await get(portOf(address), ''), ok('html', 'hi'));
  const started = Date.now();
  run.child.kill('SIGINT');
  const how = await run.exited;
  const took = Date.now() - started;
  assert.deepStrictEqual([how.status, how.stderr], [130, '']);
  assert.ok(took >= 2900 && took < 10000, `stopped after ${took} ms`);
  await assert.rejects(get(portOf(address), ''), { code: 'ECONNREFUSED' });
});

// The warning Node prints when it loads an ES module as CommonJS.
const nodeWarning = /^\(node:\d+\) Warning: To load an ES module, .*\n(\(Use `node --trace-warnings .*\n)?/m;

test('pocket-serve exits non-zero, naming what stopped it, before or after it listened', async (t) => {
  const taken = net.createServer();
  await new Promise((resolve) => taken.listen(0, '127.0.0.1', resolve));
  t.after(() => taken.close());
  const takenPort = taken.address().port;
  const cases = [
    // Without static/, the folder itself would be served whole.
    ...['.git', '.env', 'node_modules', path.join('app', 'lib', 'node_modules')].map((mark) => ({
      name: `no static folder, and ${mark}: a project, not a site`,
      withoutStatic: true,
      files: { [path.join(mark, 'x')]: '' },
      expected: (dir) =>
        `pocket-serve: ${dir} holds ${mark}, and has no static/ folder: everything below it would be served. ` +
        "Put the site in static/, name the site's own folder, or give --force\n",
    })),
    {
      name: 'no static folder, and a dangling .git link: dot files included',
      withoutStatic: true,
      links: { '.git': 'gone' },
      args: (dir) => [dir, '--dot-files'],
      expected: (dir) =>
        `pocket-serve: ${dir} holds .git, and has no static/ folder: everything below it would be served, ` +
        "dot files included. Put the site in static/, name the site's own folder, or give --force\n",
    },
    {
      name: 'a link to a folder deep in static/, named by its path',
      files: { 'static/a/b/real/x': '' },
      links: { 'static/a/b/alias': 'real' },
      expected: (dir) =>
        `pocket-serve: serve ended at ${fs.realpathSync(dir)}/static/a/b/alias: Is a directory (os error 21) ` +
        '(code: GenericFailure)\n',
    },
    {
      name: 'a static/ that is a file',
      withoutStatic: true,
      files: { static: 'a file' },
      expected: (dir) => `pocket-serve: static/ is not a folder: ${path.join(dir, 'static')}\n`,
    },
    {
      name: 'an ES module as routes.js in a CommonJS package: named, with the way out',
      files: { 'package.json': '{ "type": "commonjs" }' },
      nodeWarns: true,
      routes: "export default { 'api/time': () => 'now' };\n",
      expected: (dir) =>
        `pocket-serve: cannot load routes from ${path.join(dir, 'routes.js')}: Unexpected token 'export' (line 1); ` +
        'it is an ES module: name it routes.mjs, or set "type": "module" in the package.json of its folder\n',
    },
    {
      name: 'import in a CommonJS package',
      files: { 'package.json': '{ "type": "commonjs" }' },
      nodeWarns: true,
      routes: "import fs from 'node:fs';\nmodule.exports = {};\n",
      expected: (dir) =>
        `pocket-serve: cannot load routes from ${path.join(dir, 'routes.js')}: Cannot use import statement outside ` +
        'a module (line 1); it is an ES module: name it routes.mjs, or set "type": "module" in the package.json of its folder\n',
    },
    {
      name: 'a file, not a folder',
      args: (dir) => [path.join(dir, 'static', 'index.html')],
      expected: (dir) => `pocket-serve: not a folder: ${path.join(dir, 'static', 'index.html')}\n`,
    },
    {
      name: 'no such folder',
      args: (dir) => [path.join(dir, 'gone')],
      expected: (dir) => `pocket-serve: no such folder: ${path.join(dir, 'gone')}\n`,
    },
    {
      name: 'routes that throw while loading',
      routes: "'use strict';\nthrow new Error('no database');\n",
      expected: (dir) => `pocket-serve: cannot load routes from ${path.join(dir, 'routes.js')}: no database (line 2)\n`,
    },
    {
      name: 'a routes file that does not exist',
      args: (dir) => [dir, '--routes', path.join(dir, 'gone.js')],
      expected: (dir) => `pocket-serve: cannot load routes from ${path.join(dir, 'gone.js')}: no such file\n`,
    },
    {
      name: 'a host that serve refuses',
      args: (dir) => [dir, '--host', 'example.com'],
      expected:
        'pocket-serve: serve ended: host must be an IP address literal or localhost, not "example.com" (code: InvalidArg)\n',
    },
    {
      name: 'a port in use: named, with the way out',
      args: (dir) => [dir, '-p', String(takenPort)],
      expected:
        'pocket-serve: serve ended: Address already in use (os error 98) (code: GenericFailure)\n' +
        `pocket-serve: port ${takenPort} is in use; -p 0 lets the system pick a free one\n`,
    },
    {
      name: 'a route value that is not a function: refused before listening',
      routes: "module.exports = { 'x': 42 };",
      expected: (dir) =>
        `pocket-serve: cannot load routes from ${path.join(dir, 'routes.js')}: route "x" is a number, not a function\n`,
    },
    {
      name: 'an async route: refused before listening',
      routes: "module.exports = { 'api/save': async () => 'saved' };",
      expected: (dir) =>
        `pocket-serve: cannot load routes from ${path.join(dir, 'routes.js')}: route "api/save" is an async function: ` +
        'route handlers must be synchronous, since nothing asynchronous completes while serve runs\n',
    },
    {
      name: 'a cross-site route that is no route',
      routes: "module.exports = { 'api/open': () => 'o' };",
      args: (dir) => [dir, '--allow-cross-site-route', 'api/open', '--allow-cross-site-route', 'api/gone'],
      expected:
        'pocket-serve: serve ended: allowCrossSite[1] must be the pattern of a route, not "api/gone" (code: InvalidArg)\n',
    },
    {
      name: 'a routes module that exports no object',
      routes: 'module.exports = 42;',
      expected: (dir) =>
        `pocket-serve: cannot load routes from ${path.join(dir, 'routes.js')}: it exports a number, not an object of routes\n`,
    },
    {
      name: 'both routes.js and routes.mjs, neither named',
      files: { 'routes.js': 'module.exports = {};', 'routes.mjs': 'export default {};' },
      expected: (dir) =>
        `pocket-serve: both ${path.join(dir, 'routes.js')} and ${path.join(dir, 'routes.mjs')} are there: name one with --routes\n`,
    },
    {
      name: 'a handler that throws while serving, named by its route',
      routes:
        "module.exports = { 'boom': () => { throw Object.assign(new Error('handler failed'), { code: 'E_BOOM' }); } };",
      args: (dir) => [dir, '--route-errors', 'end'],
      request: 'boom',
      expected: 'pocket-serve: serve ended in route "boom": handler failed (code: E_BOOM)\n',
    },
    {
      name: 'no add-on where POCKET_SERVE_ADDON points',
      addon: 'gone/serve.node',
      expected: (dir) =>
        'pocket-serve: the add-on (serve.node) could not be loaded; tried:\n' +
        `  ${path.resolve(dir, 'gone', 'serve.node')} (POCKET_SERVE_ADDON): no such file\n` +
        `POCKET_SERVE_ADDON, when set, is the only file tried; unset it to use the local build ("npm run build" in ${root}).\n`,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const dir = makeSite({ 'index.html': 'hi' });
      if (c.withoutStatic) fs.rmSync(path.join(dir, 'static'), { recursive: true });
      const args = c.args ? c.args(dir) : [dir];
      if (c.routes) {
        fs.writeFileSync(path.join(dir, 'routes.js'), c.routes);
        args.push('--routes', path.join(dir, 'routes.js'));
      }
      for (const [name, text] of Object.entries(c.files || {})) {
        fs.mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
        fs.writeFileSync(path.join(dir, name), text);
      }
      for (const [name, target] of Object.entries(c.links || {})) fs.symlinkSync(target, path.join(dir, name));
      const env = c.addon ? { ...process.env, POCKET_SERVE_ADDON: path.join(dir, c.addon) } : process.env;
      const run = runCommand(args, env);
      if (c.request) {
        const [address] = await run.listening;
        await rawRequest(portOf(address), `GET /${c.request} HTTP/1.1\r\n\r\n`).catch(() => {});
      }
      const how = await run.exited;
      // Node itself may warn of an ES module it was given as CommonJS.
      const stderr = c.nodeWarns ? how.stderr.replace(nodeWarning, '') : how.stderr;
      assert.strictEqual(stderr, typeof c.expected === 'function' ? c.expected(dir) : c.expected);
      assert.strictEqual(how.status, 1);
    });
  }
});

test('pocket-serve serves a folder without static/ itself, dot files left out, routes only from --routes', async (t) => {
  // Dot files at several depths, .well-known, and the folder's own routes.js.
  const tree = {
    'index.html': 'home',
    'routes.js': 'module.exports = {};',
    '.hidden': 'dot',
    '.env.local': 'KEY=top',
    'sub/.env': 'KEY=sub',
    'sub/.git/config': '[core]',
    'sub/page.html': 'page',
    'deep/er/.token': 'deep',
    '.well-known/assetlinks.json': '[]',
    '.well-known/.x/y': 'below .well-known',
  };
  // Files by their own paths, as folder mode finds them ("" the index).
  const dotted = ['.hidden', '.env.local', 'sub/.env', 'sub/.git/config', 'deep/er/.token'];
  const plain = ['', 'routes.js', 'sub/page.html', '.well-known/assetlinks.json', '.well-known/.x/y'];
  // The type of the file at `path`, as these names have it in folder mode.
  const typeOf = (path) => {
    const extension = /\.(html|js|json)$/.exec(path === '' ? 'index.html' : path);
    return (extension ? kinds[extension[1]] : kinds.other).type;
  };
  const refusal = (dir, what) =>
    `pocket-serve: ${dir} ${what}, and has no static/ folder: everything below it would be served. ` +
    "Put the site in static/, name the site's own folder, or give --force\n";
  const cases = [
    { name: 'no flags: no dot file at any depth, but .well-known', served: plain, missing: dotted },
    { name: '--dot-files: every file', args: ['--dot-files'], served: [...plain, ...dotted], missing: [] },
    {
      name: '--routes, and --force for a folder holding .git: its dot files still left out',
      files: { '.git/config': '[core]' },
      args: ['--force'],
      routes: "module.exports = { 'api/*': (x) => 'got ' + x };",
      served: plain,
      missing: ['.git/config', ...dotted],
      answers: [['api/x', okAs(kinds.html.type, 'no-cache', 'got x')]],
    },
    {
      name: '--force --dot-files for a folder holding .git: all of it',
      files: { '.git/config': '[core]' },
      args: ['--force', '--dot-files'],
      served: ['.git/config', ...plain, ...dotted],
      missing: [],
    },
    {
      name: 'node_modules below the top: refused',
      files: { 'app/node_modules/x/index.js': 'x' },
      refused: (dir) => refusal(dir, `holds ${path.join('app', 'node_modules')}`),
    },
    {
      name: 'node_modules below the top, with --force: served, no dot files',
      files: { 'app/node_modules/x/index.js': 'x' },
      args: ['--force'],
      served: ['app/node_modules/x/index.js', ...plain],
      missing: dotted,
    },
    {
      name: 'node_modules only below a dot folder, which is not served: not refused',
      files: { '.cache/node_modules/x.js': 'x' },
      served: plain,
      missing: ['.cache/node_modules/x.js', ...dotted],
    },
    { name: 'the home folder: refused', home: (dir) => dir, refused: (dir) => refusal(dir, 'is your home folder') },
    {
      // Named for the home alone: such a folder ("/") is not walked through.
      name: 'a folder holding the home folder: refused',
      files: { 'users/me/.ssh/id_ed25519': 'key', 'app/node_modules/x.js': 'x' },
      home: (dir) => path.join(dir, 'users', 'me'),
      refused: (dir) => refusal(dir, `holds your home folder ${path.join(dir, 'users', 'me')}`),
    },
    {
      name: 'the home folder, with --force: served, no dot files',
      files: { '.ssh/id_ed25519': 'key' },
      home: (dir) => dir,
      args: ['--force'],
      served: plain,
      missing: ['.ssh/id_ed25519', ...dotted],
    },
    {
      name: "a folder's 404.html is the 404's body; a flag given wins over the folder's own settings",
      files: { '404.html': 'lost', 'feed.xml': '<feed/>' },
      args: ['--cache', 'immutable'],
      mode: '--file-addresses --cache immutable --types web --not-found 404.html',
      served: [],
      missing: [],
      answers: [
        ['feed.xml', okAs('application/xml;charset=utf-8', 'max-age=31536000,immutable', '<feed/>')],
        ['404', ok('html', 'lost')],
        [
          'missing',
          Buffer.from(
            'HTTP/1.1 404\r\nContent-Type:text/html;charset=utf-8\r\nCache-Control:no-cache\r\n' +
              'X-Content-Type-Options:nosniff\r\n\r\nlost',
          ),
        ],
      ],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'pocket-folder-')));
      const files = { ...tree, ...c.files };
      for (const [name, text] of Object.entries(files)) {
        fs.mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
        fs.writeFileSync(path.join(dir, name), text);
      }
      const args = [dir, ...(c.args || [])];
      const file = path.join(makeSite(), 'routes.js');
      if (c.routes) {
        fs.writeFileSync(file, c.routes);
        args.push('--routes', file);
      }
      // The command's own temporary folder is made, and removed, here; the
      // home folder is the case's own.
      const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'pocket-tmp-'));
      const home = c.home ? c.home(dir) : fs.mkdtempSync(path.join(os.tmpdir(), 'pocket-home-'));
      const run = runCommand(args, { ...process.env, TMPDIR: tmp, HOME: home });
      if (c.refused) {
        const how = await run.exited;
        assert.deepStrictEqual([how.status, how.stderr], [1, c.refused(dir)]);
        return;
      }
      try {
        const [address] = await run.listening;
        const lines = run.stdout().split('\n');
        assert.deepStrictEqual(lines.slice(0, 5), [
          `Serving ${dir} (it has no static/ folder: the folder itself) at`,
          `  ${address}`,
          c.routes
            ? `1 route from ${file}: api/*`
            : `No routes: ${dir} has no static/ folder, so only --routes gives routes`,
          `As a folder of files: ${c.mode || '--file-addresses --cache revalidate --types web'}${
            c.args?.includes('--dot-files') ? ' --dot-files' : '; dot files left out (--dot-files serves them)'
          }`,
          'Press Ctrl-C to stop.',
        ]);
        const port = portOf(address);
        // Folder mode revalidates every answer.
        for (const file of c.served) {
          const expected = okAs(typeOf(file), 'no-cache', files[file || 'index.html']);
          assert.deepStrictEqual(await get(port, file), expected, file);
        }
        for (const key of c.missing) assert.deepStrictEqual(await get(port, key), notFound, key);
        for (const [target, expected] of c.answers || [])
          assert.deepStrictEqual(await get(port, target), expected, target);
      } finally {
        run.child.kill('SIGINT');
      }
      const how = await run.exited;
      assert.deepStrictEqual([how.status, how.stderr], [130, '']);
      assert.deepStrictEqual(fs.readdirSync(tmp), []);
    });
  }
  await t.test('a temporary folder that cannot be made is named, and the command exits 1', async () => {
    const dir = makeSite();
    fs.rmSync(path.join(dir, 'static'), { recursive: true });
    const tmp = path.join(dir, 'no-such-folder');
    const run = runCommand([dir], { ...process.env, TMPDIR: tmp });
    const how = await run.exited;
    assert.strictEqual(how.status, 1);
    assert.match(
      how.stderr,
      new RegExp(`^pocket-serve: cannot make the temporary folder ${tmp}/pocket-serve-dir-XXXXXX: ENOENT`),
    );
    assert.strictEqual(how.stderr.trim().split('\n').length, 1, how.stderr);
  });
});

test('pocket-serve finds routes.js or routes.mjs in the folder, and says which routes it serves', async (t) => {
  const cases = [
    {
      name: 'an ES module with export default',
      file: 'routes.mjs',
      source: "export default { 'hello/*': (name) => `Hello ${name}`, unused: null };",
      said: (dir) => `1 route from ${path.join(dir, 'routes.mjs')}: hello/*`,
      // Its namespace would have a route "default" matching this target.
      answers: [['hello/default', ok('html', 'Hello default')]],
    },
    {
      name: 'a CommonJS module',
      file: 'routes.js',
      source: "module.exports = { 'api/time': () => 'now', 'a/*/b': (x) => x };",
      said: (dir) => `2 routes from ${path.join(dir, 'routes.js')}: api/time a/*/b`,
      answers: [
        ['api/time', ok('html', 'now')],
        ['a/1/b', ok('html', '1')],
      ],
    },
    {
      name: 'no routes file',
      said: (dir) => `No routes: no routes.js or routes.mjs in ${dir}, and no --routes`,
      answers: [['api/time', notFound]],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const dir = makeSite({ 'index.html': 'hi' });
      if (c.file) fs.writeFileSync(path.join(dir, c.file), c.source);
      const run = runCommand([dir]);
      try {
        const [address] = await run.listening;
        const lines = run.stdout().split('\n');
        assert.deepStrictEqual(lines.slice(0, 4), [
          `Serving ${path.join(dir, 'static')} at`,
          `  ${address}`,
          c.said(dir),
          'Press Ctrl-C to stop.',
        ]);
        for (const [target, expected] of c.answers)
          assert.deepStrictEqual(await get(portOf(address), target), expected, target);
        assert.deepStrictEqual(await get(portOf(address), ''), ok('html', 'hi'));
      } finally {
        run.child.kill('SIGINT');
      }
      const how = await run.exited;
      assert.deepStrictEqual([how.status, how.stderr], [130, '']);
    });
  }
});

test('pocket-serve answers a route that fails with a 500, logs its error with its route, and serves on', async () => {
  const dir = makeSite({ 'index.html': 'hi' });
  fs.writeFileSync(
    path.join(dir, 'routes.js'),
    "const fs = require('node:fs');\n" +
      'module.exports = {\n' +
      "  'file/*': (name) => fs.readFileSync('/nonexistent/' + name, 'utf8'),\n" +
      "  'late': function () { return new Promise(() => {}); },\n" +
      "  'lines': () => { throw new Error('one\\ntwo'); },\n" +
      "  'fine': () => 'fine',\n" +
      '};\n',
  );
  const run = runCommand([dir]);
  let port;
  try {
    port = portOf((await run.listening)[0]);
    const cases = [
      ['file/notes.txt', `ENOENT: no such file or directory, open '/nonexistent/notes.txt'`, 'file/*'],
      [
        'late',
        'the handler of route "late" returned a promise: route handlers must be synchronous, since nothing ' +
          'asynchronous completes while serve runs',
        'late',
      ],
      ['lines', 'one\ntwo', 'lines'],
    ];
    for (const [target, error, route] of cases) {
      assert.deepStrictEqual(await get(port, target), Buffer.from('HTTP/1.1 500\r\n\r\n'), target);
      assert.deepStrictEqual(await get(port, 'fine'), ok('html', 'fine'), target);
      // [time] "/target" 500 16 0.3ms route "pattern" failed: "error"
      const logged = () =>
        run
          .stdout()
          .split('\n')
          .find((line) => line.includes(` "/${target}" 500 16 `));
      for (let tries = 0; !logged() && tries < 100; tries++) await sleep(50);
      assert.match(logged() ?? '', /^\[[^\]]+\] "\/\S+" 500 16 \d+\.\dms /, target);
      assert.ok(logged().endsWith(`ms route ${JSON.stringify(route)} failed: ${JSON.stringify(error)}`), logged());
    }
  } finally {
    run.child.kill('SIGINT');
  }
  const how = await run.exited;
  assert.deepStrictEqual([how.status, how.stderr], [130, '']);
});

test('pocket-serve warns of a pattern that begins with "/", and launch resolves with the warning', async () => {
  const dir = makeSite({ 'index.html': 'hi' });
  fs.writeFileSync(path.join(dir, 'routes.js'), "module.exports = { '/api/time': () => 'now', 'ok': () => 'ok' };");
  const warning =
    'route "/api/time" begins with "/": targets are matched without their leading "/", so it never answers ' +
    '/api/time; write it "api/time"';
  const run = runCommand([dir]);
  try {
    await run.listening;
  } finally {
    run.child.kill('SIGINT');
  }
  const how = await run.exited;
  assert.deepStrictEqual([how.status, how.stderr], [130, `pocket-serve: warning: ${warning}\n`]);
  const server = await launch({ cwd: dir, routes: path.join(dir, 'routes.js'), host: '127.0.0.1' });
  await server.stop();
  assert.deepStrictEqual([server.routes, server.warnings], [['/api/time', 'ok'], [warning]]);
});

test('an ES module as routes.js with no package.json: served where this Node tells it by its syntax, else the hint', async () => {
  const dir = makeSite({ 'index.html': 'hi' });
  const file = path.join(dir, 'routes.js');
  fs.writeFileSync(file, "export default { 'api/time': () => 'now' };\n");
  // Node 18 takes a .js file outside a package with "type": "module" for
  // CommonJS; what counts is the Node that runs the server (under emulation
  // another than this one).
  const [node, ...nodeArgs] = defaultNodeCommand();
  const loads = spawnSync(node, [...nodeArgs, '-e', `require(${JSON.stringify(file)})`]).status === 0;
  const run = runCommand([dir]);
  if (loads) {
    try {
      assert.deepStrictEqual(await get(portOf((await run.listening)[0]), 'api/time'), ok('html', 'now'));
    } finally {
      run.child.kill('SIGINT');
    }
    assert.strictEqual((await run.exited).status, 130);
    return;
  }
  const how = await run.exited;
  assert.strictEqual(how.status, 1);
  assert.strictEqual(
    how.stderr.replace(nodeWarning, ''),
    `pocket-serve: cannot load routes from ${file}: Unexpected token 'export' (line 1); it is an ES module: ` +
      'name it routes.mjs, or set "type": "module" in the package.json of its folder\n',
  );
});

test('pocket-serve listens where its flags say, on 127.0.0.1 unless told otherwise', async (t) => {
  const port = await freePort();
  const ipv4 = Object.values(os.networkInterfaces())
    .flat()
    .filter((entry) => entry.family === 'IPv4' || entry.family === 4)
    .map((entry) => entry.address);
  const cases = [
    {
      name: 'no flags: this machine only',
      args: [],
      printed: (p) => [`http://127.0.0.1:${p}/`],
      reach: [['127.0.0.2', 'ECONNREFUSED']],
    },
    {
      name: '--host 0.0.0.0: every address printed',
      args: ['--host', '0.0.0.0'],
      printed: (p) => [...new Set(['127.0.0.1', ...ipv4])].map((a) => `http://${a}:${p}/`),
      reach: [['127.0.0.2', 'connected']],
    },
    {
      name: '-p and -H localhost',
      args: ['-p', String(port), '-H', 'localhost'],
      port,
      printed: (p) => [`http://127.0.0.1:${p}/`],
    },
    {
      name: '--port= and --host=',
      args: [`--port=${port}`, '--host=127.0.0.1'],
      port,
      printed: (p) => [`http://127.0.0.1:${p}/`],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const run = runCommand([makeSite({ 'index.html': 'hi' }), ...c.args]);
      try {
        const printed = await run.listening;
        const served = portOf(printed[0]);
        if (c.port !== undefined) assert.strictEqual(served, c.port);
        assert.deepStrictEqual(printed, c.printed(served));
        assert.deepStrictEqual(await get(served, ''), ok('html', 'hi'));
        for (const [host, outcome] of c.reach || []) assert.strictEqual(await probe(served, host), outcome, host);
      } finally {
        run.child.kill('SIGINT');
      }
      assert.strictEqual((await run.exited).status, 130);
    });
  }
});

// The command listens on 127.0.0.1, where both checks are on unless its
// flags say otherwise; the launcher passes the options to serve.
test('pocket-serve --allowed-host and --allow-cross-site reach serve', async (t) => {
  const ask = (port, host, fields = '') => rawRequest(port, `GET / HTTP/1.1\r\nHost: ${host}:${port}\r\n${fields}\r\n`);
  const image = 'Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n';
  const cases = [
    {
      name: 'no flags',
      args: [],
      pass: ['127.0.0.1', 'localhost'],
      refuse: ['app.test', 'x.app.test'],
      crossSite: false,
    },
    {
      name: 'one name',
      args: ['--allowed-host', 'app.test'],
      pass: ['app.test', 'APP.test'],
      refuse: ['x.app.test', 'evil.test'],
      crossSite: false,
    },
    {
      name: 'a name with its subdomains, and another',
      args: ['--allowed-host=.app.test', '--allowed-host', 'other.test'],
      pass: ['app.test', 'x.app.test', 'other.test', '127.0.0.1'],
      refuse: ['evil.test'],
      crossSite: false,
    },
    {
      name: 'cross-site allowed',
      args: ['--allow-cross-site'],
      pass: ['127.0.0.1'],
      refuse: ['app.test'],
      crossSite: true,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const run = runCommand([makeSite({ 'index.html': 'hi' }), ...c.args]);
      try {
        const port = portOf((await run.listening)[0]);
        for (const host of c.pass) assert.deepStrictEqual(await ask(port, host), ok('html', 'hi'), host);
        for (const host of c.refuse) assert.deepStrictEqual(await ask(port, host), refused('host', host), host);
        assert.deepStrictEqual(
          await ask(port, '127.0.0.1', image),
          c.crossSite ? ok('html', 'hi') : refused('cross-site', '127.0.0.1'),
        );
      } finally {
        run.child.kill('SIGINT');
      }
      assert.strictEqual((await run.exited).status, 130);
    });
  }
});

// What to serve reaches the server's process over the launcher's channel:
// its command line and its environment, which any process of the same user
// can read, carry none of it, and no limit on their size bounds it.
test('pocket-serve takes 9,000 --allowed-host values, none of them on the command line of the server it starts', async () => {
  const hosts = Array.from({ length: 9000 }, (_, i) => `host-${i}.app.test`);
  const site = makeSite({ 'index.html': 'hi' });
  fs.writeFileSync(path.join(site, 'routes.js'), "module.exports = { 'marked-route': () => 'x' };");
  const run = runCommand([site, ...hosts.flatMap((host) => ['--allowed-host', host])]);
  try {
    const port = portOf((await run.listening)[0]);
    const ask = (host) => rawRequest(port, `GET / HTTP/1.1\r\nHost: ${host}:${port}\r\n\r\n`);
    for (const host of [hosts[0], hosts.at(-1)]) assert.deepStrictEqual(await ask(host), ok('html', 'hi'), host);
    assert.deepStrictEqual(await ask('evil.test'), refused('host', 'evil.test'));
    const [server] = fs.readFileSync(`/proc/${run.child.pid}/task/${run.child.pid}/children`, 'utf8').trim().split(' ');
    for (const what of ['cmdline', 'environ']) {
      const text = fs.readFileSync(`/proc/${server}/${what}`, 'latin1');
      for (const value of [hosts[0], hosts.at(-1), 'routes.js']) {
        assert.ok(!text.includes(value), `the server's ${what} holds ${value}: ${text.slice(0, 300)}`);
      }
    }
  } finally {
    run.child.kill('SIGINT');
  }
  assert.strictEqual((await run.exited).status, 130);
});

// What a page of another site may make the browser send, as the browser
// marks it: a top-level navigation (GET or POST), an image, a WebSocket
// handshake (an Origin alone).
const fromAnotherSite = {
  navigation: 'Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n',
  image: 'Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n',
  websocket: 'Origin: http://attacker.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n',
};

test('pocket-serve --allow-cross-site-route lets a navigation of another site open those routes alone', async (t) => {
  const routes = "module.exports = { 'api/open': () => 'opened', 'api/*': (what) => 'ran ' + what };";
  const send = (port, method, target, fields) =>
    rawRequest(port, `${method} /${target} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n${fields}\r\n`);
  const crossSite = refused('cross-site', '127.0.0.1');
  // [method, target, how it was sent, answer when not refused] (a HEAD is
  // answered as a GET is); refuse: the indexes of the rows refused.
  const requests = [
    ['GET', 'api/open', 'navigation', ok('html', 'opened')],
    ['HEAD', 'api/open', 'navigation', ok('html', 'opened')],
    ['GET', 'api/other', 'navigation', ok('html', 'ran other')],
    ['POST', 'api/open', 'navigation', ok('html', 'opened')],
    ['GET', 'api/open', 'image', ok('html', 'opened')],
    ['GET', 'api/open', 'websocket', ok('html', 'opened')],
    ['GET', '', 'navigation', ok('html', 'hi')],
  ];
  // The command hands the patterns to launch, which hands them to serve.
  const cases = [
    { name: 'one route', args: ['--allow-cross-site-route', 'api/open'], refuse: [2, 3, 4, 5] },
    {
      name: 'two routes',
      args: ['--allow-cross-site-route=api/open', '--allow-cross-site-route', 'api/*'],
      refuse: [3, 4, 5],
    },
    { name: 'every route', args: ['--allow-cross-site'], refuse: [] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const dir = makeSite({ 'index.html': 'hi' });
      fs.writeFileSync(path.join(dir, 'routes.js'), routes);
      const run = runCommand([dir, ...c.args]);
      try {
        const port = portOf((await run.listening)[0]);
        for (const [index, [method, target, how, answer]] of requests.entries()) {
          const expected = c.refuse.includes(index) ? crossSite : answer;
          assert.deepStrictEqual(
            await send(port, method, target, fromAnotherSite[how]),
            expected,
            `${method} /${target} (${how})`,
          );
        }
      } finally {
        run.child.kill('SIGINT');
      }
      assert.strictEqual((await run.exited).status, 130);
    });
  }
});

test('pocket-serve --version, --help and usage errors', async (t) => {
  const cases = [
    { args: ['--version'], status: 0, stdout: `${version}\n`, stderr: '' },
    { args: ['-v'], status: 0, stdout: `${version}\n`, stderr: '' },
    {
      args: ['-h'],
      status: 0,
      stdout: /^Usage: pocket-serve \[dir\].*Default 127\.0\.0\.1, this machine only/s,
      stderr: '',
    },
    {
      args: ['-p', '70000'],
      status: 2,
      stdout: '',
      stderr: /^pocket-serve: port must be an integer from 0 to 65535, not "70000"\n\nUsage:/,
    },
    {
      args: ['--port=8o'],
      status: 2,
      stdout: '',
      stderr: /^pocket-serve: port must be an integer from 0 to 65535, not "8o"\n/,
    },
    { args: ['--host'], status: 2, stdout: '', stderr: /^pocket-serve: --host needs a value\n/ },
    { args: ['--allowed-host'], status: 2, stdout: '', stderr: /^pocket-serve: --allowed-host needs a value\n/ },
    {
      args: ['--allow-cross-site-route'],
      status: 2,
      stdout: '',
      stderr: /^pocket-serve: --allow-cross-site-route needs a value\n/,
    },
    {
      args: ['--allow-cross-site', '--allow-cross-site-route', 'a'],
      status: 2,
      stdout: '',
      stderr:
        /^pocket-serve: --allow-cross-site allows every route: give it or --allow-cross-site-route, not both\n\nUsage:/,
    },
    {
      args: ['--allow-cross-site-route=a', '--allow-cross-site'],
      status: 2,
      stdout: '',
      stderr: /^pocket-serve: --allow-cross-site allows every route: give it or --allow-cross-site-route, not both\n/,
    },
    {
      args: ['--prot', '8080'],
      status: 2,
      stdout: '',
      stderr: /^pocket-serve: unknown flag: --prot\n\nUsage: pocket-serve /,
    },
    {
      args: ['--hots=0.0.0.0'],
      status: 2,
      stdout: '',
      stderr: /^pocket-serve: unknown flag: --hots\n\nUsage: pocket-serve /,
    },
    {
      args: ['a', 'b'],
      status: 2,
      stdout: '',
      stderr: /^pocket-serve: unexpected argument: b \(one folder at most\)\n\nUsage:/,
    },
  ];
  for (const c of cases) {
    await t.test(c.args.join(' '), () => {
      const run = spawnSync(process.execPath, [command, ...c.args], { encoding: 'utf8', timeout: 20000 });
      assert.strictEqual(run.status, c.status);
      for (const stream of ['stdout', 'stderr']) {
        if (typeof c[stream] === 'string') assert.strictEqual(run[stream], c[stream]);
        else assert.match(run[stream], c[stream]);
      }
    });
  }
});

test('launch rejects, naming the folder, file or command, when no server can start', async (t) => {
  const dir = makeSite({ 'index.html': 'hi' });
  const file = path.join(dir, 'static', 'index.html');
  const bare = fs.mkdtempSync(path.join(os.tmpdir(), 'pocket-bare-'));
  fs.writeFileSync(path.join(dir, 'broken.js'), 'module.exports = {\n  a: () => 1,\n  b: oops oops,\n};\n');
  const fileStatic = fs.mkdtempSync(path.join(os.tmpdir(), 'pocket-file-static-'));
  fs.writeFileSync(path.join(fileStatic, 'static'), 'a file');
  const linkedStatic = fs.mkdtempSync(path.join(os.tmpdir(), 'pocket-linked-static-'));
  fs.symlinkSync(file, path.join(linkedStatic, 'static'));
  const badTree = makeSite({ 'docs/index.html': 'docs' });
  fs.symlinkSync('..', path.join(badTree, 'static', 'docs', 'up'));
  const up = path.join(fs.realpathSync(badTree), 'static', 'docs', 'up');
  const cases = [
    {
      name: 'no such folder',
      options: { cwd: path.join(dir, 'gone') },
      message: `no such folder: ${path.join(dir, 'gone')}`,
      path: path.join(dir, 'gone'),
    },
    { name: 'a file as the folder', options: { cwd: file }, message: `not a folder: ${file}`, path: file },
    {
      name: 'no static/ folder',
      options: { cwd: bare },
      message: `no static/ folder in ${bare}`,
      path: path.join(bare, 'static'),
    },
    {
      name: 'a static/ that is a file',
      options: { cwd: fileStatic },
      message: `static/ is not a folder: ${path.join(fileStatic, 'static')}`,
      path: path.join(fileStatic, 'static'),
    },
    {
      name: 'a static/ that is a link to a file',
      options: { cwd: linkedStatic },
      message: `static/ is not a folder: ${path.join(linkedStatic, 'static')}`,
      path: path.join(linkedStatic, 'static'),
    },
    {
      name: 'a link to a folder in the tree: serve ends, naming it',
      options: { cwd: badTree },
      message: `serve ended before listening at ${up}: Is a directory (os error 21)`,
      path: up,
      ended: true,
    },
    {
      name: 'a command that cannot start',
      options: { cwd: dir, command: ['/no/such/node'] },
      message: 'cannot start the server: spawn /no/such/node ENOENT',
    },
    {
      name: 'routes with a syntax error',
      options: { cwd: dir, routes: path.join(dir, 'broken.js') },
      message: new RegExp(`^cannot load routes from ${path.join(dir, 'broken.js')}: Unexpected .*\\(line 3\\)$`),
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const error = await launch({ ...c.options, stderr: 'pipe' }).then(
        (server) => server.stop().then(() => assert.fail('launch resolved')),
        (rejected) => rejected,
      );
      if (typeof c.message === 'string') assert.strictEqual(error.message, c.message);
      else assert.match(error.message, c.message);
      assert.strictEqual(error.path, c.path);
      if (c.ended) assert.strictEqual(error.ended.path, c.path);
      else assert.strictEqual(error.ended, undefined);
    });
  }
});

test('launch refuses an unknown option or a value of the wrong type, naming it, and starts nothing', async (t) => {
  const dir = makeSite({ 'index.html': 'hi' });
  const known =
    'the options are cwd, routes, call, host, port, allowedHosts, allowCrossSite, token, fileAddresses, cache, types, fallback, notFound, routeErrors, dotFiles, onResponse, command, env, timeoutMs, stdout and stderr';
  const cases = [
    // The very typo serve refuses: left unchecked it listens on 0.0.0.0.
    { options: { hots: '127.0.0.1' }, message: `unknown option "hots": ${known}` },
    { options: { timeout: 100 }, message: `unknown option "timeout": ${known}` },
    { options: Object.create({ inherited: 1 }), message: `unknown option "inherited": ${known}` },
    { options: { port: '8080' }, message: 'port must be an integer from 0 to 65535, not "8080"' },
    { options: { port: 1.5 }, message: 'port must be an integer from 0 to 65535, not 1.5' },
    { options: { host: 127001 }, message: 'host must be an IP address literal or localhost, not 127001' },
    {
      options: { allowedHosts: 'app.test' },
      message: 'allowedHosts must be true or an array of host names, not "app.test"',
    },
    {
      options: { allowedHosts: [1] },
      message:
        'allowedHosts[0] must be a host name such as "example.test" or ".example.test" (it and every name below it), not 1',
    },
    {
      options: { allowCrossSite: 'no' },
      message: 'allowCrossSite must be true, false or an array of route patterns, not "no"',
    },
    {
      options: { allowCrossSite: ['a', 1] },
      message: 'allowCrossSite[1] must be the pattern of a route, not 1',
    },
    { options: { fileAddresses: 1 }, message: 'fileAddresses must be true or false, not 1' },
    { options: { cache: 'none' }, message: 'cache must be "immutable" or "revalidate", not "none"' },
    { options: { types: null }, message: 'types must be "basic" or "web", not null' },
    { options: { routes: ['a.js'] }, message: 'routes must be a string, not an array' },
    { options: { command: 'node' }, message: 'command must be a non-empty array of strings, not "node"' },
    { options: { command: [] }, message: 'command must be a non-empty array of strings, not an array' },
    { options: { env: 'HOME=/' }, message: 'env must be an object, not "HOME=/"' },
    // A timer takes at most 2^31 - 1 ms: one more would fire at once.
    ...[0, -1, NaN, Infinity, 2147483648, '5000'].map((timeoutMs) => ({
      options: { timeoutMs },
      message: `timeoutMs must be a positive number up to 2147483647, not ${shown(timeoutMs)}`,
    })),
    { options: { onResponse: true }, message: 'onResponse must be a function, not true' },
    {
      options: { stdout: 'stdout' },
      message: 'stdout must be pipe, overlapped, ignore, inherit, a descriptor or a stream, not "stdout"',
    },
    { options: { routes: 'r.js', call: 'serve({})' }, message: 'routes and call cannot be given together' },
    { options: null, message: 'the options must be an object, not null' },
    { options: 'site', message: 'the options must be an object, not "site"' },
  ];
  for (const c of cases) {
    await t.test(c.message, async () => {
      // A command that leaves a mark when it runs at all.
      const mark = path.join(dir, 'started');
      const command = [process.execPath, '-e', `require('node:fs').writeFileSync(${JSON.stringify(mark)}, '')`];
      const options = c.options !== null && typeof c.options === 'object' ? c.options : null;
      if (options) Object.assign(options, { cwd: dir, command: options.command ?? command });
      const error = await launch(options ?? c.options).then(
        (server) => server.stop().then(() => assert.fail('launch resolved')),
        (rejected) => rejected,
      );
      assert.deepStrictEqual([error.message, error.code], [c.message, 'InvalidArg']);
      assert.strictEqual(fs.existsSync(mark), false, 'a child was started');
    });
  }
});

const mustBeSynchronous = 'route handlers must be synchronous, since nothing asynchronous completes while serve runs';

test('launch refuses a routes module that gives no object of functions, naming the file and the route', async (t) => {
  const cases = [
    {
      file: 'routes.js',
      source: "module.exports = { ok: () => 1, x: 'not a function' };",
      reason: 'route "x" is a string, not a function',
    },
    {
      file: 'routes.js',
      source: "module.exports = Object.create({ 'a/*': {} });",
      reason: 'route "a/*" is an object, not a function',
    },
    { file: 'routes.js', source: 'module.exports = 42;', reason: 'it exports a number, not an object of routes' },
    {
      file: 'routes.js',
      source: 'module.exports = (name) => name;',
      reason: 'it exports a function, not an object of routes',
    },
    {
      file: 'routes.js',
      source: "module.exports = [() => 'a'];",
      reason: 'it exports an array, not an object of routes',
    },
    { file: 'routes.js', source: 'module.exports = null;', reason: 'it exports null, not an object of routes' },
    {
      file: 'routes.mjs',
      source: "export default 'hello';",
      reason: 'its default export is a string, not an object of routes',
    },
    {
      file: 'routes.mjs',
      source: 'export const time = () => 1;',
      reason: 'it has no default export, the object of routes',
    },
    { file: 'routes.mjs', source: 'export default { n: 5 };', reason: 'route "n" is a number, not a function' },
    {
      file: 'routes.js',
      source: "module.exports = { ok: () => 1, 'api/save': async () => 'saved' };",
      reason: `route "api/save" is an async function: ${mustBeSynchronous}`,
    },
    {
      file: 'routes.mjs',
      source: 'export default { ok() {}, async save(text) { return text; } };',
      reason: `route "save" is an async function: ${mustBeSynchronous}`,
    },
  ];
  for (const c of cases) {
    await t.test(`${c.file}: ${c.source}`, async () => {
      const dir = makeSite({ 'index.html': 'hi' });
      const file = path.join(dir, c.file);
      fs.writeFileSync(file, c.source);
      const error = await launch({ cwd: dir, routes: file, stderr: 'pipe' }).then(
        (server) => server.stop().then(() => assert.fail('launch resolved')),
        (rejected) => rejected,
      );
      assert.strictEqual(error.message, `cannot load routes from ${file}: ${c.reason}`);
    });
  }
});

test('a routes module as CommonJS or as an ES module: the same routes, each value read once', async (t) => {
  // A getter with a side effect shows that the check and serve share one read.
  const routes = `{
    'hello/*': (name) => 'Hello ' + name,
    get counted() { reads += 1; return () => String(reads); },
    gone: undefined,
  }`;
  const sources = {
    'routes.js': `let reads = 0;\nmodule.exports = ${routes};`,
    'routes.mjs': `let reads = 0;\nexport default ${routes};`,
    'routes.cjs': `let reads = 0;\nexports.unused = 1;\nmodule.exports = ${routes};`,
  };
  for (const [name, source] of Object.entries(sources)) {
    await t.test(name, async () => {
      const dir = makeSite({ gone: 'stored' });
      fs.writeFileSync(path.join(dir, name), source);
      const server = await launch({ cwd: dir, routes: path.join(dir, name), stderr: 'pipe' });
      try {
        assert.deepStrictEqual(server.routes, ['hello/*', 'counted']);
        assert.deepStrictEqual(await get(server.port, 'hello/default'), ok('html', 'Hello default'));
        assert.deepStrictEqual(await get(server.port, 'counted'), ok('html', '1'));
        assert.deepStrictEqual(await get(server.port, 'gone'), ok('html', 'stored'));
      } finally {
        await server.stop();
      }
    });
  }
});

test('ended names the route whose handler or result ended serve, and says when stop() ended it', async (t) => {
  const cases = [
    {
      name: 'a handler that throws',
      routes: "module.exports = { 'a/*': () => { throw Object.assign(new Error('no'), { code: 'E_NO' }); } };",
      target: 'a/1',
      ended: { name: 'Error', message: 'no', code: 'E_NO', route: 'a/*' },
    },
    {
      name: 'a result whose conversion throws',
      routes: "module.exports = { bad: () => ({ toString() { throw new RangeError('no text'); } }) };",
      target: 'bad',
      ended: { name: 'RangeError', message: 'no text', code: undefined, route: 'bad' },
    },
    {
      name: 'a handler that throws a string',
      routes: "module.exports = { s: () => { throw 'plain'; } };",
      target: 's',
      ended: { name: 'string', message: 'plain', code: undefined, route: 's' },
    },
    {
      name: 'serve called by code of its own',
      call: "serve({ 'c/*': () => { throw new TypeError('called'); } }, { host: '127.0.0.1' })",
      target: 'c/x',
      ended: { name: 'TypeError', message: 'called', code: undefined, route: 'c/*' },
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const server = await startServer({ tree: { 'index.html': 'hi' }, routes: c.routes, call: c.call });
      assert.deepStrictEqual(await get(server.port, ''), ok('html', 'hi'));
      await rawRequest(server.port, `GET /${c.target} HTTP/1.1\r\n\r\n`).catch(() => {});
      const how = await server.ended;
      assert.deepStrictEqual({ name: how.name, message: how.message, code: how.code, route: how.route }, c.ended);
      assert.deepStrictEqual([how.stopped, how.exitCode], [false, 1]);
    });
  }
  await t.test('stop(): no error, stopped and the signal', async () => {
    const server = await startServer({ tree: { 'index.html': 'hi' }, routes: "module.exports = { a: () => 'a' };" });
    const how = await server.stop();
    assert.deepStrictEqual(how, { returned: false, stopped: true, exitCode: null, signal: 'SIGTERM' });
  });
});

// Kills `parent` with SIGKILL and resolves to the milliseconds until
// 127.0.0.1:`port` refuses connections, or rejects after `limitMs`.
async function msUntilClosed(parent, port, limitMs) {
  assert.strictEqual(await probe(port), 'connected');
  parent.kill('SIGKILL');
  const started = Date.now();
  while (Date.now() - started < limitMs) {
    if ((await probe(port)) === 'ECONNREFUSED') return Date.now() - started;
    await sleep(20);
  }
  throw new Error(`port ${port} still open ${limitMs} ms after its parent was killed`);
}

test('a server ends when the process that launched it is killed', async (t) => {
  // An emulated server node starts, and so notices, slowly.
  const limitMs = startTimeoutMs();
  const dir = makeSite({ 'index.html': 'hi' });
  const launcher = path.join(root, 'lib', 'launcher.js');
  const parents = [
    {
      name: 'a program using the launcher',
      args: [
        '-e',
        `require(${JSON.stringify(launcher)}).launch({ cwd: ${JSON.stringify(dir)} }).then((s) => console.log(s.url))`,
      ],
    },
    { name: 'the command', args: [command, dir] },
  ];
  for (const p of parents) {
    await t.test(p.name, async () => {
      const parent = spawn(process.execPath, p.args, { stdio: ['ignore', 'pipe', 'inherit'] });
      const exited = new Promise((resolve) => parent.on('close', resolve));
      try {
        let output = '';
        const url = await new Promise((resolve, reject) => {
          parent.stdout.on('data', (chunk) => {
            output += chunk;
            const found = /http:\/\/127\.0\.0\.1:\d+\//.exec(output);
            if (found) resolve(found[0]);
          });
          exited.then(() => reject(new Error(`the parent ended first: ${output}`)));
        });
        const ms = await msUntilClosed(parent, portOf(url), limitMs);
        t.diagnostic(`port closed ${ms} ms after the parent was killed`);
      } finally {
        parent.kill('SIGKILL');
        await exited;
      }
    });
  }
});

test('the launcher finds the port without reading /proc', async (t) => {
  const strace = spawnSync('strace', ['-V'], { encoding: 'utf8' });
  if (strace.status !== 0) return t.skip('strace is not installed');
  const dir = makeSite({ 'index.html': 'hi' });
  const trace = path.join(dir, 'trace');
  const launcher = path.join(root, 'lib', 'launcher.js');
  const program = `require(${JSON.stringify(launcher)}).launch({ cwd: ${JSON.stringify(dir)} })
    .then((s) => { console.log(s.port); return s.stop(); })`;
  const run = spawnSync(
    'strace',
    ['-f', '-qq', '-e', 'trace=open,openat', '-o', trace, process.execPath, '-e', program],
    { encoding: 'utf8', timeout: 60000 },
  );
  if (run.status !== 0 && /ptrace/i.test(run.stderr)) return t.skip(`strace cannot trace here: ${run.stderr.trim()}`);
  assert.strictEqual(run.status, 0, run.stderr);
  assert.match(run.stdout, /^\d+\n$/);
  const opened = fs.readFileSync(trace, 'utf8');
  // The trace covers the child too: it opened the launcher's child script.
  assert.match(opened, /lib\/child\.js"/);
  assert.deepStrictEqual(
    opened.split('\n').filter((line) => /"\/proc\/[^"]*\/net[/"]/.test(line)),
    [],
  );
});

test('stop() ends the server with SIGTERM, and with SIGKILL when a handler of its own would keep SIGTERM', async () => {
  const plain = await startServer({ tree: { 'index.html': 'hi' } });
  let started = Date.now();
  assert.strictEqual((await plain.stop()).signal, 'SIGTERM');
  assert.ok(Date.now() - started < 2500, `ended after ${Date.now() - started} ms`);

  // The handler would end the process at once, if it ever ran.
  const stubborn = await startServer({
    tree: { 'index.html': 'hi' },
    routes: "process.on('SIGTERM', () => process.exit(0)); module.exports = {};",
  });
  started = Date.now();
  const how = await stubborn.stop();
  const took = Date.now() - started;
  assert.deepStrictEqual([how.signal, how.exitCode], ['SIGKILL', null]);
  assert.ok(took >= 2900 && took < 10000, `ended after ${took} ms`);
});

test('what a handler prints cannot be taken for the report of how serve ended', async () => {
  const server = await startServer({
    tree: { 'index.html': 'hi' },
    routes: "module.exports = { 'x': () => { console.log('{not a report'); throw new RangeError('own'); } };",
  });
  await rawRequest(server.port, 'GET /x HTTP/1.1\r\n\r\n').catch(() => {});
  const how = await server.ended;
  assert.deepStrictEqual([how.name, how.message, how.exitCode], ['RangeError', 'own', 1]);
});
