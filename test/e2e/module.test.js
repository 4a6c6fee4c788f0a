'use strict';
// The module's surface: its one export, and every way serve ends before it
// listens, with the exact message and code that reach JavaScript.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFile } = require('node:child_process');
const { makeSite, expectStartFailure, startServer } = require('../../support/server');
const { get } = require('../../support/client');
const { ok, notFound } = require('../../support/responses');
const addon = require('../../lib/addon');
const { defaultNodeCommand, startTimeoutMs } = require('../../lib/launcher');

const root = path.join(__dirname, '..', '..');

// Runs `code` in the node the servers run in (the suite may run them in an
// emulated node, or one with a sanitizer's runtime preloaded, which alone
// can load the add-on under test), in `cwd`; resolves to what it printed.
function runInServerNode(code, cwd = root) {
  const [program, ...args] = defaultNodeCommand();
  const timeout = startTimeoutMs();
  return new Promise((resolve, reject) => {
    execFile(program, [...args, '-e', code], { cwd, timeout }, (error, stdout, stderr) => {
      if (error) reject(new Error(`${error.message}\n${stderr}`));
      else resolve(stdout);
    });
  });
}

test('the exports object holds exactly the function serve', async () => {
  // The package's entry, in the main thread and then in a worker: a second
  // environment gets a serve of its own.
  const describe = `(exports) => [Object.getOwnPropertyNames(exports), typeof exports.serve, exports.serve.name]`;
  const output = await runInServerNode(`
    const { Worker } = require('node:worker_threads');
    const inMain = (${describe})(require(${JSON.stringify(root)}));
    const worker = new Worker(
      \`require('node:worker_threads').parentPort.postMessage((${describe})(require(${JSON.stringify(root)})));\`,
      { eval: true },
    );
    worker.once('message', (inWorker) => {
      console.log(JSON.stringify({ inMain, inWorker }));
      worker.terminate();
    });
    worker.once('error', (error) => {
      console.error(error);
      process.exitCode = 1;
    });`);
  const { inMain, inWorker } = JSON.parse(output);
  assert.deepStrictEqual(inMain, [['serve'], 'function', 'serve']);
  assert.deepStrictEqual(inWorker, [['serve'], 'function', 'serve']);
});

test('with routeErrors "answer", a worker terminated while a handler runs still ends its server, unanswered', async () => {
  const dir = makeSite({ 'index.html': 'x' });
  // The handler tells the main thread that it runs, then runs until stopped.
  const workerCode = `
    const { parentPort } = require('node:worker_threads');
    require(${JSON.stringify(root)}).serve(
      { spin: () => { parentPort.postMessage('running'); for (;;); } },
      { host: '127.0.0.1', routeErrors: 'answer', onListening: ({ port }) => parentPort.postMessage(port) });`;
  const output = await runInServerNode(
    `
    const net = require('node:net');
    const { Worker } = require('node:worker_threads');
    const worker = new Worker(${JSON.stringify(workerCode)}, { eval: true });
    const ask = (port) => new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1', () => socket.write(${JSON.stringify('GET /spin HTTP/1.1\r\n\r\n')}));
      let answer = '';
      socket.on('data', (chunk) => (answer += chunk));
      socket.on('error', (error) => (answer = error.code));
      socket.on('close', () => resolve(answer));
    });
    let answered;
    worker.on('message', (message) => {
      if (typeof message === 'number') answered = ask(message);
      else worker.terminate();
    });
    worker.on('exit', async () => console.log(JSON.stringify(await answered)));
    worker.on('error', () => {});`,
    dir,
  );
  assert.strictEqual(JSON.parse(output), '');
});

test('when no add-on loads, the error names the file tried and why it failed', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pocket-addon-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const missing = path.join(dir, 'missing.node');
  const notShared = path.join(dir, 'serve.node');
  fs.writeFileSync(notShared, 'not a shared object\n'.repeat(10));
  const cases = [
    { name: 'no such file', file: missing, reason: 'no such file' },
    { name: 'a file the loader refuses', file: notShared, reason: `${notShared}: invalid ELF header` },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      assert.throws(() => addon.load({ POCKET_SERVE_ADDON: c.file }), {
        code: 'ERR_POCKET_SERVE_NO_ADDON',
        message: [
          'the add-on (serve.node) could not be loaded; tried:',
          `  ${c.file} (POCKET_SERVE_ADDON): ${c.reason}`,
          'POCKET_SERVE_ADDON, when set, is the only file tried; unset it to use the local build ' +
            `("npm run build" in ${root}).`,
        ].join('\n'),
      });
    });
  }
});

test('route objects that cannot be converted end serve before it starts', async (t) => {
  const cases = [
    {
      name: 'a name holding U+0000',
      call: `serve({ 'a\\u0000b': () => 1 })`,
      ended: { name: 'Error', code: 'GenericFailure', message: 'nul byte found in provided data at position: 1' },
    },
    {
      name: 'a getter that throws passes its exception through',
      call: `serve({ get x() { throw new RangeError('from the getter'); } })`,
      ended: { name: 'RangeError', code: undefined, message: 'from the getter' },
    },
    {
      name: 'no argument: the host refuses to list properties of undefined',
      call: `serve()`,
      ended: { name: 'TypeError', code: undefined, message: 'Cannot convert undefined or null to object' },
    },
    {
      name: 'null likewise',
      call: `serve(null, 'ignored')`,
      ended: { name: 'TypeError', code: undefined, message: 'Cannot convert undefined or null to object' },
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const dir = makeSite({ 'index.html': 'x' });
      // The error's message is followed by the working directory serve left.
      const call = `try { ${c.call} } catch (e) { e.message += '|' + process.cwd(); throw e; }`;
      const ended = await expectStartFailure({ dir, call });
      const [message, cwd] = ended.message.split('|');
      assert.deepStrictEqual({ name: ended.name, code: ended.code, message }, c.ended);
      // The server never started: it did not enter static/.
      assert.strictEqual(cwd, fs.realpathSync(dir));
    });
  }
});

test('property values are read once each, after every name', async () => {
  // Proxy traps record the order in which serve reads the route object.
  const call = `
    const log = [];
    const target = { a: 1, b: 2 };
    const routes = new Proxy(target, {
      ownKeys(t) { log.push('keys'); return Reflect.ownKeys(t); },
      getOwnPropertyDescriptor(t, k) { return Reflect.getOwnPropertyDescriptor(t, k); },
      get(t, k) { log.push('get ' + String(k)); if (k === 'b') throw new Error(JSON.stringify(log)); return undefined; },
    });
    serve(routes);`;
  const ended = await expectStartFailure({ call });
  assert.deepStrictEqual(JSON.parse(ended.message), ['keys', 'get a', 'get b']);
});

// The command that runs the server as a user other than root, for what
// only such a user cannot read: as root, with setpriv, as nobody.
function unprivilegedCommand() {
  if (process.getuid() !== 0) return undefined;
  return ['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups', ...defaultNodeCommand()];
}

test('failures to enter or read the site end serve with the OS error and the absolute path of what failed', async (t) => {
  // The launcher refuses a folder without static/ before serve runs, so the
  // first two cases have serve called in a folder `inner` that lacks one.
  const inStatic = (dir, ...names) => path.join(fs.realpathSync(path.join(dir, 'static')), ...names);
  const cases = [
    {
      name: 'no static folder, working directory unchanged',
      make: (dir) => fs.mkdirSync(path.join(dir, 'inner')),
      inner: true,
      message: 'No such file or directory (os error 2)',
      path: (dir) => path.join(fs.realpathSync(path.join(dir, 'inner')), 'static'),
    },
    {
      name: 'static is a file',
      make: (dir) => {
        fs.mkdirSync(path.join(dir, 'inner'));
        fs.writeFileSync(path.join(dir, 'inner', 'static'), 'x');
      },
      inner: true,
      message: 'Not a directory (os error 20)',
      path: (dir) => path.join(fs.realpathSync(path.join(dir, 'inner')), 'static'),
    },
    {
      name: 'a link to a folder deep inside the site',
      make: (dir) => {
        fs.mkdirSync(path.join(dir, 'static', 'a', 'b', 'real'), { recursive: true });
        fs.symlinkSync('real', path.join(dir, 'static', 'a', 'b', 'alias'));
      },
      message: 'Is a directory (os error 21)',
      path: (dir) => inStatic(dir, 'a', 'b', 'alias'),
    },
    {
      name: 'a dangling .git link',
      make: (dir) => fs.symlinkSync('gone', path.join(dir, 'static', '.git')),
      message: 'No such file or directory (os error 2)',
      path: (dir) => inStatic(dir, '.git'),
    },
    {
      name: 'a link to itself',
      make: (dir) => fs.symlinkSync('loop', path.join(dir, 'static', 'loop')),
      message: 'Too many levels of symbolic links (os error 40)',
      path: (dir) => inStatic(dir, 'loop'),
    },
    {
      name: 'an unreadable file',
      unprivileged: true,
      make: (dir) => {
        fs.mkdirSync(path.join(dir, 'static', 'docs'));
        fs.writeFileSync(path.join(dir, 'static', 'docs', 'secret.txt'), 'x', { mode: 0o000 });
      },
      message: 'Permission denied (os error 13)',
      path: (dir) => inStatic(dir, 'docs', 'secret.txt'),
    },
    {
      name: 'an unreadable folder',
      unprivileged: true,
      make: (dir) => fs.mkdirSync(path.join(dir, 'static', 'private'), { mode: 0o000 }),
      message: 'Permission denied (os error 13)',
      path: (dir) => inStatic(dir, 'private'),
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const dir = makeSite();
      c.make(dir);
      // Another user must reach the site to be refused what is in it.
      if (c.unprivileged) for (const open of [dir, path.join(dir, 'static')]) fs.chmodSync(open, 0o755);
      // The error's message is followed by the working directory serve left.
      const enter = c.inner ? `process.chdir('inner');` : '';
      const ended = await expectStartFailure({
        dir,
        command: c.unprivileged ? unprivilegedCommand() : undefined,
        call: `${enter} try { serve({}) } catch (e) { e.message += '|' + process.cwd(); throw e; }`,
      });
      const [message, cwd] = ended.message.split('|');
      assert.deepStrictEqual([message, ended.code, ended.path], [c.message, 'GenericFailure', c.path(dir)]);
      const expectedCwd = c.inner
        ? fs.realpathSync(path.join(dir, 'inner'))
        : fs.realpathSync(path.join(dir, 'static'));
      assert.strictEqual(cwd, expectedCwd);
    });
  }
});

test('properties holding undefined or null are no routes', async () => {
  const server = await startServer({
    tree: { gone: 'stored' },
    routes: `module.exports = { gone: undefined, missing: null };`,
  });
  try {
    assert.strictEqual((await get(server.port, 'gone')).toString().split('\r\n\r\n')[1], 'stored');
    assert.deepStrictEqual(await get(server.port, 'missing'), notFound);
  } finally {
    server.stop();
  }
});

test('the routes are the properties for...in lists: inherited ones too, own ones first', async () => {
  const server = await startServer({
    tree: { hidden: 'stored' },
    routes: `
      const routes = Object.create({ inherited: () => 'from the prototype', 'order/*': () => 'inherited first' });
      routes['order/own'] = () => 'own first';
      Object.defineProperty(routes, 'hidden', { value: () => 'not enumerable', enumerable: false });
      module.exports = routes;`,
  });
  try {
    const cases = [
      ['inherited', ok('html', 'from the prototype')],
      ['order/own', ok('html', 'own first')],
      ['hidden', ok('html', 'stored')],
    ];
    for (const [target, expected] of cases) {
      assert.deepStrictEqual(await get(server.port, target), expected, target);
    }
  } finally {
    server.stop();
  }
});
