'use strict';
// Who can reach a server on 127.0.0.1, in a real browser: a page that calls
// the server by a name of its own (as a rebinding page does) and a page of
// another site get a 403 and run no handler; the server's own pages, and a
// link followed from another site, work.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const { startServer } = require('../../support/server');
const { get } = require('../../support/client');
const { refusalText } = require('../../support/responses');
const { launchChromium, browserTestsSkipped } = require('../support/browser');

if (browserTestsSkipped(__filename)) return;

// The name a rebinding page would have: Chromium is told that it resolves
// to 127.0.0.1, as the page's own resolver would say once it has loaded.
const rebindName = 'rebind.test';

// A server on 127.0.0.1 whose route "count" counts its calls and "calls"
// tells how many there were.
function countingServer(options = '') {
  return startServer({
    tree: { 'index.html': '<!doctype html><title>app</title>' },
    call: `let calls = 0;
      serve({ 'count': () => 'counted ' + ++calls, 'calls': () => String(calls) },
        { host: '127.0.0.1'${options ? `, ${options}` : ''} });`,
  });
}

const callsOf = async (server) => (await get(server.port, 'calls')).toString().split('\r\n\r\n')[1];

let browser;
before(async () => {
  browser = await launchChromium([`--host-resolver-rules=MAP ${rebindName} 127.0.0.1`]);
});
after(async () => browser?.close());

// What a script of the page in `tab` gets when it reads `path` of its own
// origin.
const readOwn = (tab, path) =>
  tab.evaluate(async (p) => {
    const response = await fetch(p);
    return { status: response.status, text: await response.text() };
  }, path);

test('a page loaded under a rebinding name cannot read a route; the same page at 127.0.0.1 can', async () => {
  const server = await countingServer();
  const tab = await browser.newPage();
  try {
    const rebound = await tab.goto(`http://${rebindName}:${server.port}/`);
    assert.strictEqual(rebound.status(), 403);
    assert.deepStrictEqual(await readOwn(tab, '/count'), {
      status: 403,
      text: refusalText('host', rebindName),
    });
    assert.strictEqual(await callsOf(server), '0');

    const own = await tab.goto(`http://127.0.0.1:${server.port}/`);
    assert.strictEqual(own.status(), 200);
    assert.strictEqual(await tab.title(), 'app');
    assert.deepStrictEqual(await readOwn(tab, '/count'), { status: 200, text: 'counted 1' });
  } finally {
    await tab.close();
    await server.stop();
  }
});

test('a page of another site cannot run a handler with an image or a no-cors fetch, and its link opens only the routes allowed', async (t) => {
  // runs: whether the image and the fetch run the handler; opens: whether
  // the link does.
  for (const [name, options, runs, opens] of [
    ['by default', '', false, false],
    ["with allowCrossSite: ['count']", "allowCrossSite: ['count']", false, true],
    ['with allowCrossSite: true', 'allowCrossSite: true', true, true],
  ]) {
    await t.test(name, async () => {
      const server = await countingServer(options);
      const target = `http://127.0.0.1:${server.port}/count`;
      // localhost is another site than 127.0.0.1.
      const other = await startServer({
        tree: {
          'index.html': `<!doctype html><title>other</title>
            <img id="image" src="${target}">
            <a id="link" href="${target}">the app</a>
            <script>
              const image = new Promise((resolve) => {
                const img = document.getElementById('image');
                if (img.complete) resolve();
                img.onload = img.onerror = resolve;
              });
              const fetched = fetch('${target}', { mode: 'no-cors' }).catch(() => {});
              Promise.all([image, fetched]).then(() => (document.title = 'sent'));
            </script>`,
        },
      });
      const tab = await browser.newPage();
      try {
        await tab.goto(`http://localhost:${other.port}/`);
        await tab.waitForFunction(() => document.title === 'sent');
        assert.strictEqual(await callsOf(server), runs ? '2' : '0');

        await Promise.all([tab.waitForURL(target), tab.click('#link')]);
        const text = await tab.textContent('body');
        if (opens) assert.strictEqual(text, `counted ${runs ? 3 : 1}`);
        else assert.match(text, /^A page of another site may not send requests to "127\.0\.0\.1"/);
        assert.strictEqual(await callsOf(server), String((runs ? 2 : 0) + (opens ? 1 : 0)));
      } finally {
        await tab.close();
        await other.stop();
        await server.stop();
      }
    });
  }
});
