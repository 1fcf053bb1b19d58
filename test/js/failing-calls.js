'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

// The failing calls of both functions, with what each must throw, for the
// tests that run them each their own way: once in a child process (execvp,
// system-errors, do-not-close-on-exit) or thousands of times on many
// threads at once (workers). Both functions below run in any realm: a test
// puts their source into a child's script or a worker's.

// Each case is [label, call, expected]. `expected` is the error's message
// and code, and for a failed system call its errno, syscall and path (as
// Node.js's own system errors have them); or `same`, the value a getter
// threw; or `type`, a class and a pattern of its message, for an error of
// the runtime's own. A `slow` case takes milliseconds a call (it copies
// 200 kB or counts to four billion), too long for thousands of rounds.
// `notExecutable` is a file without the execute bit.
function failingCalls(addon, notExecutable) {
  const thrown = { thrownBy: 'a getter' };
  const system = (errno, name, text, syscall, path) => ({
    message: `${syscall} failed with code ${name}: ${text}`,
    code: 'GenericFailure',
    errno,
    syscall,
    path,
  });
  const ENOENT = (path) => system(-2, 'ENOENT', 'No such file or directory', 'execvp', path);
  const E2BIG = (path) => system(-7, 'E2BIG', 'Argument list too long', 'execvp', path);
  const EBADF = system(-9, 'EBADF', 'Bad file number', 'fcntl');
  const plain = (message, code) => ({ message, code });
  const missing = '/nonexistent-inplace/program';
  const long = `/${'a'.repeat(300)}`;
  // Every hole reads as 'x' through the prototype: four billion strings,
  // past the addon's own bound on args, before any exec.
  const endless = () => Object.setPrototypeOf(new Array(2 ** 32 - 1), new Proxy([], { get: () => 'x' }));
  return [
    ['execvp of a missing path', () => addon.execvp(missing, ['program', 'arg']), ENOENT(missing)],
    [
      'execvp of a bare name found nowhere along PATH',
      () => addon.execvp('inplace-exec-no-such-program', ['x']),
      ENOENT('inplace-exec-no-such-program'),
    ],
    [
      'execvp of a file without the execute bit',
      () => addon.execvp(notExecutable, ['x']),
      system(-13, 'EACCES', 'Permission denied', 'execvp', notExecutable),
    ],
    ['execvp of an empty file name', () => addon.execvp('', []), ENOENT('')],
    [
      'execvp with 200 kB of arguments',
      () => addon.execvp('/bin/sh', ['sh', 'x'.repeat(200_000)]),
      E2BIG('/bin/sh'),
      { slow: true },
    ],
    [
      'execvp of a path with a component longer than NAME_MAX',
      () => addon.execvp(long, ['x']),
      system(-36, 'ENAMETOOLONG', 'File name too long', 'execvp', long),
    ],
    [
      'execvp with an args array larger than any kernel takes',
      () => addon.execvp(missing, endless()),
      E2BIG(missing),
      { slow: true },
    ],
    [
      'execvp with U+0000 in the file',
      () => addon.execvp('/bin/sh\0', ['sh']),
      plain('Invalid string', 'GenericFailure'),
    ],
    [
      'execvp with U+0000 in an argument',
      () => addon.execvp('/bin/sh', ['sh', 'a\0b']),
      plain('Invalid string', 'GenericFailure'),
    ],
    [
      'execvp with args not an array',
      () => addon.execvp(missing, 'program'),
      plain('Failed to get Array length', 'ArrayExpected'),
    ],
    [
      'execvp with a number for file',
      () => addon.execvp(42, []),
      plain('Failed to convert JavaScript value `Number 42 ` into a string', 'StringExpected'),
    ],
    [
      'execvp with an object for file',
      () => addon.execvp({ a: [1, 'x'] }, []),
      plain('Failed to convert JavaScript value `Object {"a":[1,"x"]}` into a string', 'StringExpected'),
    ],
    [
      'execvp with a function in args',
      () => addon.execvp(missing, ['program', function tool() {}]),
      plain('Failed to convert JavaScript value `function tool(..) ` into a string', 'StringExpected'),
    ],
    [
      'execvp with a throwing element getter',
      () =>
        addon.execvp(
          missing,
          Object.defineProperty([], 0, {
            get() {
              throw thrown;
            },
          }),
        ),
      { same: thrown },
    ],
    [
      'execvp with a BigInt inside the file',
      () => addon.execvp({ size: 1n }, []),
      { type: TypeError, message: /BigInt/ },
    ],
    [
      'execvp with a toJSON throwing a plain object',
      () =>
        addon.execvp(
          {
            toJSON() {
              throw { cause: thrown };
            },
          },
          [],
        ),
      { ...plain('[object Object]', 'GenericFailure'), cause: thrown },
    ],
    ...[12345, -2, -1, 2 ** 31 - 1, -(2 ** 31)].map((fd) => [
      `doNotCloseOnExit of ${fd}, no open descriptor`,
      () => addon.doNotCloseOnExit(fd),
      EBADF,
    ]),
    [
      'doNotCloseOnExit of a string',
      () => addon.doNotCloseOnExit('1'),
      plain('Failed to convert napi value String into a signed 32-bit integer', 'NumberExpected'),
    ],
    [
      'doNotCloseOnExit of nothing',
      () => addon.doNotCloseOnExit(),
      plain('Failed to convert napi value Undefined into a signed 32-bit integer', 'NumberExpected'),
    ],
  ].map(([label, call, expected, { slow = false } = {}]) => ({ label, call, expected, slow }));
}

// What is wrong with what `call` threw, or null: the exact message, code,
// errno, syscall, path and cause, and no other own property.
function problemOf(call, expected) {
  let e;
  try {
    call();
    return 'returned';
  } catch (caught) {
    e = caught;
  }
  if ('same' in expected) return e === expected.same ? null : 'not the value thrown by the getter';
  if ('type' in expected)
    return e instanceof expected.type && expected.message.test(e.message) ? null : `wrong error ${e}`;
  if (!(e instanceof Error)) return `threw a non-Error ${String(e)}`;
  const own = ['code', 'cause', 'errno', 'syscall', 'path'].filter((key) => expected[key] !== undefined).sort();
  const got = {
    message: e.message,
    code: e.code,
    errno: e.errno,
    syscall: e.syscall,
    path: e.path,
    own: Object.keys(e).sort(),
  };
  const want = {
    message: expected.message,
    code: expected.code,
    errno: expected.errno,
    syscall: expected.syscall,
    path: expected.path,
    own,
  };
  if (JSON.stringify(got) !== JSON.stringify(want)) return `threw ${JSON.stringify(got)}, not ${JSON.stringify(want)}`;
  if (expected.cause !== undefined && e.cause !== expected.cause) return 'wrong cause';
  return null;
}

// The source of both, for a child's script or a worker's.
const failingSource = `${failingCalls}\n${problemOf}\n`;

// A script in `dir` that exec cannot run: it lacks the execute bit.
function notExecutableIn(dir) {
  const file = path.join(dir, 'plain-file');
  fs.writeFileSync(file, '#!/bin/sh\necho never\n', { mode: 0o644 });
  return file;
}

// Runs the cases that `pick` takes (a function of the label, run there
// as source) in a child process with the addon loaded (runChild of
// helpers.js), then `after`; asserts that each one ran and threw what it
// must. The child's result, for what `after` did.
function assertFailsInChild(runChild, notExecutable, pick, after = '') {
  const result = runChild(`${failingSource}
    const cases = failingCalls(addon, ${JSON.stringify(notExecutable)}).filter((c) => (${pick})(c.label));
    console.log(JSON.stringify({ ran: cases.map((c) => c.label), problems: cases.map((c) => [c.label, problemOf(c.call, c.expected)]).filter(([, p]) => p !== null) }));
    ${after}
  `);
  assert.equal(result.status, 0, result.stderr);
  const { ran, problems } = JSON.parse(result.stdout.split('\n')[0]);
  assert.deepEqual(problems, []);
  assert.deepEqual(
    ran,
    failingCalls(null, notExecutable)
      .map((c) => c.label)
      .filter(pick),
  );
  return result;
}

module.exports = { failingCalls, problemOf, failingSource, notExecutableIn, assertFailsInChild };
