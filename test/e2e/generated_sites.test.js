'use strict';
// Sites shaped as generators and authors write them (test/fixtures/sites/),
// each served by the command's folder mode as a user serves a folder of
// files: every address its pages link, and the reloads a browser makes,
// with the status and type each gets. The same sites in Chromium: see
// browser.test.js.
const { test } = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { rawRequest } = require('../../support/client');
const { runCommand, portOf } = require('../support/command');

const sites = path.join(__dirname, '..', 'fixtures', 'sites');

const html = 'text/html;charset=utf-8';
const css = 'text/css;charset=utf-8';
const js = 'text/javascript;charset=utf-8';

// For each site: the command's extra flags, and rows of [target, what asks
// for it (a page opened, or an asset), status, Content-Type, Location].
const fixtures = {
  'hand-written': {
    rows: [
      ['', 'page', 200, html],
      ['index.html', 'page', 200, html],
      ['about.html?ref=home', 'page', 200, html],
      ['about.html', 'page', 200, html],
      ['blog', 'page', 301, undefined, '/blog/'],
      ['blog/', 'page', 200, html],
      ['blog/post-1.html', 'page', 200, html],
      ['blog/post-1', 'page', 200, html],
      ['about.html?ref=post', 'page', 200, html],
      ['my%20notes.html', 'page', 200, html],
      ['caf%C3%A9.html', 'page', 200, html],
      ['robots.txt', 'page', 200, 'text/plain;charset=utf-8'],
      ['style.css', 'style', 200, css],
      ['img/logo.png', 'image', 200, 'image/png'],
      ['missing.html', 'page', 404],
    ],
  },
  'folder-pages': {
    rows: [
      ['', 'page', 200, html],
      ['about/', 'page', 200, html],
      ['about', 'page', 301, undefined, '/about/'],
      ['blog/', 'page', 200, html],
      ['blog/first-post/', 'page', 200, html],
      ['feed.xml', 'page', 200, 'application/xml;charset=utf-8'],
      ['css/index.css', 'style', 200, css],
      // The folder's 404.html is the body of every 404.
      ['missing/', 'page', 404, html],
      ['404.html', 'page', 200, html],
    ],
  },
  'html-links-app': {
    rows: [
      ['', 'page', 200, html],
      ['guide/', 'page', 200, html],
      ['guide/getting-started.html', 'page', 200, html],
      // A reload of a deep page, with or without its extension.
      ['guide/getting-started', 'page', 200, html],
      ['reference/api.html', 'page', 200, html],
      ['assets/style.4f3a2b.css', 'style', 200, css],
      ['assets/app.9c1d7e.js', 'script', 200, js],
      ['reference/missing.html', 'page', 404, html],
    ],
  },
  'dotted-names': {
    rows: [
      ['', 'page', 200, html],
      ['modules.html', 'page', 200, html],
      ['modules/index.html', 'page', 200, html],
      ['classes/index.Server.html', 'page', 200, html],
      ['functions/index.serve.html', 'page', 200, html],
      ['assets/style.css', 'style', 200, css],
      ['assets/main.js', 'script', 200, js],
    ],
  },
  'general-index': {
    rows: [
      ['', 'page', 200, html],
      ['genindex.html', 'page', 200, html],
      ['py-modindex.html', 'page', 200, html],
      ['search.html', 'page', 200, html],
      ['usage.html', 'page', 200, html],
      ['_static/pygments.css?v=4f649999', 'style', 200, css],
      ['_static/basic.css?v=2a1b3c', 'style', 200, css],
      ['_static/doctools.js?v=888ff710', 'script', 200, js],
      ['_sources/index.rst.txt', 'page', 200, 'text/plain;charset=utf-8'],
    ],
  },
  'history-app': {
    flags: ['--fallback', 'index.html'],
    rows: [
      ['', 'page', 200, html],
      ['settings', 'page', 200, html],
      ['users/42', 'page', 200, html],
      ['users/42?tab=posts', 'page', 200, html],
      ['assets/app.js', 'script', 200, js],
      ['assets/app.css', 'style', 200, css],
      ['app.webmanifest', 'manifest', 200, 'application/manifest+json;charset=utf-8'],
      // Only a page opened gets the app; a missing asset gets the 404.
      ['assets/missing.js', 'script', 404],
      ['settings', 'script', 404],
    ],
  },
};

// A request as Chromium sends it for a page opened or an asset.
function request(target, dest, port) {
  const accept = dest === 'page' ? 'text/html,application/xhtml+xml,*/*;q=0.8' : '*/*';
  const fetchDest = dest === 'page' ? 'document' : dest;
  return (
    `GET /${target} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nAccept: ${accept}\r\n` +
    `Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: ${dest === 'page' ? 'navigate' : 'no-cors'}\r\n` +
    `Sec-Fetch-Dest: ${fetchDest}\r\n\r\n`
  );
}

// [status, Content-Type, Location] of a response's head.
function headOf(bytes) {
  const head = bytes.toString('latin1', 0, bytes.indexOf('\r\n\r\n'));
  const status = Number(/^HTTP\/1\.1 (\d{3})/.exec(head)[1]);
  const field = (name) => new RegExp(`\r\n${name}:([^\r]*)`).exec(head)?.[1];
  return [status, field('Content-Type'), field('Location')];
}

for (const [name, { flags = [], rows }] of Object.entries(fixtures)) {
  test(`the folder mode serves a site shaped as ${name} as its author meant it`, async () => {
    const run = runCommand([path.join(sites, name), '-q', ...flags]);
    try {
      const [address] = await run.listening;
      const port = portOf(address);
      for (const [target, dest, status, type, location] of rows) {
        const answer = headOf(await rawRequest(port, request(target, dest, port)));
        assert.deepStrictEqual(answer, [status, type, location], `${name}: /${target} (${dest})`);
      }
    } finally {
      run.child.kill('SIGINT');
    }
    await run.exited;
  });
}
