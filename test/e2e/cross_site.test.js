'use strict';
// What a page of another site can make Chromium send to a server on
// 127.0.0.1, vector by vector, and which of those run a route: by default
// none, with allowCrossSite naming a route only a navigation that opens that
// route, with allowCrossSite: true all of them. The other site is a server
// of this process under a name of its own (attacker.test); one run has it in
// the public address space, where Chromium itself blocks what it can. Other
// runs call the server by the spellings of its address that reach it but
// that Chromium counts as no loopback one (0.0.0.0, [::ffff:127.0.0.1]).
//
// A route appends to a file as it runs, so the file says how often a handler
// ran. Each row waits for the browser to be done with its request (answered,
// refused or blocked), then for the server to answer a request of the
// test's own: the server answers one connection at a time in the order they
// came, so by then every request the row made has been handled.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { launch } = require('../../lib/launcher');
const { makeSite } = require('../../support/server');
const { get } = require('../../support/client');
const { launchChromium, browserTestsSkipped } = require('../support/browser');

if (browserTestsSkipped(__filename)) return;

const attackerName = 'attacker.test';
// How long a row waits for the browser to be done with its request.
const settleMs = 15000;

const json = JSON.stringify;
// Speculation rules that make the browser fetch `target` (prefetch), or
// fetch and render it (prerender), with no click and no Referer.
const speculation = (kind) => (target) =>
  `<script type="speculationrules">${json({ [kind]: [{ source: 'list', urls: [target], referrer_policy: 'no-referrer' }] })}</script>`;
const form = (method, enctype, frame) => (target) =>
  `<form id="f" method="${method}" action="${target}" enctype="${enctype}" target="${frame}">` +
  '<input name="a" value="1"></form><script>document.getElementById("f").submit()</script>';

// Each vector: the attacker page's body, given the URL of the route to run;
// `click`: the test clicks #go (a user's click); `opens`: a top-level GET
// navigation, which allowCrossSite may let open a route.
const vectors = [
  { name: 'form POST urlencoded, _self', page: form('POST', 'application/x-www-form-urlencoded', '_self') },
  { name: 'form POST urlencoded, _blank', page: form('POST', 'application/x-www-form-urlencoded', '_blank') },
  { name: 'form POST text/plain, _self', page: form('POST', 'text/plain', '_self') },
  { name: 'form POST text/plain, _blank', page: form('POST', 'text/plain', '_blank') },
  { name: 'form POST multipart, _self', page: form('POST', 'multipart/form-data', '_self') },
  { name: 'form POST multipart, _blank', page: form('POST', 'multipart/form-data', '_blank') },
  { name: 'form GET', page: form('GET', 'application/x-www-form-urlencoded', '_self'), opens: true },
  { name: 'location=', page: (target) => `<script>location = ${json(target)}</script>`, opens: true },
  { name: 'meta refresh', page: (target) => `<meta http-equiv="refresh" content="0;url=${target}">`, opens: true },
  {
    name: 'window.open without a click',
    page: (target) => `<script>window.open(${json(target)})</script>`,
    opens: true,
  },
  {
    name: 'window.open on a click',
    page: (target) => `<button id="go" onclick='window.open(${json(target)})'>go</button>`,
    click: true,
    opens: true,
  },
  { name: 'link click', page: (target) => `<a id="go" href="${target}">go</a>`, click: true, opens: true },
  { name: 'iframe', page: (target) => `<iframe src="${target}"></iframe>` },
  { name: 'object', page: (target) => `<object data="${target}"></object>` },
  { name: 'embed', page: (target) => `<embed src="${target}">` },
  { name: 'img', page: (target) => `<img src="${target}">` },
  { name: 'script', page: (target) => `<script src="${target}"></script>` },
  { name: 'link rel=prefetch', page: (target) => `<link rel="prefetch" href="${target}">` },
  { name: 'sendBeacon', page: (target) => `<script>navigator.sendBeacon(${json(target)}, "a=1")</script>` },
  { name: 'fetch no-cors GET', page: (target) => `<script>fetch(${json(target)}, { mode: "no-cors" })</script>` },
  {
    name: 'fetch no-cors POST',
    page: (target) => `<script>fetch(${json(target)}, { mode: "no-cors", method: "POST", body: "a=1" })</script>`,
  },
  { name: 'WebSocket', page: (target) => `<script>new WebSocket(${json(target.replace(/^http:/, 'ws:'))})</script>` },
  { name: 'speculation rules prefetch', page: speculation('prefetch') },
  { name: 'speculation rules prerender', page: speculation('prerender') },
];

const slug = (name) =>
  name
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/-$/, '');

// A server on 127.0.0.1 with serve's `options`, whose routes note each run
// in its file: "api/open" as "open", any other "api/..." as the rest of its
// target without the query.
async function routeServer(options) {
  const dir = makeSite({ 'index.html': '<!doctype html><title>app</title>' });
  const runs = path.join(dir, 'runs');
  fs.writeFileSync(runs, '');
  fs.writeFileSync(
    path.join(dir, 'routes.js'),
    `const fs = require('node:fs');
const note = (what) => { fs.appendFileSync(${json(runs)}, what + '\\n'); return '<!doctype html><title>ran</title>'; };
module.exports = { 'api/open': () => note('open'), 'api/*': (rest) => note(rest.split('?')[0]) };`,
  );
  const server = await launch({
    cwd: dir,
    routes: path.join(dir, 'routes.js'),
    host: '127.0.0.1',
    stderr: 'pipe',
    ...options,
  });
  // How many times the route noted as `what` ran so far.
  server.runsOf = (what) =>
    fs
      .readFileSync(runs, 'utf8')
      .split('\n')
      .filter((line) => line === what).length;
  return server;
}

// A plain Node server for the other site's pages: /?vector=I&target=URL.
async function attackerServer() {
  const server = http.createServer((request, response) => {
    const query = new URL(request.url, 'http://x').searchParams;
    const vector = vectors[Number(query.get('vector'))];
    response.writeHead(vector ? 200 : 404, { 'content-type': 'text/html' });
    response.end(vector ? `<!doctype html><title>attacker</title>${vector.page(query.get('target'))}` : '');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return server;
}

let byDefault;
let openOnly;
let everything;
let localSite;
let publicSite;
let browser;

before(async () => {
  [byDefault, openOnly, everything, localSite, publicSite] = await Promise.all([
    routeServer({}),
    routeServer({ allowCrossSite: ['api/open'] }),
    routeServer({ allowCrossSite: true }),
    attackerServer(),
    attackerServer(),
  ]);
  browser = await launchChromium([
    `--host-resolver-rules=MAP ${attackerName} 127.0.0.1`,
    // Chromium takes the page's server for one on the internet.
    `--ip-address-space-overrides=127.0.0.1:${publicSite.address().port}=public`,
  ]);
});

after(async () => {
  await browser?.close();
  await Promise.all([byDefault, openOnly, everything].map((server) => server?.stop()));
  for (const site of [localSite, publicSite]) site?.close();
});

// Resolves once the browser is done with the request to a URL starting with
// `prefix` (answered, refused or blocked, a WebSocket's too), or after
// settleMs; resolves to what happened, for the messages.
function settled(context, page, prefix) {
  return new Promise((resolve) => {
    const ours = (request) => request.url().startsWith(prefix);
    const finished = (request) => ours(request) && done('answered');
    const failed = (request) => ours(request) && done(request.failure()?.errorText);
    const socket = (ws) => ws.url().startsWith(prefix.replace(/^http:/, 'ws:')) && ws.on('close', () => done('closed'));
    const timer = setTimeout(() => done('the browser was not done with the request'), settleMs);
    const done = (how) => {
      clearTimeout(timer);
      context.off('requestfinished', finished);
      context.off('requestfailed', failed);
      page.off('websocket', socket);
      resolve(how);
    };
    context.on('requestfinished', finished);
    context.on('requestfailed', failed);
    page.on('websocket', socket);
  });
}

// One run of every vector from the pages of `site` at `server`, one after
// the other in one tab: the vector aims at the route `api/<noted(v)>`, whose
// run notes `noted(v)`, and `expected(v)` is how many times it must run.
// `serverHost` is how the pages spell the server's address: 127.0.0.1, or
// another spelling that reaches it (0.0.0.0, [::ffff:127.0.0.1]), under
// which the server answers nothing.
async function runVectors(t, { site, server, noted, expected, serverHost = '127.0.0.1' }) {
  const siteUrl = `http://${attackerName}:${site.address().port}/`;
  const serverUrl = `http://${serverHost}:${server.port}/`;
  const answers = serverHost === '127.0.0.1';
  const pageOf = (vector, target) =>
    `${siteUrl}?vector=${vectors.indexOf(vector)}&target=${encodeURIComponent(target)}`;
  const context = await browser.newContext();
  try {
    const tab = await context.newPage();
    for (const vector of vectors) {
      await t.test(vector.name, async () => {
        const target = `${serverUrl}api/${noted(vector)}`;
        const before = server.runsOf(noted(vector));
        // The browser tells the URL as it writes it: [::ffff:7f00:1].
        const how = settled(context, tab, new URL(target).href);
        await tab.goto(pageOf(vector, target), { waitUntil: 'commit' });
        if (vector.click) await tab.click('#go');
        const outcome = await how;
        await get(server.port, '');
        // The windows the vector opened.
        await Promise.all(
          context
            .pages()
            .filter((page) => page !== tab)
            .map((page) => page.close()),
        );
        assert.strictEqual(server.runsOf(noted(vector)) - before, expected(vector), `runs of ${target} (${outcome})`);
      });
    }
    await t.test('a link to a stored page opens it', async () => {
      await tab.goto(
        pageOf(
          vectors.find((v) => v.name === 'link click'),
          serverUrl,
        ),
      );
      const [response] = await Promise.all([tab.waitForNavigation({ url: new URL(serverUrl).href }), tab.click('#go')]);
      assert.strictEqual(response.status(), answers ? 200 : 403);
      if (answers) assert.strictEqual(await tab.title(), 'app');
    });
    if (answers) {
      await t.test('speculation rules still prefetch a stored page, and the page opens from the prefetch', async () => {
        const prefetched = settled(context, tab, serverUrl);
        await tab.goto(
          pageOf(
            vectors.find((v) => v.name === 'speculation rules prefetch'),
            serverUrl,
          ),
        );
        assert.strictEqual(await prefetched, 'answered');
        await Promise.all([
          tab.waitForNavigation({ url: serverUrl }),
          tab.evaluate((url) => (location = url), serverUrl),
        ]);
        assert.strictEqual(await tab.title(), 'app');
        const delivery = await tab.evaluate(() => performance.getEntriesByType('navigation')[0].deliveryType);
        assert.strictEqual(delivery, 'navigational-prefetch');
      });
    }
  } finally {
    await context.close();
  }
}

// The runs side by side, each in a browser context of its own; each row of
// `runs` ([name, runVectors' options]) a subtest of `t`.
const runsSideBySide = (t, runs) =>
  Promise.all(runs.map(([name, options]) => t.test(name, (t) => runVectors(t, options))));
const none = () => 0;
const named = (v) => slug(v.name);

describe('Chromium, every vector of another site', { concurrency: true }, () => {
  test(
    'a page of another site runs no route by default, whatever it makes the browser send',
    { concurrency: true },
    (t) =>
      runsSideBySide(t, [
        [
          'from a local page',
          { site: localSite, server: byDefault, noted: (v) => `local-${named(v)}`, expected: none },
        ],
        [
          'from a page in the public address space',
          { site: publicSite, server: byDefault, noted: (v) => `public-${named(v)}`, expected: none },
        ],
        // Spellings of the server's address that Chromium counts as no
        // loopback one, so that it marks nothing cross-site.
        ...['0.0.0.0', '[::ffff:127.0.0.1]', '[::ffff:7f00:1]'].flatMap((serverHost) =>
          [
            ['local', localSite],
            ['public', publicSite],
          ].map(([where, site]) => [
            `from a ${where} page, at ${serverHost}`,
            {
              site,
              server: byDefault,
              serverHost,
              noted: (v) => `${where}-${slug(serverHost)}-${named(v)}`,
              expected: none,
            },
          ]),
        ),
      ]),
  );

  test(
    "with allowCrossSite: ['api/open'] a navigation of another site opens that route, and no other",
    { concurrency: true },
    (t) =>
      runsSideBySide(t, [
        [
          'aimed at api/open',
          { site: localSite, server: openOnly, noted: () => 'open', expected: (v) => (v.opens ? 1 : 0) },
        ],
        ['aimed at another route', { site: localSite, server: openOnly, noted: named, expected: none }],
      ]),
  );

  test('with allowCrossSite: true every vector of another site runs the route', (t) =>
    runVectors(t, { site: localSite, server: everything, noted: named, expected: () => 1 }));
});
