#!/usr/bin/env node
// Builds the add-on with CMake into build/serve.node (build/Release/ on
// Android), offline: node_api.h comes from the node-api-headers package, or
// else from Node's own include folder. The configurations are those of
// scripts/matrix.js.
//
//   node scripts/build.js [configuration [target]]   (default: addon)
'use strict';
const { execFileSync } = require('node:child_process');
const path = require('node:path');
const { configure, nodeApiIncludeDir } = require('./matrix');

const root = path.resolve(__dirname, '..');

// Configures and builds the configuration `name` (see scripts/matrix.js) for
// `target` in its folder, or in `dir`; `quiet` keeps the configure step's
// report (not its errors) off the output. Returns the build folder.
function build(name = 'addon', { target, dir, quiet = false } = {}) {
  const buildDir = configure(name, { target, dir, quiet });
  execFileSync('cmake', ['--build', buildDir, '--parallel'], { cwd: root, stdio: 'inherit' });
  return buildDir;
}

module.exports = { build, nodeApiIncludeDir };

if (require.main === module) {
  try {
    const [name, target] = process.argv.slice(2);
    build(name, { target });
  } catch (error) {
    console.error(error.message);
    process.exit(1);
  }
}
