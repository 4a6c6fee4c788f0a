#!/usr/bin/env node
'use strict';
// pocket-serve [dir] [--routes routes.js]: serves dir/static/ and the routes
// module's handlers until stopped, printing the addresses it answers on.
// The server runs in a child process (serve() keeps its thread for ever);
// when serve ends, its message and code are printed and the exit is non-zero.
const os = require('node:os');
const path = require('node:path');
const { locate } = require('../lib/addon');
const { launch } = require('../lib/launcher');

const usage = `Usage: pocket-serve [dir] [--routes routes.js]

Serves the files below dir/static/ (dir: the current folder when omitted),
read once at start-up, and the route handlers exported by routes.js, on a
port the system chooses, on every IPv4 interface. Ctrl-C stops it.`;

// { dir, routes } from the command line, { help: true }, or { error }.
function parseArguments(argv) {
  const parsed = { dir: '.', routes: undefined };
  let dirGiven = false;
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '-h' || arg === '--help') return { help: true };
    if (arg === '--routes' || arg === '-r') {
      if (i + 1 >= argv.length) return { error: `${arg} needs a file` };
      parsed.routes = argv[++i];
    } else if (arg.startsWith('--routes=')) {
      parsed.routes = arg.slice('--routes='.length);
    } else if (arg.startsWith('-') || dirGiven) {
      return { error: `unexpected argument: ${arg}` };
    } else {
      parsed.dir = arg;
      dirGiven = true;
    }
  }
  return parsed;
}

// http://<address>:<port>/ for 127.0.0.1 and then every other IPv4 address
// of the machine's interfaces.
function addresses(port, interfaces = os.networkInterfaces()) {
  const found = ['127.0.0.1'];
  for (const entries of Object.values(interfaces)) {
    for (const entry of entries || []) {
      const ipv4 = entry.family === 'IPv4' || entry.family === 4;
      if (ipv4 && !found.includes(entry.address)) found.push(entry.address);
    }
  }
  return found.map((address) => `http://${address}:${port}/`);
}

// One line saying how the server ended, from the launcher's `ended` record.
function describeEnding(how) {
  if (how.message !== undefined) {
    const message = how.message === '' ? '' : `: ${how.message}`;
    const code = how.code === undefined ? '' : ` (code: ${how.code})`;
    return `serve ended${message}${code}`;
  }
  if (how.returned) return 'serve returned';
  if (how.signal) return `the server process was killed by ${how.signal}`;
  return `the server process exited with status ${how.exitCode}`;
}

// Why the add-on cannot be found, or null when it can. Only its file is
// looked for: the child loads it, maybe with a node of another kind.
function addonMissing() {
  try {
    locate();
    return null;
  } catch (error) {
    return error.message;
  }
}

// Serves `dir` with the routes module `routes` (or none). Resolves to the
// exit status: 1 when serve ended, 130 after an interrupt.
async function run({ dir = '.', routes } = {}, out = process.stdout, err = process.stderr) {
  const missing = addonMissing();
  if (missing) {
    err.write(`pocket-serve: ${missing}\n`);
    return 1;
  }
  let server;
  try {
    server = await launch({ cwd: dir, routes, stdout: 'inherit', stderr: 'inherit' });
  } catch (error) {
    err.write(`pocket-serve: ${error.ended ? describeEnding(error.ended) : error.message}\n`);
    return 1;
  }

  let interrupted = false;
  const interrupt = () => {
    interrupted = true;
    server.stop();
  };
  process.once('SIGINT', interrupt);
  process.once('SIGTERM', interrupt);

  const routesText = routes ? ` with the routes of ${path.resolve(routes)}` : '';
  out.write(`Serving ${path.resolve(dir, 'static')}${routesText} at\n`);
  for (const address of addresses(server.port)) out.write(`  ${address}\n`);
  out.write('Press Ctrl-C to stop.\n');

  const how = await server.ended;
  process.off('SIGINT', interrupt);
  process.off('SIGTERM', interrupt);
  // Ctrl-C reaches the child too, and its end may be seen before our own
  // handler runs.
  if (interrupted || how.signal === 'SIGINT') return 130;
  err.write(`pocket-serve: ${describeEnding(how)}\n`);
  return 1;
}

module.exports = { run, parseArguments, addresses, describeEnding, usage };

if (require.main === module) {
  const parsed = parseArguments(process.argv.slice(2));
  if (parsed.help) {
    process.stdout.write(`${usage}\n`);
  } else if (parsed.error) {
    process.stderr.write(`pocket-serve: ${parsed.error}\n\n${usage}\n`);
    process.exitCode = 2;
  } else {
    run(parsed).then((status) => process.exit(status));
  }
}
