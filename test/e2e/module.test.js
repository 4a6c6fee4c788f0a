'use strict';
// The module's surface: its one export, and every way serve ends before it
// listens, with the exact message and code that reach JavaScript.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { makeSite, expectStartFailure, startServer, get, notFound } = require('./helpers');

const addon = path.join(__dirname, '..', '..', 'build', 'serve.node');

test('the exports object holds exactly the function serve', async () => {
  const exports = require(addon);
  assert.deepStrictEqual(Object.getOwnPropertyNames(exports), ['serve']);
  assert.strictEqual(typeof exports.serve, 'function');
  assert.strictEqual(exports.serve.name, 'serve');

  // A second environment gets a serve of its own.
  const worker = new Worker(
    `const { parentPort } = require('node:worker_threads');
     const exports = require(${JSON.stringify(addon)});
     parentPort.postMessage([Object.getOwnPropertyNames(exports), typeof exports.serve, exports.serve.name]);`,
    { eval: true },
  );
  const [names, type, name] = await new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  await worker.terminate();
  assert.deepStrictEqual([names, type, name], [['serve'], 'function', 'serve']);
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
      const ended = await expectStartFailure({ dir, call: c.call });
      assert.deepStrictEqual({ name: ended.name, code: ended.code, message: ended.message }, c.ended);
      // The server never started: nothing entered static.
      assert.ok(fs.existsSync(path.join(dir, 'static')));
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

test('failures to enter or read the site end serve with the OS error', async (t) => {
  const cases = [
    {
      name: 'no static folder, working directory unchanged',
      make: (dir) => fs.rmdirSync(path.join(dir, 'static')),
      message: 'No such file or directory (os error 2)',
    },
    {
      name: 'static is a file',
      make: (dir) => {
        fs.rmdirSync(path.join(dir, 'static'));
        fs.writeFileSync(path.join(dir, 'static'), 'x');
      },
      message: 'Not a directory (os error 20)',
    },
    {
      name: 'a link to a folder inside the site',
      make: (dir) => {
        fs.mkdirSync(path.join(dir, 'static', 'real'));
        fs.symlinkSync('real', path.join(dir, 'static', 'alias'));
      },
      message: 'Is a directory (os error 21)',
    },
    {
      name: 'a dangling link',
      make: (dir) => fs.symlinkSync('gone', path.join(dir, 'static', 'dangling')),
      message: 'No such file or directory (os error 2)',
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const dir = makeSite();
      c.make(dir);
      // The error's message is followed by the working directory serve left.
      const ended = await expectStartFailure({
        dir,
        call: `try { serve({}) } catch (e) { e.message += '|' + process.cwd(); throw e; }`,
      });
      const [message, cwd] = ended.message.split('|');
      assert.strictEqual(ended.code, 'GenericFailure');
      assert.strictEqual(message, c.message);
      const expectedCwd = c.name.startsWith('no static') || c.name.startsWith('static is')
        ? fs.realpathSync(dir)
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
