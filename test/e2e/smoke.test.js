'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { startServer } = require('../../support/server');
const { get } = require('../../support/client');
const { ok, notFound } = require('../../support/responses');

test('serves a stored page, a route and a 404', async () => {
  const server = await startServer({
    tree: { 'index.html': '<h1>home</h1>' },
    routes: "module.exports = { 'hello/*': (name) => 'Hello ' + name };",
  });
  try {
    assert.deepStrictEqual(await get(server.port, ''), ok('html', '<h1>home</h1>'));
    assert.deepStrictEqual(await get(server.port, 'hello/you'), ok('html', 'Hello you'));
    assert.deepStrictEqual(await get(server.port, 'missing'), notFound);
  } finally {
    server.stop();
  }
});
