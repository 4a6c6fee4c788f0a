'use strict';
// The add-on's one export: serve(routes).
module.exports = require('./lib/addon').load();
