#!/usr/bin/env node
// What a built serve.node is, as the dynamic loader of its target sees it,
// read with readelf (binutils; it reads ELF files of every architecture):
// its class and machine, whether it is stripped, the libraries it needs,
// the symbols it exports and imports, the glibc release it requires, and on
// Android the API level it was built for.
// The prebuild, scripts/checks/arm.sh and the package test check each binary they
// ship or test against the same rules here.
//
//   node scripts/release/elf.js <target> <serve.node>   prints the facts, exits 1
//                                               when a rule is broken
'use strict';
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const matrix = require('../matrix');

const root = path.resolve(__dirname, '..', '..');

// The ELF header and C library of each target (scripts/matrix.js), by name.
const targets = Object.fromEntries(matrix.targets.map((t) => [t.name, { ...t.elf, libc: t.libc }]));

// The libraries a glibc build may need: the C library, its maths library
// (ceilf), the dynamic loader, and the threads and dynamic-loading libraries
// that glibc kept apart until 2.34 (the C++ runtime's mutexes, and its
// unwinder's dladdr), which every later glibc still installs as empty
// stand-ins. Not libstdc++, libc++ or libgcc_s: the C++ runtime is linked
// in, so the add-on loads whatever runtime the system has, or none.
const allowedLibraries = /^(libc\.so\.6|libm\.so\.6|libpthread\.so\.0|libdl\.so\.2|ld-linux[-\w.]*\.so\.\d+)$/;

// The newest glibc a shipped build may require: that of the oldest systems
// the supported Node.js releases run on (Node 18 and later need 2.28), so
// the prebuild loads wherever Node does.
const newestAllowedGlibc = '2.28';

// The libraries an Android build may need: the app's Node library, which it
// must need (see androidProblems), and the C library's parts.
const androidLibraries = /^(libnode\.so|libc\.so|libm\.so|libdl\.so)$/;

// The Android API level the builds are for, and the versions of the C
// library's symbols that it has: LIBC (the calls from before Android 7.0)
// and LIBC_N (7.0, API 24). A call at LIBC_O (API 26) or later would not
// bind on an older phone.
const androidApiLevel = 24;
const androidSymbolVersions = new Set(['LIBC', 'LIBC_N']);

// The reviewed C library calls, from scripts/release/libc-calls.txt, as
// { glibc, bionic }: the names each C library's builds import.
function reviewedCalls(file = path.join(root, 'scripts', 'release', 'libc-calls.txt')) {
  const calls = { glibc: new Set(), bionic: new Set() };
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    const [name, bionicName] = line.replace(/#.*/, '').trim().split(/\s+/);
    if (!name) continue;
    calls.glibc.add(name);
    if (bionicName !== '-') calls.bionic.add(bionicName || name);
  }
  return calls;
}

// The Node-API version the add-on is built for, as CMakeLists.txt declares
// it (NAPI_VERSION).
function declaredNodeApiVersion(file = path.join(root, 'CMakeLists.txt')) {
  const match = /NAPI_VERSION=(\d+)/.exec(fs.readFileSync(file, 'utf8'));
  if (!match) throw new Error(`${file} declares no NAPI_VERSION`);
  return Number(match[1]);
}

// The functions of Node-API version `version`, as the node-api-headers
// package lists them: what every node of that version, and an app's
// libnode.so, offers.
function nodeApiFunctions(version = declaredNodeApiVersion()) {
  const list = require('node-api-headers').symbols[`v${version}`];
  if (!list) throw new Error(`node-api-headers lists no Node-API version ${version}`);
  return new Set([...list.js_native_api_symbols, ...list.node_api_symbols]);
}

// The text of readelf's sections of interest, by their first line.
function readelfText(file) {
  return execFileSync(
    'readelf',
    ['-W', '--file-header', '--section-headers', '--dynamic', '--dyn-syms', '--version-info', '--notes', file],
    {
      encoding: 'utf8',
      maxBuffer: 16 * 1024 * 1024,
    },
  );
}

// The API level of an Android build's .note.android.ident, or undefined:
// the note's description starts with the level as a 32-bit number, which
// readelf shows as bytes (little-endian, as on every Android ABI).
function androidApiNote(text) {
  const note = /notes found in: \.note\.android\.ident[\s\S]*?description data: ((?:[0-9a-f]{2} ){4})/.exec(text);
  return note ? Buffer.from(note[1].replace(/ /g, ''), 'hex').readUInt32LE(0) : undefined;
}

// The facts of readelf's output `text` (see readelfText):
// { class, machine, flags, sections, needed, symbols, versionNeeds,
// androidApi }, where each symbol is { name, version, bind, defined } and
// each version need is { file, version, weak }.
function parseReadelf(text) {
  const field = (name) => new RegExp(`^\\s*${name}:\\s*(.*)$`, 'm').exec(text)?.[1].trim();
  const sections = [...text.matchAll(/^\s*\[\s*\d+\]\s+(\S+)/gm)].map((m) => m[1]);
  const needed = [...text.matchAll(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g)].map((m) => m[1]);
  const symbols = [];
  const dynsym = /Symbol table '\.dynsym'[^\n]*\n[^\n]*\n([\s\S]*?)(?:\n\s*\n|$)/.exec(text);
  for (const line of dynsym ? dynsym[1].split('\n') : []) {
    // Num: Value Size Type Bind Vis Ndx Name[@version (n)]
    const fields = line.trim().split(/\s+/);
    if (fields.length < 8) continue;
    const [name, version] = fields[7].split(/@+/);
    symbols.push({ name, version, bind: fields[4], defined: fields[6] !== 'UND' });
  }
  const versionNeeds = [];
  let needFile;
  for (const line of text.split('\n')) {
    const fileMatch = /File: (\S+)\s+Cnt:/.exec(line);
    if (fileMatch) needFile = fileMatch[1];
    const nameMatch = /Name: (\S+)\s+Flags: (\S+)/.exec(line);
    if (nameMatch && needFile)
      versionNeeds.push({ file: needFile, version: nameMatch[1], weak: nameMatch[2] === 'WEAK' });
  }
  return {
    class: field('Class'),
    machine: field('Machine'),
    flags: field('Flags'),
    sections,
    needed,
    symbols,
    versionNeeds,
    androidApi: androidApiNote(text),
  };
}

function readElf(file) {
  return parseReadelf(readelfText(file));
}

// "2.33" from "GLIBC_2.33", as numbers for comparing: [2, 33].
function glibcRelease(version) {
  const match = /^GLIBC_(\d+(?:\.\d+)*)$/.exec(version || '');
  return match ? match[1].split('.').map(Number) : null;
}

function compareReleases(a, b) {
  for (let i = 0; i < Math.max(a.length, b.length); i++) {
    if ((a[i] || 0) !== (b[i] || 0)) return (a[i] || 0) - (b[i] || 0);
  }
  return 0;
}

// The newest glibc release the loader requires of the system, as
// { release: '2.33', symbols: [names imported at that version] }, or null
// when the binary requires no glibc version at all.
function newestGlibc(facts) {
  let newest = null;
  for (const need of facts.versionNeeds) {
    const release = glibcRelease(need.version);
    if (!release || need.weak) continue;
    if (!newest || compareReleases(release, newest) > 0) newest = release;
  }
  if (!newest) return null;
  const version = `GLIBC_${newest.join('.')}`;
  const symbols = facts.symbols.filter((s) => !s.defined && s.version === version).map((s) => s.name);
  return { release: newest.join('.'), symbols };
}

// Whether `version` is one of Android's C library (LIBC, LIBC_N, ...).
const bionicVersion = (version) => /^LIBC(_[A-Z0-9]+)?$/.test(version || '');

// What the binary imports, sorted into the C library's calls (versioned
// GLIBC_, or LIBC on Android), Node-API functions (resolved in the node
// process, or the app's libnode.so), weak references that may stay
// unresolved (start-up file hooks), and others.
function imports(facts) {
  const sorted = { libc: [], nodeApi: [], weak: [], other: [] };
  for (const s of facts.symbols) {
    if (s.defined || !s.name) continue;
    if (glibcRelease(s.version) || bionicVersion(s.version)) sorted.libc.push(s.name);
    else if (/^(napi|node_api)_/.test(s.name)) sorted.nodeApi.push(s.name);
    else if (s.bind === 'WEAK') sorted.weak.push(s.name);
    else sorted.other.push(s.name);
  }
  return sorted;
}

// The rules of a glibc build: only the libraries, the glibc releases and the
// C library calls the glibc builds may use.
function glibcProblems(facts, calls) {
  const found = [];
  const unlisted = facts.needed.filter((library) => !allowedLibraries.test(library));
  if (unlisted.length > 0) found.push(`needs ${unlisted.join(', ')}`);
  const glibc = newestGlibc(facts);
  if (glibc && compareReleases(glibc.release.split('.').map(Number), newestAllowedGlibc.split('.').map(Number)) > 0) {
    found.push(`needs glibc ${glibc.release} (for ${glibc.symbols.join(', ')}), above ${newestAllowedGlibc}`);
  }
  const { libc, other } = imports(facts);
  const unreviewed = [...new Set(libc.filter((name) => !calls.glibc.has(name)))].sort();
  if (unreviewed.length > 0)
    found.push(`imports C library calls not in scripts/release/libc-calls.txt: ${unreviewed.join(' ')}`);
  if (other.length > 0) found.push(`imports symbols of no known library: ${other.join(' ')}`);
  return found;
}

// The rules of an Android build. It must need libnode.so: an Android app
// loads its Node library, and the loader binds an add-on's Node-API calls
// only through the libraries the add-on needs. It must be built for API
// level 24 at most and call nothing newer, and only reviewed calls, by
// their Android names.
function androidProblems(facts, calls) {
  const found = [];
  if (!facts.needed.includes('libnode.so'))
    found.push("does not need libnode.so (link the app's with POCKET_SERVE_NODE_LIBRARY)");
  const unlisted = facts.needed.filter((library) => !androidLibraries.test(library));
  if (unlisted.length > 0) found.push(`needs ${unlisted.join(', ')}`);
  if (facts.androidApi === undefined) found.push('has no Android API level note (.note.android.ident)');
  else if (facts.androidApi > androidApiLevel)
    found.push(`is built for Android API level ${facts.androidApi}, above ${androidApiLevel}`);
  const newer = facts.symbols.filter(
    (s) => !s.defined && bionicVersion(s.version) && !androidSymbolVersions.has(s.version),
  );
  if (newer.length > 0) {
    found.push(
      `imports C library calls newer than API level ${androidApiLevel}: ${newer.map((s) => `${s.name}@${s.version}`).join(' ')}`,
    );
  }
  const { libc, other } = imports(facts);
  const unreviewed = [...new Set(libc.filter((name) => !calls.bionic.has(name)))].sort();
  if (unreviewed.length > 0)
    found.push(
      `imports C library calls not in scripts/release/libc-calls.txt (Android names): ${unreviewed.join(' ')}`,
    );
  if (other.length > 0) found.push(`imports symbols of no known library: ${other.join(' ')}`);
  return found;
}

// The rules a shipped serve.node for `target` must keep, as a list of the
// broken ones (empty when it keeps them all). `calls` is the reviewed C
// library calls (reviewedCalls) and `nodeApi` the Node-API version the
// add-on declares, whose functions alone it may import.
function problems(facts, target, { calls = reviewedCalls(), nodeApi = declaredNodeApiVersion() } = {}) {
  const expected = targets[target];
  if (!expected) return [`unknown target ${target}`];
  const found = [];
  if (facts.class !== expected.class || facts.machine !== expected.machine) {
    found.push(`is ${facts.class} ${facts.machine}, not ${expected.class} ${expected.machine}`);
  }
  if (expected.flags && !expected.flags.test(facts.flags || '')) found.push(`has header flags ${facts.flags}`);
  if (facts.sections.includes('.symtab')) found.push('is not stripped (it has a .symtab)');
  const exported = facts.symbols.filter((s) => s.defined && s.bind !== 'LOCAL').map((s) => s.name);
  if (exported.join() !== 'napi_register_module_v1') found.push(`exports ${exported.join(', ') || 'nothing'}`);
  const functions = nodeApiFunctions(nodeApi);
  const beyond = [...new Set(imports(facts).nodeApi.filter((name) => !functions.has(name)))].sort();
  if (beyond.length > 0) found.push(`imports Node-API functions not in version ${nodeApi}: ${beyond.join(' ')}`);
  if (expected.libc === 'glibc') found.push(...glibcProblems(facts, calls));
  if (expected.libc === 'bionic') found.push(...androidProblems(facts, calls));
  return found;
}

// One line of facts about a binary, for the prebuild's and CI's logs.
function summary(file, facts) {
  const { libc, nodeApi } = imports(facts);
  const glibc = newestGlibc(facts);
  // The calls that set the release, when few set it; a count when many do.
  const calls = (names) => (names.length <= 4 ? names.join(', ') : `${names.length} calls`);
  let needs = glibc ? `needs glibc ${glibc.release} (for ${calls(glibc.symbols)})` : 'needs no glibc version';
  if (facts.androidApi !== undefined) needs = `built for Android API level ${facts.androidApi}`;
  const size = fs.statSync(file).size;
  return `${size} bytes, ${facts.class} ${facts.machine}, ${new Set(libc).size} C library calls, ${nodeApi.length} Node-API calls, ${needs}`;
}

module.exports = {
  targets,
  newestAllowedGlibc,
  reviewedCalls,
  declaredNodeApiVersion,
  nodeApiFunctions,
  parseReadelf,
  readElf,
  newestGlibc,
  imports,
  problems,
  summary,
};

if (require.main === module) {
  const [target, file] = process.argv.slice(2);
  if (!target || !file) {
    console.error('usage: node scripts/release/elf.js <target> <serve.node>');
    process.exit(2);
  }
  const facts = readElf(file);
  console.log(`${target}: ${summary(file, facts)}`);
  const found = problems(facts, target);
  for (const problem of found) console.error(`${file} ${problem}`);
  if (found.length > 0) process.exit(1);
}
