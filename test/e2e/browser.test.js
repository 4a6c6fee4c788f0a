'use strict';
// The example site in a real browser: Debian's Chromium, headless, driven by
// playwright-core, against the add-on serving examples/ through the launcher.
// Chromium opens speculative connections and drops them unused, which the
// one-connection-at-a-time server must live through; with a regular profile
// it also keeps spare connections open that it may never use (the last
// test).
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { setTimeout: sleep } = require('node:timers/promises');
const { launch } = require('../../lib/launcher');
const { chromiumFlags, chromiumPath, browserTestsSkipped } = require('../support/browser');
const { get } = require('../../support/client');
const { ok } = require('../../support/responses');
const { startServer } = require('../../support/server');
const { deadlines, overBound } = require('../../support/deadlines');
const { serverSides } = require('../../support/proc');

if (browserTestsSkipped(__filename)) return;

const root = path.join(__dirname, '..', '..');
const examples = path.join(root, 'examples');
const outputDir = path.join(root, 'test-output');

let executablePath;
let server;
let browser;
let page;
const failedRequests = [];
const pageErrors = [];

before(async () => {
  executablePath = chromiumPath();
  const { chromium } = require('playwright-core');
  server = await launch({ cwd: examples, routes: path.join(examples, 'routes.js'), stderr: 'pipe' });
  browser = await chromium.launch({ executablePath, headless: true, args: chromiumFlags, timeout: 60000 });
  page = await browser.newPage({ viewport: { width: 800, height: 600 } });
  page.setDefaultTimeout(30000);
  page.on('requestfailed', (request) => failedRequests.push(`${request.url()}: ${request.failure()?.errorText}`));
  page.on('pageerror', (error) => pageErrors.push(error.message));
  fs.mkdirSync(outputDir, { recursive: true });
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

test('the start page shows its stylesheet, image and the answers of its script', async () => {
  await page.goto(server.url);
  assert.strictEqual(await page.title(), 'pocket-serve example');

  const styles = await page.evaluate(() => ({
    header: getComputedStyle(document.querySelector('header')).backgroundColor,
    body: getComputedStyle(document.body).backgroundColor,
  }));
  assert.deepStrictEqual(styles, { header: 'rgb(0, 128, 128)', body: 'rgb(240, 248, 248)' });

  await page.waitForFunction(() => !document.getElementById('greeting').textContent.startsWith('('));
  const time = await page.textContent('#time');
  assert.match(time, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  assert.ok(Math.abs(Date.parse(time) - Date.now()) < 60000, `server clock ${time}`);
  assert.strictEqual(await page.textContent('#greeting'), 'Hello, browser!');

  const image = await page.$eval('#logo', (img) => ({ complete: img.complete, width: img.naturalWidth }));
  assert.deepStrictEqual(image, { complete: true, width: 64 });

  await page.screenshot({ path: path.join(outputDir, 'browser-start-page.png'), fullPage: true });
});

test('a page in a subfolder loads from a link on the start page', async () => {
  await page.goto(server.url);
  await Promise.all([page.waitForURL(`${server.url}docs`), page.click('a[href="/docs"]')]);
  assert.strictEqual(await page.textContent('#docs-title'), 'How this site is laid out');
  const headerColour = await page.$eval('header', (h) => getComputedStyle(h).backgroundColor);
  assert.strictEqual(headerColour, 'rgb(0, 128, 128)');
  await page.screenshot({ path: path.join(outputDir, 'browser-docs-page.png'), fullPage: true });
});

// The four kinds of file a browser refuses unless their Content-Type names
// them. answer.wasm is 39 bytes written by hand: one function type () -> i32,
// one function of that type exported as "answer", whose body is i32.const 42.
test('the browser shows an SVG image and runs a module script, a JSON module and WebAssembly', async () => {
  await page.goto(`${server.url}formats`);
  await page.waitForFunction(
    () =>
      document.getElementById('svg-logo').complete &&
      ['module', 'json', 'wasm'].every((id) => !document.getElementById(id).textContent.startsWith('(')),
  );
  const seen = await page.evaluate(() => ({
    svgWidth: document.getElementById('svg-logo').naturalWidth,
    module: document.getElementById('module').textContent,
    json: document.getElementById('json').textContent,
    wasm: document.getElementById('wasm').textContent,
  }));
  assert.deepStrictEqual(seen, {
    svgWidth: 64,
    module: 'Hello from a module, browser!',
    json: 'svg, mjs, json, wasm',
    wasm: '42',
  });
  await page.screenshot({ path: path.join(outputDir, 'browser-formats-page.png'), fullPage: true });
});

test('after the browser is done the server still answers a plain request', async () => {
  assert.deepStrictEqual(failedRequests, []);
  assert.deepStrictEqual(pageErrors, []);
  await browser.close();
  browser = undefined;
  const index = fs.readFileSync(path.join(examples, 'static', 'index.html'));
  assert.deepStrictEqual(await get(server.port, ''), ok('html', index));
  assert.strictEqual(server.child.exitCode, null);
});

// The longest a page load or a poll may take while Chromium holds spare
// connections: what the server gives one that sends nothing once another
// waits (contended_first_byte), and a margin for a loaded or emulated
// machine (where a page load alone may pass a second). A connection the
// server waited on for its request deadline would take far longer.
const heldUpBoundMs = deadlines.contended_first_byte + 4000;
if (heldUpBoundMs >= deadlines.request_deadline) throw new Error('the margin hides the request deadline');

test('with a regular profile the spare connections Chromium keeps hold no one up', async (t) => {
  const { chromium } = require('playwright-core');
  const style = fs.readFileSync(path.join(examples, 'static', 'style.css'));
  const logo = fs.readFileSync(path.join(examples, 'static', 'logo.svg'));
  const resources = '<link rel="stylesheet" href="/style.css"><img src="/logo.svg">';
  const plainPage = (title) => `<!doctype html><title>${title}</title>${resources}`;
  const site = await startServer({
    tree: {
      'index.html': plainPage('first'),
      'second.html': plainPage('second'),
      'style.css': style,
      'logo.svg': logo,
    },
    // The page that preconnects to the same server under its other name.
    routes: `module.exports = {
      'ping': () => 'pong',
      'preconnect/*': (origin) => '<!doctype html><title>preconnect</title>' +
        '<link rel="preconnect" href="http://' + origin + '">' + ${JSON.stringify(resources)},
    };`,
  });
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'pocket-serve-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath,
    headless: true,
    args: chromiumFlags,
    timeout: 60000,
  });
  // A second client asking every 100 ms; stop() resolves to its waits.
  const startPolling = () => {
    let polling = true;
    const waits = [];
    const done = (async () => {
      while (polling) {
        const started = Date.now();
        const answer = await get(site.port, 'ping', { timeoutMs: 20000 }).catch((error) => error);
        if (!ok('html', 'pong').equals(answer)) throw new Error(`the polling client got ${answer}`);
        waits.push(Date.now() - started);
        await sleep(100);
      }
    })();
    return { stop: () => ((polling = false), done.then(() => waits)) };
  };
  const waits = [];
  let poller;
  try {
    const tab = context.pages()[0] || (await context.newPage());
    const failed = [];
    tab.on('requestfailed', (request) => failed.push(`${request.url()}: ${request.failure()?.errorText}`));
    poller = startPolling();
    const visit = async (url, title) => {
      const started = Date.now();
      await tab.goto(url, { waitUntil: 'load', timeout: 30000 });
      const took = Date.now() - started;
      assert.strictEqual(await tab.title(), title);
      assert.ok(took < heldUpBoundMs, `${url} took ${took} ms to load`);
    };

    const here = `http://127.0.0.1:${site.port}`;
    const other = `http://localhost:${site.port}`;
    // The connections the server holds back, having received nothing on
    // them, after up to `ms`.
    const heldWithin = async (ms) => {
      const deadline = Date.now() + ms;
      for (;;) {
        const held = [...serverSides(site.port)].filter(([, state]) => state === '03').map(([client]) => client);
        if (held.length > 0 || Date.now() >= deadline) return held;
        await sleep(50);
      }
    };
    // Chromium opens a spare connection when its own heuristics say so, now
    // and then not on the first visits: the pages are loaded again, a
    // bounded number of times, until it holds one.
    const rounds = 5;
    let held = [];
    for (let round = 0; round < rounds && held.length === 0; round++) {
      await visit(`${here}/preconnect/localhost:${site.port}`, 'preconnect');
      await visit(`${here}/`, 'first');
      await visit(`${here}/second`, 'second');
      held = await heldWithin(500);
    }
    assert.ok(held.length > 0, `Chromium kept no spare connection in ${rounds} rounds of visits`);

    // Past the idle hold the server takes the spare connections and closes
    // them; the poller must not notice.
    await sleep(3000);
    const afterHold = serverSides(site.port);
    const stillHeld = held.filter((client) => ['01', '03'].includes(afterHold.get(client)));
    assert.deepStrictEqual(stillHeld, [], 'spare connections the server still holds');

    // Chromium finds its spare connection to the other name closed and
    // loads the page over new ones (the poller rests meanwhile, so that every
    // new connection is the browser's).
    waits.push(...(await poller.stop()));
    const before = serverSides(site.port);
    await visit(`${other}/`, 'first');
    const fresh = [...serverSides(site.port).keys()].filter((client) => !before.has(client));
    // A slow server (a sanitizer build, emulation) may see Chromium take a
    // connection it had opened before the snapshot; the page must load all
    // the same.
    if (fresh.length === 0) t.diagnostic('the page under the other name came over a connection opened before');
    assert.deepStrictEqual(failed, []);

    poller = startPolling();
    await sleep(1500);
    waits.push(...(await poller.stop()));
    poller = undefined;
    const median = [...waits].sort((x, y) => x - y)[Math.floor(waits.length / 2)];
    assert.ok(
      Math.max(...waits) <= heldUpBoundMs,
      overBound('the longest poll', Math.max(...waits), heldUpBoundMs, median) + ' (the median poll)',
    );
  } finally {
    await poller?.stop().catch(() => {});
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
    await site.stop();
  }
});

// A generated site as its generators write them: pages named by their files,
// linked relatively, and a folder whose index page links its own assets.
const book = {
  'index.html':
    '<!doctype html><title>Book</title><link rel="stylesheet" href="book.css">' +
    '<a id="first" href="chapter-1.html">One</a> <a id="guide" href="guide/">Guide</a>',
  'chapter-1.html':
    '<!doctype html><title>One</title><link rel="stylesheet" href="book.css">' +
    '<a id="next" href="chapter-2.html">Two</a> <a id="home" href="index.html">Home</a>',
  'chapter-2.html':
    '<!doctype html><title>Two</title><link rel="stylesheet" href="./book.css">' +
    '<a id="next" href="guide/index.html">Guide</a>',
  'book.css': 'body { background: rgb(1, 2, 3); }',
  'guide/index.html':
    '<!doctype html><title>Guide</title><link rel="stylesheet" href="../book.css">' +
    '<link rel="stylesheet" href="guide.css"><img id="logo" src="logo.svg"><p id="ready">no</p>' +
    '<script src="guide.js"></script><a id="back" href="../chapter-1.html">One</a>',
  'guide/guide.css': 'p { color: rgb(4, 5, 6); }',
  'guide/logo.svg': '<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"/>',
  'guide/guide.js': "document.getElementById('ready').textContent = 'yes';",
};

// A page of its own browser, with every answer's status by path (the
// browser's own favicon request left out) and every failed request.
async function bookPage() {
  const { launchChromium } = require('../support/browser');
  const own = await launchChromium();
  const tab = await own.newPage();
  tab.setDefaultTimeout(30000);
  const answers = [];
  const failed = [];
  tab.on('response', (response) => {
    const { pathname } = new URL(response.url());
    if (pathname !== '/favicon.ico') answers.push([pathname, response.status()]);
  });
  tab.on('requestfailed', (request) => failed.push(request.url()));
  return { tab, answers, failed, close: () => own.close() };
}

test('a generated site: with fileAddresses every page and asset loads by its relative links', async () => {
  const site = await startServer({ tree: book, host: '127.0.0.1', fileAddresses: true });
  const { tab, answers, failed, close } = await bookPage();
  try {
    const background = () => tab.evaluate(() => getComputedStyle(document.body).backgroundColor);
    const follow = async (selector, pathname, title) => {
      await Promise.all([tab.waitForURL(new URL(pathname, site.url).href), tab.click(selector)]);
      assert.strictEqual(await tab.title(), title);
      assert.strictEqual(await background(), 'rgb(1, 2, 3)', pathname);
    };
    const guideLoaded = async () => {
      await tab.waitForFunction(() => document.getElementById('ready').textContent === 'yes');
      assert.strictEqual(await tab.$eval('p', (p) => getComputedStyle(p).color), 'rgb(4, 5, 6)');
      assert.strictEqual(await tab.$eval('#logo', (img) => img.naturalWidth), 8);
    };
    await tab.goto(site.url);
    await follow('#first', '/chapter-1.html', 'One');
    await follow('#next', '/chapter-2.html', 'Two');
    await follow('#next', '/guide/index.html', 'Guide');
    await guideLoaded();
    await follow('#back', '/chapter-1.html', 'One');
    await follow('#home', '/index.html', 'Book');
    await follow('#guide', '/guide/', 'Guide');
    // The folder asked without its slash is sent to it.
    await tab.goto(new URL('guide', site.url).href);
    assert.strictEqual(tab.url(), new URL('guide/', site.url).href);
    await guideLoaded();
    assert.deepStrictEqual(failed, []);
    const wrong = answers.filter(([pathname, status]) => status !== (pathname === '/guide' ? 301 : 200));
    assert.deepStrictEqual(wrong, []);
    assert.ok(answers.some(([pathname, status]) => pathname === '/guide' && status === 301));
  } finally {
    await close();
    await site.stop();
  }
});

test('the same generated site without fileAddresses keeps the addresses of the keys: 404s', async () => {
  const site = await startServer({ tree: book, host: '127.0.0.1' });
  const { tab, answers, close } = await bookPage();
  try {
    // The folder's page opens at its key, its relative assets resolving
    // beside it instead of in it.
    await tab.goto(new URL('guide', site.url).href);
    assert.strictEqual(await tab.title(), 'Guide');
    assert.strictEqual(await tab.textContent('#ready'), 'no');
    // And a link to a page by its file finds nothing.
    await Promise.all([tab.waitForEvent('response', (r) => r.url().endsWith('/chapter-1.html')), tab.click('#back')]);
    assert.deepStrictEqual(answers.sort(), [
      ['/book.css', 200],
      ['/chapter-1.html', 404],
      ['/guide', 200],
      ['/guide.css', 404],
      ['/guide.js', 404],
      ['/logo.svg', 404],
    ]);
  } finally {
    await close();
    await site.stop();
  }
});

// The fixture sites (test/fixtures/sites/, shaped as generators and authors
// write them) served by the command's folder mode, as a user serves a folder
// of files: a crawl of every link from the home page, in Chromium, finds
// every page with its stylesheets, scripts and images, downloads nothing,
// and meets a 404 only on the links that are broken in the site itself.
const fixtureSites = path.join(__dirname, '..', 'fixtures', 'sites');
const crawled = [
  { name: 'hand-written', pages: 10 },
  { name: 'folder-pages', pages: 5, broken: ['/missing/'] },
  { name: 'html-links-app', pages: 4 },
  { name: 'dotted-names', pages: 6 },
  { name: 'general-index', pages: 7 },
  { name: 'history-app', flags: ['--fallback', 'index.html'], pages: 3 },
];

// A tab of its own browser on the site the command serves in folder mode,
// with every answer (the browser's own favicon request left out), every
// failed request and every download.
async function folderModeTab(name, flags = []) {
  const { runCommand, portOf } = require('../support/command');
  const run = runCommand([path.join(fixtureSites, name), '-q', ...flags]);
  const [address] = await run.listening;
  const { tab, answers, failed, close } = await bookPage();
  const downloads = [];
  tab.on('download', (download) => downloads.push(download.url()));
  const stop = async () => {
    await close();
    run.child.kill('SIGINT');
    await run.exited;
  };
  return { origin: `http://127.0.0.1:${portOf(address)}`, tab, answers, failed, downloads, stop };
}

for (const { name, flags, pages, broken = [] } of crawled) {
  test(`folder mode: a crawl of the ${name} site shows every page and loads every asset`, async () => {
    const site = await folderModeTab(name, flags);
    const { tab, answers, failed, downloads } = site;
    try {
      const seen = new Set(['/']);
      const queue = ['/'];
      const opened = [];
      while (queue.length > 0 && opened.length < 40) {
        const address = queue.shift();
        const response = await tab.goto(site.origin + address, { waitUntil: 'load' });
        opened.push([address, response.status()]);
        if (!response.headers()['content-type'].startsWith('text/html')) continue;
        const links = await tab.$$eval('a[href]', (anchors) => anchors.map((a) => a.href));
        for (const link of links) {
          const url = new URL(link);
          if (url.origin !== site.origin) continue;
          const next = url.pathname + url.search;
          if (!seen.has(next)) {
            seen.add(next);
            queue.push(next);
          }
        }
      }
      const wrong = opened.filter(([address, status]) => status !== (broken.includes(address) ? 404 : 200));
      assert.deepStrictEqual(wrong, [], name);
      assert.strictEqual(opened.length - broken.length, pages, `${name}: ${opened.map(([a]) => a).join(' ')}`);
      // Every asset a page uses loads (a 301 to a folder is followed).
      const assetsWrong = answers.filter(
        ([pathname, status]) => status !== 200 && status !== 301 && !broken.includes(pathname),
      );
      assert.deepStrictEqual(assetsWrong, [], name);
      assert.deepStrictEqual([failed, downloads], [[], []], name);
    } finally {
      await site.stop();
    }
  });
}

test('folder mode: a click tour of the history-routed app, reloads included, stays in the app', async () => {
  const site = await folderModeTab('history-app', ['--fallback', 'index.html']);
  const { tab, failed, downloads } = site;
  try {
    const view = () => tab.textContent('#view');
    await tab.goto(`${site.origin}/`);
    assert.strictEqual(await view(), 'Home');
    for (const [label, pathname] of [
      ['Settings', '/settings'],
      ['User 42', '/users/42'],
    ]) {
      await tab.click(`text=${label}`);
      assert.strictEqual(new URL(tab.url()).pathname, pathname);
      assert.strictEqual(await view(), label);
      // A reload asks the server for the app's own address.
      const reloaded = await tab.reload({ waitUntil: 'load' });
      assert.strictEqual(reloaded.status(), 200);
      await tab.waitForFunction((text) => document.getElementById('view').textContent === text, label);
    }
    await tab.goBack();
    assert.strictEqual(await view(), 'Settings');
    assert.strictEqual(await tab.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(1, 2, 3)');
    assert.deepStrictEqual([failed, downloads], [[], []]);
  } finally {
    await site.stop();
  }
});

test('folder mode: a click tour of the hand-written site opens each link of its home page', async () => {
  const site = await folderModeTab('hand-written');
  const { tab, failed, downloads } = site;
  try {
    await tab.goto(`${site.origin}/`);
    const labels = await tab.$$eval('a', (anchors) => anchors.map((a) => a.textContent));
    const titles = [];
    for (const label of labels.filter((text) => text !== 'robots')) {
      await Promise.all([tab.waitForNavigation({ waitUntil: 'load' }), tab.click(`a:text-is("${label}")`)]);
      titles.push(await tab.title());
      assert.strictEqual(
        await tab.evaluate(() => getComputedStyle(document.body).backgroundColor),
        'rgb(1, 2, 3)',
        label,
      );
      await tab.goBack({ waitUntil: 'load' });
    }
    assert.deepStrictEqual(titles, ['About', 'Blog', 'First post', 'Notes', 'Café']);
    assert.strictEqual(await tab.$eval('img', (img) => img.naturalWidth), 1);
    assert.deepStrictEqual([failed, downloads], [[], []]);
  } finally {
    await site.stop();
  }
});
