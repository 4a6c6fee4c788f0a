#!/usr/bin/env node
// The test suite: the C++ unit tests through CTest, then the end-to-end tests
// with Node's test runner, against one add-on.
//
//   npm test                         both, against the add-on built here (the
//                                    system packages and the build first)
//   npm test -- unit | e2e           one kind
//   node scripts/test.js --addon PATH [--unit-dir DIR] [options] [what ...]
//                                    against an add-on built elsewhere (a
//                                    sanitizer build, a cross build, a
//                                    prebuild): nothing is installed or built
//
// what: `unit`, `e2e` (every test/e2e/*.test.js), or test files, which run
// with the end-to-end tests (alone, without `e2e`); none means unit and e2e.
// Options:
//   --unit-dir DIR      the CTest folder of unit tests built already (else
//                       the configuration "tests" of scripts/matrix.js is
//                       built and run)
//   --unit-jobs N       unit tests run side by side (default: the CPUs this
//                       process may use, up to 4)
//   --concurrency N     end-to-end test files run side by side (default: one
//                       for every 3 of those CPUs, 1 to 4; one at a time on
//                       few cores, where files side by side would stretch
//                       each other's timings)
//   --keep-going        the end-to-end tests run even when a unit test failed
// The add-on's server processes run with POCKET_SERVE_NODE_COMMAND and the
// other settings of the environment, as the launcher reads them.
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { parseArgs } = require('node:util');
const { availableCores } = require('../support/cores');

const root = path.resolve(__dirname, '..');

// How much runs side by side by default, from the CPUs this process may use.
function defaultParallelism(cores = availableCores()) {
  return {
    unitJobs: String(Math.max(1, Math.min(4, cores))),
    concurrency: String(Math.max(1, Math.min(4, Math.floor(cores / 3)))),
  };
}

function readArguments(args) {
  const defaults = defaultParallelism();
  const { values, positionals } = parseArgs({
    args,
    allowPositionals: true,
    options: {
      addon: { type: 'string' },
      'unit-dir': { type: 'string' },
      'unit-jobs': { type: 'string', default: defaults.unitJobs },
      concurrency: { type: 'string', default: defaults.concurrency },
      'keep-going': { type: 'boolean', default: false },
    },
  });
  const files = positionals.filter((what) => what !== 'unit' && what !== 'e2e');
  const kinds = positionals.filter((what) => !files.includes(what));
  const wants = (kind) => positionals.length === 0 || kinds.includes(kind);
  return {
    addon: values.addon && path.resolve(values.addon),
    unitDir: values['unit-dir'] && path.resolve(values['unit-dir']),
    unitJobs: values['unit-jobs'],
    concurrency: values.concurrency,
    keepGoing: values['keep-going'],
    unit: wants('unit'),
    e2eFiles: [...(wants('e2e') ? suiteFiles() : []), ...files],
  };
}

// Every end-to-end test file, as a path from the root.
function suiteFiles() {
  return fs
    .readdirSync(path.join(root, 'test', 'e2e'))
    .filter((name) => name.endsWith('.test.js'))
    .sort()
    .map((name) => path.join('test', 'e2e', name));
}

// The exit status of `program` run with `args` from the root, its output
// passed through.
function run(program, args) {
  const { status, error } = spawnSync(program, args, { cwd: root, stdio: 'inherit' });
  if (error) console.error(`${program}: ${error.message}`);
  return status ?? 1;
}

// For npm test: the system packages, the npm dependencies and the add-on
// built here, which the end-to-end tests then use (see ensureBuilt).
function prepareHere(plan) {
  const { ensureSystemPackages, ensureBuilt } = require('./setup');
  ensureSystemPackages(['test', ...(plan.e2eFiles.length > 0 ? ['browser'] : [])]);
  ensureBuilt();
}

// Runs the plan of readArguments; returns the exit status: that of the first
// kind that failed, or 0.
function runSuite(plan) {
  if (plan.addon) process.env.POCKET_SERVE_ADDON = plan.addon;
  else prepareHere(plan);
  let status = 0;
  if (plan.unit) {
    const dir = plan.unitDir || require('./build').build('tests');
    status = run('ctest', ['--test-dir', dir, '--output-on-failure', '--parallel', plan.unitJobs]);
    if (status !== 0 && !plan.keepGoing) return status;
  }
  if (plan.e2eFiles.length > 0) {
    const e2eStatus = run(process.execPath, ['--test', `--test-concurrency=${plan.concurrency}`, ...plan.e2eFiles]);
    status ||= e2eStatus;
  }
  return status;
}

module.exports = { readArguments, defaultParallelism };

if (require.main === module) {
  try {
    process.exit(runSuite(readArguments(process.argv.slice(2))));
  } catch (error) {
    // A build's own error is on the output already; its exit status is kept.
    if (typeof error.status !== 'number') console.error(`test: ${error.message}`);
    process.exit(typeof error.status === 'number' ? error.status : 1);
  }
}
