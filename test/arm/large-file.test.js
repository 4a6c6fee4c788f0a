'use strict';
// Run by scripts/checks/arm.sh with an emulated 32-bit Node.js as the server: a file
// whose size a 32-bit string cannot hold must end serve with the error that
// says so, not abort the process. The files are sparse, so they take no disk
// space, and the server fails before reading them. (On a 64-bit host the
// server would read them whole, hence this is no part of test/e2e.)
const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { makeSite, expectStartFailure } = require('../../support/server');

const GiB = 1024 ** 3;

test('a file too large for 32-bit sizes ends serve with EOVERFLOW', async (t) => {
  const sizes = [
    ['3 GiB, past the largest string', 3 * GiB],
    ['4 GiB + 1, whose size wraps to 1 in 32 bits', 4 * GiB + 1],
    ['5 GiB + 1, whose size wraps to 1 GiB + 1', 5 * GiB + 1],
  ];
  for (const [name, size] of sizes) {
    await t.test(name, async () => {
      const dir = makeSite({ 'index.html': 'hi' });
      try {
        const file = path.join(dir, 'static', 'huge.bin');
        fs.writeFileSync(file, '');
        fs.truncateSync(file, size);
        const ended = await expectStartFailure({ dir });
        assert.deepStrictEqual(
          { message: ended.message, code: ended.code, signal: ended.signal },
          { message: 'Value too large for defined data type (os error 75)', code: 'GenericFailure', signal: null },
        );
      } finally {
        fs.rmSync(dir, { recursive: true, force: true });
      }
    });
  }
});
