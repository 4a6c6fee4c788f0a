'use strict';
// Debian's Chromium for the browser tests, headless, driven by
// playwright-core.
const { commandPath } = require('../../scripts/setup');

// The closed network here refuses most of what Chromium reaches for on its
// own; these keep it to the pages under test.
const chromiumFlags = [
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--disable-quic',
];

// npm test installs Chromium first (scripts/test.js); run on its own, a test
// says how.
function chromiumPath() {
  const found = commandPath('chromium');
  if (!found) throw new Error("chromium is not installed: npm test installs it, or run 'sudo apt-get install chromium'");
  return found;
}

// A headless Chromium with `args` besides the usual flags.
function launchChromium(args = []) {
  const { chromium } = require('playwright-core');
  return chromium.launch({ executablePath: chromiumPath(), headless: true, args: [...chromiumFlags, ...args], timeout: 60000 });
}

module.exports = { chromiumFlags, chromiumPath, launchChromium };
