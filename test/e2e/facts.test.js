'use strict';
// The server's facts that other places restate, held to their one home: the
// tables of types in src/response.cpp against the tests' copy
// (support/responses.js) and docs/serving.md; every bound the docs state
// beside the name of its constant against src/sizes.h and src/deadlines.h;
// and every response head the docs and the types quote against the bytes
// the server really sends.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { launch } = require('../../lib/launcher');
const { makeSite, startServer } = require('../../support/server');
const { rawRequest } = require('../../support/client');
const { kinds } = require('../../support/responses');
const { sizes } = require('../../support/sizes');
const { deadlines } = require('../../support/deadlines');
const { documents } = require('../support/docs');

const root = path.join(__dirname, '..', '..');
const read = (name) => fs.readFileSync(path.join(root, name), 'utf8');
const charset = ';charset=utf-8';

// The rows of the table `name` in src/response.cpp, each as
// { extension, type (as sent, its charset included), cache }.
function cppTypeRows(name) {
  const source = read('src/response.cpp');
  const longLived = /inline constexpr std::string_view long_lived = "([^"]+)";/.exec(read('src/response.h'))[1];
  const asSent = ([, extension, type, withCharset, cache]) => ({
    extension,
    type: withCharset === 'false' ? type : type + charset,
    cache: cache ?? longLived,
  });
  const rowPattern = /^\{"([^"]*)", "([^"]+)"(?:, (true|false))?(?:, "([^"]+)")?\}[,;]$/;
  if (name === 'other_row') {
    const line = new RegExp(`constexpr type_row other_row = (.*)$`, 'm').exec(source)[1];
    return [asSent(rowPattern.exec(line))];
  }
  const body = new RegExp(`constexpr type_row ${name}\\[\\] = \\{\\n([\\s\\S]*?)\\n\\};`).exec(source)[1];
  return body
    .split('\n')
    .map((line) => line.trim())
    .filter((line) => !line.startsWith('//'))
    .map((line) => {
      const row = rowPattern.exec(line);
      assert.ok(row, `src/response.cpp: a row of ${name} this test cannot read: ${line}`);
      return asSent(row);
    });
}

const byExtension = (rows) =>
  Object.fromEntries(rows.map(({ extension, type, cache }) => [extension, { type, cache }]));

// The rows of the Markdown table of `text` whose header line is `header`,
// each as its list of cells.
function markdownTable(text, header) {
  const lines = text.split('\n');
  const start = lines.indexOf(header);
  assert.ok(start >= 0, `no table headed ${header}`);
  const rows = [];
  for (const line of lines.slice(start + 2)) {
    if (!line.startsWith('|')) break;
    rows.push(
      line
        .slice(1, -1)
        .split(' | ')
        .map((cell) => cell.trim()),
    );
  }
  return rows;
}

const quoted = (text) => [...text.matchAll(/`([^`]+)`/g)].map((m) => m[1]);

test('the tests and docs/serving.md give every extension the type and caching of the tables in src/response.cpp', () => {
  const basic = byExtension(cppTypeRows('basic_rows'));
  const [other] = cppTypeRows('other_row');
  const web = byExtension(cppTypeRows('web_rows'));

  // support/responses.js: a kind per basic row, and "other".
  assert.deepStrictEqual(kinds, { ...basic, other: { type: other.type, cache: other.cache } });

  const serving = read('docs/serving.md');
  const documented = {};
  for (const [what, type, cache] of markdownTable(serving, '| extension | Content-Type | Cache-Control |')) {
    const row = { type: quoted(type)[0], cache: quoted(cache)[0] };
    if (what.startsWith('anything else')) documented.other = row;
    // "none (no `.` in the target), or `html`": the parentheses explain.
    else for (const extension of quoted(what.replace(/\(.*?\)/g, ''))) documented[extension] = row;
  }
  assert.deepStrictEqual(documented, { ...basic, other: { type: other.type, cache: other.cache } });

  // The web table: "`png`, `jpg` and `jpeg`, `gif`" against "`image/png`,
  // `image/jpeg`, `image/gif`", with "(with `;charset=utf-8`)" for them all;
  // each cached as the basic table's last row.
  const webDocumented = {};
  for (const [what, types] of markdownTable(serving, '| extension | Content-Type |')) {
    const groups = what.split(', ').map(quoted);
    const sent = quoted(types).filter((type) => type !== charset);
    assert.strictEqual(groups.length, sent.length, `docs/serving.md: ${what} against ${types}`);
    const suffix = types.includes(`(with \`${charset}\`)`) ? charset : '';
    groups.forEach((extensions, i) => {
      for (const extension of extensions) webDocumented[extension] = { type: sent[i] + suffix, cache: other.cache };
    });
  }
  assert.deepStrictEqual(webDocumented, web);
});

// A quantity as the docs write it ("16,384 bytes", "8 MiB", "500 ms",
// "1 s", "64"), in the unit of its constant: bytes or a count, milliseconds.
const quantity = /(?<![\w.,])(\d+(?:,\d{3})*(?:\.\d+)?)(?: (ms|s|KiB|MiB|bytes))?(?![\w.]|,\d)/g;
const unitFactor = { ms: 1, s: 1000, KiB: 1024, MiB: 1 << 20, bytes: 1 };

// Every mention of a constant in `text`: { name, stated }, stated the last
// quantity between the mention and the previous one (or the start of its
// paragraph or list item), undefined where none stands there (a mention
// that only refers to the bound).
function boundMentions(text, bounds) {
  const mentions = [];
  let from = 0;
  for (const match of text.matchAll(/`(\w+)`/g)) {
    const name = match[1];
    if (!Object.hasOwn(bounds, name)) continue;
    const before = text.slice(from, match.index);
    const paragraph = Math.max(before.lastIndexOf('\n\n'), before.search(/\n\s*- (?![\s\S]*\n\s*- )/));
    const window = before.slice(paragraph + 1);
    const last = [...window.matchAll(quantity)].at(-1);
    const stated = last && Number(last[1].replaceAll(',', '')) * unitFactor[last[2] ?? 'bytes'];
    mentions.push({ name, stated, line: text.slice(0, match.index).split('\n').length });
    from = match.index + match[0].length;
  }
  return mentions;
}

test('every bound the docs state beside its constant is the value in src/sizes.h or src/deadlines.h', () => {
  const bounds = { ...sizes, ...deadlines };
  const stated = new Set();
  for (const { name: doc, text } of documents()) {
    for (const mention of boundMentions(text, bounds)) {
      if (mention.stated === undefined) continue;
      assert.strictEqual(mention.stated, bounds[mention.name], `${doc}:${mention.line}: ${mention.name}`);
      stated.add(mention.name);
    }
  }
  // Each bound that docs/bounds.md names is stated somewhere.
  for (const { name } of boundMentions(read('docs/bounds.md'), bounds)) {
    assert.ok(stated.has(name), `${name} is named but its value stated nowhere`);
  }
});

const key = 'facts-key-0123456789abcdef';
const servers = [];
// The heads the server sends, each up to its blank line.
let heads = [];
let port;

before(async () => {
  const plain = await startServer({ host: '127.0.0.1', tree: { 'index.html': 'home', 'style.css': 'a {}' } });
  servers.push(plain);
  const dir = makeSite({ 'x/index.html': 'x', '404.html': 'not here' });
  const routes = path.join(dir, 'routes.js');
  fs.writeFileSync(routes, "module.exports = { fail: () => { throw new Error('no'); } };");
  const full = await launch({
    cwd: dir,
    routes,
    host: '127.0.0.1',
    stderr: 'pipe',
    fileAddresses: true,
    notFound: '404.html',
    routeErrors: 'answer',
    token: key,
  });
  servers.push(full);
  port = full.port;
  const ask = (server, target, fields = '') =>
    rawRequest(server.port, `GET /${target} HTTP/1.1\r\nHost: 127.0.0.1:${server.port}\r\n${fields}\r\n`).then(String);
  const bearer = `Authorization: Bearer ${key}\r\n`;
  const answers = [
    await ask(plain, ''),
    await ask(plain, 'style.css'),
    await ask(plain, 'missing'),
    await ask(full, 'missing', bearer),
    await ask(full, 'x', bearer),
    await ask(full, 'fail', bearer),
    await ask(full, 'x'),
    await ask(full, `?pocket-serve-key=${key}`),
  ];
  heads = answers.map((answer) => answer.slice(0, answer.indexOf('\r\n\r\n') + 4));
});
after(() => Promise.all(servers.map((server) => server?.stop())));

// A head quoted in a code span (`HTTP/1.1 404\r\n\r\n`, its 303 with PATH,
// PORT and KEY for what they stand for; one that stops short of the blank
// line is the start of a head) or shown in a code block, a line a field.
function quotedHeads(text) {
  const spans = [...text.matchAll(/`(HTTP\/1\.1 [^`\n]*)`/g)].map(([, span]) => ({
    quote: span,
    bytes: span
      .replaceAll('\\r\\n', '\r\n')
      .replace('Location:/PATH', 'Location:/')
      .replace('PORT', String(port))
      .replace('KEY', key),
  }));
  const blocks = [...text.matchAll(/^```\n(HTTP\/1\.1 .*\n(?:.+\n)*)\n/gm)].map(([, block]) => ({
    quote: block,
    bytes: `${block.trimEnd().split('\n').join('\r\n')}\r\n\r\n`,
  }));
  return [...spans, ...blocks];
}

test('every response the docs and the types quote is one the server sends, byte for byte', () => {
  const places = [...documents(), { name: 'index.d.ts', text: read('index.d.ts') }];
  let checked = 0;
  for (const { name, text } of places) {
    for (const { quote, bytes } of quotedHeads(text)) {
      const whole = bytes.endsWith('\r\n\r\n');
      const found = heads.some((head) => (whole ? head === bytes : head.startsWith(bytes)));
      assert.ok(found, `${name}: ${JSON.stringify(quote)} is none of the server's heads: ${JSON.stringify(heads)}`);
      checked++;
    }
  }
  assert.ok(checked > 0);
});
