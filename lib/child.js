'use strict';
// Runs serve() in this process for the launcher. Reports, as messages of the
// launcher's channel (channel.js) on the descriptor named by
// POCKET_SERVE_REPORT_FD (else on stdout), where it
// listens, { listening: { host, port }, routes } (routes: the patterns of the
// routes file), and then how it ended: { ended } (with the route whose
// handler threw, when one did), { returned: true }, or { failed } when the
// routes could not be loaded or were refused.
//
// What to serve comes as the one message the launcher sends on the
// descriptor named by POCKET_SERVE_PARENT_FD (else standard input), made
// from the table in options.js, which reads it here too: responses (report
// each of serve's response records, { response }, taken from serve in batches
// with onResponses and written a batch at a time), routes (a module whose
// export, or an ES module's default export, is the route object) or call
// (JavaScript run with `serve` in scope), and listen, the serve options to
// use where the code gives none (the table's rows that serve takes, all
// optional).
//
// With POCKET_SERVE_PARENT_FD set, the process ends itself once nobody holds
// the other end of that descriptor: the launcher gives it a pipe whose other
// end only the launcher's process holds, so the end of the pipe is the end of
// that process, however it ended.
const fs = require('node:fs');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { isModuleNamespaceObject, isAsyncFunction } = require('node:util').types;
const { startTimeoutMs } = require('./launcher');
const { readChildMessage, kindOf } = require('./options');
const { readMessage, writeMessage, writeAll } = require('./channel');

const reportFd = process.env.POCKET_SERVE_REPORT_FD ? Number(process.env.POCKET_SERVE_REPORT_FD) : 1;
const parentFd = process.env.POCKET_SERVE_PARENT_FD ? Number(process.env.POCKET_SERVE_PARENT_FD) : null;

function writeReport(value) {
  writeMessage(reportFd, value);
}

// The reports of a batch of serve's response records, { response } each,
// written with one call: the server waits while this runs, and a write per
// record would cost it more than the records do.
function writeResponses(records) {
  let text = '';
  for (const record of records) text += `{"response":${JSON.stringify(record)}}\n`;
  writeAll(reportFd, text);
}

function report(error) {
  const isError = error instanceof Error;
  const ended = {
    message: isError ? error.message : String(error),
    code: isError && 'code' in error ? error.code : undefined,
    name: isError ? error.name : typeof error,
    value: isError ? undefined : String(error),
    // The file or folder a failure of the site's scan concerns.
    path: isError && typeof error.path === 'string' ? error.path : undefined,
    route:
      failure && failure.error === error
        ? failure.route
        : isError && typeof error.route === 'string'
          ? error.route
          : undefined,
  };
  writeReport({ ended });
}

// serve() keeps this thread for as long as it runs, so nothing on it can
// notice that the parent has gone; a worker thread, idle in its own event
// loop, can. It ends the whole process with SIGKILL, which no handler that
// the routes installed can catch (and none of them could run anyway).
// Alternatives that do without the thread fall short: PR_SET_PDEATHSIG has
// no JavaScript form, is Linux's alone and fires when the parent's spawning
// thread ends rather than its process; a watchdog process can outlive the
// server and then kill a reused pid.
//
// Some runtimes (Bun) never tell a worker that the pipe's other end has
// gone, so the parent is also watched by its pid, which the launcher sends
// with its message: when it dies this process is handed to another, and
// process.ppid changes. Checked four times a second, that ends the server
// within half a second of it. A command that wraps the runtime (a shell)
// makes the parent another process, and then only the pipe is watched.
const watcher = `
const net = require('node:net');
const { workerData } = require('node:worker_threads');
const stop = () => process.kill(process.pid, 'SIGKILL');
try {
  const parent = new net.Socket({ fd: workerData.fd, readable: true, writable: false });
  parent.on('data', () => {});
  parent.on('end', stop);
  parent.on('error', stop);
  const launcher = workerData.launcher;
  if (Number.isInteger(launcher) && process.ppid === launcher) {
    setInterval(() => process.ppid !== launcher && stop(), 250);
  } else if (Number.isInteger(launcher)) {
    // Gone already, or a wrapper between: only a launcher that is gone
    // makes this fail.
    try {
      process.kill(launcher, 0);
    } catch (error) {
      if (error.code === 'ESRCH') stop();
    }
  }
} finally {
  Atomics.store(workerData.ready, 0, 1);
  Atomics.notify(workerData.ready, 0);
}
`;

// The watch starts just before serve is called, so that the worker starts
// while serve loads the site, and the server is reported listening only once
// the watch is set up: from then on the process's descriptors stay as they
// are, and a parent that went at any moment is noticed.
let watching = null;
const ready = new Int32Array(new SharedArrayBuffer(4));
function watchParent(launcher) {
  if (parentFd === null || watching) return;
  const { Worker } = require('node:worker_threads');
  watching = new Worker(watcher, { eval: true, workerData: { fd: parentFd, ready, launcher } });
  watching.unref();
}

// Waits, blocking this thread, until the watch is set up (a worker starts in
// some tens of milliseconds; far slower under an emulator).
function watchSetUp() {
  if (!watching) return;
  Atomics.wait(ready, 0, 0, startTimeoutMs());
}

// Ends the watch once serve has ended, so that the process leaves nothing of
// it open on its way out.
function stopWatching() {
  if (!watching) return;
  watching.ref();
  watching.terminate();
}

// The patterns of the routes file's routes, told with the address.
let patterns;

function listened(address) {
  watchSetUp();
  // The key, made here or given, goes back over the channel alone.
  writeReport({ listening: { host: address.host, port: address.port, token: address.token }, routes: patterns });
}

// `options` as serve is to get them: `defaults` (the launcher's host and
// port) where they leave an option out, and an onListening that reports the
// address before it calls theirs. The result inherits from `options`, so
// that serve sees every property they have, inherited ones too; options that
// serve refuses anyway are passed on untouched, so that its error names them
// as they were given.
function reporting(options, defaults = {}, responses = false) {
  if (options === undefined) options = {};
  if (typeof options !== 'object' || options === null) return options;
  const own = options.onListening;
  const ownOnResponses = options.onResponses;
  const refused = (value) => value !== undefined && typeof value !== 'function';
  if (refused(own) || (responses && refused(ownOnResponses))) return options;
  const merged = Object.create(options);
  const define = (name, value) =>
    Object.defineProperty(merged, name, { value, enumerable: true, writable: true, configurable: true });
  for (const [name, value] of Object.entries(defaults)) {
    if (options[name] === undefined) define(name, value);
  }
  define('onListening', (address) => {
    listened(address);
    if (own !== undefined) own.call(undefined, address);
  });
  // The records go to the launcher a batch at a time, as serve hands them
  // over: at once while no other connection waits, so a batch is held in
  // the server only under load, for at most 64 records or 100 ms. A code's
  // own onResponse is left to serve, which calls it as ever.
  if (responses) {
    define('onResponses', (records) => {
      writeResponses(records);
      if (ownOnResponses !== undefined) ownOnResponses.call(undefined, records);
    });
  }
  return merged;
}

// A failure to load the routes module, naming the file and, when the stack
// shows it, the line of that file where loading failed (an ES module's stack
// names it by its URL).
function routesError(file, cause) {
  let reason = 'no such file';
  if (cause !== undefined) {
    reason = String(cause instanceof Error ? cause.message : cause).split('\n')[0];
    const stack = cause instanceof Error && typeof cause.stack === 'string' ? cause.stack : '';
    for (const name of [file, pathToFileURL(file).href]) {
      const at = stack.indexOf(`${name}:`);
      const line = at < 0 ? null : /^:(\d+)/.exec(stack.slice(at + name.length));
      if (line) {
        reason += ` (line ${line[1]})`;
        break;
      }
    }
  }
  const hint = esModuleHint(file, cause);
  return routesProblem(file, hint ? `${reason}; ${hint}` : reason);
}

// What V8 says of `import`, `export` or `import.meta` in a file that runs as
// CommonJS: the file is an ES module under a name that does not say so (a
// Node that does not tell the two apart by their syntax, as 18 does not).
const esModuleSyntax = [
  "Unexpected token 'export'",
  'Cannot use import statement outside a module',
  "Cannot use 'import.meta' outside a module",
];

// What to do when `cause`, the failure to load `file`, is that of an ES
// module loaded as CommonJS; null otherwise.
function esModuleHint(file, cause) {
  if (!(cause instanceof SyntaxError) || !esModuleSyntax.some((text) => cause.message.includes(text))) return null;
  const named = `${path.basename(file, path.extname(file))}.mjs`;
  return `it is an ES module: name it ${named}, or set "type": "module" in the package.json of its folder`;
}

function routesProblem(file, reason) {
  const error = new Error(`cannot load routes from ${file}: ${reason}`);
  error.routesFailure = true;
  return error;
}

// What a module exports, as a CommonJS module or, through import(), an ES
// module: its default export. Node 22 and later require() an ES module
// directly and give its namespace; older ones refuse and need import().
async function moduleExport(file) {
  let exported;
  try {
    exported = require(file);
  } catch (error) {
    if (error?.code !== 'ERR_REQUIRE_ESM' && error?.code !== 'ERR_REQUIRE_ASYNC_MODULE') throw error;
    exported = await import(pathToFileURL(file).href);
  }
  return isModuleNamespaceObject(exported) ? { esModule: true, value: exported.default } : { value: exported };
}

// Nothing asynchronous completes while serve holds the thread, so an async
// handler would end serve at its first request; it is refused before
// anything listens instead (async generator functions too). serve itself
// refuses any promise a handler returns.
const mustBeSynchronous = 'route handlers must be synchronous, since nothing asynchronous completes while serve runs';

// The routes of `file`, names to values in the order serve reads them
// (for...in, as serve lists them), each value read once. Refused, with the
// file and the route named, unless the module gives an object whose routes
// are functions, null or undefined: serve itself would take anything, and
// fail only when a request first matched the route. An async function is
// refused too.
async function loadRoutes(file) {
  if (!fs.existsSync(file)) throw routesError(file);
  let exported;
  try {
    exported = await moduleExport(file);
  } catch (error) {
    throw routesError(file, error);
  }
  const { esModule, value: routes } = exported;
  if (esModule && routes === undefined) throw routesProblem(file, 'it has no default export, the object of routes');
  if (typeof routes !== 'object' || routes === null || Array.isArray(routes)) {
    const what = esModule ? 'its default export is' : 'it exports';
    throw routesProblem(file, `${what} ${kindOf(routes)}, not an object of routes`);
  }
  const values = new Map();
  for (const name in routes) {
    const value = routes[name];
    if (typeof value !== 'function' && value !== undefined && value !== null) {
      throw routesProblem(file, `route "${name}" is ${kindOf(value)}, not a function`);
    }
    if (isAsyncFunction(value)) throw routesProblem(file, `route "${name}" is an async function: ${mustBeSynchronous}`);
    values.set(name, value);
  }
  return { routes, values };
}

function isThenable(value) {
  return (
    (typeof value === 'object' || typeof value === 'function') && value !== null && typeof value.then === 'function'
  );
}

// The route and the exception of the last handler that threw, so that the
// report of how serve ended can name the route.
let failure = null;

// `handler` as serve is to call it: the same call, and the same conversion
// of its result to text, done here so that a conversion that throws is
// known by its route too. serve passes one text per "*" of the route, so a
// route without one is called with none: its wrapper takes no arguments
// and makes no array of them for each request.
function naming(route, handler) {
  const failed = (error) => {
    failure = { route, error };
    return error;
  };
  if (typeof route === 'string' && !route.includes('*')) {
    return () => {
      try {
        const result = handler();
        return typeof result === 'string' ? result : textOf(result);
      } catch (error) {
        throw failed(error);
      }
    };
  }
  return (...captures) => {
    try {
      const result = handler(...captures);
      return typeof result === 'string' ? result : textOf(result);
    } catch (error) {
      throw failed(error);
    }
  };
}

// A handler's result other than a string, as serve is to take it: a promise
// as it is (serve refuses it by its route), anything else as its text.
function textOf(result) {
  return isThenable(result) ? result : `${result}`;
}

// The route object as serve is to see it: a proxy, so that the names, their
// order and what inherited ones there are stay exactly as they were, whose
// functions are named wrappers. `values`, when given, holds the values
// already read, so that none is read twice.
function namedRoutes(routes, values) {
  if (routes === null || (typeof routes !== 'object' && typeof routes !== 'function')) return routes;
  return new Proxy(routes, {
    get(target, name, receiver) {
      const value = values && values.has(name) ? values.get(name) : Reflect.get(target, name, receiver);
      return typeof value === 'function' ? naming(name, value) : value;
    },
  });
}

async function main() {
  const { serve } = require('./addon').load();
  const message = readMessage(parentFd === null ? 0 : parentFd);
  // No message: the launcher has gone before telling what to serve.
  if (message === null) process.exit(1);
  const { routes, call, listen, responses } = readChildMessage(message);
  const serveReporting = (routeObject, options, ...rest) => {
    const reported = reporting(options, listen, responses);
    watchParent(message.launcher);
    return serve(routeObject, reported, ...rest);
  };
  if (routes !== undefined) {
    const loaded = await loadRoutes(path.resolve(routes));
    patterns = [...loaded.values].filter(([, value]) => typeof value === 'function').map(([name]) => name);
    serveReporting(namedRoutes(loaded.routes, loaded.values));
  } else if (call !== undefined) {
    new Function('serve', call)((routeObject, ...rest) => serveReporting(namedRoutes(routeObject), ...rest));
  } else {
    serveReporting({});
  }
}

main()
  .then(
    () => {
      writeReport({ returned: true });
      process.exitCode = 2;
    },
    (error) => {
      if (error && error.routesFailure) writeReport({ failed: error.message });
      else report(error);
      process.exitCode = 1;
    },
  )
  .finally(stopWatching);
