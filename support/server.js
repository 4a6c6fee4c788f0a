'use strict';
// Temporary sites, and a server for one in a child process through the
// launcher, for the end-to-end tests and the scripts alike.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launch, defaultNodeCommand } = require('../lib/launcher');

// Whether the servers run under a user-mode emulator (scripts/checks/arm.sh), whose
// system calls tell less of a connection's past and which starts slowly.
const emulated = defaultNodeCommand().some((part) => /qemu/.test(path.basename(part)));

// Makes a temporary folder with static/ filled from `tree`: { 'a/b.html':
// 'text' or Buffer }. Returns the folder (the server's working directory).
function makeSite(tree = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pocket-serve-'));
  const staticDir = path.join(dir, 'static');
  fs.mkdirSync(staticDir);
  for (const [name, contents] of Object.entries(tree)) {
    const file = path.join(staticDir, name);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, contents);
  }
  return dir;
}

// Starts a server in `dir` (default: an empty site). `routes` is the source
// of a module whose export is the route object; `call` is code run with
// `serve` in scope; `host`, `port`, `command` and `env` are the launcher's
// options of those names, as are `fileAddresses`, `cache`, `types`,
// `fallback` and `notFound`.
// Resolves to the launcher's server handle.
async function startServer({
  dir,
  tree,
  routes,
  call,
  host,
  port,
  timeoutMs,
  command,
  env,
  fileAddresses,
  cache,
  types,
  fallback,
  notFound,
} = {}) {
  dir = dir || makeSite(tree);
  const site = { fileAddresses, cache, types, fallback, notFound };
  const options = { cwd: dir, host, port, timeoutMs, stderr: 'pipe', command, env, ...site };
  if (routes !== undefined) {
    const file = path.join(dir, 'routes.js');
    fs.writeFileSync(file, routes);
    options.routes = file;
  } else if (call !== undefined) {
    options.call = call;
  }
  const server = await launch(options);
  server.dir = dir;
  return server;
}

// Runs serve in `dir` when it is expected to fail before listening; resolves
// to how it ended ({ message, code, name }).
async function expectStartFailure(options) {
  try {
    const server = await startServer(options);
    server.stop();
  } catch (error) {
    if (error.ended) return error.ended;
    throw error;
  }
  throw new Error('serve started listening');
}

module.exports = { makeSite, startServer, expectStartFailure, emulated };
