'use strict';
// A failed system call is an error a program can act on without reading its
// message: errno, syscall and path, as Node.js's own system errors have them.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { runChild, tempDir } = require('./helpers');

test('every failed call carries errno, syscall and path; other failures carry none', (t) => {
  const dir = tempDir(t);
  const notExecutable = path.join(dir, 'plain-file');
  fs.writeFileSync(notExecutable, '#!/bin/sh\necho never\n', { mode: 0o644 });
  const result = runChild(`
    const util = require('node:util');
    const shape = (fn) => {
      try { fn(); return 'returned'; } catch (e) {
        const own = Object.keys(e).sort().join(',');
        const name = typeof e.errno === 'number' && e.errno < 0 ? util.getSystemErrorName(e.errno) : null;
        return { own, errno: e.errno, name, syscall: e.syscall, path: e.path, code: e.code };
      }
    };
    console.log(JSON.stringify([
      shape(() => addon.execvp('/nonexistent/program', ['x'])),
      shape(() => addon.execvp('inplace-exec-no-such-program', ['x'])),
      shape(() => addon.execvp(${JSON.stringify(notExecutable)}, ['x'])),
      shape(() => addon.execvp('', [])),
      shape(() => addon.execvp('/bin/sh', ['sh', 'x'.repeat(200_000)])),
      shape(() => addon.execvp('/' + 'a'.repeat(300), ['x'])),
      // past the addon's own bound on args, before any exec
      shape(() => addon.execvp('/nonexistent/x', Object.setPrototypeOf(new Array(2 ** 32 - 1), new Proxy([], { get: () => 'x' })))),
      shape(() => addon.doNotCloseOnExit(-1)),
      shape(() => addon.doNotCloseOnExit(2 ** 31 - 1)),
      shape(() => addon.execvp('/bin/sh\\0', ['sh'])),
      shape(() => addon.execvp(42, [])),
      shape(() => addon.doNotCloseOnExit('1')),
    ]));
  `);
  assert.equal(result.status, 0, result.stderr);
  const call = (errno, name, syscall, file) => ({
    own: file === undefined ? 'code,errno,syscall' : 'code,errno,path,syscall',
    errno, name, syscall, path: file, code: 'GenericFailure',
  });
  const none = (code) => ({ own: 'code', errno: undefined, name: null, syscall: undefined, path: undefined, code });
  // JSON drops the undefined fields on both sides alike.
  assert.deepEqual(JSON.parse(result.stdout), JSON.parse(JSON.stringify([
    call(-2, 'ENOENT', 'execvp', '/nonexistent/program'),
    call(-2, 'ENOENT', 'execvp', 'inplace-exec-no-such-program'),
    call(-13, 'EACCES', 'execvp', notExecutable),
    call(-2, 'ENOENT', 'execvp', ''),
    call(-7, 'E2BIG', 'execvp', '/bin/sh'),
    call(-36, 'ENAMETOOLONG', 'execvp', `/${'a'.repeat(300)}`),
    call(-7, 'E2BIG', 'execvp', '/nonexistent/x'),
    call(-9, 'EBADF', 'fcntl'),
    call(-9, 'EBADF', 'fcntl'),
    none('GenericFailure'),
    none('StringExpected'),
    none('NumberExpected'),
  ])));
});
