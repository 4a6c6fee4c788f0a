#!/usr/bin/env node
// The package's install script. An add-on that loads here (the prebuild for
// this system, or a build made before) leaves nothing to do, and nothing is
// built: a machine without a compiler installs the package all the same.
// Only when none loads is one built from source, and then a failed build
// fails the install, since the package could not work.
//
// npm may not run this at all (scripts ignored, or not yet approved); the
// package works without it wherever a prebuild fits.
'use strict';
const addon = require('../lib/addon');

// The package's own add-ons: a POCKET_SERVE_ADDON in the installing shell
// names a file for some other run, not this package's.
const env = { ...process.env };
delete env.POCKET_SERVE_ADDON;

function main() {
  let missing;
  try {
    const found = addon.find(env);
    console.log(`pocket-serve: ${found.origin} loads (${found.file}); nothing to build`);
    return 0;
  } catch (error) {
    if (error.code !== 'ERR_POCKET_SERVE_NO_ADDON') throw error;
    missing = error;
  }
  const reasons = missing.tried.map((f) => `${f.origin}: ${f.reason}`).join('; ');
  console.log(`pocket-serve: no add-on loads here (${reasons}); building it from source`);
  try {
    require('./build').build('addon', { dir: addon.localBuild().dir });
  } catch (error) {
    const why = error.code === 'ENOENT' ? `${error.path} is not installed (not found on PATH)` : error.message;
    console.error(`${missing.message}\n\nThe build from source failed: ${why}`);
    return 1;
  }
  // What was built must load, or the package would fail on first use.
  addon.find(env);
  return 0;
}

process.exitCode = main();
