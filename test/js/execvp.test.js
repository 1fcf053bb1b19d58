'use strict';
// Each exec runs in a child Node.js process.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { runChild, spawnChild, tempDir, runtime, O_NONBLOCK, O_CLOEXEC } = require('./helpers');
const { assertFailsInChild, notExecutableIn } = require('./failing-calls.js');

const failure = (text) => `execvp failed with code ${text}|GenericFailure`;

test('replaces the process in place: same pid, inherited stdout, args as the whole vector', () => {
  const result = runChild(`
    console.log(process.pid);
    addon.execvp('/bin/sh', ['sh', '-c', 'echo "$$ $0 $1"', 'zero', 'one']);
  `);
  assert.equal(result.status, 0, result.stderr);
  const [nodePid, shell] = result.stdout.trim().split('\n');
  assert.equal(shell, `${nodePid} zero one`);
});

test('a bare name is found along PATH', (t) => {
  const dir = tempDir(t);
  const program = path.join(dir, 'inplace-probe');
  fs.writeFileSync(program, '#!/bin/sh\necho "probe $1"\n', { mode: 0o755 });
  const result = runChild(`addon.execvp('inplace-probe', ['inplace-probe', 'found']);`, {
    env: { ...process.env, PATH: `${dir}:${process.env.PATH}` },
  });
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.stdout, 'probe found\n');
});

test('an empty args passes no argument at all', () => {
  const result = runChild(`addon.execvp('/usr/bin/env', []);`, {
    env: { INPLACE_EXEC_PROBE: 'yes', PATH: process.env.PATH },
  });
  assert.equal(result.status, 0, result.stderr);
  assert.match(result.stdout, /^INPLACE_EXEC_PROBE=yes$/m);
});

// The cases of execvp in failing-calls.js, in one process, one after
// another; the one that counts to four billion has a test of its own.
test('each failure throws its system error, the process goes on, and a later call works', (t) => {
  const result = assertFailsInChild(
    runChild,
    notExecutableIn(tempDir(t)),
    (label) => label.startsWith('execvp ') && label !== 'execvp with an args array larger than any kernel takes',
    "addon.execvp('/bin/sh', ['sh', '-c', 'echo second call works']);",
  );
  assert.equal(result.stdout.trim().split('\n')[1], 'second call works');
});

test('an args array larger than any kernel takes ends with E2BIG, not with exhausted memory', (t) => {
  assertFailsInChild(
    runChild,
    notExecutableIn(tempDir(t)),
    (label) => label === 'execvp with an args array larger than any kernel takes',
  );
});

test('a descriptor prepared with doNotCloseOnExit stays open under its number; a close-on-exec one does not', () => {
  const result = runChild(`
    const kept = fs.openSync('/dev/null', 'r');
    const closed = fs.openSync('/dev/null', 'r');
    addon.doNotCloseOnExit(kept);
    addon.execvp('/bin/sh', ['sh', '-c',
      'for fd in "$@"; do if [ -e /proc/self/fd/$fd ]; then echo "$fd open"; else echo "$fd closed"; fi; done',
      'sh', String(kept), String(closed)]);
  `);
  assert.equal(result.status, 0, result.stderr);
  const [kept, closed] = result.stdout.trim().split('\n');
  assert.match(kept, / open$/);
  assert.match(closed, / closed$/);
});

// Node.js marks 0, 1 and 2 close-on-exec and puts the ones it uses in
// non-blocking mode; the new program must get ordinary standard streams.
test('the new program gets standard streams without close-on-exec or non-blocking mode', () => {
  const result = runChild(`
    process.stdout.write('node wrote\\n', () => addon.execvp('/bin/sh', ['sh', '-c',
      'for fd in 0 1 2; do grep flags /proc/self/fdinfo/$fd; done']));
  `);
  assert.equal(result.status, 0, result.stderr);
  const [wrote, ...flags] = result.stdout.trim().split('\n');
  assert.equal(wrote, 'node wrote');
  assert.equal(flags.length, 3);
  for (const line of flags) {
    const value = parseInt(line.split(/\s+/)[1], 8);
    assert.equal(value & (O_NONBLOCK | O_CLOEXEC), 0, line);
  }
});

test('a cat behind a pipe that Node.js read from and wrote to copies everything', async () => {
  const child = spawnChild(
    `
    process.stdin.once('data', (chunk) => {
      process.stdin.pause();
      process.stdout.write('node read ' + chunk.length + '\\n', () => addon.execvp('cat', ['cat']));
    });
  `,
    { stdio: ['pipe', 'pipe', 'pipe'] },
  );
  const chunks = [];
  child.stdout.on('data', (chunk) => chunks.push(chunk));
  let stderr = '';
  child.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  child.stdin.write('hello');
  // Let the node side read, print and exec before the bulk arrives, so cat
  // meets an empty pipe on a descriptor Node.js had made non-blocking.
  await new Promise((resolve) => child.stdout.once('data', resolve));
  await new Promise((resolve) => setTimeout(resolve, 300));
  const block = Buffer.alloc(1 << 16, 'x');
  const blocks = 64;
  for (let i = 0; i < blocks; i++) {
    if (!child.stdin.write(block)) await new Promise((resolve) => child.stdin.once('drain', resolve));
  }
  child.stdin.end();
  const [code] = await new Promise((resolve) => child.on('close', (...args) => resolve(args)));
  assert.equal(code, 0, stderr);
  const out = Buffer.concat(chunks).toString('latin1');
  assert.ok(out.startsWith('node read 5\n'), out.slice(0, 40));
  assert.equal(out.length - 'node read 5\n'.length, block.length * blocks);
});

test('a failed exec leaves the flags of 0, 1 and 2 as they were', () => {
  const result = runChild(
    `
    process.stdout.write('node wrote\\n');
    const snapshot = () => [0, 1, 2].map(fdFlags);
    const before = snapshot();
    const outcome = report(() => addon.execvp('/nonexistent/x', ['x']));
    console.error(JSON.stringify({ before, after: snapshot(), outcome }));
  `,
    { stdio: ['pipe', 'pipe', 'pipe'] },
  );
  assert.equal(result.status, 0, result.stderr);
  const r = JSON.parse(result.stderr);
  assert.equal(r.outcome, failure('ENOENT: No such file or directory'));
  assert.deepEqual(r.after, r.before);
  // Bun and Deno leave the standard streams as they found them.
  if (runtime === 'node') {
    assert.ok(
      r.before.some((value) => value & O_CLOEXEC),
      'Node.js marked the standard streams close-on-exec',
    );
    assert.ok(
      r.before.some((value) => value & O_NONBLOCK),
      'Node.js made a standard stream non-blocking',
    );
  }
});
