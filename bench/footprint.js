'use strict';
// What the 1 KiB page's rate at many clients owes to what the add-on has
// besides its system calls, which are the staged anchor's own: paired
// rounds, in both orders by turns, of the staged copying anchor as it is;
// with an idle thread (a process of several threads, as Node's is); with
// that and as many lines of code, then of code and data, touched per
// request as the add-on touches (bench/min_server.c); its loop on the main
// thread of a Node process, as the add-on's is, alone and with the code
// lines; and the add-on. Each row's ratio is the median of its per-round
// ratios to the anchor.
//
//   node bench/footprint.js [--clients N] [--rounds N] [--seconds S]
//                           [--code-lines N] [--data-lines N] [--host H]
//
// --code-lines defaults to the add-on's page less the anchor's, as the
// cost bench counts them (npm run bench -- --cost). No tool counts the data
// lines, so --data-lines is a guess to try (0 leaves its row out).
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const servers = require('./servers');
const { measure, where } = require('./measure');
const { median } = require('./report');
const { workloads, writeSite, request, addonResponse } = require('./workloads');

function parseOptions(argv) {
  const options = { clients: 64, rounds: 21, seconds: 0.5, codeLines: 98, dataLines: 0, host: undefined };
  for (let i = 0; i < argv.length; i++) {
    const [flag, value] = [argv[i], argv[++i]];
    if (flag === '--clients') options.clients = Number(value);
    else if (flag === '--rounds') options.rounds = Number(value);
    else if (flag === '--seconds') options.seconds = Number(value);
    else if (flag === '--code-lines') options.codeLines = Number(value);
    else if (flag === '--data-lines') options.dataLines = Number(value);
    else if (flag === '--host') options.host = value;
    else throw new Error(`unknown option ${flag}`);
  }
  return options;
}

// The rows: a label and how to start its server.
function footprintRows({ codeLines, dataLines, host }, site, responseFile) {
  const anchor = (more) => () => servers.startAnchor('minimalStaged', responseFile, where.server, [], more);
  const thread = ['--idle-thread'];
  const code = [...thread, '--code-lines', String(codeLines)];
  const rows = [
    ['staged anchor', anchor([])],
    ['+ an idle thread', anchor(thread)],
    [`+ ${codeLines} code lines`, anchor(code)],
  ];
  if (dataLines > 0) rows.push([`+ ${dataLines} data lines`, anchor([...code, '--data-lines', String(dataLines)])]);
  const inNode = (more) => () => servers.startAnchorInNode('minimalStaged', responseFile, where.server, more);
  rows.push(
    ["in Node's process", inNode([])],
    [`in Node + ${codeLines} code lines`, inNode(['--code-lines', String(codeLines)])],
    [`add-on${host ? ` on ${host}` : ''}`, () => servers.startAddon(site.dir, site.routes, where.server, { host })],
  );
  return rows;
}

async function main() {
  const options = parseOptions(process.argv.slice(2));
  servers.buildPrograms();
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'pocket-serve-footprint-'));
  const site = { dir: work, ...writeSite(work) };
  const page = workloads.find((w) => w.id === 'page');
  const requestFile = path.join(work, 'page.request');
  const responseFile = path.join(work, 'page.response');
  fs.writeFileSync(requestFile, request(page.addonTarget));
  fs.writeFileSync(responseFile, addonResponse(page.addonTarget, page.body));
  const rows = footprintRows(options, site, responseFile);
  const running = [];
  try {
    for (const [label, start] of rows) running.push({ label, server: await start(), rates: [] });
    for (let round = 0; round < options.rounds; round++) {
      const order = round % 2 === 0 ? running : [...running].reverse();
      for (const row of order) {
        const { rps, errors } = measure(
          row.server.port,
          requestFile,
          responseFile,
          [],
          options.clients,
          options.seconds,
        );
        if (errors > 0) throw new Error(`${row.label}: ${errors} answers were not the page`);
        row.rates.push(rps);
      }
    }
  } finally {
    for (const row of running) await row.server.stop();
    fs.rmSync(work, { recursive: true, force: true });
  }
  const anchorRates = running[0].rates;
  console.log(
    `1 KiB page, ${options.clients} clients, ${options.rounds} rounds of ${options.seconds} s; req/s (median) and x staged anchor (median of the rounds):`,
  );
  for (const row of running) {
    const ratio = median(row.rates.map((rate, i) => rate / anchorRates[i]));
    console.log(
      `  ${row.label.padEnd(24)} ${Math.round(median(row.rates)).toString().padStart(8)}  ${ratio.toFixed(3)}`,
    );
  }
}

main().catch((error) => {
  console.error(error.message);
  process.exit(1);
});
