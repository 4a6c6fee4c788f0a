'use strict';
// The pocket-serve command run as a user runs it, for the tests.
const { spawn } = require('node:child_process');
const path = require('node:path');

const command = path.join(__dirname, '..', '..', 'bin', 'pocket-serve.js');

// Runs pocket-serve with `args`; `listening` resolves to the printed
// addresses once it says it serves, `exited` to { status, signal, stdout,
// stderr } when it ends.
function runCommand(args, env = process.env) {
  const child = spawn(process.execPath, [command, ...args], { stdio: ['ignore', 'pipe', 'pipe'], env });
  let stdout = '';
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const exited = new Promise((resolve) => {
    child.on('close', (status, signal) => resolve({ status, signal, stdout, stderr }));
  });
  const listening = new Promise((resolve, reject) => {
    child.stdout.on('data', (chunk) => {
      stdout += chunk;
      if (stdout.includes('Press Ctrl-C')) resolve(stdout.match(/http:\/\/\S+/g));
    });
    exited.then((how) => reject(new Error(`pocket-serve ended first: ${how.stderr}`)));
  });
  listening.catch(() => {});
  const timer = setTimeout(() => child.kill('SIGKILL'), 20000);
  exited.then(() => clearTimeout(timer));
  return { child, listening, exited, stdout: () => stdout };
}

const portOf = (address) => Number(new URL(address).port);

module.exports = { runCommand, portOf, command };
