'use strict';
// Anchor: Node's own http server with the site's files preloaded in a Map and
// the bench's route handlers, answering every request with Connection: close.
// Usage: node node_server.js <static dir> <routes module>. Prints its port.
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const [staticDir, routesFile] = process.argv.slice(2);
const routes = require(path.resolve(routesFile));

const files = new Map();
for (const name of fs.readdirSync(staticDir)) {
  files.set('/' + name, fs.readFileSync(path.join(staticDir, name)));
}

function contentType(url) {
  if (url.endsWith('.html') || !url.includes('.')) return 'text/html;charset=utf-8';
  return 'application/octet-stream;charset=utf-8';
}

const server = http.createServer((request, response) => {
  // No Date field, so that every response to the same request is the same bytes.
  response.sendDate = false;
  const handler = routes[request.url.slice(1)];
  const body = handler ? handler() : files.get(request.url);
  if (body === undefined) {
    response.writeHead(404, { Connection: 'close' });
    response.end();
    return;
  }
  response.writeHead(200, {
    'Content-Type': contentType(request.url),
    'Content-Length': Buffer.byteLength(body),
    Connection: 'close',
  });
  response.end(body);
});
server.listen(0, '127.0.0.1', () => process.stdout.write(`${server.address().port}\n`));
