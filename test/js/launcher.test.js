'use strict';
// examples/launcher.js becomes the program it names, with the real host.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { root, tempDir, runtime, runScript, CHILD_TIMEOUT_MS } = require('./helpers');

const launcher = path.join(root, 'examples', 'launcher.js');
const launch = (args, options = {}) =>
  spawnSync(process.execPath, [launcher, ...args], { encoding: 'utf8', timeout: CHILD_TIMEOUT_MS, ...options });

test("the program runs in the launcher's process and its exit status is the launcher's", () => {
  const result = launch(['sh', '-c', 'echo $$; exit 7']);
  assert.equal(result.stderr, '');
  assert.equal(result.stdout, `${result.pid}\n`);
  assert.equal(result.status, 7);
});

test('a signal that ends the program ends the launcher: no Node.js left to turn it into an exit code', () => {
  const result = launch(['sh', '-c', 'kill -TERM $$']);
  assert.equal(result.signal, 'SIGTERM');
  assert.equal(result.status, null);
});

test('the program is found along PATH and gets the arguments as given', (t) => {
  const dir = tempDir(t);
  fs.writeFileSync(path.join(dir, 'launcher-probe'), '#!/bin/sh\nprintf "%s|" "$0" "$@"\n', { mode: 0o755 });
  const result = launch(['launcher-probe', 'one', '', 'two words', '--keep-fd'], {
    env: { ...process.env, PATH: `${dir}:${process.env.PATH}` },
  });
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.stdout, `${path.join(dir, 'launcher-probe')}|one||two words|--keep-fd|`);
});

test('a program that is not found exits 127, one that cannot be executed 126, each with a message', (t) => {
  const missing = launch(['inplace-exec-no-such-program']);
  assert.equal(missing.status, 127);
  assert.equal(missing.stdout, '');
  assert.equal(missing.stderr, 'launcher: inplace-exec-no-such-program: command not found\n');

  const plain = path.join(tempDir(t), 'not-executable');
  fs.writeFileSync(plain, '#!/bin/sh\necho never\n', { mode: 0o644 });
  const denied = launch([plain]);
  assert.equal(denied.status, 126);
  assert.equal(denied.stdout, '');
  assert.equal(denied.stderr, `launcher: ${plain}: permission denied\n`);

  const none = launch([]);
  assert.equal(none.status, 125);
  assert.match(none.stderr, /no program given/);
});

test('an inherited descriptor reaches the program with --keep-fd, and without it only where the runtime left it open', (t) => {
  const file = path.join(tempDir(t), 'input');
  fs.writeFileSync(file, 'through fd 3\n');
  // A new open file description each time: they share no offset.
  const withFile = () => {
    const fd = fs.openSync(file, 'r');
    t.after(() => fs.closeSync(fd));
    return ['ignore', 'pipe', 'pipe', fd];
  };

  const kept = launch(['--keep-fd', '3', 'sh', '-c', 'cat <&3'], { stdio: withFile() });
  assert.equal(kept.status, 0, kept.stderr);
  assert.equal(kept.stdout, 'through fd 3\n');

  const closed = launch(['sh', '-c', 'if [ -e /proc/self/fd/3 ]; then echo open; else echo closed; fi'], {
    stdio: withFile(),
  });
  // Node.js marks inherited descriptors close-on-exec at start-up; Bun and
  // Deno leave them as they came.
  assert.equal(closed.stdout, runtime === 'node' ? 'closed\n' : 'open\n');

  // Socket activation: LISTEN_FDS descriptors from 3 up, for the pid in LISTEN_PID.
  const activated = spawnSync(
    '/bin/sh',
    ['-c', 'LISTEN_PID=$$ LISTEN_FDS=1 exec "$@" sh -c "cat <&3"', 'sh', ...runScript(launcher)],
    { encoding: 'utf8', timeout: CHILD_TIMEOUT_MS, stdio: withFile() },
  );
  assert.equal(activated.status, 0, activated.stderr);
  assert.equal(activated.stdout, 'through fd 3\n');

  const bad = launch(['--keep-fd', '999', 'true']);
  assert.equal(bad.status, 125);
  assert.match(bad.stderr, /--keep-fd 999: fcntl failed with code EBADF/);
});

test('an option error says what is wrong with the value, and --help prints the usage', () => {
  for (const [args, stderr] of [
    [['--keep-fd', 'abc', 'true'], /^launcher: --keep-fd abc: not a descriptor number\n$/],
    [['--keep-fd', '-1', 'true'], /^launcher: --keep-fd -1: not a descriptor number\n$/],
    [['--keep-fd', '99999999999', 'true'], /^launcher: --keep-fd 99999999999: not a descriptor number\n$/],
    [['--keep-fd'], /^launcher: --keep-fd needs a descriptor number\nusage: /],
    [['--frobnicate', 'true'], /^launcher: unknown option --frobnicate\nusage: /],
  ]) {
    const result = launch(args);
    assert.equal(result.status, 125, args.join(' '));
    assert.match(result.stderr, stderr);
  }
  const help = launch(['--help']);
  assert.equal(help.status, 0, help.stderr);
  assert.match(help.stdout, /^usage: node \S*launcher\.js \[--keep-fd N\]\.\.\. \[--\] program \[argument\]\.\.\.\n$/);
});
