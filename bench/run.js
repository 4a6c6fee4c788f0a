#!/usr/bin/env node
'use strict';
// npm run bench: the add-on against the minimal C server (copying or with
// sendfile, closing at once or in stages as the add-on does), Node's http
// server and nginx on 127.0.0.1, then the start-up bench; prints the table and the
// goals, and writes bench/RESULTS.md and bench/results.svg.
//
// Options: --rounds N (3), --seconds S per measurement (2), --no-record (do
// not write the results files), --no-startup, --only ID,ID (those workloads:
// page, file64k, file1m, route, page100), --quick (one short round and a
// small start-up tree: a check that the bench works, not a measurement),
// --host ADDR (where the add-on listens; 127.0.0.1 turns its Host and
// cross-site checks on), --against FILE (another serve.node, say a build of
// an earlier commit, measured in the same rounds on the add-on's workloads,
// with goals that the add-on keeps at least 0.95 of its rate), --log (the
// add-on with serve's onResponse, with its onResponses, and the command
// with its line per request, on the page and route workloads), --cost (the
// system calls and instructions per request of the page and route
// workloads, bench/cost.js; --quick counts the system calls alone),
// --site-options (the add-on with every option of the site on,
// fileAddresses, cache, types, fallback and notFound, on the page and route
// workloads), --token (the add-on with a key, each request carrying it in
// its cookie as a web view sends it, on the page and route workloads).
// `--cost --rounds 0 --no-startup --no-record` measures the cost alone.
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { localBuild } = require('../lib/addon');
const servers = require('./servers');
const { workloads, writeSite, addonResponse, request } = require('./workloads');
const { runStartup } = require('./startup');
const report = require('./report');
const { exchange } = require('../support/client');
const { measure, where } = require('./measure');
const { measureCost } = require('./cost');

function parseOptions(argv) {
  const options = { rounds: 3, seconds: 2, record: true, startup: true, files: 10000, mib: 200 };
  for (let i = 0; i < argv.length; i++) {
    const flag = argv[i];
    if (flag === '--rounds') options.rounds = Number(argv[++i]);
    else if (flag === '--seconds') options.seconds = Number(argv[++i]);
    else if (flag === '--no-record') options.record = false;
    else if (flag === '--no-startup') options.startup = false;
    else if (flag === '--only') options.only = argv[++i].split(',');
    else if (flag === '--host') options.host = argv[++i];
    else if (flag === '--against') options.against = path.resolve(argv[++i]);
    else if (flag === '--log') options.log = true;
    else if (flag === '--site-options') options.siteOptions = true;
    else if (flag === '--token') options.token = true;
    else if (flag === '--cost') options.cost = 'full';
    else if (flag === '--quick')
      Object.assign(options, { rounds: 1, seconds: 0.3, record: false, files: 500, mib: 10, quick: true });
    else throw new Error(`unknown option ${flag}`);
  }
  if (options.quick) options.cost ||= 'quick';
  return options;
}

// What a server other than the add-on must send: its own answer, taken once
// and checked to carry exactly the workload's body, with its Date value (the
// only part that changes between responses) masked.
async function anchorExpectation(port, workload) {
  const { bytes: answer, error } = await exchange(port, request(workload.path), { timeoutMs: 10000 });
  if (error) throw error;
  const split = answer.indexOf('\r\n\r\n');
  const body = answer.subarray(split + 4);
  if (split < 0 || !/^HTTP\/1\.1 200/.test(answer.toString('latin1', 0, 12)) || !body.equals(workload.body)) {
    throw new Error(`unexpected answer for ${workload.path}: ${answer.toString('latin1', 0, 200)}`);
  }
  const masks = [];
  const date = /\r\nDate: ([^\r]*)/i.exec(answer.toString('latin1', 0, split));
  if (date) masks.push([date.index + date[0].length - date[1].length, date[1].length]);
  return { bytes: answer, masks };
}

async function startServers(site, work, options) {
  const running = {};
  const skipped = {};
  const { host } = options;
  running.addon = await servers.startAddon(site.dir, site.routes, where.server, { host });
  running.addon100 = await servers.startAddon(site.dir, site.routes100, where.server, { host });
  if (options.against)
    running.before = await servers.startAddon(site.dir, site.routes, where.server, { host, addon: options.against });
  if (options.log) {
    running.logged = await servers.startAddon(site.dir, site.routes, where.server, { host, log: 'onResponse' });
    running.batched = await servers.startAddon(site.dir, site.routes, where.server, { host, log: 'onResponses' });
    running.command = await servers.startCommand(site.dir, site.routes, where.server, { host });
  }
  if (options.siteOptions) {
    const every = {
      fileAddresses: true,
      cache: 'revalidate',
      types: 'web',
      fallback: 'page.html',
      notFound: 'page.html',
    };
    running.sited = await servers.startAddon(site.dir, site.routes, where.server, { host, site: every });
  }
  if (options.token) {
    running.keyed = await servers.startAddon(site.dir, site.routes, where.server, {
      host,
      site: { token: benchKey },
    });
  }
  running.node = await servers.startNodeHttp(site.staticDir, site.routes, where.server);
  const nginx = await servers.startNginx(site.staticDir, path.join(site.dir, 'nginx'), where.server);
  if (nginx.skipped) skipped.nginx = nginx.skipped;
  else running.nginx = nginx;
  for (const workload of workloads) {
    const file = path.join(work, `${workload.id}.response`);
    fs.writeFileSync(file, addonResponse(workload.addonTarget, workload.body));
    for (const name of workload.servers.filter((n) => servers.anchors[n]))
      running[`${name}:${workload.id}`] = await servers.startAnchor(name, file, where.server);
  }
  return { running, skipped };
}

// The key of the add-on measured with --token; its requests carry it as a
// web view's do, in the cookie the handover set.
const benchKey = 'bench-key-0123456789abcdefABCDEF';

// Request and expected-response files for every server of every workload.
async function prepareCases(running, work, only, benchWorkloads) {
  const cases = [];
  for (const workload of benchWorkloads) {
    if (only && !only.includes(workload.id)) continue;
    for (const name of workload.servers) {
      const server = running[servers.anchors[name] ? `${name}:${workload.id}` : name];
      if (!server) continue;
      const isAddonLike =
        servers.anchors[name] ||
        ['addon', 'addon100', 'before', 'logged', 'batched', 'sited', 'keyed', 'command'].includes(name);
      const cookie = name === 'keyed' ? `Cookie: pocket-serve-${server.port}=${benchKey}\r\n` : '';
      const requestBytes = request(isAddonLike ? workload.addonTarget : workload.path, cookie);
      const expected = isAddonLike
        ? { bytes: addonResponse(workload.addonTarget, workload.body), masks: [] }
        : await anchorExpectation(server.port, workload);
      const base = path.join(work, `${workload.id}.${name}`);
      fs.writeFileSync(`${base}.request`, requestBytes);
      fs.writeFileSync(`${base}.expect`, expected.bytes);
      cases.push({
        workload,
        server: name,
        port: server.port,
        requestFile: `${base}.request`,
        expectFile: `${base}.expect`,
        masks: expected.masks,
      });
    }
  }
  return cases;
}

// The servers measured side by side with the add-on: the anchor that is
// its limit, a build measured against it, and the add-on with a request log.
const besideAddon = ['minimalStaged', 'sendfileStaged', 'before', 'logged', 'batched', 'sited', 'keyed', 'command'];

// The cases of one round in order. What is compared with the add-on comes
// right after it in even rounds and right before it, in reverse order, in
// odd ones: on a busy or virtual machine the rate at one client drifts
// within seconds, and a group measured side by side, in both orders, shares
// that drift.
function casesInRound(cases, round) {
  if (round % 2 === 0) return cases;
  const ordered = [...cases];
  for (let i = 0; i < ordered.length; i++) {
    if (ordered[i].server !== 'addon') continue;
    let end = i + 1;
    while (
      end < ordered.length &&
      besideAddon.includes(ordered[end].server) &&
      ordered[end].workload === ordered[i].workload
    )
      end++;
    ordered.splice(i, end - i, ...ordered.slice(i, end).reverse());
    i = end - 1;
  }
  return ordered;
}

// The add-on built from the working tree with `npm run build` (after `npm
// install`), and named in POCKET_SERVE_ADDON, unless the caller named
// another, so that every server the bench starts loads that very build and
// never a prebuild.
function buildAddon() {
  execFileSync('npm', ['run', '--silent', 'build'], { cwd: path.join(__dirname, '..'), stdio: 'inherit' });
  process.env.POCKET_SERVE_ADDON ||= localBuild().file;
}

async function main() {
  const options = parseOptions(process.argv.slice(2));
  buildAddon();
  servers.buildPrograms();

  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pocket-bench-'));
  fs.chmodSync(dir, 0o755); // nginx's worker runs as another user
  const work = path.join(dir, 'work');
  fs.mkdirSync(work);
  let running = {};
  const cleanup = async () => {
    for (const server of Object.values(running)) await server.stop();
    running = {};
    fs.rmSync(dir, { recursive: true, force: true });
  };
  process.on('SIGINT', () => cleanup().then(() => process.exit(130)));

  try {
    const site = { dir, ...writeSite(dir) };
    const started = await startServers(site, work, options);
    running = started.running;
    // With --against, the other build serves every workload the add-on does,
    // and with --log, the page and the route are served with a request log
    // too, each measured right beside the add-on (see casesInRound).
    const benchWorkloads = workloads.map((w) => {
      const servers = [...w.servers];
      const beside = [];
      if (options.against && servers.includes('addon')) beside.push('before');
      if (options.log && ['page', 'route'].includes(w.id)) beside.push('logged', 'batched', 'command');
      if (options.siteOptions && ['page', 'route'].includes(w.id)) beside.push('sited');
      if (options.token && ['page', 'route'].includes(w.id)) beside.push('keyed');
      if (servers.includes('addon')) servers.splice(servers.indexOf('addon') + 1, 0, ...beside);
      return { ...w, servers };
    });
    const cases = await prepareCases(running, work, options.only, benchWorkloads);

    // Rounds interleave every case, so drift of the machine's speed touches
    // all servers alike; each ratio is taken within one round.
    const samples = [];
    for (let round = 0; round < options.rounds; round++) {
      for (const connections of [1, 64]) {
        for (const c of casesInRound(cases, round)) {
          const result = measure(c.port, c.requestFile, c.expectFile, c.masks, connections, options.seconds);
          samples.push({ round, connections, workload: c.workload.id, server: c.server, ...result });
        }
      }
      process.stderr.write(`round ${round + 1} of ${options.rounds} done\n`);
      for (const name of [
        'addon',
        'addon100',
        ...(running.before ? ['before'] : []),
        ...(running.logged ? ['logged', 'batched'] : []),
        ...(running.sited ? ['sited'] : []),
        ...(running.keyed ? ['keyed'] : []),
      ]) {
        if (running[name].exited())
          throw new Error(`the ${name} server ended: ${JSON.stringify(await running[name].ended)}`);
      }
    }
    const cost = options.cost
      ? await measureCost({
          only: options.only,
          running,
          site,
          work,
          quick: options.cost === 'quick',
          host: options.host,
        })
      : null;
    await cleanup();

    const startup = options.startup
      ? await runStartup({ files: options.files, mib: options.mib, runs: Math.max(3, options.rounds) })
      : null;
    const summary = report.summarise(samples, benchWorkloads, startup);
    const machine = { ...report.machine(), placement: where };
    const text = report.table(summary, started.skipped, startup, cost);
    console.log(text);
    if (options.record) {
      report.writeResults(path.join(__dirname, 'RESULTS.md'), {
        machine,
        summary,
        skipped: started.skipped,
        startup,
        cost,
        options,
      });
      fs.writeFileSync(path.join(__dirname, 'results.svg'), report.svg(summary));
      console.log('Wrote bench/RESULTS.md and bench/results.svg');
    }
    if (summary.addonErrors > 0) process.exitCode = 1;
  } finally {
    await cleanup();
  }
}

main().catch((error) => {
  console.error(error.stack || error.message);
  process.exit(1);
});
