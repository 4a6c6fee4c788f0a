'use strict';
// The access key in real Chromium, with persistent profiles as a web view
// keeps one: opening the address the server gives lands on its page with
// the key gone from the address, and everything the page loads works
// (scripts classic and module, a style, an image, a worker, the icon, a
// credentialed manifest, fetch calls to routes); a profile without the
// cookie gets the 403; a page of another local server in the same profile,
// which the browser sends the cookie with (cookies are per host), runs no
// handler by any of the usual vectors, nor do speculation rules.
//
// The route "count" counts its calls; the test reads the count with the key
// as a bearer token. The server answers one connection at a time in the
// order they came, so once it has answered the test's own request every
// request a step made before has been handled.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launch } = require('../../lib/launcher');
const { makeSite, startServer } = require('../../support/server');
const { rawRequest } = require('../../support/client');
const { launchChromiumProfile, browserTestsSkipped } = require('../support/browser');

if (browserTestsSkipped(__filename)) return;

// How long a step waits for the browser to be done with its requests.
const settleMs = 15000;

const app = {
  'index.html': `<!doctype html><title>app</title>
    <link rel="stylesheet" href="style.css">
    <link rel="icon" href="icon.svg">
    <link rel="manifest" href="app.webmanifest" crossorigin="use-credentials">
    <img id="image" src="picture.svg">
    <script src="classic.js"></script>
    <script type="module" src="module.mjs"></script>`,
  'style.css': 'body { color: rgb(1, 2, 3); }',
  'icon.svg': '<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16"/>',
  'picture.svg': '<svg xmlns="http://www.w3.org/2000/svg" width="20" height="10"/>',
  'app.webmanifest': '{"name": "app", "start_url": "/"}',
  'classic.js': 'window.classicRan = true;',
  'part.mjs': 'export const part = "imported";',
  'module.mjs': `import { part } from './part.mjs';
    window.moduleRan = part;
    const worker = new Worker('worker.js');
    worker.onmessage = (event) => (window.workerSaid = event.data);
    fetch('count').then((answer) => answer.text()).then((text) => (window.fetched = text));`,
  'worker.js': "fetch('count').then((answer) => answer.text()).then((text) => postMessage(text));",
};

let server;
let profiles;
const records = [];
before(async () => {
  const dir = makeSite(app);
  fs.writeFileSync(
    path.join(dir, 'routes.js'),
    "let calls = 0; module.exports = { count: () => 'counted ' + ++calls, calls: () => String(calls) };",
  );
  server = await launch({
    cwd: dir,
    routes: path.join(dir, 'routes.js'),
    host: '127.0.0.1',
    token: true,
    types: 'web',
    stderr: 'pipe',
    onResponse: (record) => records.push(record),
  });
  profiles = fs.mkdtempSync(path.join(os.tmpdir(), 'pocket-serve-profiles-'));
});
after(() => {
  server?.stop();
  if (profiles) fs.rmSync(profiles, { recursive: true, force: true });
});

const calls = async () => {
  const answer = String(
    await rawRequest(server.port, `GET /calls HTTP/1.1\r\nAuthorization: Bearer ${server.token}\r\n\r\n`),
  );
  return Number(answer.split('\r\n\r\n')[1]);
};

test('the app profile, a profile without the cookie, and another local server in the app profile', async () => {
  const appProfile = await launchChromiumProfile(path.join(profiles, 'app'));
  try {
    const tab = await appProfile.newPage();
    await tab.goto(server.url);
    assert.strictEqual(tab.url(), `http://127.0.0.1:${server.port}/`);
    await tab.waitForFunction(() => window.workerSaid && window.fetched && window.moduleRan, null, {
      timeout: settleMs,
    });
    assert.strictEqual(await tab.evaluate(() => window.classicRan), true);
    assert.strictEqual(await tab.evaluate(() => window.moduleRan), 'imported');
    assert.match(await tab.evaluate(() => window.fetched), /^counted [12]$/);
    assert.match(await tab.evaluate(() => window.workerSaid), /^counted [12]$/);
    assert.strictEqual(await tab.evaluate(() => getComputedStyle(document.body).color), 'rgb(1, 2, 3)');
    assert.strictEqual(await tab.evaluate(() => document.getElementById('image').naturalWidth), 20);
    // The icon and the manifest are fetched as the browser sees fit: ask for
    // them as it does, with the page's own credentials.
    const fetchedStatus = (target, credentials) =>
      tab.evaluate(([t, c]) => fetch(t, { credentials: c }).then((answer) => answer.status), [target, credentials]);
    assert.strictEqual(await fetchedStatus('/icon.svg', 'same-origin'), 200);
    assert.strictEqual(await fetchedStatus('/app.webmanifest', 'include'), 200);
    // Without cookies a browser's request is a stranger's.
    assert.strictEqual(await fetchedStatus('/count', 'omit'), 403);
    // A reload runs the page's two calls again, with the cookie alone.
    await tab.reload();
    await tab.waitForFunction(() => window.workerSaid && window.fetched, null, { timeout: settleMs });
    assert.strictEqual(tab.url(), `http://127.0.0.1:${server.port}/`);
    const counted = await calls();
    assert.strictEqual(counted, 4);
    const own = records.filter((r) => r.status === 403 && r.target !== '/count');
    assert.deepStrictEqual(own, [], 'the app page had a request refused');
    assert.ok(!JSON.stringify(records).includes(server.token));

    // A page of another server on 127.0.0.1, opened in the same profile.
    const route = `http://127.0.0.1:${server.port}/count`;
    const json = JSON.stringify;
    const other = await startServer({
      tree: {
        'index.html': `<!doctype html><title>other</title>
          <img src="${route}">
          <iframe src="${route}"></iframe>
          <script src="${route}"></script>
          <link rel="prefetch" href="${route}">
          <script type="speculationrules">${json({ prefetch: [{ source: 'list', urls: [route] }] })}</script>
          <script>
            fetch(${json(route)}, { mode: 'no-cors', credentials: 'include' }).catch(() => {});
            fetch(${json(route)}, { credentials: 'include' }).catch(() => {});
            navigator.sendBeacon(${json(route)}, 'a=1');
            setTimeout(() => (document.title = 'sent'), 1000);
          </script>`,
        'go.html': `<!doctype html><script>location = ${json(route)}</script>`,
        'post.html': `<!doctype html><form id="f" method="POST" action="${route}"><input name="a"></form>
          <script>document.getElementById('f').submit()</script>`,
      },
      host: '127.0.0.1',
    });
    try {
      const page = await appProfile.newPage();
      await page.goto(`http://127.0.0.1:${other.port}/`);
      await page.waitForFunction(() => document.title === 'sent', null, { timeout: settleMs });
      for (const step of ['go', 'post']) {
        const [answer] = await Promise.all([
          page.waitForResponse(route, { timeout: settleMs }),
          // The navigation ends on the 403, which goto reports as its failure.
          page.goto(`http://127.0.0.1:${other.port}/${step}`).catch(() => {}),
        ]);
        assert.strictEqual(answer.status(), 403, step);
        assert.match(await answer.text(), /^A page of another site may not send requests/, step);
      }
      assert.strictEqual(await calls(), counted, 'a page of another local server ran a handler');
    } finally {
      await other.stop();
    }
  } finally {
    await appProfile.close();
  }

  const stranger = await launchChromiumProfile(path.join(profiles, 'stranger'));
  try {
    const tab = await stranger.newPage();
    const answer = await tab.goto(`http://127.0.0.1:${server.port}/`);
    assert.strictEqual(answer.status(), 403);
    assert.match(await tab.textContent('body'), /^This server answers only with the key it was started with/);
    assert.strictEqual(await tab.evaluate(() => fetch('/count').then((a) => a.status)), 403);
    assert.strictEqual((await tab.goto(`http://127.0.0.1:${server.port}/count`)).status(), 403);
    assert.strictEqual(await calls(), 4);
  } finally {
    await stranger.close();
  }
});
