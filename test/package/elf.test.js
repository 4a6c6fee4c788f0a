'use strict';
// The rules scripts/release/elf.js holds every shipped serve.node to, checked on
// small shared objects built here with the system's compiler (Debian 12,
// glibc 2.36), so that each rule is seen to fire on a real binary.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const elf = require('../../scripts/release/elf');

// Builds a stripped shared object from the C `body` of the registration
// function, exporting only that function, as the prebuilds are built.
function sharedObject(t, body) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pocket-elf-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const source = path.join(dir, 'module.c');
  fs.writeFileSync(
    source,
    `#define _GNU_SOURCE
#include <sys/stat.h>
#include <unistd.h>
__attribute__((visibility("default"))) void *napi_register_module_v1(void *env, void *exports) {
  ${body}
}
`,
  );
  const map = path.join(dir, 'exports.map');
  fs.writeFileSync(map, '{ global: napi_register_module_v1; local: *; };\n');
  const file = path.join(dir, 'module.so');
  execFileSync('gcc', [
    '-shared',
    '-fPIC',
    '-fvisibility=hidden',
    '-O2',
    '-s',
    `-Wl,--version-script=${map}`,
    source,
    '-o',
    file,
  ]);
  return file;
}

test(
  'a prebuild may need no glibc above 2.28: the newest call and its release are named',
  { skip: process.arch !== 'x64' && 'the fixtures are built for linux-x64' },
  (t) => {
    const cases = [
      { name: 'calls of glibc 2.2.5 only', body: 'return close(3) == 0 ? exports : 0;', problems: [] },
      {
        name: 'fstat64, new in glibc 2.33',
        body: 'struct stat64 s; return fstat64(3, &s) == 0 ? exports : 0;',
        problems: [`needs glibc 2.33 (for fstat64), above ${elf.newestAllowedGlibc}`],
      },
    ];
    for (const c of cases) {
      const file = sharedObject(t, c.body);
      assert.deepStrictEqual(elf.problems(elf.readElf(file), 'linux-x64'), c.problems, c.name);
    }
  },
);
