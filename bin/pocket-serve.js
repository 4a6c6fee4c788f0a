#!/usr/bin/env node
'use strict';
// pocket-serve [dir] [--routes file] [-p|--port N] [-H|--host ADDR]: serves
// dir/static/ and the routes module's handlers until stopped, printing the
// addresses it answers on. The server runs in a child process (serve() keeps
// its thread for ever); when serve ends, its message and code are printed and
// the exit is non-zero.
const os = require('node:os');
const path = require('node:path');
const { locate } = require('../lib/addon');
const { launch } = require('../lib/launcher');
const { version } = require('../package.json');

// A development command should not publish a folder to the network unasked.
const defaultHost = '127.0.0.1';

const usage = `Usage: pocket-serve [dir] [-r|--routes file] [-p|--port N] [-H|--host ADDR]
       pocket-serve -v|--version | -h|--help

Serves the files below dir/static/ (dir: the current folder when omitted),
read once at start-up, and the route handlers exported by the routes module,
until Ctrl-C.

  -r, --routes FILE  a module whose export is the route object
  -p, --port N       the port, 0 to 65535; 0 (the default) lets the system pick
  -H, --host ADDR    where to listen: an IPv4 or IPv6 address, or localhost.
                     Default ${defaultHost}, this machine only; 0.0.0.0 serves
                     every IPv4 interface, :: every IPv4 and IPv6 one, and then
                     every address is printed
  -v, --version      prints the version
  -h, --help         prints this text`;

// The port a --port value names, or null.
function parsePort(text) {
  return /^\d{1,5}$/.test(text) && Number(text) <= 65535 ? Number(text) : null;
}

// { dir, routes, host, port } from the command line, { help: true },
// { version: true }, or { error }.
function parseArguments(argv) {
  const parsed = { dir: '.', routes: undefined, host: defaultHost, port: 0 };
  const valued = { '-r': 'routes', '--routes': 'routes', '-p': 'port', '--port': 'port', '-H': 'host', '--host': 'host' };
  let dirGiven = false;
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '-h' || arg === '--help') return { help: true };
    if (arg === '-v' || arg === '--version') return { version: true };
    const equals = arg.startsWith('--') ? arg.indexOf('=') : -1;
    const flag = equals > 0 ? arg.slice(0, equals) : arg;
    if (Object.hasOwn(valued, flag)) {
      let text;
      if (equals > 0) text = arg.slice(equals + 1);
      else if (i + 1 < argv.length) text = argv[++i];
      else return { error: `${flag} needs a value` };
      const name = valued[flag];
      parsed[name] = name === 'port' ? parsePort(text) : text;
      if (parsed[name] === null) return { error: `port must be an integer from 0 to 65535, not ${JSON.stringify(text)}` };
    } else if (arg.startsWith('-') || dirGiven) {
      return { error: `unexpected argument: ${arg}` };
    } else {
      parsed.dir = arg;
      dirGiven = true;
    }
  }
  return parsed;
}

// An address as the host part of a URL.
const urlHost = (address) => (address.includes(':') ? `[${address}]` : address);

// http://<address>:<port>/ for each address a server bound to `host`
// answers on: for a wildcard, the loopback address first and then every
// address of the machine's interfaces of the families it takes (IPv6 ones
// that need a zone, link-local ones, left out); otherwise `host` alone.
function addresses(host, port, interfaces = os.networkInterfaces()) {
  let found;
  if (host === '0.0.0.0' || host === '::') {
    const families = host === '::' ? ['IPv4', 'IPv6'] : ['IPv4'];
    found = host === '::' ? ['127.0.0.1', '::1'] : ['127.0.0.1'];
    for (const entries of Object.values(interfaces)) {
      for (const entry of entries || []) {
        const family = entry.family === 4 ? 'IPv4' : entry.family === 6 ? 'IPv6' : entry.family;
        const zoned = family === 'IPv6' && entry.scopeid;
        if (families.includes(family) && !zoned && !found.includes(entry.address)) found.push(entry.address);
      }
    }
  } else {
    found = [host];
  }
  return found.map((address) => `http://${urlHost(address)}:${port}/`);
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

// Serves `dir` with the routes module `routes` (or none) on `host` and
// `port`. Resolves to the exit status: 1 when serve ended or could not start,
// 130 after an interrupt.
async function run({ dir = '.', routes, host = defaultHost, port = 0 } = {}, out = process.stdout, err = process.stderr) {
  const missing = addonMissing();
  if (missing) {
    err.write(`pocket-serve: ${missing}\n`);
    return 1;
  }
  let server;
  try {
    server = await launch({ cwd: dir, routes, host, port, stdout: 'inherit', stderr: 'inherit' });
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
  for (const address of addresses(server.host, server.port)) out.write(`  ${address}\n`);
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

module.exports = { run, parseArguments, addresses, describeEnding, usage, defaultHost };

if (require.main === module) {
  const parsed = parseArguments(process.argv.slice(2));
  if (parsed.help) {
    process.stdout.write(`${usage}\n`);
  } else if (parsed.version) {
    process.stdout.write(`${version}\n`);
  } else if (parsed.error) {
    process.stderr.write(`pocket-serve: ${parsed.error}\n\n${usage}\n`);
    process.exitCode = 2;
  } else {
    run(parsed).then((status) => process.exit(status));
  }
}
