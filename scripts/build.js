#!/usr/bin/env node
// Builds the add-on with CMake into build/serve.node (build/Release/ on
// Android), offline: node_api.h comes from the node-api-headers package, or
// else from Node's own include folder.
'use strict';
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');

function nodeApiIncludeDir() {
  try {
    const dir = require('node-api-headers').include_dir;
    if (fs.existsSync(path.join(dir, 'node_api.h'))) return dir;
  } catch {}
  const own = path.join(path.dirname(process.execPath), '..', 'include', 'node');
  if (fs.existsSync(path.join(own, 'node_api.h'))) return own;
  throw new Error('node_api.h not found: run npm install (for node-api-headers) first');
}

// Configures and builds in `buildDir` (by default the folder where the
// resolver looks for a local build) with the CMake arguments `extra`; `quiet`
// keeps the configure step's report (not its errors) off the output.
function build({ buildDir = require('../lib/addon').localBuild().dir, extra = [], quiet = false } = {}) {
  const run = (args, stdio) => execFileSync('cmake', args, { cwd: root, stdio });
  run(['-S', root, '-B', buildDir, `-DNODE_API_INCLUDE_DIR=${nodeApiIncludeDir()}`, ...extra], quiet ? ['ignore', 'ignore', 'inherit'] : 'inherit');
  run(['--build', buildDir, '--parallel'], 'inherit');
}

module.exports = { build, nodeApiIncludeDir };

if (require.main === module) {
  try {
    build();
  } catch (error) {
    console.error(error.message);
    process.exit(1);
  }
}
