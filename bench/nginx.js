'use strict';
// nginx with one worker on 127.0.0.1, serving a folder of static files: the
// bench and the attack script measure the add-on beside it.
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { stopper } = require('../support/proc');
const { findCommand } = require('../scripts/shell');
const { freePort, probe } = require('../support/client');

// Debian's nginx: found, or installed as the bench step's package
// (scripts/setup.js, the one package installer) when running as root.
// Resolves to its path, or to { skipped: reason }.
function ensureNginx() {
  const found = findCommand('nginx', ['/usr/sbin']);
  if (found) return found;
  if (process.getuid?.() !== 0) return { skipped: 'nginx is not installed and the bench is not root' };
  const setup = path.join(__dirname, '..', 'scripts', 'setup.js');
  const install = spawnSync(process.execPath, [setup, 'ensure', 'bench'], { stdio: ['ignore', 'ignore', 'inherit'] });
  if (install.status !== 0) return { skipped: 'apt-get could not install nginx-light' };
  return findCommand('nginx', ['/usr/sbin']) || { skipped: 'nginx-light installed no nginx command' };
}

function nginxConfig(prefix, staticDir, port) {
  const temp = (name) => path.join(prefix, name);
  return `worker_processes 1;
daemon off;
pid ${temp('nginx.pid')};
error_log ${temp('error.log')} warn;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_timeout 0;
  sendfile on;
  tcp_nopush on;
  types { text/html html; }
  default_type application/octet-stream;
  client_body_temp_path ${temp('body')};
  proxy_temp_path ${temp('proxy')};
  fastcgi_temp_path ${temp('fastcgi')};
  uwsgi_temp_path ${temp('uwsgi')};
  scgi_temp_path ${temp('scgi')};
  server {
    listen 127.0.0.1:${port};
    root ${staticDir};
  }
}
`;
}

// nginx with one worker, its own prefix, configuration and pid file in
// `prefix`. Resolves to { port, stop } or { skipped: reason }.
async function startNginx(staticDir, prefix, cpu = null) {
  const nginx = ensureNginx();
  if (typeof nginx !== 'string') return nginx;
  fs.mkdirSync(prefix, { recursive: true });
  const port = await freePort();
  const config = path.join(prefix, 'nginx.conf');
  fs.writeFileSync(config, nginxConfig(prefix, staticDir, port));
  const args = ['-p', prefix, '-e', path.join(prefix, 'error.log'), '-c', config];
  // Pinned from the start, so that the worker it forks is pinned too.
  const [program, programArgs] = cpu === null ? [nginx, args] : ['taskset', ['-c', String(cpu), nginx, ...args]];
  const child = spawn(program, programArgs, { stdio: ['ignore', 'ignore', 'pipe'] });
  let errors = '';
  child.stderr.on('data', (chunk) => (errors += chunk));
  const started = Date.now();
  while (Date.now() - started < 10000) {
    if (child.exitCode !== null) break;
    if ((await probe(port)) === 'connected') return { port, pid: child.pid, stop: stopper(child, 'SIGTERM') };
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  await stopper(child)();
  const log = fs.existsSync(path.join(prefix, 'error.log'))
    ? fs.readFileSync(path.join(prefix, 'error.log'), 'utf8')
    : '';
  return { skipped: `nginx did not start: ${(errors + log).trim().split('\n').pop()}` };
}

module.exports = { startNginx };
