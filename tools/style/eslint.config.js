'use strict';
// The lint rules: a small set that finds mistakes (names never defined or
// never used, unreachable code, loose equality), not matters of taste,
// which the formatter settles (.prettierrc.json).
const globals = require('globals');

const rules = {
  'no-undef': 'error',
  'no-unused-vars': ['error', { args: 'none', caughtErrors: 'none' }],
  'no-unreachable': 'error',
  'no-dupe-keys': 'error',
  'no-self-assign': 'error',
  'no-var': 'error',
  'prefer-const': 'error',
  eqeqeq: ['error', 'smart'],
};

module.exports = [
  { ignores: ['**/node_modules/**', 'build/**', 'build-*/**', 'prebuilds/**'] },
  {
    files: ['**/*.js', '**/*.cjs'],
    languageOptions: { ecmaVersion: 2023, sourceType: 'commonjs', globals: globals.node },
    rules,
  },
  { files: ['**/*.mjs'], languageOptions: { ecmaVersion: 2023, sourceType: 'module', globals: globals.node }, rules },
  // The example site's and the fixture sites' scripts, and the browser
  // tests' functions that run in the page, see the browser's globals.
  {
    files: [
      'examples/static/**',
      'test/fixtures/sites/**',
      'test/e2e/browser.test.js',
      'test/e2e/token_browser.test.js',
      'test/e2e/cross_site.test.js',
      'test/e2e/reach.test.js',
    ],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
];
