'use strict';
// A failed system call is an error a program can act on without reading its
// message: errno, syscall and path, as Node.js's own system errors have them.
// Every failing call of failing-calls.js, each once, in one process.
const { test } = require('node:test');
const { runChild, tempDir } = require('./helpers');
const { assertFailsInChild, notExecutableIn } = require('./failing-calls.js');

test('every failed call carries errno, syscall and path; other failures carry none', (t) => {
  assertFailsInChild(runChild, notExecutableIn(tempDir(t)), () => true);
});
