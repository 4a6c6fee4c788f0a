'use strict';
// The server's time bounds, read from src/deadlines.h so that a test's bound
// follows the server's own: { name: milliseconds } for every
// `inline constexpr std::chrono::<unit> name{count};` there.
const fs = require('node:fs');
const path = require('node:path');

const unitMs = { milliseconds: 1, seconds: 1000 };

function readDeadlines(file = path.join(__dirname, '..', 'src', 'deadlines.h')) {
  const text = fs.readFileSync(file, 'utf8');
  const found = {};
  for (const [, unit, name, count] of text.matchAll(
    /inline constexpr std::chrono::(milliseconds|seconds) (\w+)\{(\d+)\};/g,
  )) {
    found[name] = Number(count) * unitMs[unit];
  }
  return found;
}

const deadlines = readDeadlines();

// A message for a time bound that did not hold: the bound, what was
// measured, and what a plain request took in the same test.
function overBound(what, measuredMs, boundMs, plainMs) {
  const plain = plainMs === undefined ? '' : `; a plain request took ${Math.round(plainMs)} ms`;
  return `${what} took ${Math.round(measuredMs)} ms (bound ${Math.round(boundMs)} ms${plain})`;
}

module.exports = { deadlines, readDeadlines, overBound };
