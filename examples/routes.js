'use strict';
// The example's routes: pattern text to handler. A handler gets one string
// per "*" (the raw, undecoded text of the request) and returns the body.
// Handlers run on the server's thread, one request at a time, and must not
// take long: no other connection is answered meanwhile.

// Captures are raw bytes of the request target, so "%20" arrives as "%20".
function decoded(text) {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

// The answer is sent as text/html (the pattern has no extension), so a
// captured name must not be able to inject markup.
function escaped(text) {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

module.exports = {
  'api/time': () => new Date().toISOString(),
  'hello/*': (name) => `Hello, ${escaped(decoded(name))}!`,
};
