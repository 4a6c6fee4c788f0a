#!/usr/bin/env node
'use strict';
// pocket-serve [dir] [flags]: serves dir/static/ and the routes module's
// handlers (dir/routes.js or dir/routes.mjs unless --routes names one), or,
// when dir holds no static/, dir itself with the routes of --routes alone,
// until stopped, printing the addresses it answers on and a line per
// request. The flags are those of the option table (lib/options.js), listed
// by --help. The server runs in a child process (serve() keeps its thread
// for ever); when serve ends, its message and code are printed and the exit
// is non-zero.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { locate } = require('../lib/addon');
const { launch, httpUrl, withKey, wildcardLoopbacks } = require('../lib/launcher');
const {
  parseCommandLine,
  usageText,
  serveOptionsOf,
  folderDefaults,
  folderNotFound,
  flagsFor,
  commandHost: defaultHost,
} = require('../lib/options');
const { version } = require('../package.json');

const usage = usageText();

// http://<address>:<port>/ for each address a server bound to `host`
// answers on: for a wildcard, the loopback address first and then every
// address of the machine's interfaces of the families it takes (IPv6 ones
// that need a zone, link-local ones, left out); otherwise `host` alone.
function addresses(host, port, interfaces = os.networkInterfaces()) {
  const loopbacks = wildcardLoopbacks(host);
  if (!loopbacks) return [httpUrl(host, port)];
  const families = Object.keys(loopbacks);
  const found = Object.values(loopbacks);
  for (const entries of Object.values(interfaces)) {
    for (const entry of entries || []) {
      const family = entry.family === 4 ? 'IPv4' : entry.family === 6 ? 'IPv6' : entry.family;
      const zoned = family === 'IPv6' && entry.scopeid;
      if (families.includes(family) && !zoned && !found.includes(entry.address)) found.push(entry.address);
    }
  }
  return found.map((address) => httpUrl(address, port));
}

// One line saying how the server ended, from the launcher's `ended` record.
function describeEnding(how) {
  if (how.message !== undefined) {
    const route = how.route === undefined ? '' : ` in route ${JSON.stringify(how.route)}`;
    const at = how.path === undefined ? '' : ` at ${how.path}`;
    const message = how.message === '' ? '' : `: ${how.message}`;
    const code = how.code === undefined ? '' : ` (code: ${how.code})`;
    return `serve ended${route}${at}${message}${code}`;
  }
  if (how.returned) return 'serve returned';
  if (how.signal) return `the server process was killed by ${how.signal}`;
  return `the server process exited with status ${how.exitCode}`;
}

// What to do when serve ended as it did on `port`, or null.
function hintFor(how, port) {
  const inUse = `(os error ${os.constants.errno.EADDRINUSE})`;
  if (port !== 0 && typeof how.message === 'string' && how.message.endsWith(inUse)) {
    return `port ${port} is in use; -p 0 lets the system pick a free one`;
  }
  return null;
}

// The routes file to use: `routes` when given, else routes.js or
// routes.mjs in `dir` when there is one. Returns { file } (file undefined
// when there is none) or { error }.
function routesFile(dir, routes) {
  if (routes !== undefined) return { file: path.resolve(routes) };
  const found = ['routes.js', 'routes.mjs']
    .map((name) => path.resolve(dir, name))
    .filter((file) => fs.existsSync(file));
  if (found.length > 1) return { error: `both ${found.join(' and ')} are there: name one with --routes` };
  return { file: found[0] };
}

// What is at the top of a folder that makes it a project rather than a
// site: serving it whole would publish its history or secrets.
const projectMarks = ['.git', '.env'];

// Whether anything is at `file`, a dangling link included.
function present(file) {
  try {
    fs.lstatSync(file);
    return true;
  } catch {
    return false;
  }
}

// The path, from `top`, of the first node_modules folder at any depth below
// it, or null. Links are not followed (the scan does not enter them), nor
// folders the scan leaves out: with `dotFiles` false, those whose names
// begin with "." (but .well-known).
function packagesBelow(top, dotFiles) {
  const folders = [''];
  for (let next = 0; next < folders.length; next++) {
    const below = folders[next];
    let entries;
    try {
      entries = fs.readdirSync(path.join(top, below), { withFileTypes: true });
    } catch {
      continue; // the scan itself reports what it cannot read
    }
    for (const entry of entries) {
      if (!entry.isDirectory()) continue;
      if (!dotFiles && entry.name.startsWith('.') && entry.name !== '.well-known') continue;
      const inside = below === '' ? entry.name : path.join(below, entry.name);
      if (entry.name === 'node_modules') return inside;
      folders.push(inside);
    }
  }
  return null;
}

// What makes the folder `absolute` a project or a home rather than a site,
// as the refusal lists them: its marks at the top, the user's home folder
// when it is that folder or holds it, or else a node_modules below it.
function projectSigns(absolute, dotFiles, home = os.homedir()) {
  const signs = projectMarks.filter((name) => present(path.join(absolute, name)));
  const real = (file) => {
    try {
      return fs.realpathSync(file);
    } catch {
      return path.resolve(file);
    }
  };
  const folder = real(absolute);
  const homeFolder = home ? real(home) : null;
  if (homeFolder === folder) signs.push('is your home folder');
  else if (homeFolder && homeFolder.startsWith(folder.endsWith(path.sep) ? folder : folder + path.sep)) {
    signs.push(`holds your home folder ${homeFolder}`);
  }
  // The whole tree is looked through only when nothing else refuses it:
  // "/" holds the home folder, and its walk would never end.
  const packages = signs.length === 0 ? packagesBelow(absolute, dotFiles) : null;
  if (packages !== null) signs.push(packages);
  return signs;
}

// The refusal of `absolute` for its `signs` (projectSigns).
function projectRefusal(absolute, signs, dotFiles) {
  const home = signs.filter((sign) => sign.includes('home folder'));
  const held = signs.filter((sign) => !home.includes(sign));
  const what = [...home, ...(held.length > 0 ? [`holds ${held.join(' and ')}`] : [])].join(' and ');
  return (
    `${absolute} ${what}, and has no static/ folder: everything below it would be served` +
    `${dotFiles ? ', dot files included' : ''}. Put the site in static/, name the site's own folder, or give --force`
  );
}

// The site to serve for `dir`: { served, cwd } (cwd: the folder serve runs
// in, holding static/), { error }, or, for a dir without static/, a private
// temporary folder whose static is a link to dir, { served, cwd, temporary:
// true }, refused when dir looks like a project or holds the user's home
// (projectSigns) unless `force`; `dotFiles`: whether its dot files are
// served.
function siteFor(dir, force, dotFiles = false) {
  const absolute = path.resolve(dir);
  let stat;
  try {
    stat = fs.statSync(absolute);
  } catch {
    return { error: `no such folder: ${absolute}` };
  }
  if (!stat.isDirectory()) return { error: `not a folder: ${absolute}` };
  const staticDir = path.join(absolute, 'static');
  if (fs.existsSync(staticDir)) return { served: staticDir, cwd: absolute };
  if (!force) {
    const signs = projectSigns(absolute, dotFiles);
    if (signs.length > 0) return { error: projectRefusal(absolute, signs, dotFiles) };
  }
  // serve enters static/ of its working directory, and follows a link
  // there: the folder itself is served without a new serve option.
  const prefix = path.join(os.tmpdir(), 'pocket-serve-dir-');
  let cwd;
  try {
    cwd = fs.mkdtempSync(prefix);
  } catch (error) {
    return { error: `cannot make the temporary folder ${prefix}XXXXXX: ${error.message}` };
  }
  try {
    fs.symlinkSync(absolute, path.join(cwd, 'static'));
  } catch (error) {
    fs.rmSync(cwd, { recursive: true, force: true });
    return { error: `cannot link ${absolute} from the temporary folder ${cwd}: ${error.message}` };
  }
  return { served: absolute, cwd, temporary: true };
}

// The line that says what routes are served.
function describeRoutes(file, patterns, dir, served) {
  if (file === undefined && served === path.resolve(dir)) {
    return `No routes: ${served} has no static/ folder, so only --routes gives routes`;
  }
  if (file === undefined) return `No routes: no routes.js or routes.mjs in ${path.resolve(dir)}, and no --routes`;
  const count = patterns.length === 1 ? '1 route' : `${patterns.length} routes`;
  return `${count} from ${file}${patterns.length > 0 ? `: ${patterns.join(' ')}` : ''}`;
}

const months = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

// `date` as the request logs of web servers write it: 21/Dec/2026:06:59:00 +0100.
function logTime(date) {
  const two = (n) => String(n).padStart(2, '0');
  const offset = -date.getTimezoneOffset();
  const zone = `${offset < 0 ? '-' : '+'}${two(Math.floor(Math.abs(offset) / 60))}${two(Math.abs(offset) % 60)}`;
  return (
    `${two(date.getDate())}/${months[date.getMonth()]}/${date.getFullYear()}:` +
    `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())} ${zone}`
  );
}

// One line of the request log for serve's record of a response, in the
// form of the common log format as far as the server knows the request (it
// reads only the target): time, the target (quoted as JSON, so that no byte
// of it can forge a line), status ("-" when none was sent), bytes, and the
// milliseconds from accept to close, for a 403, which check refused it
// (refused: and the record's word, as refused:host), and for a 500, the
// route that failed and its error.
function logLine({ target, status, bytes, ms, refused, error, route }, date = new Date()) {
  const why = refused === undefined ? '' : ` refused:${refused}`;
  // The error is the route's own text: quoted too, since it may hold a line feed.
  const failed = error === undefined ? '' : ` route ${JSON.stringify(route)} failed: ${JSON.stringify(error)}`;
  return `[${secondText(date)}] ${JSON.stringify(target)} ${status ?? '-'} ${bytes} ${ms.toFixed(1)}ms${why}${failed}`;
}

// logTime of `date`, made once a second: a busy server's log has many lines
// a second.
let lastSecond = { at: NaN, text: '' };
function secondText(date) {
  const at = Math.floor(date.getTime() / 1000);
  if (at !== lastSecond.at) lastSecond = { at, text: logTime(date) };
  return lastSecond.text;
}

// The request log on `out`: the lines of the records that arrive together
// (the server's child hands them over a batch at a time) are written with
// one write, once the records in hand are all read; `flush` writes what is
// pending at once.
function requestLog(out) {
  let pending = '';
  const flush = () => {
    if (pending === '') return;
    out.write(pending);
    pending = '';
  };
  const add = (record) => {
    if (pending === '') setImmediate(flush);
    pending += `${logLine(record)}\n`;
  };
  return { add, flush };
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

// Serves `dir` (siteFor) with the routes module `routes` (or none) and the
// serve options among `options` (host and port default to this machine
// alone and a port the system picks), printing a line per request unless
// `quiet`. Resolves to the
// exit status: 1 when serve ended or could not start, 130 after an
// interrupt.
async function run(options = {}, out = process.stdout, err = process.stderr) {
  const missing = addonMissing();
  if (missing) {
    err.write(`pocket-serve: ${missing}\n`);
    return 1;
  }
  const site = siteFor(options.dir || '.', options.force, options.dotFiles === true);
  if (site.error) {
    err.write(`pocket-serve: ${site.error}\n`);
    return 1;
  }
  try {
    return await serveSite(site, options, out, err);
  } finally {
    if (site.temporary) fs.rmSync(site.cwd, { recursive: true, force: true });
  }
}

// The options the command sets for a folder `served` itself
// (folderDefaults, and its 404.html as notFound when it is a file), where
// `given` sets them not.
function folderOptions(served, given) {
  const defaults = { ...folderDefaults };
  if (isFile(path.join(served, folderNotFound))) defaults.notFound = folderNotFound;
  return Object.fromEntries(Object.entries(defaults).filter(([name]) => given[name] === undefined));
}

function isFile(file) {
  try {
    return fs.statSync(file).isFile();
  } catch {
    return false;
  }
}

function pick(options, names) {
  return Object.fromEntries(names.map((name) => [name, options[name]]));
}

async function serveSite(site, options, out, err) {
  const { dir = '.', routes, quiet = false } = options;
  const given = serveOptionsOf(options);
  const asFolder = site.temporary ? folderOptions(site.served, given) : {};
  // A route that fails answers a 500 and leaves the server running: a
  // development server that one bad request ends is a dead app.
  const listen = { host: defaultHost, port: 0, routeErrors: 'answer', ...asFolder, ...given };
  // Without static/, dir's own routes.js would be one of the files served.
  const found = site.temporary
    ? { file: routes === undefined ? undefined : path.resolve(routes) }
    : routesFile(dir, routes);
  if (found.error) {
    err.write(`pocket-serve: ${found.error}\n`);
    return 1;
  }
  const ending = (how) => {
    err.write(`pocket-serve: ${describeEnding(how)}\n`);
    const hint = hintFor(how, listen.port);
    if (hint) err.write(`pocket-serve: ${hint}\n`);
  };
  const log = requestLog(out);
  let server;
  try {
    server = await launch({
      ...listen,
      cwd: site.cwd,
      routes: found.file,
      stdout: 'inherit',
      stderr: 'inherit',
      onResponse: quiet ? undefined : log.add,
    });
  } catch (error) {
    if (error.ended) ending(error.ended);
    else err.write(`pocket-serve: ${error.message}\n`);
    return 1;
  }

  let interrupted = false;
  const interrupt = () => {
    interrupted = true;
    server.stop();
  };
  process.once('SIGINT', interrupt);
  process.once('SIGTERM', interrupt);

  const without = site.temporary ? ' (it has no static/ folder: the folder itself)' : '';
  out.write(`Serving ${site.served}${without} at\n`);
  // With --token each address hands the key over: it is opened as printed.
  for (const address of addresses(server.host, server.port)) out.write(`  ${withKey(address, server.token)}\n`);
  out.write(`${describeRoutes(found.file, server.routes, dir, site.served)}\n`);
  if (site.temporary) {
    const flags = flagsFor(pick(listen, [...Object.keys(folderDefaults), ...Object.keys(asFolder)]));
    // A boolean left false has no flag of its own to show it.
    const dotFiles = listen.dotFiles ? '' : '; dot files left out (--dot-files serves them)';
    out.write(`As a folder of files: ${flags}${dotFiles}\n`);
  }
  for (const warning of server.warnings) err.write(`pocket-serve: warning: ${warning}\n`);
  out.write('Press Ctrl-C to stop.\n');

  const how = await server.ended;
  log.flush();
  process.off('SIGINT', interrupt);
  process.off('SIGTERM', interrupt);
  // Ctrl-C reaches the child too, and its end may be seen before our own
  // handler runs.
  if (interrupted || how.signal === 'SIGINT') return 130;
  ending(how);
  return 1;
}

module.exports = { run, parseArguments: parseCommandLine, addresses, describeEnding, logLine, usage, defaultHost };

if (require.main === module) {
  const parsed = parseCommandLine(process.argv.slice(2));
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
