'use strict';
// A static site end to end: which request finds which file, and the exact
// bytes of every kind of response.
const test = require('node:test');
const assert = require('node:assert');
const crypto = require('node:crypto');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { makeSite, startServer, expectStartFailure } = require('../../support/server');
const { rawRequest, get } = require('../../support/client');
const { kinds, ok, okAs, moved, notFound } = require('../../support/responses');
const { descriptorList } = require('../../support/proc');
const { sizes } = require('../../support/sizes');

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
  'struct.Vec.html': 'dotted page',
  'v1.2/notes.html': 'notes of 1.2',
  'v1.2/README': 'readme of 1.2',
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
    // A page is HTML whatever its key holds; another file takes its key's type.
    ['struct.Vec', ok('html', 'dotted page')],
    ['v1.2/notes', ok('html', 'notes of 1.2')],
    ['v1.2/README', ok('other', 'readme of 1.2')],
    ['struct.Vec.html', notFound],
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

test('with fileAddresses files are found by their own paths, decoded once, and a folder is sent its slash', async () => {
  const site = await startServer({
    tree: {
      ...tree,
      'genindex.html': 'general index',
      'blog.html': 'blog page',
      'blog/post-1.html': 'post one',
      'my notes.html': 'spaced name',
      '100%/index.html': 'percent folder',
      'a#b/index.html': 'hash folder',
      'what?/index.html': 'question folder',
      'x/index.html': 'x folder',
    },
    call: `'use strict';
      const records = [];
      serve({ 'docs/guide.html': () => 'a route first', 'raw/*': (t) => t, 'records': () => JSON.stringify(records) },
            { fileAddresses: true, onResponse: (r) => records.push([r.target, r.status, r.bytes]) });`,
  });
  try {
    const cases = [
      ['', ok('html', 'root page')],
      ['index.html', ok('html', 'root page')],
      ['index', ok('html', 'root page')],
      ['about', ok('html', 'about page')],
      ['about.html', ok('html', 'about page')],
      ['about/', notFound],
      ['about.html?ref=home', ok('html', 'about page')],
      ['about?ref=home', ok('html', 'about page')],
      // The page of that name before the folder; the folder by its slash.
      ['blog', ok('html', 'blog page')],
      ['blog.html', ok('html', 'blog page')],
      ['blog/', ok('html', 'blog index')],
      ['blog/index.html', ok('html', 'blog index')],
      ['blog/post-1.html', ok('html', 'post one')],
      ['blog/post-1', ok('html', 'post one')],
      ['blog/2020', moved('/blog/2020/')],
      ['blog/2020?x=1', moved('/blog/2020/?x=1')],
      ['blog/2020/index.html', ok('html', 'blog 2020')],
      // Only a file named index.html is a folder's.
      ['genindex.html', ok('html', 'general index')],
      ['genindex', ok('html', 'general index')],
      ['struct.Vec.html', ok('html', 'dotted page')],
      ['v1.2/notes.html', ok('html', 'notes of 1.2')],
      ['v1.2/README', ok('other', 'readme of 1.2')],
      ['docs/guide.html', ok('html', 'a route first')],
      ['docs/guide', ok('html', 'guide')],
      ['raw/a%20b?c', ok('html', 'a%20b?c')],
      ['css/site.css?v=1.2', ok('css', 'body{}')],
      ['Page.HTML', ok('other', 'upper-case extension')],
      ['index.htm', ok('other', 'htm')],
      ['my%20notes.html', ok('html', 'spaced name')],
      ['my%20notes', ok('html', 'spaced name')],
      ['caf%C3%A9', ok('html', 'accented name')],
      ['caf%c3%a9', ok('html', 'accented name')],
      ['caf\u00e9', ok('html', 'accented name')],
      ['my%2520page', ok('html', 'percent')],
      ['my%20page', notFound],
      ['caf%C3', notFound],
      ['caf%FF', notFound],
      ['100%25', moved('/100%25/')],
      ['100%25/', ok('html', 'percent folder')],
      ['a%23b', moved('/a%23b/')],
      ['a%23b/', ok('html', 'hash folder')],
      ['what%3F?q=1', moved('/what%3F/?q=1')],
      ['what%3F/', ok('html', 'question folder')],
      ['x', moved('/x/')],
      ['About.html', notFound],
      ['missing.html', notFound],
      ['missing/', notFound],
      ['blog//', notFound],
      ['css/', notFound],
      ['..%2Fabout.html', notFound],
    ];
    for (const [target, expected] of cases) {
      assert.deepStrictEqual(await get(site.port, target), expected, `target "${target}"`);
    }
    const listed = (await get(site.port, 'records')).toString();
    const records = JSON.parse(listed.slice(listed.indexOf('\r\n\r\n') + 4));
    assert.deepStrictEqual(
      records.filter(([, status]) => status === 301).map(([target]) => target),
      ['/blog/2020', '/blog/2020?x=1', '/100%25', '/a%23b', '/what%3F?q=1', '/x'],
    );
  } finally {
    site.stop();
  }
});

test('cache and types: each changes its field of the stored files and the routes, and nothing else', async () => {
  const longLived = 'max-age=31536000,immutable';
  const files = {
    'index.html': 'home',
    'app.js': 'run()',
    'feed.xml': '<feed/>',
    'robots.txt': 'User-agent: *',
    'doc.pdf': '%PDF',
    'logo.png': binary,
    'photo.jpg': 'jpg',
    'anim.gif': 'gif',
    'pic.webp': 'webp',
    'pic.avif': 'avif',
    'favicon.ico': 'ico',
    'font.woff': 'woff',
    'font.woff2': 'woff2',
    'site.webmanifest': '{}',
    'song.mp3': 'mp3',
    'clip.mp4': 'mp4',
    'clip.webm': 'webm',
    'LOGO.PNG': 'upper',
    'tool.exe': 'exe',
  };
  const web = {
    'feed.xml': 'application/xml;charset=utf-8',
    'robots.txt': 'text/plain;charset=utf-8',
    'doc.pdf': 'application/pdf',
    'logo.png': 'image/png',
    'photo.jpg': 'image/jpeg',
    'anim.gif': 'image/gif',
    'pic.webp': 'image/webp',
    'pic.avif': 'image/avif',
    'favicon.ico': 'image/x-icon',
    'font.woff': 'font/woff',
    'font.woff2': 'font/woff2',
    'site.webmanifest': 'application/manifest+json;charset=utf-8',
    'song.mp3': 'audio/mpeg',
    'clip.mp4': 'video/mp4',
    'clip.webm': 'video/webm',
  };
  const routes = "module.exports = { 'api/*.json': () => '{}', 'img/*.png': () => 'png', 'api/time': () => 'now' };";
  const settings = [
    { name: 'neither', options: {} },
    { name: 'the defaults given', options: { cache: 'immutable', types: 'basic' } },
    { name: 'revalidate', options: { cache: 'revalidate' } },
    { name: 'web', options: { types: 'web' } },
    { name: 'both', options: { cache: 'revalidate', types: 'web' } },
  ];
  for (const { name, options } of settings) {
    const site = await startServer({ tree: files, routes, ...options });
    try {
      const cacheOf = (cache) => (options.cache === 'revalidate' ? 'no-cache' : cache);
      const typeOf = (file) =>
        options.types === 'web' && web[file] ? web[file] : kinds[file.endsWith('.js') ? 'js' : 'other'].type;
      const cases = [
        ['', okAs(kinds.html.type, 'no-cache', 'home')],
        ['api/time', okAs(kinds.html.type, 'no-cache', 'now')],
        ['api/x.json', okAs(kinds.json.type, cacheOf(longLived), '{}')],
        ['img/a.png', okAs(typeOf('logo.png'), cacheOf(longLived), 'png')],
        ...Object.entries(files)
          .filter(([file]) => file !== 'index.html')
          .map(([file, body]) => [file, okAs(typeOf(file), cacheOf(longLived), body)]),
      ];
      for (const [target, expected] of cases) {
        assert.deepStrictEqual(await get(site.port, target), expected, `${name}: "${target}"`);
      }
      // The 404 and the 301 stay as they are.
      assert.deepStrictEqual(await get(site.port, 'missing'), notFound, name);
    } finally {
      site.stop();
    }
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

test('fallback answers the navigations that find nothing, notFound is the body of every 404', async () => {
  const files = { 'index.html': 'app shell', '404.html': 'lost page', 'about.html': 'about', 'app.js': 'run()' };
  const routes = "module.exports = { 'api/*': (x) => 'api ' + x };";
  const lost = Buffer.from(
    'HTTP/1.1 404\r\nContent-Type:text/html;charset=utf-8\r\nCache-Control:no-cache\r\n' +
      'X-Content-Type-Options:nosniff\r\n\r\nlost page',
  );
  const shell = ok('html', 'app shell');
  const document = 'Sec-Fetch-Dest: document\r\n';
  const request = (line, fields = '') => `${line} HTTP/1.1\r\nHost: 127.0.0.1\r\n${fields}\r\n`;
  // Each row: the request, then the answer with fallback and notFound, with
  // fallback alone, and with notFound alone.
  const cases = [
    [request('GET /settings/profile', document), shell, shell, lost],
    [request('HEAD /settings/profile', document), shell, shell, lost],
    [request('GET /settings?tab=2', document), shell, shell, lost],
    [request('GET /settings', 'Accept: text/html,application/xhtml+xml\r\n'), shell, shell, lost],
    [request('GET /settings', 'Accept: */*\r\n'), lost, notFound, lost],
    [request('GET /settings', 'Sec-Fetch-Dest: image\r\nAccept: text/html\r\n'), lost, notFound, lost],
    [request('GET /settings'), lost, notFound, lost],
    [request('POST /settings', `${document}Content-Length: 0\r\n`), lost, notFound, lost],
    [request('GET /missing.png', document), lost, notFound, lost],
    [request('GET /v1.2/missing.html', document), lost, notFound, lost],
    [request('GET /about', document), ok('html', 'about'), ok('html', 'about'), ok('html', 'about')],
    [request('GET /app.js'), ok('js', 'run()'), ok('js', 'run()'), ok('js', 'run()')],
    [request('GET /api/x', document), ok('html', 'api x'), ok('html', 'api x'), ok('html', 'api x')],
    [request('GET /', document), shell, shell, shell],
  ];
  const settings = [
    ['both', { fallback: 'index.html', notFound: '404.html' }],
    ['fallback alone', { fallback: 'index.html' }],
    ['notFound alone', { notFound: '404.html' }],
  ];
  for (const [column, [name, options]] of settings.entries()) {
    const site = await startServer({ tree: files, routes, ...options });
    try {
      for (const [bytes, ...expected] of cases) {
        assert.deepStrictEqual(
          await rawRequest(site.port, bytes),
          expected[column],
          `${name}: ${JSON.stringify(bytes)}`,
        );
      }
    } finally {
      site.stop();
    }
  }
});

test('a fallback or notFound that names no stored file ends serve with InvalidArg once the files are read', async () => {
  const files = { 'index.html': 'x', 'docs/404.html': 'y', 'folder/a': 'z' };
  const cases = [
    [{ fallback: 'index.htm' }, 'fallback must be the path of a file below static/, not "index.htm"'],
    [{ fallback: 'folder' }, 'fallback must be the path of a file below static/, not "folder"'],
    [{ notFound: '404.html' }, 'notFound must be the path of a file below static/, not "404.html"'],
    [{ notFound: '/docs/404.html' }, 'notFound must be the path of a file below static/, not "/docs/404.html"'],
    [{ fallback: '' }, 'fallback must be the path of a file below static/, not ""'],
  ];
  for (const [options, message] of cases) {
    const ended = await expectStartFailure({ tree: files, ...options });
    assert.deepStrictEqual([ended.message, ended.code], [message, 'InvalidArg'], JSON.stringify(options));
  }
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

// The server's memory files, by the links of its descriptors.
const memoryFiles = (pid) => descriptorList(pid).filter((d) => /:\/memfd:/.test(d));

test('pages from the threshold on share one memory file, none when POCKET_SERVE_NO_MEMFD=1, and all are sent the same', async () => {
  const threshold = sizes.memory_file_threshold;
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

test('the memory file takes no write from another process, and the pages served stay as they were', async (t) => {
  // A server of its own with memory files on, also when this run forces them off.
  const env = { ...process.env };
  delete env.POCKET_SERVE_NO_MEMFD;
  const server = await startServer({ tree: { 'large.bin': large }, env });
  t.after(() => server.stop());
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
