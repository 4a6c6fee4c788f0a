'use strict';
// The add-on's one export: serve(routes, options). Assigned by name, a form
// that Node's detection of CommonJS exports recognises, so that an ES module
// can `import { serve } from 'pocket-serve'`.
const { serve } = require('./lib/addon').load();
exports.serve = serve;
