'use strict';
// The project's documents, for the tests that run their examples and follow
// their links: README.md and the pages of docs/, each as { name, text }, the
// name relative to the repository's root.
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..', '..');

function documents() {
  const pages = fs
    .readdirSync(path.join(root, 'docs'))
    .filter((name) => name.endsWith('.md'))
    .sort()
    .map((name) => `docs/${name}`);
  return ['README.md', ...pages].map((name) => ({ name, text: fs.readFileSync(path.join(root, name), 'utf8') }));
}

module.exports = { documents };
