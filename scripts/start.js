#!/usr/bin/env node
// npm start: sets up what a fresh machine lacks (build tools, npm packages,
// the add-on), then serves the example site in examples/ until stopped, on
// the whole network, since it is the demo.
'use strict';
const path = require('node:path');
const { root, ensureBuilt } = require('./setup');

ensureBuilt();

const { run } = require('../bin/pocket-serve');

const examples = path.join(root, 'examples');
run({ dir: examples, routes: path.join(examples, 'routes.js'), host: '0.0.0.0' }).then((status) =>
  process.exit(status),
);
