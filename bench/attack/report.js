'use strict';
// The figures of bench/attack.js: the legitimate client's summary, the
// table and bench/ATTACK.md.
const fs = require('node:fs');
const os = require('node:os');
const { percentile } = require('../../support/client');
const { availableCores } = require('../../support/cores');

function summarise({ asked, latencies, errors }) {
  const sorted = [...latencies].sort((a, b) => a - b);
  return {
    asked,
    answered: latencies.length,
    p50: percentile(sorted, 50),
    p99: percentile(sorted, 99),
    max: sorted.length ? sorted[sorted.length - 1] : NaN,
    errors,
  };
}

const fmt = (ms) => (Number.isNaN(ms) ? '-' : ms < 100 ? ms.toFixed(1) : ms.toFixed(0));
const errorText = (errors) =>
  Object.entries(errors)
    .map(([what, n]) => `${n} ${what}`)
    .join(', ');

function table(rows) {
  const lines = [
    '| attack | server | asked | answered | p50 ms | p99 ms | max ms | notes |',
    '| --- | --- | ---: | ---: | ---: | ---: | ---: | --- |',
  ];
  for (const { c, server, r } of rows) {
    const notes = [r.note, errorText(r.errors)].filter(Boolean).join('; ');
    lines.push(
      `| ${c.name} | ${server} | ${r.asked} | ${r.answered} | ${fmt(r.p50)} | ${fmt(r.p99)} | ${fmt(r.max)} | ${notes} |`,
    );
  }
  return lines.join('\n');
}

// ATTACK.md is rewritten by every full run; a "## Notes" section that
// someone wrote below the figures is kept.
function writeResults(file, rows, goals, options, skipped) {
  const old = fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
  const notes = old.includes('\n## Notes') ? old.slice(old.indexOf('\n## Notes') + 1) : '';
  const when = new Date().toISOString().slice(0, 10);
  const cpu = os.cpus()[0]?.model || 'unknown processor';
  const text = `# Attack results

Written by \`node bench/attack.js\` on ${when}: ${availableCores()} processors (${cpu}), Linux ${os.release()}.
Each case against a fresh server, ${options.seconds} s of a legitimate client that asks for a
1 KiB page every 200 ms (100 ms against the holders; or right after its
previous answer, when that took longer) while the attack runs. Times are from connect to close, in ms.
"asked" counts the legitimate requests, "answered" those answered byte for
byte. nginx runs with one worker${skipped ? ` (skipped: ${skipped})` : ''}.

${table(rows)}

Goals (the add-on):

${goals.map((g) => `- ${g.met ? 'met    ' : 'NOT met'}  ${g.name}: ${g.text}`).join('\n')}
`;
  fs.writeFileSync(file, notes ? `${text}\n${notes}` : text);
}

module.exports = { summarise, table, writeResults, fmt, errorText };
