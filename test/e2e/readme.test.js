'use strict';
// Every JavaScript example in the README and in docs/ runs as pasted: each
// code block is marked, in the line before it, either <!-- example: path -->
// (the file it is saved as in a new project that has the packed package
// installed) or <!-- fragment --> (a part of a program, not run). A routes
// file is served by the installed command, any other file is run with node
// in its own folder; then what it printed and what it serves are checked.
// And every relative link between those documents leads somewhere.
const { test, before } = require('node:test');
const assert = require('node:assert');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { get } = require('../../support/client');
const { ok } = require('../../support/responses');
const { listeningPort } = require('../../support/proc');
const { pack } = require('../support/package');
const { documents } = require('../support/docs');
const { defaultNodeCommand, startTimeoutMs } = require('../../lib/launcher');

const root = path.join(__dirname, '..', '..');
const docs = documents();
const limitMs = 2 * startTimeoutMs();

// The marked code blocks of `text`: { line, mark, file, code }, file only
// for an example. A block without a mark is returned with mark null.
function codeBlocks(text) {
  const lines = text.split('\n');
  const blocks = [];
  for (let i = 0; i < lines.length; i++) {
    const opening = /^(\s*)```js\s*$/.exec(lines[i]);
    if (!opening) continue;
    const indent = opening[1];
    const end = lines.findIndex((line, j) => j > i && line === `${indent}\`\`\``);
    const code =
      lines
        .slice(i + 1, end)
        .map((line) => line.slice(indent.length))
        .join('\n') + '\n';
    const previous =
      lines
        .slice(0, i)
        .reverse()
        .find((line) => line.trim() !== '') || '';
    const marked = /^\s*<!-- (example: (\S+)|fragment) -->\s*$/.exec(previous);
    blocks.push({ line: i + 1, mark: marked ? marked[1].split(':')[0] : null, file: marked?.[2], code });
    i = end;
  }
  return blocks;
}

const time = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/;
const page = '<h1>a site</h1>';
const sites = ['my-site', 'other-site'];
const url = String.raw`http://127\.0\.0\.1:\d+/`;

// What each example must print (all of its standard output, once it has
// printed that much, or when it exits by itself) and serve. A target maps to
// the exact body or a pattern for it.
const expected = {
  'my-site/app.js': { prints: new RegExp(`^${url}\n$`), serves: { 'api/time': time, '': page } },
  'my-site/routes.js': {
    prints: new RegExp(
      `^Serving .*/my-site/static at\n  ${url}\n2 routes from .*/my-site/routes\\.js: api/time hello/\\*\nPress Ctrl-C to stop\\.\n$`,
    ),
    serves: { 'api/time': time, 'hello/J%C3%B6rg': 'Hello, J%C3%B6rg!', '': page },
  },
  'other-site/routes.mjs': {
    prints: new RegExp(
      `^Serving .*/other-site/static at\n  ${url}\n1 route from .*/other-site/routes\\.mjs: api/time\nPress Ctrl-C to stop\\.\n$`,
    ),
    serves: { 'api/time': time },
  },
  'start.mjs': { prints: new RegExp(`^${url}\nserver stopped\n$`), exits: 0 },
  // It prints nothing: its port is found among its descriptors.
  'my-site/server.js': { prints: /^$/, serves: { 'hello/you': 'Hello, you!', '': page } },
  'my-site/log.js': { prints: new RegExp(`^${url}\n$`), serves: { 'hello/log': 'Hello, log!' } },
  'my-site/worker.js': { prints: new RegExp(`^serving at ${url}\n$`), serves: { 'hello/worker': 'Hello, worker!' } },
};

let project;
before(() => {
  project = fs.mkdtempSync(path.join(os.tmpdir(), 'pocket-readme-'));
  process.on('exit', () => fs.rmSync(project, { recursive: true, force: true }));
  const tarball = pack(fs.mkdtempSync(path.join(project, 'pack-')));
  fs.writeFileSync(path.join(project, 'package.json'), JSON.stringify({ name: 'readme-examples', private: true }));
  execFileSync(
    'npm',
    [
      'install',
      '--offline',
      '--ignore-scripts',
      '--no-audit',
      '--no-fund',
      '--cache',
      path.join(project, 'cache'),
      tarball,
    ],
    {
      cwd: project,
      stdio: ['ignore', 'ignore', 'inherit'],
    },
  );
  for (const site of sites) {
    fs.mkdirSync(path.join(project, site, 'static'), { recursive: true });
    fs.writeFileSync(path.join(project, site, 'static', 'index.html'), page);
  }
  for (const block of examples()) fs.writeFileSync(path.join(project, block.file), block.code);
});

// The code blocks of every document, each with `where` it stands
// (README.md:12).
function allBlocks() {
  return docs.flatMap((doc) => codeBlocks(doc.text).map((block) => ({ ...block, where: `${doc.name}:${block.line}` })));
}

function examples() {
  return allBlocks().filter((b) => b.file);
}

test('every JavaScript block of the README and docs/ is marked, and each example has its check', () => {
  const blocks = allBlocks();
  assert.deepStrictEqual(
    blocks.filter((b) => b.mark === null).map((b) => b.where),
    [],
  );
  assert.deepStrictEqual(
    blocks
      .filter((b) => b.file)
      .map((b) => b.file)
      .sort(),
    Object.keys(expected).sort(),
  );
});

// Runs the example `file` as a user would: a routes file through the
// installed command, serving its folder; any other file with node, in its
// folder. Returns { child, exited, printed }: `printed` resolves once it
// has printed what `prints` wants (or exited) to { child, stdout, stderr,
// exited }.
function runExample(file, prints) {
  const folder = path.dirname(path.join(project, file));
  const env = {
    ...process.env,
    POCKET_SERVE_ADDON: path.resolve(process.env.POCKET_SERVE_ADDON || path.join(root, 'build', 'serve.node')),
  };
  const [program, ...args] = /^routes\.m?js$/.test(path.basename(file))
    ? [path.join(project, 'node_modules', '.bin', 'pocket-serve'), folder]
    : [...defaultNodeCommand(), path.basename(file)];
  const child = spawn(program, args, {
    cwd: /^routes/.test(path.basename(file)) ? project : folder,
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const exited = new Promise((resolve) => child.on('close', (status) => resolve(status)));
  const printed = new Promise((resolve, reject) => {
    const timer = setTimeout(
      () => reject(new Error(`${file} printed ${JSON.stringify(stdout)} in ${limitMs} ms; stderr: ${stderr}`)),
      limitMs,
    );
    const done = () => {
      clearTimeout(timer);
      resolve({ child, stdout, stderr, exited });
    };
    child.stdout.on('data', (chunk) => {
      stdout += chunk;
      if (prints.test(stdout)) done();
    });
    exited.then(done);
    if (prints.test(stdout)) done();
  });
  return { child, exited, printed };
}

// The port a running example serves on: the one it printed, else the one
// its process listens on.
async function portOf(run) {
  const printed = /http:\/\/127\.0\.0\.1:(\d+)\//.exec(run.stdout);
  if (printed) return Number(printed[1]);
  const started = Date.now();
  for (;;) {
    const port = listeningPort(run.child.pid);
    if (port !== undefined) return port;
    if (Date.now() - started > limitMs) throw new Error(`no listening socket; stderr: ${run.stderr}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

test('each example of the README and docs/ runs as pasted and prints and serves what it says', async (t) => {
  for (const block of examples()) {
    await t.test(`${block.file} (${block.where})`, async () => {
      const want = expected[block.file];
      const started = runExample(block.file, want.prints);
      try {
        const run = await started.printed;
        assert.match(run.stdout, want.prints, run.stderr);
        if (want.exits !== undefined) {
          assert.strictEqual(await run.exited, want.exits, run.stderr);
        } else {
          const port = await portOf(run);
          for (const [target, body] of Object.entries(want.serves)) {
            const response = await get(port, target);
            const text = response.subarray(response.indexOf('\r\n\r\n') + 4).toString();
            if (typeof body === 'string') assert.deepStrictEqual(response, ok('html', body), target);
            else assert.match(text, body, target);
          }
        }
        assert.strictEqual(run.stderr, '');
      } finally {
        const { child, exited } = started;
        if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
        await exited;
      }
    });
  }
});

// The anchors of the headings of the Markdown `text`, as GitHub makes them:
// lower case, punctuation dropped, spaces as hyphens, and -1, -2, ... after
// a repeated one. Lines inside code blocks are no headings.
function anchors(text) {
  const seen = new Map();
  const found = new Set();
  for (const line of outsideFences(text)) {
    const heading = /^#{1,6}\s+(.*?)\s*#*\s*$/.exec(line);
    if (!heading) continue;
    const slug = heading[1]
      .toLowerCase()
      .replace(/[^\p{L}\p{M}\p{N}\s_-]/gu, '')
      .replace(/\s/g, '-');
    const count = seen.get(slug) ?? 0;
    seen.set(slug, count + 1);
    found.add(count === 0 ? slug : `${slug}-${count}`);
  }
  return found;
}

// The lines of `text` outside fenced code blocks.
function outsideFences(text) {
  const lines = [];
  let fenced = false;
  for (const line of text.split('\n')) {
    if (/^\s*```/.test(line)) fenced = !fenced;
    else if (!fenced) lines.push(line);
  }
  return lines;
}

// Every link of `doc` that does not name a scheme, as { link, file, anchor }:
// the file it leads to, relative to the repository's root, and its anchor.
function relativeLinks(doc) {
  const text = outsideFences(doc.text)
    .join('\n')
    .replace(/`[^`\n]*`/g, '``');
  return [...text.matchAll(/\]\(([^)\s]+)\)/g)]
    .map((match) => match[1])
    .filter((link) => !/^[a-z][a-z0-9+.-]*:/i.test(link))
    .map((link) => {
      const [target, anchor] = link.split('#');
      const file = target === '' ? doc.name : path.posix.join(path.posix.dirname(doc.name), target);
      return { link, file, anchor };
    });
}

test('every relative link of the README and docs/ leads to a file, and to a heading of it when it names one', () => {
  const broken = [];
  for (const doc of docs) {
    for (const { link, file, anchor } of relativeLinks(doc)) {
      const whole = path.join(root, file);
      if (file.startsWith('..') || !fs.existsSync(whole)) broken.push(`${doc.name}: ${link} (no file ${file})`);
      else if (anchor !== undefined && !anchors(fs.readFileSync(whole, 'utf8')).has(anchor)) {
        broken.push(`${doc.name}: ${link} (no heading #${anchor} in ${file})`);
      }
    }
  }
  assert.deepStrictEqual(broken, []);
});

// What bites a newcomer first, each said in one line of the README's first
// 40, with a link to the whole of it (which the test above follows).
test("the README's first 40 lines name what bites first, each in one line with its link", () => {
  const opening = docs
    .find((doc) => doc.name === 'README.md')
    .text.split('\n')
    .slice(0, 40);
  const topics = [
    { name: 'file addresses and the folder mode', words: [/`fileAddresses`/, /folder without `static\/`/] },
    { name: 'synchronous handlers and what a failure does', words: [/synchronous/, /throws/, /ends `serve`/, /500/] },
    { name: 'caching', words: [/cached/, /`cache: "revalidate"`/] },
  ];
  for (const topic of topics) {
    const lines = opening.filter((line) => topic.words.every((word) => word.test(line)));
    assert.strictEqual(lines.length, 1, `README.md: no one line on ${topic.name} in the first 40`);
    assert.match(lines[0], /\]\((docs\/[^)#]+\.md)(#[\w-]+)?\)/, `README.md: the line on ${topic.name} has no link`);
  }
});
