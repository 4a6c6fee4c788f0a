'use strict';
// The goals of bench/attack.js: what the add-on must keep up under each
// attack, as text and a test of the legitimate client's figures.

const { deadlines } = require('../../support/deadlines');

// The add-on gives a response this long once another client waits, as
// src/deadlines.h says.
const contendedSendLimitMs = deadlines.contended_send_limit;
if (!Number.isFinite(contendedSendLimitMs)) throw new Error('src/deadlines.h holds no contended_send_limit');

// The goals for the add-on (null: none, the row is only recorded); a row of
// nginx is only for comparison.
function goalOf(c, quick) {
  const everyAnswered = (r) => r.answered === r.asked;
  if (c.kind === 'idle' || c.kind === 'vanished' || c.kind.startsWith('holder')) {
    // A few seconds give too few answers for a 99th percentile; the check
    // looks at the slowest instead, with room for a loaded machine.
    return quick
      ? { text: 'every request answered, max <= 500 ms', met: (r) => everyAnswered(r) && r.max <= 500 }
      : { text: 'every request answered, p99 <= 50 ms', met: (r) => everyAnswered(r) && r.p99 <= 50 };
  }
  if ((c.kind === 'one-byte' || c.kind === 'trickle') && c.k === 1) {
    return quick
      ? { text: 'every request answered, max <= 1.5 s', met: (r) => everyAnswered(r) && r.max <= 1500 }
      : { text: 'p99 <= 1.5 s', met: (r) => r.p99 <= 1500 };
  }
  if (c.kind === 'one-byte') return { text: 'every request answered', met: everyAnswered };
  // Each trickler is served for up to contended_head_limit while
  // others wait, so a legitimate client behind a hundred of them waits
  // longer than it is willing to.
  if (c.kind === 'trickle') return c.k <= 10 ? { text: 'every request answered', met: everyAnswered } : null;
  if (c.kind === 'slow-reader') {
    const bound = contendedSendLimitMs + 1000;
    return { text: `max <= ${bound / 1000} s`, met: (r) => everyAnswered(r) && r.max <= bound };
  }
  return { text: 'every one answered', met: everyAnswered };
}

module.exports = { goalOf };
