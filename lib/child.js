'use strict';
// Runs serve() in this process and reports how it ended, as one JSON line on
// the descriptor named by POCKET_SERVE_REPORT_FD (the launcher's), else on
// stdout. Arguments: --routes <module> (its export is the route object) or
// --call <code> (JavaScript run with `serve` in scope).
const fs = require('node:fs');
const path = require('node:path');

const report_fd = process.env.POCKET_SERVE_REPORT_FD ? Number(process.env.POCKET_SERVE_REPORT_FD) : 1;

function write_report(value) {
  fs.writeSync(report_fd, JSON.stringify(value) + '\n');
}

function report(error) {
  const isError = error instanceof Error;
  const ended = {
    message: isError ? error.message : String(error),
    code: isError && 'code' in error ? error.code : undefined,
    name: isError ? error.name : typeof error,
    value: isError ? undefined : String(error),
  };
  write_report({ ended });
}

function main() {
  const { serve } = require('./addon').load();
  const [flag, value] = process.argv.slice(2);
  if (flag === '--routes') {
    serve(require(path.resolve(value)));
  } else if (flag === '--call') {
    new Function('serve', value)(serve);
  } else {
    serve({});
  }
}

try {
  main();
  write_report({ returned: true });
  process.exitCode = 2;
} catch (error) {
  report(error);
  process.exitCode = 1;
}
