'use strict';
// Finds and loads the add-on, serve.node. Every place that needs it (the
// package entry, the server's child process, the command's check before it
// starts one, the tests) asks here, so all of them load the same file.
//
// The places are tried in order and the reason each one failed is kept, so
// that when none loads the error says what was tried and why each failed.
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');

// The places serve.node may be, in the order they are tried, as
// [{ file, origin }]. POCKET_SERVE_ADDON, when set, is the only one: it names
// a build of its own (a sanitizer or a cross build, say), and falling back to
// another would quietly test the wrong add-on.
function candidates(env = process.env) {
  if (env.POCKET_SERVE_ADDON) {
    return [{ file: path.resolve(env.POCKET_SERVE_ADDON), origin: 'POCKET_SERVE_ADDON' }];
  }
  return [{ file: path.join(root, 'build', 'serve.node'), origin: 'the local build' }];
}

// The error for when no candidate would do: `failures` is [{ file, origin,
// reason }], one per candidate tried.
function noAddonError(failures) {
  const tried = failures.map((f) => `  ${f.file} (${f.origin}): ${f.reason}`);
  const overridden = failures.some((f) => f.origin === 'POCKET_SERVE_ADDON');
  const remedy = overridden
    ? `POCKET_SERVE_ADDON, when set, is the only file tried; unset it to use the local build ("npm run build" in ${root}).`
    : `Build it with "npm run build" in ${root}.`;
  const error = new Error(['the add-on (serve.node) could not be loaded; tried:', ...tried, remedy].join('\n'));
  error.code = 'ERR_POCKET_SERVE_NO_ADDON';
  error.tried = failures;
  return error;
}

// The first line of a loader's error: dlopen's own text, which names the
// file and the cause (a wrong architecture, a missing library).
function firstLine(error) {
  return String(error && error.message !== undefined ? error.message : error).split('\n')[0];
}

// The file of the first candidate that exists. Throws noAddonError when none
// does. Loads nothing, so a process that cannot load the add-on itself (it
// starts an emulated or preloaded node for that) can still check for it.
function locate(env = process.env) {
  const failures = [];
  for (const candidate of candidates(env)) {
    if (fs.existsSync(candidate.file)) return candidate.file;
    failures.push({ ...candidate, reason: 'no such file' });
  }
  throw noAddonError(failures);
}

// The exports of the first candidate that loads ({ serve }). Throws
// noAddonError, with each candidate's reason, when none loads.
function load(env = process.env) {
  const failures = [];
  for (const candidate of candidates(env)) {
    if (!fs.existsSync(candidate.file)) {
      failures.push({ ...candidate, reason: 'no such file' });
      continue;
    }
    try {
      return require(candidate.file);
    } catch (error) {
      failures.push({ ...candidate, reason: firstLine(error) });
    }
  }
  throw noAddonError(failures);
}

module.exports = { candidates, locate, load };
