#!/usr/bin/env node
'use strict';
// Set-up shared by npm start, npm test and the other scripts: the system
// packages a step needs, the npm dependencies, and a current build of the
// add-on; and, for shell scripts, the facts of scripts/matrix.js.
//
//   node scripts/setup.js ensure <step> ...    installs the Debian packages
//                                              of those steps
//   node scripts/setup.js packages <step> ...  every package of the steps
//   node scripts/setup.js missing <step> ...   those not installed here
//   node scripts/setup.js target <name or Debian architecture>
//                                              the target's facts as shell
//                                              assignments
//   node scripts/setup.js npm                  the npm dependencies, installed
//                                              when any is missing
//   node scripts/setup.js emulated             the Debian architectures of
//                                              the targets run under an
//                                              emulator here
// A step is "step" or "step:target" (prebuild:linux-arm, arm:armhf).
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { packages, findTarget, emulated } = require('./matrix');
const { shellWord, findCommand, ensureNpmPackages } = require('./shell');

const root = path.resolve(__dirname, '..');

// The packages of the steps named in `steps`, without repeats, in order.
function packagesFor(steps) {
  const found = [];
  for (const step of steps) {
    const [name, targetName] = step.split(':');
    const list = packages[name];
    if (!list) throw new Error(`unknown step ${name} (${Object.keys(packages).join(', ')})`);
    const target = targetName && findTarget(targetName);
    if (targetName && !target) throw new Error(`unknown target ${targetName}`);
    for (const need of list(target)) if (!found.some((f) => f.package === need.package)) found.push(need);
  }
  return found;
}

// Whether `need` is installed: its command or file, or else what dpkg says.
function installed(need) {
  if (need.command) return findCommand(need.command) !== null;
  if (need.file) return fs.existsSync(need.file);
  try {
    return /^install ok installed$/m.test(
      execFileSync('dpkg-query', ['-W', '-f=${Status}\n', need.package], {
        encoding: 'utf8',
        stdio: ['ignore', 'pipe', 'ignore'],
      }),
    );
  } catch {
    return false;
  }
}

// The one way packages are installed here: the package lists updated once,
// then apt-get install without recommended packages, each waiting for
// another apt or dpkg to finish rather than failing.
const aptSteps = (names) =>
  [
    ['update', '-q'],
    ['install', '-y', '-q', '--no-install-recommends', ...names],
  ].map((args) => ['apt-get', '-o', 'DPkg::Lock::Timeout=300', ...args]);

// Runs one apt-get command, and once more after a pause when it fails (a
// mirror's hiccup); true when it succeeded.
function runWithRetry([program, ...args]) {
  const run = () =>
    spawnSync(program, args, { stdio: 'inherit', env: { ...process.env, DEBIAN_FRONTEND: 'noninteractive' } })
      .status === 0;
  if (run()) return true;
  console.error(`${program} ${args.join(' ')} failed; trying once more in 10 s`);
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 10_000);
  return run();
}

// steps: the steps of scripts/matrix.js whose Debian packages are needed
// ('build', 'prebuild:linux-arm', 'arm:armhf', ...). Installs what is missing
// with apt-get when running as root; otherwise stops with the exact command
// to run.
function ensureSystemPackages(steps) {
  const missing = packagesFor(steps)
    .filter((need) => !installed(need))
    .map((need) => need.package);
  if (missing.length === 0) return;
  const commands = aptSteps(missing);
  if (process.getuid?.() !== 0) {
    console.error(`Missing system packages. Run:\n  sudo sh -c '${commands.map((c) => c.join(' ')).join(' && ')}'`);
    process.exit(1);
  }
  console.error(`Installing ${missing.join(' ')}`);
  if (!commands.every(runWithRetry)) {
    console.error(`Could not install ${missing.join(' ')}`);
    process.exit(1);
  }
}

// The npm dependencies, devDependencies too (the browser test needs one),
// installed when any is missing; the package's own install script is not
// run, since what it would build is built next.
const ensureNpmDependencies = () => ensureNpmPackages(root, ['install', '--no-audit', '--no-fund', '--ignore-scripts']);

// npm dependencies and the add-on itself, built from the working tree. What
// runs next in this process and its children uses that very build: it is
// named in POCKET_SERVE_ADDON (unless a caller named another), so that a
// build that fails to load is an error rather than a quiet fall-back to a
// prebuild from some earlier npm pack.
function ensureBuilt() {
  ensureSystemPackages(['build']);
  ensureNpmDependencies();
  require('./build').build();
  process.env.POCKET_SERVE_ADDON ||= path.join(root, 'build', 'serve.node');
}

// The facts of the target `name` as shell assignments (name=linux-arm).
function targetFacts(name) {
  const target = findTarget(name);
  if (!target) throw new Error(`unknown target ${name}`);
  const facts = {
    name: target.name,
    compiler: target.compiler,
    compiler_package: target.compilerPackage,
    node: target.node,
    elf_class: target.elf.class,
    ...target.debian,
  };
  return Object.entries(facts)
    .filter(([, value]) => value !== undefined)
    .map(([key, value]) => `${key}=${shellWord(value)}`);
}

function main([command, ...args]) {
  if (command === 'ensure' && args.length > 0) {
    ensureSystemPackages(args);
  } else if (command === 'packages' || command === 'missing') {
    const needs = packagesFor(args).filter((need) => command === 'packages' || !installed(need));
    if (needs.length > 0) console.log(needs.map((need) => need.package).join(' '));
  } else if (command === 'target' && args.length === 1) {
    for (const line of targetFacts(args[0])) console.log(line);
  } else if (command === 'npm' && args.length === 0) {
    ensureNpmDependencies();
  } else if (command === 'emulated') {
    console.log(
      emulated()
        .map((t) => t.debian.arch)
        .join(' '),
    );
  } else {
    throw new Error('usage: node scripts/setup.js ensure|packages|missing <step> ... | target <name> | npm | emulated');
  }
}

module.exports = { root, packagesFor, installed, ensureSystemPackages, ensureBuilt };

if (require.main === module) {
  try {
    main(process.argv.slice(2));
  } catch (error) {
    console.error(`setup: ${error.message}`);
    process.exit(1);
  }
}
