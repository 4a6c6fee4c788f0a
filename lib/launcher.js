'use strict';
// Runs serve() in a child Node.js process and tells where it listens.
//
// serve() keeps its thread for as long as the server runs, so it runs in a
// child. What to serve and how reaches the child as a message over the
// launcher's channel (channel.js), never on its command line or in its
// environment. The child reports over the same channel, on a descriptor of
// its own (so that whatever the route handlers print cannot be mistaken for
// its reports), the address that serve's onListening was given, and then how
// serve ended.
//
//   const { launch } = require('pocket-serve/launcher');
//   const server = await launch({ cwd: 'site', routes: 'site/routes.js', host: '127.0.0.1' });
//   console.log(server.url);          // http://127.0.0.1:<port>/
//   const how = await server.ended;   // { message, code, name, ... } once serve throws
//   server.stop();                    // or end it yourself: SIGTERM, then SIGKILL
//
// The child's standard input is a pipe whose other end only this process
// holds and writes nothing to after that message; the child ends itself once
// that end is gone, so a server never outlives the process that launched it
// (see child.js).
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { optionsProblem, childMessage } = require('./options');
const { toChildFd, fromChildFd, messageLine, readMessages } = require('./channel');

const childScript = path.join(__dirname, 'child.js');
// How long stop() gives the child to end on SIGTERM before it sends SIGKILL.
// A child in serve() runs no JavaScript, so a SIGTERM handler the routes
// installed never runs and the signal is lost.
const stopGraceMs = 3000;

// How long a server may take to start listening, unless the caller says:
// POCKET_SERVE_START_TIMEOUT_MS, for a node that starts slowly such as an
// emulated one, else 15 s.
function startTimeoutMs() {
  return Number(process.env.POCKET_SERVE_START_TIMEOUT_MS) || 15000;
}

// The command that runs a child Node.js: POCKET_SERVE_NODE_COMMAND (a JSON
// array, for instance an emulator and its node) or this process's node.
function defaultNodeCommand() {
  const configured = process.env.POCKET_SERVE_NODE_COMMAND;
  return configured ? JSON.parse(configured) : [process.execPath];
}

// The command that runs the child, and its arguments: the child script alone.
function childCommand(options) {
  const [program, ...programArgs] = options.command || defaultNodeCommand();
  return { program, args: [...programArgs, childScript] };
}

// The child's environment: `env` with the channel's descriptors, and with a
// relative POCKET_SERVE_ADDON made absolute here, since the child runs in
// the site's folder.
function childEnvironment(env) {
  const child = {
    ...env,
    POCKET_SERVE_REPORT_FD: String(fromChildFd),
    POCKET_SERVE_PARENT_FD: String(toChildFd),
  };
  if (env.POCKET_SERVE_ADDON) child.POCKET_SERVE_ADDON = path.resolve(env.POCKET_SERVE_ADDON);
  return child;
}

// Why no server can start in `cwd`, or null: { message, path }, the path
// being what must be mended. Checked here, before a child runs, so that the
// message names the folder.
function siteProblem(cwd) {
  let stat;
  try {
    stat = fs.statSync(cwd);
  } catch {
    return { message: `no such folder: ${cwd}`, path: cwd };
  }
  if (!stat.isDirectory()) return { message: `not a folder: ${cwd}`, path: cwd };
  const content = path.join(cwd, 'static');
  let contentStat;
  try {
    contentStat = fs.statSync(content);
  } catch {
    return { message: `no static/ folder in ${cwd}`, path: content };
  }
  if (!contentStat.isDirectory()) return { message: `static/ is not a folder: ${content}`, path: content };
  return null;
}

// What is likely wrong with the routes of these `patterns`, each a line of
// text: a pattern that begins with "/" never matches a target's start, since
// targets are matched without their leading "/".
function routeWarnings(patterns = []) {
  return patterns
    .filter((pattern) => pattern.startsWith('/'))
    .map(
      (pattern) =>
        `route ${JSON.stringify(pattern)} begins with "/": targets are matched without their leading "/", ` +
        `so it never answers ${pattern}; write it ${JSON.stringify(pattern.replace(/^\/+/, ''))}`,
    );
}

// http://<address>:<port>/, an IPv6 address in brackets.
function httpUrl(address, port) {
  return `http://${address.includes(':') ? `[${address}]` : address}:${port}/`;
}

// For a wildcard host, the address families it takes, each with its
// loopback address, the wildcard's own family last: 0.0.0.0 takes IPv4, ::
// IPv4 and IPv6. null for any other host.
function wildcardLoopbacks(host) {
  if (host === '0.0.0.0') return { IPv4: '127.0.0.1' };
  if (host === '::') return { IPv4: '127.0.0.1', IPv6: '::1' };
  return null;
}

// The query that hands a server's key over to a browser.
const keyParameter = 'pocket-serve-key';

// `url` with the key handed over in its query; unchanged without one.
function withKey(url, token) {
  return token === undefined ? url : `${url}?${keyParameter}=${token}`;
}

// The URL of a server bound to `host` on an address of this machine that
// it answers on: for a wildcard, the loopback address of its own family;
// with its key, when it has one.
function urlFor({ host, port, token }) {
  const loopbacks = wildcardLoopbacks(host);
  return withKey(httpUrl(loopbacks ? Object.values(loopbacks).at(-1) : host, port), token);
}

/**
 * Starts a server in a child process. The options are those of the table in
 * options.js, described in launcher.d.ts; any other name, or a value of the
 * wrong type, rejects the promise with the option named.
 * Neither routes nor call: serve({}), the static files alone. With call, the
 * serve options the code gives win over the launch options of those names.
 * Resolves to { pid, host, port, url, token, routes, warnings, ended, stop,
 * child } once the child listens (routes: the patterns of the routes file, in the
 * order they are tried; warnings: a line for each pattern that is likely
 * wrong, one beginning with "/"). Rejects, without a child left running,
 * when an option is refused, cwd is no folder or its static/ is missing or
 * no folder (the error's `path` names it), the command cannot be
 * started, the routes cannot be loaded or are refused (an async function
 * among them: handlers must be synchronous), serve ends first (the
 * error's `ended` property says how), or nothing listens in time.
 * `ended` resolves to { message, code, name, value, path, route, returned,
 * stopped, exitCode, signal } when the child exits: message to route say
 * what serve threw (path: the file or folder a failure of the site's scan
 * concerns; route: the pattern whose handler threw), and are absent
 * when serve threw nothing, as after stop() (stopped: true); `stop()` sends
 * the child SIGTERM, then SIGKILL when it has not exited 3 s later, and
 * returns `ended`.
 */
function launch(options = {}) {
  const refused = optionsProblem(options);
  if (refused) return Promise.reject(Object.assign(new Error(refused), { code: 'InvalidArg' }));
  const cwd = path.resolve(options.cwd || '.');
  const problem = siteProblem(cwd);
  if (problem) return Promise.reject(Object.assign(new Error(problem.message), { path: problem.path }));

  const { program, args } = childCommand(options);
  let child;
  try {
    child = spawn(program, args, {
      cwd,
      env: childEnvironment(options.env || process.env),
      stdio: ['pipe', options.stdout || 'ignore', options.stderr || 'inherit', 'pipe'],
    });
  } catch (error) {
    return Promise.reject(new Error(`cannot start the server: ${error.message}`));
  }
  // The child may end before it has read the message: its own report says
  // why. The end is kept open, since its closing tells the child to end.
  if (child.stdio[toChildFd]) {
    child.stdio[toChildFd].on('error', () => {});
    child.stdio[toChildFd].write(messageLine({ ...childMessage(options), launcher: process.pid }));
  }

  let final = {};
  let onListening = () => {};
  // A spawn that failed early may have made no descriptors.
  if (child.stdio[fromChildFd]) {
    readMessages(child.stdio[fromChildFd], (report) => {
      if (report.response) options.onResponse(report.response);
      else if (report.listening) onListening(report);
      else final = report;
    });
  }
  let stopped = false;
  const ended = new Promise((resolve) => {
    child.on('close', (exitCode, signal) => {
      const { ended: how = {}, returned = false } = final;
      resolve({ ...how, returned, stopped, exitCode, signal });
    });
  });
  const running = () => child.exitCode === null && child.signalCode === null;
  const stop = () => {
    if (running()) {
      stopped = true;
      child.kill('SIGTERM');
      const kill = setTimeout(() => running() && child.kill('SIGKILL'), stopGraceMs);
      ended.then(() => clearTimeout(kill));
    }
    return ended;
  };

  const timeoutMs = options.timeoutMs || startTimeoutMs();
  return new Promise((resolve, reject) => {
    let settled = false;
    const settle = (outcome, value) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      outcome(value);
    };
    const timer = setTimeout(() => {
      stop();
      settle(reject, new Error(`serve did not listen within ${timeoutMs} ms`));
    }, timeoutMs);
    onListening = ({ listening: address, routes }) => {
      const { host, port } = address;
      const token = typeof address.token === 'string' ? address.token : undefined;
      const url = urlFor({ host, port, token });
      const warnings = routeWarnings(routes);
      settle(resolve, { pid: child.pid, host, port, url, token, routes, warnings, ended, stop, child });
    };
    // Also keeps a failed spawn from becoming an uncaught exception.
    child.on('error', (error) => settle(reject, new Error(`cannot start the server: ${error.message}`)));
    ended.then((how) => {
      if (final.failed) return settle(reject, new Error(final.failed));
      const at = how.path === undefined ? '' : ` at ${how.path}`;
      const error = new Error(`serve ended before listening${at}: ${how.message}`);
      error.ended = how;
      if (how.path !== undefined) error.path = how.path;
      settle(reject, error);
    });
  });
}

module.exports = {
  launch,
  defaultNodeCommand,
  startTimeoutMs,
  httpUrl,
  withKey,
  wildcardLoopbacks,
};
