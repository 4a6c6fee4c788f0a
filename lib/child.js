'use strict';
// Runs serve() in this process and reports how it ended, as one JSON line on
// stdout. Arguments: --routes <module> (its export is the route object) or
// --call <code> (JavaScript run with `serve` in scope).
const path = require('node:path');

const addon = process.env.POCKET_SERVE_ADDON || path.join(__dirname, '..', 'build', 'serve.node');

function report(error) {
  const isError = error instanceof Error;
  const ended = {
    message: isError ? error.message : String(error),
    code: isError && 'code' in error ? error.code : undefined,
    name: isError ? error.name : typeof error,
    value: isError ? undefined : String(error),
  };
  process.stdout.write(JSON.stringify({ ended }) + '\n');
}

function main() {
  const { serve } = require(addon);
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
  process.stdout.write(JSON.stringify({ returned: true }) + '\n');
  process.exitCode = 2;
} catch (error) {
  report(error);
  process.exitCode = 1;
}
