'use strict';
// The bench's site, routes, requests and the exact bytes each server must send.
const fs = require('node:fs');
const path = require('node:path');
const { ok, kindOf } = require('../support/responses');

const routeText = 'twenty bytes of text';

// Deterministic printable ASCII with line breaks, so the bytes are valid UTF-8.
function text(size, seed) {
  const bytes = Buffer.alloc(size);
  let state = seed >>> 0 || 1;
  for (let i = 0; i < size; i++) {
    state = (Math.imul(state, 1103515245) + 12345) >>> 0;
    bytes[i] = i % 80 === 79 ? 0x0a : 0x20 + ((state >>> 16) % 95);
  }
  return bytes;
}

const files = {
  'page.html': text(1024, 1),
  'file64k.bin': text(64 * 1024, 2),
  'file1m.bin': text(1024 * 1024, 3),
};

// The route patterns' regular expression, as the add-on defines it, to pick
// patterns that certainly do not match.
function routeRegex(pattern) {
  const escaped = pattern.replace(/[#$&()*+\-.?[\\\]^{|}~]/g, '\\$&');
  return new RegExp(escaped.replace(/\\\*/g, '(.*)'), 'u');
}

// 100 patterns that do not match `target` but are built from its own bytes
// and from common path text, so that a byte-level prefilter cannot turn them
// all away and the matcher has to search.
function nonMatchingPatterns(target, count = 100) {
  const patterns = [];
  const letters = [...new Set(target)];
  const add = (pattern) => {
    if (patterns.length < count && !patterns.includes(pattern) && !routeRegex(pattern).test(target)) {
      patterns.push(pattern);
    }
  };
  const pairs = letters.flatMap((x) => letters.map((y) => x + y));
  for (const a of pairs) {
    for (const b of pairs) {
      if (patterns.length >= count / 2) break;
      add(`${a}*${b}`);
      add(`${a}${b}`);
    }
  }
  for (let i = 0; patterns.length < count; i++) add(`api/v${i % 3}/item${i}/*`);
  return patterns;
}

function writeSite(dir) {
  const staticDir = path.join(dir, 'static');
  fs.mkdirSync(staticDir, { recursive: true });
  for (const [name, bytes] of Object.entries(files)) fs.writeFileSync(path.join(staticDir, name), bytes);
  const one = path.join(dir, 'routes.js');
  fs.writeFileSync(one, `module.exports = { route: () => ${JSON.stringify(routeText)} };\n`);
  const hundred = path.join(dir, 'routes100.js');
  const entries = nonMatchingPatterns('page').map((p) => `  ${JSON.stringify(p)}: () => 'unused',`);
  fs.writeFileSync(hundred, `module.exports = {\n${entries.join('\n')}\n};\n`);
  return { staticDir, routes: one, routes100: hundred };
}

// The add-on's exact 200 response for a target and body.
function addonResponse(target, body) {
  return ok(kindOf(target), body);
}

// The request for `pathText`, with `fields` (each ending in CR LF) after the
// usual ones.
function request(pathText, fields = '') {
  return Buffer.from(
    `GET /${pathText} HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: bench\r\nAccept: */*\r\n${fields}\r\n`,
  );
}

// Each workload: what the add-on is asked for, the body every server must
// send, the path the other servers are asked for, and the servers measured.
// The staged anchors are the limits of a server that closes as the add-on
// does: the one that copies for the small responses, the one that sends
// with sendfile for the large files, as the add-on sends each; each is
// measured right beside the add-on (run.js, casesInRound).
const workloads = [
  {
    id: 'page',
    label: '1 KiB page',
    addonTarget: 'page',
    path: 'page.html',
    body: files['page.html'],
    servers: ['addon', 'minimalStaged', 'minimal', 'sendfile', 'node', 'nginx'],
  },
  {
    id: 'file64k',
    label: '64 KiB file',
    addonTarget: 'file64k.bin',
    path: 'file64k.bin',
    body: files['file64k.bin'],
    servers: ['addon', 'sendfileStaged', 'minimal', 'sendfile', 'node', 'nginx'],
  },
  {
    id: 'file1m',
    label: '1 MiB file',
    addonTarget: 'file1m.bin',
    path: 'file1m.bin',
    body: files['file1m.bin'],
    servers: ['addon', 'sendfileStaged', 'minimal', 'sendfile', 'node', 'nginx'],
  },
  {
    id: 'route',
    label: 'route, 20 bytes',
    addonTarget: 'route',
    path: 'route',
    body: Buffer.from(routeText),
    servers: ['addon', 'minimalStaged', 'minimal', 'node'],
  },
  {
    id: 'page100',
    label: '1 KiB page, 100 routes',
    addonTarget: 'page',
    path: 'page.html',
    body: files['page.html'],
    servers: ['addon100', 'minimal'],
  },
];

module.exports = { workloads, writeSite, addonResponse, request, routeRegex, nonMatchingPatterns, routeText };
