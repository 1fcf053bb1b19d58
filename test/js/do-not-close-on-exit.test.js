'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { runChild, tempDir } = require('./helpers');
const { assertFailsInChild, notExecutableIn } = require('./failing-calls.js');

const FD_CLOEXEC_IN_PROC = 0o2000000;

test('clears close-on-exec on a descriptor from fs.openSync; a second call changes nothing', () => {
  const result = runChild(`
    const fd = fs.openSync('/dev/null', 'r');
    const before = fdFlags(fd);
    const first = report(() => addon.doNotCloseOnExit(fd));
    const after = fdFlags(fd);
    const second = report(() => addon.doNotCloseOnExit(fd));
    console.log(JSON.stringify({ before, first, after, second, again: fdFlags(fd) }));
  `);
  assert.equal(result.status, 0, result.stderr);
  const r = JSON.parse(result.stdout);
  assert.ok(r.before & FD_CLOEXEC_IN_PROC, 'Node.js opens files close-on-exec');
  assert.equal(r.first, 'returned');
  assert.equal(r.after & FD_CLOEXEC_IN_PROC, 0);
  assert.equal(r.second, 'returned');
  assert.equal(r.again, r.after);
});

test('the number is reduced to 32 bits as Node-API does: fd + 0.9 and 2 ** 32 + fd act on descriptor fd', () => {
  for (const value of ['fd + 0.9', '2 ** 32 + fd']) {
    // Opened close-on-exec, as every runtime opens files.
    const result = runChild(
      `const fd = fs.openSync('/dev/null', 'r');
       const before = fdFlags(fd);
       const outcome = report(() => addon.doNotCloseOnExit(${value}));
       console.log(JSON.stringify({ before, outcome, after: fdFlags(fd) }));`,
    );
    assert.equal(result.status, 0, result.stderr);
    const r = JSON.parse(result.stdout);
    assert.ok(r.before & FD_CLOEXEC_IN_PROC, value);
    assert.equal(r.outcome, 'returned', value);
    assert.equal(r.after & FD_CLOEXEC_IN_PROC, 0, value);
  }
});

test('a number that is not an open descriptor throws EBADF; a non-number touches nothing', (t) => {
  assertFailsInChild(runChild, notExecutableIn(tempDir(t)), (label) => label.startsWith('doNotCloseOnExit '));
  const result = runChild(
    `const fd = fs.openSync('/dev/null', 'r');
     console.log(JSON.stringify({
       text: report(() => addon.doNotCloseOnExit(String(fd))),
       flags: fdFlags(fd),
       extra: report(() => addon.doNotCloseOnExit(fd, 'ignored', {})),
       cleared: fdFlags(fd),
     }));`,
  );
  assert.equal(result.status, 0, result.stderr);
  const r = JSON.parse(result.stdout);
  assert.equal(r.text, 'Failed to convert napi value String into a signed 32-bit integer|NumberExpected');
  assert.ok(r.flags & FD_CLOEXEC_IN_PROC, 'the failed conversion left the descriptor as it was');
  assert.equal(r.extra, 'returned');
  assert.equal(r.cleared & FD_CLOEXEC_IN_PROC, 0);
});
