'use strict';
// Signals across an exec: the new program starts with every signal at its
// default and none blocked, as child_process.spawn starts one; a failed exec
// leaves SIGPIPE and SIGXFSZ ignored, as Node.js set them. Each exec runs in
// a child Node.js process.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { runChild, spawnChild, tempDir, root, runtime, testExcept } = require('./helpers');

// Node.js ignores SIGPIPE (13) and SIGXFSZ (25).
const NODE_IGNORES = '0000000001001000';
// Signals 32 and 33 are the C library's own, which it lets no one change:
// a Deno started by Deno's spawn has them ignored, and hands them on.
const LIBC_OWN = (1n << 31n) | (1n << 32n);
const noneBut = (hex, allowed) => (BigInt(`0x${hex}`) & ~allowed) === 0n;
const statusLine = (text, name) => new RegExp(`^${name}:\\s+([0-9a-f]+)$`, 'm').exec(text)?.[1];
const report = "grep -E '^Sig(Ign|Blk):' /proc/self/status";

test('the new program has no signal ignored or blocked, from the main thread and from a worker', () => {
  const fromMain = runChild(`addon.execvp('sh', ['sh', '-c', ${JSON.stringify(report)}]);`);
  const inWorker = `require(${JSON.stringify(root)}).execvp('sh', ['sh', '-c', ${JSON.stringify(report)}]);`;
  const fromWorker = runChild(`
    new (require('node:worker_threads').Worker)(${JSON.stringify(inWorker)}, { eval: true });
    setInterval(() => {}, 1000);
  `);
  for (const [label, result] of [
    ['main thread', fromMain],
    ['worker', fromWorker],
  ]) {
    assert.equal(result.status, 0, `${label}: ${result.stderr}`);
    const ignored = statusLine(result.stdout, 'SigIgn');
    if (runtime === 'node') assert.equal(ignored, '0000000000000000', `${label}: ${result.stdout}`);
    else assert.ok(noneBut(ignored, LIBC_OWN), `${label}: ${result.stdout}`);
    assert.equal(statusLine(result.stdout, 'SigBlk'), '0000000000000000', `${label}: ${result.stdout}`);
  }
});

test('a pipeline in the new program ends quietly when its reader leaves, as from a shell', () => {
  const result = runChild(`addon.execvp('sh', ['sh', '-c', 'yes | head -1']);`);
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.stdout, 'y\n');
  assert.equal(result.stderr, '');
});

test('after a failed exec SIGPIPE and SIGXFSZ are ignored again, whichever way it failed', (t) => {
  const dir = tempDir(t);
  const notExecutable = path.join(dir, 'plain-file');
  fs.writeFileSync(notExecutable, '#!/bin/sh\n', { mode: 0o644 });
  // A missing file fails before any other signal is looked at; an existing
  // one that cannot run fails after every signal was.
  const result = runChild(`
    const ignored = () => /^SigIgn:\\s+(\\S+)$/m.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1];
    const seen = [ignored()];
    for (const file of ['/nonexistent-inplace-signals/x', 'inplace-exec-no-such-program', ${JSON.stringify(notExecutable)}]) {
      report(() => addon.execvp(file, ['x']));
      seen.push(ignored());
    }
    console.log(seen.join(' '));
  `);
  assert.equal(result.status, 0, result.stderr);
  const seen = result.stdout.trim().split(' ');
  assert.deepEqual(seen, Array(4).fill(seen[0]));
  if (runtime === 'node') assert.equal(seen[0], NODE_IGNORES);
});

// One thread writes to a pipe whose reader has closed, as fast as it can;
// another makes thousands of failing execs, a third of them through the
// hand-over of every signal. Not one SIGPIPE may end the process.
// The execs start only once the writer has written, however slowly its
// thread starts on a busy machine.
const writer = `
  let epipe = 0;
  const write = () => {
    try { fs.writeSync(3, 'x'.repeat(512)); } catch (e) { if (e.code === 'EPIPE') epipe++; else throw e; }
  };
  write();
  Atomics.store(shared, 3, 1);
  while (Atomics.load(shared, 0) === 0) write();
  Atomics.store(shared, 1, epipe);
`;
const execs = (notExecutable) => `
  while (Atomics.load(shared, 3) === 0);
  const failures = new Set();
  for (let i = 0; i < 6000; i++) {
    failures.add(report(() => addon.execvp(i % 3 === 0 ? ${JSON.stringify(notExecutable)} : '/nonexistent-inplace-signals/x', ['x'])));
  }
  Atomics.store(shared, 0, 1);
  const expected = ['execvp failed with code EACCES: Permission denied|GenericFailure',
    'execvp failed with code ENOENT: No such file or directory|GenericFailure'];
  Atomics.store(shared, 2, failures.size === 2 && expected.every((f) => failures.has(f)) ? 1 : 0);
`;
// qemu-user itself hangs or crashes on a guest that swaps a signal handler
// while another thread takes that signal (a C program doing just that hangs
// there too, and passes on x86-64).
const QEMU = 'qemu-user hangs or crashes when a guest thread takes a signal whose handler another thread is swapping';
const ARRANGEMENTS = [
  [
    'a worker writing to a closed pipe gets EPIPE, and lives, while the main thread fails thousands of execs',
    'write',
    'exec',
    { deno: "Deno's workers cannot write to a descriptor by number (EBADF)", emulated: QEMU },
  ],
  [
    'the main thread writing to a closed pipe gets EPIPE, and lives, while a worker fails thousands of execs',
    'exec',
    'write',
    { emulated: QEMU },
  ],
];

for (const [name, workerDoes, mainDoes, leftOutOn] of ARRANGEMENTS) {
  testExcept(leftOutOn, name, (t) => {
    const dir = tempDir(t);
    const notExecutable = path.join(dir, 'plain-file');
    fs.writeFileSync(notExecutable, '#!/bin/sh\n', { mode: 0o644 });
    const part = { write: writer, exec: execs(notExecutable) };
    const inWorker = `const addon = require(${JSON.stringify(root)});
      const fs = require('node:fs');
      const report = (fn) => { try { fn(); return 'returned'; } catch (e) { return e.message + '|' + e.code; } };
      const { workerData: shared } = require('node:worker_threads');
      ${part[workerDoes]}`;
    // Descriptor 3 is a pipe whose reader, this process, closes at once.
    const child = spawnChild(
      `
      const { Worker } = require('node:worker_threads');
      const shared = new Int32Array(new SharedArrayBuffer(16));
      const worker = new Worker(${JSON.stringify(inWorker)}, { eval: true, workerData: shared });
      ${part[mainDoes]}
      worker.on('exit', (code) => console.log(JSON.stringify({ code, epipe: Atomics.load(shared, 1), kinds: Atomics.load(shared, 2) })));
    `,
      { stdio: ['ignore', 'pipe', 'pipe', 'pipe'] },
    );
    child.stdio[3].destroy();
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => {
      stdout += chunk;
    });
    child.stderr.on('data', (chunk) => {
      stderr += chunk;
    });
    return new Promise((resolve) => {
      child.on('close', (status, signal) => {
        assert.equal(signal, null, `killed by ${signal}: ${stderr}`);
        assert.equal(status, 0, stderr);
        const { code, epipe, kinds } = JSON.parse(stdout);
        assert.equal(code, 0, stderr);
        assert.ok(epipe > 0, 'the writer saw EPIPE');
        assert.equal(kinds, 1, 'every exec failed with EACCES or ENOENT, and with both');
        resolve();
      });
    });
  });
}
