'use strict';
// Medians, goals, the printed table, bench/RESULTS.md and bench/results.svg.
const fs = require('node:fs');
const os = require('node:os');
const { availableCores } = require('../support/cores');

const serverNames = {
  addon: 'add-on',
  addon100: 'add-on, 100 routes',
  before: 'add-on, --against build',
  logged: 'add-on, onResponse',
  batched: 'add-on, onResponses',
  sited: 'add-on, every site option',
  keyed: 'add-on, token',
  command: 'command, request log',
  minimal: 'minimal C',
  minimalStaged: 'minimal C, staged close',
  sendfile: 'sendfile C',
  sendfileStaged: 'sendfile C, staged close',
  node: 'Node http',
  nginx: 'nginx',
};

const median = (values) => {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

// Medians per workload, concurrency and server; each ratio is the server's
// rate over the add-on's in the same round (for the 100-route workload the
// add-on is the one with 100 routes), and its median is quoted.
function summarise(samples, workloads, startup) {
  const rows = [];
  const find = (round, connections, workload, server) =>
    samples.find(
      (s) => s.round === round && s.connections === connections && s.workload === workload && s.server === server,
    );
  const ratioOf = (workload, connections, a, b, field = 'rps') => {
    const rounds = [...new Set(samples.map((s) => s.round))];
    return median(
      rounds
        .map((round) => {
          const x = find(round, connections, workload.a || workload, a);
          const y = find(round, connections, workload.b || workload, b);
          return x && y ? x[field] / y[field] : NaN;
        })
        .filter((v) => !Number.isNaN(v)),
    );
  };
  for (const workload of workloads) {
    for (const connections of [1, 64]) {
      const own = workload.servers.includes('addon100') ? 'addon100' : 'addon';
      for (const server of workload.servers) {
        const mine = samples.filter(
          (s) => s.workload === workload.id && s.connections === connections && s.server === server,
        );
        if (mine.length === 0) continue;
        rows.push({
          workload: workload.id,
          label: workload.label,
          connections,
          server,
          rps: median(mine.map((s) => s.rps)),
          mbps: median(mine.map((s) => s.mbps)),
          errors: mine.reduce((sum, s) => sum + s.errors, 0),
          ratio: ratioOf(workload.id, connections, server, own),
        });
      }
    }
  }
  // Goals: the add-on over each anchor, as median of per-round ratios.
  const label = (id) => workloads.find((w) => w.id === id)?.label;
  const clients = (n) => (n === 1 ? '1 client' : `${n} clients`);
  const over = (workload, connections, anchor, field) => 1 / ratioOf(workload, connections, anchor, 'addon', field);
  const goal = (text, value, target) => ({ text, value, target, met: value >= target });
  const goals = [
    // The limits: the minimal server closing in stages as the add-on does,
    // copying the small responses and sending the large files with
    // sendfile, as the add-on sends each; the route as fast as the page.
    ...[1, 64].map((n) =>
      goal(`1 KiB page, ${clients(n)}: add-on / minimal C, staged close`, over('page', n, 'minimalStaged'), 0.97),
    ),
    ...[1, 64].map((n) =>
      goal(`route, ${clients(n)}: route / 1 KiB page`, ratioOf({ a: 'route', b: 'page' }, n, 'addon', 'addon'), 0.97),
    ),
    ...['file64k', 'file1m'].flatMap((id) =>
      [1, 64].map((n) =>
        goal(`${label(id)}, ${clients(n)}: add-on / sendfile C, staged close`, over(id, n, 'sendfileStaged'), 0.97),
      ),
    ),
    goal('route, 64 clients: add-on / Node http', over('route', 64, 'node'), 3.5),
    goal(
      '1 KiB page, 1 client: 100 routes / no route',
      ratioOf({ a: 'page100', b: 'page' }, 1, 'addon100', 'addon'),
      0.9,
    ),
    goal(
      '1 KiB page, 64 clients: 100 routes / no route',
      ratioOf({ a: 'page100', b: 'page' }, 64, 'addon100', 'addon'),
      0.9,
    ),
    // Ahead of nginx in every cell.
    ...['page', 'file64k', 'file1m'].flatMap((id) =>
      [1, 64].map((n) => goal(`${label(id)}, ${clients(n)}: add-on / nginx`, over(id, n, 'nginx'), 1)),
    ),
    // Only with --against: no change may cost more than 5 %.
    goal('1 KiB page, 1 client: add-on / --against build', over('page', 1, 'before'), 0.95),
    goal('1 KiB page, 64 clients: add-on / --against build', over('page', 64, 'before'), 0.95),
    goal('route, 1 client: add-on / --against build', over('route', 1, 'before'), 0.95),
    goal('route, 64 clients: add-on / --against build', over('route', 64, 'before'), 0.95),
    // Only with --log: what a request log costs.
    goal('1 KiB page, 64 clients: onResponse / none', ratioOf('page', 64, 'logged', 'addon'), 0.9),
    goal('route, 64 clients: onResponse / none', ratioOf('route', 64, 'logged', 'addon'), 0.9),
    goal('1 KiB page, 64 clients: onResponses / none', ratioOf('page', 64, 'batched', 'addon'), 0.95),
    goal('route, 64 clients: onResponses / none', ratioOf('route', 64, 'batched', 'addon'), 0.95),
    goal('1 KiB page, 64 clients: command log / none', ratioOf('page', 64, 'command', 'addon'), 0.9),
    goal('route, 64 clients: command log / none', ratioOf('route', 64, 'command', 'addon'), 0.9),
    // Only with --site-options: every option of the site on costs at most 3 %.
    ...['page', 'route'].flatMap((id) =>
      [1, 64].map((n) =>
        goal(`${label(id)}, ${clients(n)}: every site option / none`, ratioOf(id, n, 'sited', 'addon'), 0.97),
      ),
    ),
    // Only with --token: the key, sent in a cookie, costs at most 3 %.
    ...['page', 'route'].flatMap((id) =>
      [1, 64].map((n) => goal(`${label(id)}, ${clients(n)}: token / none`, ratioOf(id, n, 'keyed', 'addon'), 0.97)),
    ),
  ].filter((g) => !Number.isNaN(g.value));
  if (startup) {
    const limit = 1.1 * startup.contentBytes + 16 * 1024 * 1024;
    goals.push({
      text: 'start-up time: cat / serve',
      value: startup.catMs / startup.serveMs,
      target: 1 / 1.5,
      met: startup.serveMs <= 1.5 * startup.catMs,
    });
    goals.push({
      text: 'start-up memory: (1.1 x content + 16 MiB) / added',
      value: limit / startup.addedBytes,
      target: 1,
      met: startup.addedBytes <= limit,
    });
  }
  const ownServers = ['addon', 'addon100', 'before', 'logged', 'batched', 'sited', 'keyed', 'command'];
  const addonErrors = rows.filter((r) => ownServers.includes(r.server)).reduce((sum, r) => sum + r.errors, 0);
  return { rows, goals, addonErrors };
}

function machine() {
  const cpus = os.cpus();
  return {
    nproc: availableCores(),
    cpu: cpus[0]?.model || 'unknown',
    kernel: os.release(),
    date: new Date().toISOString().slice(0, 10),
  };
}

const fixed = (value, digits) => (Number.isFinite(value) ? value.toFixed(digits) : '-');
const mib = (bytes) => (bytes / 1024 / 1024).toFixed(1);

function tableRows(summary) {
  return summary.rows.map((r) => [
    r.label,
    String(r.connections),
    serverNames[r.server],
    fixed(r.rps, 0),
    fixed(r.mbps, 1),
    fixed(r.ratio, 2),
    String(r.errors),
  ]);
}
const header = ['workload', 'clients', 'server', 'req/s', 'MB/s', 'x add-on', 'errors'];

function startupLines(startup) {
  if (!startup) return [];
  return [
    `Start-up, ${startup.files} files, ${mib(startup.contentBytes)} MiB (median of ${startup.runs}):`,
    `  serve called to onListening ${fixed(startup.serveMs, 0)} ms; cat of the same files ${fixed(startup.catMs, 0)} ms (${fixed(startup.serveMs / startup.catMs, 2)}x)`,
    `  resident memory added ${mib(startup.addedBytes)} MiB for ${mib(startup.contentBytes)} MiB of content (${fixed(startup.addedBytes / startup.contentBytes, 3)}x)`,
  ];
}

// The cost per request beside the rates, with what was left out and why.
function costLines(cost) {
  if (!cost) return [];
  const measured = cost.rows.some((r) => Number.isFinite(r.syscalls.work) || Number.isFinite(r.instructions));
  if (!measured) return ['Cost per request not measured:', ...cost.notes.map((note) => `  ${note}`)];
  const rows = [
    ['workload', 'server', 'system calls', '+ waits', 'instructions', 'code lines'],
    ...cost.rows.map((r) => [
      r.label,
      serverNames[r.server],
      fixed(r.syscalls.work, 1),
      fixed(r.syscalls.waits, 1),
      fixed(r.instructions, 0),
      fixed(r.codeLines, 0),
    ]),
  ];
  const widths = rows[0].map((_, i) => Math.max(...rows.map((r) => r[i].length)));
  const n = cost.requests;
  const median = cost.pairs > 0 ? `; instructions and code lines the median of ${cost.pairs} such pairs` : '';
  return [
    `Cost per request, one client (windows of ${n} and ${2 * n} requests, their difference over ${n}${median}):`,
    ...rows.map(
      (r) => `  ${r.map((cell, i) => (i < 2 ? cell.padEnd(widths[i]) : cell.padStart(widths[i]))).join('  ')}`,
    ),
    '  system calls: every thread of the server process (strace -c -f); waits: polls and reads that found',
    '  nothing yet, which timing decides (their mean over both windows); instructions: user space, the thread',
    '  that serves (valgrind --tool=callgrind), for the add-on its own code with Node, V8 and the route handler;',
    '  code lines: the 64-byte lines of machine code that thread runs on at least every other request',
    ...cost.notes.map((note) => `  ${note}`),
  ];
}

function goalLines(summary) {
  return summary.goals.map(
    (g) => `  ${g.met ? 'met    ' : 'NOT met'}  ${g.text}: ${fixed(g.value, 2)} (goal >= ${fixed(g.target, 2)})`,
  );
}

function table(summary, skipped, startup, cost) {
  const rows = [header, ...tableRows(summary)];
  const widths = header.map((_, i) => Math.max(...rows.map((r) => r[i].length)));
  const lines = rows.map((r) =>
    r.map((cell, i) => (i < 3 ? cell.padEnd(widths[i]) : cell.padStart(widths[i]))).join('  '),
  );
  for (const [name, reason] of Object.entries(skipped)) lines.push(`${serverNames[name]} skipped: ${reason}`);
  if (cost) lines.push('', ...costLines(cost));
  lines.push('', ...startupLines(startup), '', 'Goals (medians of per-round ratios):', ...goalLines(summary));
  return lines.join('\n');
}

// RESULTS.md is rewritten by every recorded run; a "## Notes" section that
// is already in it is kept.
function writeResults(file, { machine: m, summary, skipped, startup, cost, options }) {
  const old = fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
  const notes = old.includes('\n## Notes') ? old.slice(old.indexOf('\n## Notes') + 1) : '';
  const markdownRow = (cells) => `| ${cells.join(' | ')} |`;
  const lines = [
    '# Bench results',
    '',
    `Written by \`npm run bench\` on ${m.date}: ${m.nproc} processors (\`nproc\`), ${m.cpu}, Linux ${m.kernel}.`,
    m.placement?.server != null
      ? `Each server's serving thread ran on processor ${m.placement.server}, the load client on ${m.placement.client.join(',')}.`
      : 'Nothing was pinned to a processor.',
    `${options.rounds} rounds of ${options.seconds} s per measurement; every figure is the median over the rounds, and each ratio the median of the per-round ratios. MB is 10^6 bytes; errors counts responses that were not byte for byte the expected ones.`,
    '',
    '![requests per second](results.svg)',
    '',
    markdownRow(header),
    markdownRow(header.map((_, i) => (i < 3 ? '---' : '---:'))),
    ...tableRows(summary).map(markdownRow),
    '',
    ...Object.entries(skipped).map(([name, reason]) => `${serverNames[name]} skipped: ${reason}`),
    ...(cost ? ['', '```', ...costLines(cost), '```', ''] : []),
    ...startupLines(startup)
      .map((l) => l.trim())
      .map((l, i) => (i === 0 ? l : `- ${l}`)),
    '',
    'Goals:',
    '',
    ...goalLines(summary).map((l) => `- ${l.trim()}`),
    '',
  ];
  fs.writeFileSync(file, lines.join('\n') + (notes ? `\n${notes}` : ''));
}

const escapeXml = (text) => text.replace(/&/g, '&amp;').replace(/</g, '&lt;');

// Horizontal bars of requests per second, one group per workload and client
// count, each bar scaled to the largest rate in its group.
function svg(summary) {
  const colours = {
    addon: '#d9480f',
    addon100: '#f08c00',
    minimal: '#495057',
    minimalStaged: '#343a40',
    sendfile: '#868e96',
    sendfileStaged: '#adb5bd',
    node: '#1c7ed6',
    nginx: '#2b8a3e',
  };
  const groups = [];
  // The chart compares servers; the request-log variants stay in the table.
  for (const row of summary.rows.filter((r) => colours[r.server])) {
    const key = `${row.label}, ${row.connections} client${row.connections === 1 ? '' : 's'}`;
    let group = groups.find((g) => g.key === key);
    if (!group) groups.push((group = { key, rows: [] }));
    group.rows.push(row);
  }
  const bar = 14;
  const left = 130;
  const width = 640;
  const plot = width - left - 90;
  let y = 40;
  const parts = [];
  for (const group of groups) {
    parts.push(`<text x="8" y="${y + 11}" font-weight="bold">${escapeXml(group.key)}</text>`);
    y += 18;
    const top = Math.max(...group.rows.map((r) => r.rps));
    for (const row of group.rows) {
      const length = Math.max(1, (row.rps / top) * plot);
      parts.push(`<text x="${left - 6}" y="${y + 11}" text-anchor="end">${escapeXml(serverNames[row.server])}</text>`);
      parts.push(
        `<rect x="${left}" y="${y}" width="${length.toFixed(1)}" height="${bar}" fill="${colours[row.server]}"/>`,
      );
      parts.push(`<text x="${(left + length + 4).toFixed(1)}" y="${y + 11}">${fixed(row.rps, 0)}/s</text>`);
      y += bar + 3;
    }
    y += 8;
  }
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${y + 10}" font-family="sans-serif" font-size="11">
<rect width="100%" height="100%" fill="white"/>
<text x="8" y="20" font-size="14" font-weight="bold">Requests per second on 127.0.0.1 (median of rounds)</text>
${parts.join('\n')}
</svg>
`;
}

module.exports = { summarise, machine, table, writeResults, svg, median };
