'use strict';
// The server's sizes and counts, read from src/sizes.h so that a test's
// bound follows the server's own: { name: number } for every
// `inline constexpr <type> name = <value>;` there, the value a whole number,
// `std::<type>{N}`, or such terms joined by `*` or `<<`.
const fs = require('node:fs');
const path = require('node:path');

// The value of a term of `expression`: "32", "std::size_t{1}".
function termValue(term, expression) {
  const number = /^(?:[\w:]+\{)?(\d+)\}?$/.exec(term.trim());
  if (!number) throw new Error(`src/sizes.h: cannot read the value ${expression}`);
  return BigInt(number[1]);
}

function valueOf(expression) {
  const [left, shift] = expression.split('<<');
  const product = left
    .split('*')
    .map((term) => termValue(term, expression))
    .reduce((a, b) => a * b, 1n);
  return Number(shift === undefined ? product : product << termValue(shift, expression));
}

function readSizes(file = path.join(__dirname, '..', 'src', 'sizes.h')) {
  const text = fs.readFileSync(file, 'utf8');
  const found = {};
  for (const [, name, expression] of text.matchAll(/inline constexpr [\w:]+ (\w+) = ([^;]+);/g)) {
    found[name] = valueOf(expression);
  }
  return found;
}

const sizes = readSizes();

module.exports = { sizes, readSizes };
