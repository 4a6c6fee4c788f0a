'use strict';
// The option table against the places that name the options without
// reading it (the types files, the add-on's own table and its messages, the
// docs), and the command line and the child's arguments as the table makes
// and reads them.
const { test } = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {
  launchOptions,
  serveOnlyOptions,
  commandFlags,
  parseCommandLine,
  usageText,
  childMessage,
  readChildMessage,
} = require('../../lib/options');

const { defaultNodeCommand } = require('../../lib/launcher');

const root = path.join(__dirname, '..', '..');
const read = (file) => fs.readFileSync(path.join(root, file), 'utf8');

// The property names of `export interface <name> { ... }` in TypeScript
// text, comments left out.
function interfaceMembers(text, name) {
  const code = text.replace(/\/\*[\s\S]*?\*\//g, '').replace(/\/\/.*$/gm, '');
  const start = code.indexOf(`export interface ${name} {`);
  assert.ok(start >= 0, `no interface ${name}`);
  let depth = 0;
  let end = code.indexOf('{', start);
  do {
    if (code[end] === '{') depth++;
    if (code[end] === '}') depth--;
    end++;
  } while (depth > 0);
  const body = code.slice(code.indexOf('{', start) + 1, end - 1);
  return [...body.matchAll(/^\s*(\w+)\??\s*:/gm)].map((match) => match[1]);
}

// The names of the add-on's table of serve options: { "name", read_... }.
function addonOptions() {
  const text = read('src/module/serve_options.cpp').replace(/\/\/.*$/gm, '');
  const table = /serve_options\[\] = \{([\s\S]*?)\n\};/.exec(text);
  assert.ok(table, 'no serve_options table in serve_options.cpp');
  return [...table[1].matchAll(/\{"(\w+)",/g)].map((match) => match[1]);
}

const sorted = (names) => [...names].sort();

test('the types and the add-on name the options of the table, no more and no fewer', () => {
  const names = launchOptions.map((row) => row.name);
  assert.deepStrictEqual(interfaceMembers(read('lib/launcher.d.ts'), 'LaunchOptions'), names);
  const serveNames = [...launchOptions.filter((row) => row.serve).map((row) => row.name), ...serveOnlyOptions];
  assert.deepStrictEqual(sorted(interfaceMembers(read('index.d.ts'), 'ServeOptions')), sorted(serveNames));
  assert.deepStrictEqual(sorted(addonOptions()), sorted(serveNames));
});

// The text of `file` from the line that begins with `from` to the one
// that begins with `to`.
function section(file, from, to) {
  const text = read(file);
  const start = text.indexOf(`\n${from}`);
  const end = text.indexOf(`\n${to}`, start + 1);
  assert.ok(start >= 0 && end > start, `${file}: no section from "${from}" to "${to}"`);
  return text.slice(start, end);
}

// "a, b and c".
const listed = (names) => `${names.slice(0, -1).join(', ')} and ${names.at(-1)}`;

test('the docs list the options of the tables, each once and in their order', () => {
  const serveNames = addonOptions();
  const launchNames = launchOptions.map((row) => row.name);
  // The README's table and the options' page: a row, or an entry, each.
  const readmeTable = section('README.md', '| option |', '\n');
  const tableRows = [...readmeTable.matchAll(/^\| `(\w+)` \|/gm)].map((match) => match[1]);
  assert.deepStrictEqual(tableRows, serveNames, 'README.md');
  const entries = [...read('docs/options.md').matchAll(/^- `(\w+)`:/gm)].map((match) => match[1]);
  assert.deepStrictEqual(entries, serveNames, 'docs/options.md');
  assert.ok(
    read('docs/options.md').includes(`\`unknown option "hots": the options are ${listed(serveNames)}\``),
    "docs/options.md: the add-on's list of options",
  );
  // The launcher's page names them in one sentence; `serve` is the function
  // they are passed on to.
  const takes = section('docs/launcher.md', '`launch(options)` takes', 'resolves to');
  const named = [...new Set([...takes.matchAll(/`([a-z]\w*)`/g)].map((match) => match[1]))];
  assert.deepStrictEqual(
    named.filter((name) => name !== 'serve'),
    launchNames,
    'docs/launcher.md',
  );
});

test("the command's page: its synopsis is the usage text's, and every flag it names is one the command takes", () => {
  const usage = usageText();
  const synopsis = /<!-- usage: synopsis -->\n```\n([\s\S]*?)\n```/.exec(read('docs/command.md'));
  assert.ok(synopsis, 'docs/command.md: no synopsis block');
  assert.strictEqual(synopsis[1], usage.slice(0, usage.indexOf('\n\n')));
  const command = read('docs/command.md');
  const flags = [...launchOptions.flatMap((row) => row.flags || []), ...commandFlags];
  const body = command.slice(synopsis.index + synopsis[0].length);
  for (const flag of flags) assert.ok(body.includes(`--${flag.long}`), `docs/command.md: --${flag.long} not described`);
  // (but the misspelt flag of the example of an unknown one)
  for (const [named] of command.replace(/unknown flag: --\w+/g, '').matchAll(/(?<![\w-])--[a-z][a-z-]*/g)) {
    assert.doesNotMatch(parseCommandLine([named]).error ?? '', /^unknown flag/, `docs/command.md: ${named}`);
  }
});

// The values a response record may carry, from the add-on's one table of
// them: { statuses: [200, ...], words: ['host', ...] }.
function recordValues() {
  const text = read('src/record_values.h').replace(/\/\/.*$/gm, '');
  const statuses = /record_statuses\[\] = \{([^}]*)\}/.exec(text);
  const words = /refusal_words\[\] = \{([\s\S]*?)\n\};/.exec(text);
  assert.ok(statuses && words, 'no record_statuses or refusal_words table in record_values.h');
  return {
    statuses: statuses[1].split(',').map((n) => Number(n.trim())),
    words: [...words[1].matchAll(/\{verdict::\w+, "([^"]+)"\}/g)].map((match) => match[1]),
  };
}

// The members of the union type of `member` in the interface `name`:
// "200 | 301 | undefined" gives ['200', '301', 'undefined'].
function memberUnion(text, name, member) {
  const code = text.replace(/\/\*[\s\S]*?\*\//g, '').replace(/\/\/.*$/gm, '');
  const body = code.slice(code.indexOf(`export interface ${name} {`));
  const type = new RegExp(`^\\s*${member}\\??:\\s*([^;]+);`, 'm').exec(body);
  assert.ok(type, `no ${member} in ${name}`);
  return type[1].split('|').map((part) => part.trim().replace(/^'(.*)'$/, '$1'));
}

// Values of every kind, and the edges of the options' rules.
const samples = `[
  0, 8080, -1, 1.5, NaN, 65536, 8080n, true, false, null, Symbol('s'), () => {}, {}, { length: 1, 0: 'a.test' },
  '', 'text', 'a "b"\\u0000', '8080', '127.0.0.1', 'localhost', '::', 'example.com',
  [], ['a.test'], ['.a.test', 'r'], ['a b'], [5], ['a.test', null], [() => {}], ['r', []], [, 'r'],
  'immutable', 'revalidate', 'basic', 'web', 'end', 'answer', 'index.html', 'static/index.html',
  'k'.repeat(21), 'k'.repeat(22), 'k'.repeat(128), 'k'.repeat(129), 'k'.repeat(21) + '!',
]`;

// For each option launch hands to serve and each sample: the add-on's
// refusal (null when it takes the value) and launch's, from a child that
// calls serve in a folder without static/, so that a value taken ends serve
// at the site's scan instead of serving.
function refusalsOfBoth() {
  const code = `
    const { serve } = require(${JSON.stringify(path.join(root, 'index.js'))});
    const { launchOptions, optionsProblem } = require(${JSON.stringify(path.join(root, 'lib', 'options.js'))});
    const samples = ${samples};
    const refusal = (name, value) => {
      try {
        serve({ r: () => '' }, { [name]: value });
        return 'serve returned';
      } catch (error) {
        return error.code === 'InvalidArg' ? error.message : null;
      }
    };
    const rows = [];
    for (const { name } of launchOptions.filter((row) => row.serve)) {
      samples.forEach((value, sample) => {
        const launch = optionsProblem({ [name]: value });
        // An element launch names, as serve refuses it alone.
        const index = launch && /^\\w+\\[(\\d+)\\]/.exec(launch);
        const element = index && refusal(name, [value[index[1]]]);
        const alone = element && element.replace('[0]', '[' + index[1] + ']');
        rows.push({ name, sample, addon: refusal(name, value), launch, alone });
      });
    }
    process.stdout.write(JSON.stringify(rows));`;
  const cwd = fs.mkdtempSync(path.join(os.tmpdir(), 'options-'));
  try {
    // The Node that runs the servers: under emulation or the sanitizer it
    // is not this one.
    const [program, ...args] = defaultNodeCommand();
    const run = spawnSync(program, [...args, '-e', code], { cwd, encoding: 'utf8', timeout: 120000 });
    assert.strictEqual(run.status, 0, run.stderr);
    return JSON.parse(run.stdout);
  } finally {
    fs.rmSync(cwd, { recursive: true, force: true });
  }
}

// The add-on's message is the source: launch says what serve would, or
// checks only the kind and leaves the rest to serve in the child (a host
// that is a string but no address, an element that is a string but no
// host name), and never refuses what serve takes. An element launch
// refuses is one serve refuses in the same words, though serve, which
// judges the strings too, may stop at an earlier one.
test("launch refuses a serve option's value in the add-on's own words, and takes what serve takes", () => {
  const rows = refusalsOfBoth();
  assert.ok(rows.some((row) => row.launch !== null) && rows.some((row) => row.addon === null), 'nothing compared');
  const differing = rows.filter(({ launch, addon, alone }) => {
    if (addon === null) return launch !== null;
    return launch !== null && launch !== addon && !(addon !== null && launch === alone);
  });
  assert.deepStrictEqual(differing, []);
});

test("the record's statuses and refusal words: the types and the docs name the add-on's own", () => {
  const { statuses, words } = recordValues();
  assert.ok(words.includes('host') && statuses.includes(200), 'the tables were not read');
  const types = read('index.d.ts');
  assert.deepStrictEqual(memberUnion(types, 'ResponseRecord', 'status'), [...statuses.map(String), 'undefined']);
  assert.deepStrictEqual(memberUnion(types, 'ResponseRecord', 'refused'), [...words, 'undefined']);
  // The launcher's types take the record's from index.d.ts.
  const launcherTypes = read('lib/launcher.d.ts');
  assert.match(launcherTypes, /^import type \{ ResponseRecord \} from '\.\.\/index\.js';$/m);
  assert.doesNotMatch(launcherTypes, /interface ResponseRecord/);
  // Each value is described where the record is: its type's comments, the
  // option's page, and the command's log.
  const refusedComment = /\/\*\*((?:(?!\*\/)[\s\S])*)\*\/\s*refused\?:/.exec(types)[1];
  const options = read('docs/options.md');
  const onResponse = options.slice(options.indexOf('- `onResponse`'), options.indexOf('- `onResponses`'));
  const command = read('docs/command.md');
  for (const status of statuses) assert.ok(onResponse.includes(`\`${status}\``), `docs/options.md: ${status}`);
  for (const word of words) {
    assert.ok(refusedComment.includes(`"${word}"`), `index.d.ts: ${word}`);
    assert.ok(onResponse.includes(`\`"${word}"\``), `docs/options.md: ${word}`);
    assert.ok(command.includes(`\`refused:${word}\``), `docs/command.md: refused:${word}`);
  }
});

test('the usage text lists every flag, in the synopsis and with its own help, within 80 columns', () => {
  const usage = usageText();
  const flags = [...launchOptions.flatMap((row) => row.flags || []), ...commandFlags];
  for (const flag of flags) {
    const short = flag.short ? `-${flag.short}, ` : '';
    assert.match(usage, new RegExp(`^  ${short}--${flag.long}\\b`, 'm'), `--${flag.long} has no help line`);
    if (flag.long !== 'help' && flag.long !== 'version') {
      const synopsis = `--${flag.long}${flag.value ? ` ${flag.value}` : ''}]`;
      assert.ok(usage.includes(synopsis), `--${flag.long} not in the synopsis`);
    }
  }
  const long = usage.split('\n').filter((line) => line.length > 80);
  assert.deepStrictEqual(long, []);
  // Every --flag the text names is one the command takes.
  for (const [named] of usage.matchAll(/--[a-z-]+/g)) {
    assert.doesNotMatch(parseCommandLine([named]).error ?? '', /^unknown flag/, named);
  }
});

test('the command line: values inline or apart, repeats, and what is refused', async (t) => {
  const base = { dir: '.', routes: undefined, host: '127.0.0.1', port: 0 };
  const cases = [
    { args: [], parsed: base },
    {
      args: ['site', '-r', 'r.js', '-H', '::', '-p', '8080'],
      parsed: { ...base, dir: 'site', routes: 'r.js', host: '::', port: 8080 },
    },
    { args: ['--routes=r.js', '--host=0.0.0.0', '--port=0'], parsed: { ...base, routes: 'r.js', host: '0.0.0.0' } },
    // A value is whatever follows, even one that looks like a flag.
    { args: ['--host', '-h'], parsed: { ...base, host: '-h' } },
    { args: ['--routes=a=b.js'], parsed: { ...base, routes: 'a=b.js' } },
    { args: ['--allowed-host=a.test', '--allowed-host', '.b'], parsed: { ...base, allowedHosts: ['a.test', '.b'] } },
    { args: ['--allow-cross-site', '--allow-cross-site'], parsed: { ...base, allowCrossSite: true } },
    {
      args: ['--allow-cross-site-route', 'a', '--allow-cross-site-route=b/*'],
      parsed: { ...base, allowCrossSite: ['a', 'b/*'] },
    },
    { args: ['--file-addresses', '--force', '-q'], parsed: { ...base, fileAddresses: true, force: true, quiet: true } },
    {
      args: ['--cache', 'revalidate', '--types=web'],
      parsed: { ...base, cache: 'revalidate', types: 'web' },
    },
    { args: ['--cache=immutable', '--types', 'basic'], parsed: { ...base, cache: 'immutable', types: 'basic' } },
    {
      args: ['--route-errors', 'end', '--dot-files'],
      parsed: { ...base, routeErrors: 'end', dotFiles: true },
    },
    { args: ['--route-errors=answer'], parsed: { ...base, routeErrors: 'answer' } },
    { args: ['--route-errors', 'ignore'], error: 'routeErrors must be "end" or "answer", not "ignore"' },
    { args: ['-h', '--prot'], parsed: { help: true } },
    { args: ['x', '--version'], parsed: { version: true } },
    { args: ['--prot', '-h'], error: 'unknown flag: --prot' },
    { args: ['--hots=::'], error: 'unknown flag: --hots' },
    // Short flags stand alone: no groups, no value run on.
    { args: ['-qp', '80'], error: 'unknown flag: -qp' },
    { args: ['-p8080'], error: 'unknown flag: -p8080' },
    { args: ['-H=::'], error: 'unknown flag: -H=::' },
    { args: ['--quiet=yes'], error: '--quiet takes no value' },
    { args: ['--allow-cross-site=false'], error: '--allow-cross-site takes no value' },
    { args: ['--', 'site'], error: 'unknown flag: --' },
    { args: ['-'], error: 'unknown flag: -' },
    { args: ['-p'], error: '-p needs a value' },
    { args: ['--routes'], error: '--routes needs a value' },
    { args: ['--port', '-1'], error: 'port must be an integer from 0 to 65535, not "-1"' },
    { args: ['--port='], error: 'port must be an integer from 0 to 65535, not ""' },
    { args: ['-p', '65536'], error: 'port must be an integer from 0 to 65535, not "65536"' },
    { args: ['-p', '0x10'], error: 'port must be an integer from 0 to 65535, not "0x10"' },
    { args: ['--cache', 'none'], error: 'cache must be "immutable" or "revalidate", not "none"' },
    { args: ['--types', 'Web'], error: 'types must be "basic" or "web", not "Web"' },
    { args: ['--cache'], error: '--cache needs a value' },
    { args: ['a', 'b'], error: 'unexpected argument: b (one folder at most)' },
  ];
  for (const c of cases) {
    await t.test(c.args.join(' ') || '(nothing)', () => {
      assert.deepStrictEqual(parseCommandLine(c.args), c.parsed ?? { error: c.error });
    });
  }
});

test('the child reads back what the launcher tells it, whatever the values hold', () => {
  const options = {
    call: '--routes=x; serve({ port: -1 })',
    onResponse: () => {},
    host: '--listen={}',
    port: 0,
    allowCrossSite: ['a=b', '-x'],
    fileAddresses: false,
    cwd: 'site',
    timeoutMs: 5,
  };
  assert.deepStrictEqual(readChildMessage(JSON.parse(JSON.stringify(childMessage(options)))), {
    call: options.call,
    routes: undefined,
    responses: true,
    listen: { host: '--listen={}', port: 0, allowCrossSite: ['a=b', '-x'], fileAddresses: false },
  });
  const routes = readChildMessage(childMessage({ routes: 'r.js' }));
  assert.deepStrictEqual(routes, { routes: path.resolve('r.js'), call: undefined, responses: false, listen: {} });
  // An empty path is no routes file.
  assert.deepStrictEqual(childMessage({ routes: '', onResponse: undefined }), { listen: {} });
});
