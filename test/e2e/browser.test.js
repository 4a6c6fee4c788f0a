'use strict';
// The example site in a real browser: Debian's Chromium, headless, driven by
// playwright-core, against the add-on serving examples/ through the launcher.
// Chromium opens speculative connections and drops them unused, which the
// one-connection-at-a-time server must live through.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { launch } = require('../../lib/launcher');
const { commandPath } = require('../../scripts/setup');
const { get } = require('../support/client');
const { ok } = require('../support/responses');

const root = path.join(__dirname, '..', '..');
const examples = path.join(root, 'examples');
const outputDir = path.join(root, 'test-output');

// The closed network here refuses most of what Chromium reaches for on its
// own; these keep it to the pages under test.
const chromiumFlags = [
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--disable-quic',
];

// npm test installs Chromium first (scripts/test.js); run on its own, the
// test says how.
function chromiumPath() {
  const found = commandPath('chromium');
  if (!found) throw new Error("chromium is not installed: npm test installs it, or run 'sudo apt-get install chromium'");
  return found;
}

let server;
let browser;
let page;
const failedRequests = [];
const pageErrors = [];

before(async () => {
  const executablePath = chromiumPath();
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
