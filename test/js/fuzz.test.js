'use strict';
// A short seeded fuzz run in a child process (a crash there must not take
// the test runner with it), and proof that the fuzzer notices faults.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');
const runner = path.join(root, 'test', 'fuzz', 'run.js');
const seed = process.env.INPLACE_FUZZ_SEED ?? '2026';
// The fuzzer's values keep JavaScriptCore's collector busy: on Bun a call
// costs some ten times what it does on V8, and a run gets fewer of them.
const CALLS = process.versions.bun ? 3000 : 20000;

function fuzz(args, env = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [runner, ...args], {
      cwd: root,
      env: { ...process.env, ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
      timeout: 240_000,
    });
    let stdout = '';
    let stderr = '';
    child.stdout.setEncoding('utf8').on('data', (chunk) => {
      stdout += chunk;
    });
    child.stderr.setEncoding('utf8').on('data', (chunk) => {
      stderr += chunk;
    });
    child.on('error', reject);
    child.on('close', (status, signal) => resolve({ status, signal, stdout, stderr }));
  });
}

test(`${CALLS.toLocaleString('en')} fuzzed calls each end in the expected throw or return, with bounded memory`, async () => {
  const result = await fuzz(['--calls', String(CALLS), '--seed', seed]);
  const detail = `seed ${seed}\n${result.stdout}\n${result.stderr}`;
  assert.equal(result.signal, null, `the fuzzer was killed by ${result.signal}: ${detail}`);
  assert.equal(result.status, 0, detail);
  // An exec would have replaced the fuzzer before these lines.
  assert.match(
    result.stdout,
    new RegExp(`^fuzz: ${CALLS} calls \\(execvp \\d+, doNotCloseOnExit \\d+\\)`, 'm'),
    detail,
  );
  assert.match(result.stdout, /growth -?\d+\.\d MiB, limit 64\)/, detail);
  assert.match(result.stdout, /^fuzz: ok$/m, detail);
  assert.equal(result.stderr, '', 'the addon wrote nothing to standard error');
});

test('the fuzzer fails on an addon with a fault', async () => {
  const cases = [
    ['drop-cause', /MISMATCH \(missing cause\)/],
    ['wrap-thrown', /MISMATCH \(a different value was thrown/],
    ['wrong-code', /MISMATCH \(wrong code\)/],
    ['wrong-message', /MISMATCH \(wrong message\)/],
    ['ignore-ebadf', /MISMATCH \(expected a throw, but it returned\)/],
    ['leak', /FAILED: resident memory grew/],
  ];
  const mutant = path.join(root, 'test', 'fuzz', 'mutant.js');
  const results = await Promise.all(
    cases.map(([name]) =>
      fuzz(['--addon', mutant, '--calls', name === 'leak' ? '3000' : '20000', '--seed', seed], {
        INPLACE_FUZZ_MUTANT: name,
      }),
    ),
  );
  cases.forEach(([name, expected], i) => {
    const { status, signal, stdout, stderr } = results[i];
    assert.equal(signal, null, `${name}: ${stderr}`);
    assert.equal(status, 1, `${name}: ${stdout}\n${stderr}`);
    assert.match(stdout, expected, name);
    if (name !== 'leak') assert.match(stdout, /replay with --seed \d+ --case \d+/, name);
  });
});
