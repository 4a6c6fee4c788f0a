'use strict';
// The exact bytes the server answers with, for the tests and the bench
// alike: one row per kind of 200 response, the 404, and which row a request
// target picks.

// Content-Type and Cache-Control of each kind of 200 response. A kind is
// named after the extension that selects it; "html" also answers a target
// without a ".", and "other" every extension without a row of its own.
const kinds = {
  html: { type: 'text/html;charset=utf-8', cache: 'no-cache' },
  js: { type: 'text/javascript;charset=utf-8', cache: 'max-age=31536000,immutable' },
  css: { type: 'text/css;charset=utf-8', cache: 'max-age=31536000,immutable' },
  svg: { type: 'image/svg+xml;charset=utf-8', cache: 'max-age=31536000,immutable' },
  mjs: { type: 'text/javascript;charset=utf-8', cache: 'max-age=31536000,immutable' },
  json: { type: 'application/json;charset=utf-8', cache: 'max-age=31536000,immutable' },
  // Sent without a charset: streamed WebAssembly compilation refuses one.
  wasm: { type: 'application/wasm', cache: 'max-age=31536000,immutable' },
  other: { type: 'application/octet-stream;charset=utf-8', cache: 'max-age=31536000,immutable' },
};

// The kind a target (for a route, its pattern) is answered as: the one its
// text after the last "." names, compared case-sensitively.
function kindOf(target) {
  const dot = target.lastIndexOf('.');
  if (dot < 0) return 'html';
  const extension = target.slice(dot + 1);
  return extension !== 'other' && Object.hasOwn(kinds, extension) ? extension : 'other';
}

// The exact bytes of a 200 response of `kind` (a key of kinds) with `body`.
function ok(kind, body = '') {
  const row = kinds[kind];
  if (!row) throw new Error(`no kind of response named ${kind}`);
  return okAs(row.type, row.cache, body);
}

// The exact bytes of a 200 response with these Content-Type and
// Cache-Control values and `body`.
function okAs(type, cache, body = '') {
  const head = `HTTP/1.1 200\r\nContent-Type:${type}\r\nCache-Control:${cache}\r\nX-Content-Type-Options:nosniff\r\n\r\n`;
  return Buffer.concat([Buffer.from(head), Buffer.isBuffer(body) ? body : Buffer.from(body)]);
}

// The exact bytes of the 301 to `location`.
function moved(location) {
  return Buffer.from(`HTTP/1.1 301\r\nLocation:${location}\r\nCache-Control:no-cache\r\n\r\n`);
}

const notFound = Buffer.from('HTTP/1.1 404\r\n\r\n');

// The texts of the 403s, by why the request was refused: 'host' (its Host
// is no name allowedHosts allows), 'address' (an IP literal other than a
// loopback one, on a loopback listener), 'repeated-host' (`detail` Host
// fields), 'cross-site' (allowCrossSite; `detail` undefined when the
// request had no Host) and 'speculative' (a prefetch or prerender of a
// route) and 'key' (token: the request carried no key, or another).
// `detail` is the host the request called the server by, without its port.
const refusalTexts = {
  host: (host) =>
    `This server does not answer to the host "${host}": add it to the allowedHosts option (the command's --allowed-host) to serve it there.\n`,
  address: (host) => `This server does not answer to the address "${host}": call it by 127.0.0.1 or localhost.\n`,
  'repeated-host': (count) => `This server does not answer a request that names its host ${count} times.\n`,
  'cross-site': (host) =>
    `A page of another site may not send requests${host === undefined ? '' : ` to "${host}"`}: set the allowCrossSite option to true (the command's --allow-cross-site), or list the route in it (--allow-cross-site-route), to allow it.\n`,
  speculative: () => 'A prefetch or prerender runs no route of this server: the route runs when the page is opened.\n',
  key: () =>
    'This server answers only with the key it was started with: the app should open the address it was given when the server started.\n',
};

// The body of the 403 for a request refused for `why` (a key of
// refusalTexts).
function refusalText(why, detail) {
  const text = refusalTexts[why];
  if (!text) throw new Error(`no refusal named ${why}`);
  return text(detail);
}

// The exact bytes of the 403 for a request refused for `why` (a key of
// refusalTexts).
function refused(why, detail) {
  const head =
    'HTTP/1.1 403\r\nContent-Type:text/plain;charset=utf-8\r\nCache-Control:no-cache\r\nX-Content-Type-Options:nosniff\r\n\r\n';
  return Buffer.from(head + refusalText(why, detail));
}

module.exports = { kinds, kindOf, ok, okAs, moved, notFound, refused, refusalText };
