'use strict';
// A static site end to end: which request finds which file, and the exact
// bytes of every kind of response.
const test = require('node:test');
const assert = require('node:assert');
const crypto = require('node:crypto');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { makeSite, startServer } = require('../../support/server');
const { rawRequest, get } = require('../../support/client');
const { ok, notFound } = require('../../support/responses');
const { descriptorList } = require('../../support/proc');

const binary = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0xff, 0xfe, 0xc0, 0x80, 0xe2, 0x82]);
const large = crypto.randomBytes(8 * 1024 * 1024);

const tree = {
  'index.html': 'root page',
  'about.html': 'about page',
  'blog/index.html': 'blog index',
  'blog/2020/index.html': 'blog 2020',
  'docs/guide.html': 'guide',
  'Page.HTML': 'upper-case extension',
  'index.htm': 'htm',
  'css/site.css': 'body{}',
  'css/site.min.css': 'b{}',
  'app.js': 'run()',
  'img/logo.svg': '<svg/>',
  'lib/app.mjs': 'export {}',
  'data.json': '{}',
  'answer.wasm': Buffer.from([0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00]),
  'logo.SVG': 'upper-case svg',
  README: 'readme',
  'docs.old/notes': 'old notes',
  'notes.': 'dot at end',
  '.well-known/security.txt': 'contact',
  'my%20page': 'percent',
  empty: '',
  'nul.txt': 'a\u0000b',
  'logo.png': binary,
  'large.bin': large,
  'caf\u00e9': 'accented name',
};

let server;
test.before(async () => {
  const dir = makeSite(tree);
  execFileSync('mkfifo', [path.join(dir, 'static', 'pipe')]);
  server = await startServer({ dir });
});
test.after(() => server.stop());

test('requests find files by their site keys', async () => {
  const cases = [
    ['', ok('html', 'root page')],
    ['about', ok('html', 'about page')],
    ['blog', ok('html', 'blog index')],
    ['blog/2020', ok('html', 'blog 2020')],
    ['docs/guide', ok('html', 'guide')],
    ['Page.HTML', ok('other', 'upper-case extension')],
    ['index.htm', ok('other', 'htm')],
    ['README', ok('html', 'readme')],
    ['docs.old/notes', ok('other', 'old notes')],
    ['notes.', ok('other', 'dot at end')],
    ['.well-known/security.txt', ok('other', 'contact')],
    ['my%20page', ok('html', 'percent')],
    ['caf\u00e9', ok('html', 'accented name')],
    ['about.html', notFound],
    ['index', notFound],
    ['index.html', notFound],
    ['blog/', notFound],
    ['blog/index.html', notFound],
    ['About', notFound],
    ['my page', notFound],
    ['pipe', notFound],
  ];
  for (const [target, expected] of cases) {
    assert.deepStrictEqual(await get(server.port, target), expected, `target "${target}"`);
  }
});

test('with fileAddresses a page is also found by its file, and a folder asked without its slash is sent to it', async () => {
  const moved = (location) => Buffer.from(`HTTP/1.1 301\r\nLocation:${location}\r\nCache-Control:no-cache\r\n\r\n`);
  const site = await startServer({
    tree,
    call: `'use strict';
      const records = [];
      serve({ 'docs/guide.html': () => 'a route first', 'records': () => JSON.stringify(records) },
            { fileAddresses: true, onResponse: (r) => records.push([r.target, r.status, r.bytes]) });`,
  });
  try {
    const cases = [
      ['', ok('html', 'root page')],
      ['index.html', ok('html', 'root page')],
      ['about', ok('html', 'about page')],
      ['about.html', ok('html', 'about page')],
      ['blog', moved('/blog/')],
      ['blog/', ok('html', 'blog index')],
      ['blog/index.html', ok('html', 'blog index')],
      ['blog/2020', moved('/blog/2020/')],
      ['blog/2020/index.html', ok('html', 'blog 2020')],
      ['docs/guide.html', ok('html', 'a route first')],
      ['docs/guide', ok('html', 'guide')],
      ['Page.HTML', ok('other', 'upper-case extension')],
      ['css/site.css', ok('css', 'body{}')],
      ['index.htm', ok('other', 'htm')],
      ['about.html?v=1', notFound],
      ['About.html', notFound],
      ['missing.html', notFound],
      ['missing/', notFound],
      ['blog//', notFound],
      ['css/', notFound],
    ];
    for (const [target, expected] of cases) {
      assert.deepStrictEqual(await get(site.port, target), expected, `target "${target}"`);
    }
    const listed = (await get(site.port, 'records')).toString();
    const records = JSON.parse(listed.slice(listed.indexOf('\r\n\r\n') + 4));
    assert.deepStrictEqual(
      records.filter(([, status]) => status === 301),
      [
        ['/blog', 301, moved('/blog/').length],
        ['/blog/2020', 301, moved('/blog/2020/').length],
      ],
    );
  } finally {
    site.stop();
  }
});

test('each extension gets its content type and cache rule', async () => {
  const cases = [
    ['css/site.css', ok('css', 'body{}')],
    ['css/site.min.css', ok('css', 'b{}')],
    ['app.js', ok('js', 'run()')],
    ['img/logo.svg', ok('svg', '<svg/>')],
    ['lib/app.mjs', ok('js', 'export {}')],
    ['data.json', ok('json', '{}')],
    ['answer.wasm', ok('wasm', tree['answer.wasm'])],
    ['logo.SVG', ok('other', 'upper-case svg')],
    ['empty', ok('html', '')],
    ['nul.txt', ok('other', 'a\u0000b')],
  ];
  for (const [target, expected] of cases) {
    assert.deepStrictEqual(await get(server.port, target), expected, target);
  }
  assert.strictEqual(notFound.length, 16);
});

test('binary and large files are sent whole, byte for byte', async () => {
  assert.deepStrictEqual(await get(server.port, 'logo.png'), ok('other', binary));
  const response = await get(server.port, 'large.bin');
  assert.strictEqual(response.length, ok('other', large).length);
  assert.ok(response.equals(ok('other', large)));
});

test('the target is the path between the first "/" and the next space', async () => {
  const cases = [
    ['GET / HTTP/1.1\r\nHost: x\r\n\r\n', ok('html', 'root page')],
    ['HEAD /about HTTP/1.1\r\n\r\n', ok('html', 'about page')],
    ['POST /blog HTTP/1.1\r\nContent-Length: 0\r\n\r\n', ok('html', 'blog index')],
    ['GET //about HTTP/1.1\r\n\r\n', notFound],
    ['GET /about?x=1 HTTP/1.1\r\n\r\n', notFound],
    ['GET /about\t HTTP/1.1\r\n\r\n', ok('html', 'about page')],
    ['GET /\tabout HTTP/1.1\r\n\r\n', notFound],
    ['GET http://host/about HTTP/1.1\r\n\r\n', notFound],
    ['GET /caf\u00e9 HTTP/1.1\r\n\r\n', ok('html', 'accented name')],
    ['OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n', notFound],
    ['', ok('html', 'root page')],
    ['GET /about', ok('html', 'about page')],
  ];
  for (const [request, expected] of cases) {
    const response = await rawRequest(server.port, request, { endAfterSend: true });
    assert.deepStrictEqual(response, expected, JSON.stringify(request));
  }
});

test('the listener takes connections on any local address, not only 127.0.0.1', async () => {
  // 127.0.0.2 is loopback too, but only a listener on 0.0.0.0 answers there.
  assert.deepStrictEqual(await get(server.port, 'about', { host: '127.0.0.2' }), ok('html', 'about page'));
});

// The size from which a page's whole response goes into the memory file, as
// src/page_storage.h sets it.
function memoryFileThreshold() {
  const header = fs.readFileSync(path.join(__dirname, '..', '..', 'src', 'page_storage.h'), 'utf8');
  const factors = /memory_file_threshold = ([\d *]+);/.exec(header)[1].split('*');
  return factors.reduce((product, factor) => product * Number(factor), 1);
}

// The server's memory files, by the links of its descriptors.
const memoryFiles = (pid) => descriptorList(pid).filter((d) => /:\/memfd:/.test(d));

test('pages from the threshold on share one memory file, none when POCKET_SERVE_NO_MEMFD=1, and all are sent the same', async () => {
  const threshold = memoryFileThreshold();
  const header = ok('other', '').length;
  const pages = {
    'below.bin': crypto.randomBytes(threshold - header - 1),
    'at.bin': crypto.randomBytes(threshold - header),
    'two.bin': crypto.randomBytes(2 * threshold),
    'large.bin': large,
    'small.txt': 'small',
  };
  const cases = [
    ['memory files', { POCKET_SERVE_NO_MEMFD: undefined }, 1],
    ['forced off', { POCKET_SERVE_NO_MEMFD: '1' }, 0],
    ['any other value', { POCKET_SERVE_NO_MEMFD: '0' }, 1],
  ];
  const small = { 'below.bin': pages['below.bin'], 'small.txt': pages['small.txt'] };
  cases.push(['only pages below the threshold', { POCKET_SERVE_NO_MEMFD: undefined }, 0, small]);
  for (const [name, variables, count, tree = pages] of cases) {
    const env = { ...process.env, ...variables };
    for (const [key, value] of Object.entries(variables)) if (value === undefined) delete env[key];
    const each = await startServer({ tree, env });
    try {
      for (const [file, body] of Object.entries(tree)) {
        const response = await get(each.port, file);
        assert.ok(response.equals(ok('other', body)), `${name}: ${file}`);
      }
      assert.strictEqual(memoryFiles(each.pid).length, count, `${name}: ${memoryFiles(each.pid)}`);
    } finally {
      each.stop();
    }
  }
});

test('the memory file takes no write from another process, and the pages served stay as they were', async () => {
  const [entry] = memoryFiles(server.pid);
  assert.ok(entry, 'the large page is in a memory file');
  const link = `/proc/${server.pid}/fd/${entry.split(':')[0]}`;
  // Another process of the same user can open the file through /proc; what it
  // writes, grows or cuts must not reach the next answer.
  const fd = fs.openSync(link, 'r+');
  try {
    assert.throws(() => fs.writeSync(fd, '<script>', 0), { code: 'EPERM' });
    assert.throws(() => fs.ftruncateSync(fd, 10), { code: 'EPERM' });
    assert.throws(() => fs.ftruncateSync(fd, 2 * large.length), { code: 'EPERM' });
  } finally {
    fs.closeSync(fd);
  }
  assert.ok((await get(server.port, 'large.bin')).equals(ok('other', large)));
});
