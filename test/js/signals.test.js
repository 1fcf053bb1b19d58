'use strict';
// Signals across an exec: the new program starts with every signal at its
// default and none blocked, as child_process.spawn starts one; a failed exec
// leaves SIGPIPE and SIGXFSZ ignored, as Node.js set them. Each exec runs in
// a child Node.js process.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { runChild, spawnChild, tempDir, root } = require('./helpers');

// Node.js ignores SIGPIPE (13) and SIGXFSZ (25).
const NODE_IGNORES = '0000000001001000';
const statusLine = (text, name) => new RegExp(`^${name}:\\s+([0-9a-f]+)$`, 'm').exec(text)?.[1];
const report = "grep -E '^Sig(Ign|Blk):' /proc/self/status";

test('the new program has no signal ignored or blocked, from the main thread and from a worker', () => {
  const fromMain = runChild(`addon.execvp('sh', ['sh', '-c', ${JSON.stringify(report)}]);`);
  const inWorker = `require(${JSON.stringify(root)}).execvp('sh', ['sh', '-c', ${JSON.stringify(report)}]);`;
  const fromWorker = runChild(`
    new (require('node:worker_threads').Worker)(${JSON.stringify(inWorker)}, { eval: true });
    setInterval(() => {}, 1000);
  `);
  for (const [label, result] of [['main thread', fromMain], ['worker', fromWorker]]) {
    assert.equal(result.status, 0, `${label}: ${result.stderr}`);
    assert.equal(statusLine(result.stdout, 'SigIgn'), '0000000000000000', `${label}: ${result.stdout}`);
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
  assert.equal(result.stdout.trim(), Array(4).fill(NODE_IGNORES).join(' '));
});

test('a worker writing to a closed pipe gets EPIPE, and lives, while the main thread fails thousands of execs', (t) => {
  const dir = tempDir(t);
  const notExecutable = path.join(dir, 'plain-file');
  fs.writeFileSync(notExecutable, '#!/bin/sh\n', { mode: 0o644 });
  // Descriptor 3 is a pipe whose reader, this process, closes at once.
  const child = spawnChild(`
    const { Worker } = require('node:worker_threads');
    const shared = new Int32Array(new SharedArrayBuffer(8));
    const worker = new Worker(\`
      const fs = require('node:fs');
      const { workerData: shared } = require('node:worker_threads');
      let epipe = 0;
      while (Atomics.load(shared, 0) === 0) {
        try { fs.writeSync(3, 'x'.repeat(512)); } catch (e) { if (e.code === 'EPIPE') epipe++; else throw e; }
      }
      Atomics.store(shared, 1, epipe);
    \`, { eval: true, workerData: shared });
    // Until the first EPIPE, the worker only fills the buffer.
    const started = Date.now();
    const failures = [];
    for (let i = 0; i < 6000; i++) {
      failures.push(report(() => addon.execvp(i % 3 === 0 ? ${JSON.stringify(notExecutable)} : '/nonexistent-inplace-signals/x', ['x'])));
    }
    Atomics.store(shared, 0, 1);
    worker.on('exit', (code) => {
      const kinds = [...new Set(failures)].sort();
      console.log(JSON.stringify({ code, epipe: Atomics.load(shared, 1), kinds }));
    });
  `, { stdio: ['ignore', 'pipe', 'pipe', 'pipe'] });
  child.stdio[3].destroy();
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (chunk) => { stdout += chunk; });
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  return new Promise((resolve) => {
    child.on('close', (status, signal) => {
      assert.equal(signal, null, `killed by ${signal}: ${stderr}`);
      assert.equal(status, 0, stderr);
      const { code, epipe, kinds } = JSON.parse(stdout);
      assert.equal(code, 0);
      assert.ok(epipe > 0, 'the worker saw EPIPE');
      assert.deepEqual(kinds, [
        'execvp failed with code EACCES: Permission denied|GenericFailure',
        'execvp failed with code ENOENT: No such file or directory|GenericFailure',
      ]);
      resolve();
    });
  });
});
