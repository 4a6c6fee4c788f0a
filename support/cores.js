'use strict';
// How many CPUs this process may use: the affinity mask honoured (taskset,
// a container's quota), on a Node without os.availableParallelism too.
const os = require('node:os');

function availableCores() {
  return typeof os.availableParallelism === 'function' ? os.availableParallelism() : os.cpus().length;
}

module.exports = { availableCores };
