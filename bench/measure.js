'use strict';
// One measurement: the load client against a port for some seconds, with
// the client pinned away from the servers (servers.placement).
const { execFileSync } = require('node:child_process');
const path = require('node:path');
const servers = require('./servers');
const { availableCores } = require('../support/cores');

const where = servers.placement();

function clientThreads(connections) {
  if (connections === 1) return 1;
  return where.client ? where.client.length : Math.max(1, Math.min(4, availableCores() - 1));
}

// Requests per second, MB per second and the count of answers that were not
// byte for byte `expectFile` (outside the `masks` ranges).
function measure(port, requestFile, expectFile, masks, connections, seconds) {
  const args = [
    '--port',
    port,
    '--request',
    requestFile,
    '--expect',
    expectFile,
    '--connections',
    connections,
    '--threads',
    clientThreads(connections),
    '--seconds',
    seconds,
  ];
  for (const [offset, length] of masks) args.push('--mask', `${offset}:${length}`);
  args.push('--warmup', Math.min(0.3, seconds / 4));
  const client = path.join(servers.buildDir, 'load_client');
  const [program, programArgs] = where.client
    ? ['taskset', ['-c', where.client.join(','), client, ...args]]
    : [client, args];
  const output = execFileSync(program, programArgs.map(String), { encoding: 'utf8' });
  const counts = JSON.parse(output);
  return { rps: counts.responses / counts.seconds, mbps: counts.bytes / counts.seconds / 1e6, errors: counts.errors };
}

module.exports = { measure, where };
