'use strict';
// Debian's Chromium for the browser tests, headless, driven by
// playwright-core.
const { test } = require('node:test');
const { findCommand } = require('../../scripts/shell');

// Why the driver cannot run in this node, or undefined when it can:
// playwright-core refuses a node older than its package.json's engines ask
// (Node.js 20 for 1.5x), and the rest of the suite runs on older ones.
function driverMissing(version = process.versions.node) {
  const wanted = require('playwright-core/package.json').engines.node;
  const oldest = Number(/^>=\s*(\d+)/.exec(wanted)?.[1]);
  if (Number(version.split('.')[0]) >= oldest) return undefined;
  return `their driver, Playwright, needs Node.js ${oldest} or newer (this is ${version})`;
}

// Each browser test file starts with `if (browserTestsSkipped(__filename))
// return;`: where the driver cannot run, the file's tests are one skipped
// test that says why, and none of its hooks run.
function browserTestsSkipped(file) {
  const reason = driverMissing();
  if (!reason) return false;
  test(`the browser tests of ${require('node:path').basename(file)}`, { skip: reason }, () => {});
  return true;
}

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
  const found = findCommand('chromium');
  if (!found)
    throw new Error("chromium is not installed: npm test installs it, or run 'sudo apt-get install chromium'");
  return found;
}

// A headless Chromium with `args` besides the usual flags.
function launchChromium(args = []) {
  const { chromium } = require('playwright-core');
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: [...chromiumFlags, ...args],
    timeout: 60000,
  });
}

// A headless Chromium whose profile (cookies, caches) lives in `profileDir`
// and outlasts the pages, as a phone's web view keeps its own: one
// browser context, its pages opened with its newPage.
function launchChromiumProfile(profileDir, args = []) {
  const { chromium } = require('playwright-core');
  return chromium.launchPersistentContext(profileDir, {
    executablePath: chromiumPath(),
    headless: true,
    args: [...chromiumFlags, ...args],
    timeout: 60000,
  });
}

module.exports = {
  chromiumFlags,
  chromiumPath,
  launchChromium,
  launchChromiumProfile,
  driverMissing,
  browserTestsSkipped,
};
