'use strict';
// The channel between the launcher and its child: messages as JSON lines on
// descriptors that only the two of them hold. The launcher sends one
// message, what to serve and how, on the child's standard input (a pipe
// whose other end it keeps, so the child also learns from it when the
// launcher has gone); the child reports on descriptor 3. Nothing of it is
// on the child's command line or in its environment, which other processes
// of the same user can read.
const fs = require('node:fs');

// The descriptors of the child's ends, as the launcher gives them.
const toChildFd = 0;
const fromChildFd = 3;

const newline = 0x0a;

// A message as its line.
function messageLine(value) {
  return JSON.stringify(value) + '\n';
}

// Writes `value` whole on `fd`.
function writeMessage(fd, value) {
  writeAll(fd, messageLine(value));
}

// Writes `text` whole on `fd`: a write to a pipe may take only part of it,
// and one whose reader is slow may refuse for a moment (a descriptor the
// runtime left non-blocking).
function writeAll(fd, text) {
  const bytes = Buffer.from(text);
  for (let written = 0; written < bytes.length;) {
    try {
      written += fs.writeSync(fd, bytes, written);
    } catch (error) {
      if (error.code !== 'EAGAIN') throw error;
      pause(1);
    }
  }
}

// Blocks this thread for `ms`.
function pause(ms) {
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
}

// Reads one message from `fd`, blocking this thread until its line is
// complete; the sender sends nothing after it, so nothing else is taken.
// null when the other end closed first.
function readMessage(fd) {
  const chunks = [];
  const buffer = Buffer.alloc(64 * 1024);
  for (;;) {
    let count;
    try {
      count = fs.readSync(fd, buffer, 0, buffer.length, null);
    } catch (error) {
      // A descriptor left non-blocking by the runtime that made it.
      if (error.code !== 'EAGAIN') throw error;
      pause(5);
      continue;
    }
    if (count === 0) return null;
    chunks.push(Buffer.from(buffer.subarray(0, count)));
    if (buffer[count - 1] === newline) return JSON.parse(Buffer.concat(chunks).toString('utf8'));
  }
}

// Calls `onMessage` with each message that arrives on `stream`; a line that
// is no JSON is passed over.
function readMessages(stream, onMessage) {
  let pending = '';
  stream.setEncoding('utf8');
  stream.on('data', (chunk) => {
    pending += chunk;
    for (let end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
      const line = pending.slice(0, end);
      pending = pending.slice(end + 1);
      let message;
      try {
        message = JSON.parse(line);
      } catch {
        continue;
      }
      onMessage(message);
    }
  });
}

module.exports = { toChildFd, fromChildFd, messageLine, writeMessage, writeAll, readMessage, readMessages };
