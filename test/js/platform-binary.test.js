'use strict';
// examples/platform-binary.js, installed as a package would be: a copy of it
// in <dir>/examples, the tool in <dir>/examples/bin/<platform>-<arch>/tool,
// and <dir>/index.js (the addon) only where it is meant to load.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const { once } = require('node:events');
const fs = require('node:fs');
const path = require('node:path');
const { root, tempDir, testExcept, CHILD_TIMEOUT_MS } = require('./helpers');

const example = path.join(root, 'examples', 'platform-binary.js');

function install(t, toolSource, { addon }) {
  const dir = tempDir(t);
  const script = path.join(dir, 'examples', 'platform-binary.js');
  const tool = path.join(dir, 'examples', 'bin', `${process.platform}-${process.arch}`, 'tool');
  fs.mkdirSync(path.dirname(tool), { recursive: true });
  fs.copyFileSync(example, script);
  fs.writeFileSync(tool, `#!/bin/sh\n${toolSource}\n`, { mode: 0o755 });
  if (addon) fs.writeFileSync(path.join(dir, 'index.js'), `module.exports = require(${JSON.stringify(root)});\n`);
  return { script, tool };
}

const run = ({ script }, args, options = {}) =>
  spawnSync(process.execPath, [script, ...args], { encoding: 'utf8', timeout: CHILD_TIMEOUT_MS, ...options });
const withEnv = (env) => ({ env: { ...process.env, ...env } });

const probe = 'printf "%s|" "$$" "$0" "$@"';
const awkward = ['one', '', 'two words', '--verbose'];

test("with the addon it becomes the tool: same pid, the arguments as given, the tool's exit status", (t) => {
  const installed = install(t, `${probe}; exit 7`, { addon: true });
  const result = run(installed, awkward);
  assert.equal(result.stderr, '');
  assert.equal(result.stdout, `${result.pid}|${installed.tool}|one||two words|--verbose|`);
  assert.equal(result.status, 7);

  const overridden = run(installed, ['-c', 'echo $$'], withEnv({ PLATFORM_BINARY_PATH: '/bin/sh' }));
  assert.equal(overridden.stdout, `${overridden.pid}\n`);
});

test('without the addon it spawns the tool: stdin and stdout pass through, the exit code is passed on', (t) => {
  const installed = install(t, `${probe}; cat; exit 3`, { addon: false });
  const result = run(installed, awkward, { input: 'from stdin\n' });
  assert.equal(result.stderr, '');
  const [pid, ...rest] = result.stdout.split('|');
  assert.notEqual(Number(pid), result.pid);
  assert.equal(rest.join('|'), `${installed.tool}|one||two words|--verbose|from stdin\n`);
  assert.equal(result.status, 3);
});

test('without the addon a signal sent to it reaches the tool, which decides how it ends', async (t) => {
  // Traps the signal, says so, exits 42; gives up after about 20 s so that
  // nothing outlives a failed test.
  const source = [
    'trap \'echo "got $1"; exit 42\' "$1"',
    'echo ready',
    'i=0; while [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done',
  ].join('\n');
  const installed = install(t, source, { addon: false });
  for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
    const name = signal.slice(3);
    const wrapper = spawn(process.execPath, [installed.script, name], { stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    wrapper.stdout.setEncoding('utf8');
    const ready = new Promise((resolve) =>
      wrapper.stdout.on('data', (chunk) => {
        stdout += chunk;
        if (stdout.includes('ready\n')) resolve();
      }),
    );
    const closed = once(wrapper, 'close');
    await ready;
    process.kill(wrapper.pid, signal); // not wrapper.kill, after which Deno reports the signal, however it ended
    assert.deepEqual(await closed, [42, null], signal);
    assert.equal(stdout, `ready\ngot ${name}\n`);
  }
});

test('without the addon a tool killed by a signal gets it raised on the wrapper; SIGPIPE, which Node.js ignores, becomes 141', (t) => {
  const installed = install(t, 'kill -"$1" $$', { addon: false });
  const cases = [
    { name: 'TERM', status: null, signal: 'SIGTERM' },
    { name: 'KILL', status: null, signal: 'SIGKILL' },
    { name: 'PIPE', status: 141, signal: null },
  ];
  for (const { name, status, signal } of cases) {
    const result = run(installed, [name]);
    assert.deepEqual([result.status, result.signal, result.stderr], [status, signal, ''], name);
  }
});

const BUN_SPAWN_UNDER_QEMU = {
  'bun-emulated': "under qemu-user, Bun's spawn of a missing program exits 127 where it should fail",
};

testExcept(
  BUN_SPAWN_UNDER_QEMU,
  'PLATFORM_BINARY_VERBOSE=1 says which it did and why; a tool that cannot run exits as a shell would, 127 or 126, in either mode',
  (t) => {
    for (const addon of [true, false]) {
      const installed = install(t, 'exit 0', { addon });
      const said = run(installed, [], withEnv({ PLATFORM_BINARY_VERBOSE: '1' }));
      assert.equal(said.status, 0, said.stderr);
      const expected = addon
        ? `platform-binary: exec ${installed.tool}\n`
        : `platform-binary: spawn ${installed.tool} (inplace-exec not loaded: Cannot find module '../')\n`;
      assert.equal(said.stderr, expected);

      fs.chmodSync(installed.tool, 0o644);
      const unrunnable = run(installed, []);
      assert.deepEqual([unrunnable.status, unrunnable.stdout], [126, ''], `addon: ${addon}`);
      assert.match(unrunnable.stderr, new RegExp(`^platform-binary: cannot run ${installed.tool}: .*EACCES`));

      fs.rmSync(installed.tool);
      const missing = run(installed, [], withEnv({ PLATFORM_BINARY_PATH: installed.tool }));
      assert.deepEqual([missing.status, missing.stdout], [127, ''], `addon: ${addon}`);
      assert.match(missing.stderr, new RegExp(`^platform-binary: cannot run ${installed.tool}: .*ENOENT`));
    }
  },
);

test('copied with no tool beside it, it runs nothing: 127, the missing file named, nothing on stdout', (t) => {
  for (const addon of [true, false]) {
    const installed = install(t, 'echo ran', { addon });
    fs.rmSync(path.dirname(installed.tool), { recursive: true });
    const result = run(installed, ['--version']);
    assert.deepEqual([result.status, result.stdout], [127, ''], `addon: ${addon}`);
    assert.equal(
      result.stderr,
      `platform-binary: ${installed.tool} is missing: this package has no tool for ${process.platform}-${process.arch}\n`,
    );
  }
});

test('only in a clone of this repository does it stand in with uname, so that `--version` there exits 0', (t) => {
  const installed = install(t, 'exit 0', { addon: true });
  fs.rmSync(path.dirname(installed.tool), { recursive: true });
  const clone = path.dirname(path.dirname(installed.script));
  fs.writeFileSync(path.join(clone, 'package.json'), '{ "name": "inplace-exec" }\n');
  // The installed package has the same package.json, and no .git.
  assert.equal(run(installed, ['--version']).status, 127);
  fs.mkdirSync(path.join(clone, '.git'));
  const result = run(installed, ['--version']);
  assert.equal(result.status, 0, result.stderr);
  assert.match(result.stdout, /uname/);
  assert.equal(
    result.stderr,
    `platform-binary: no bin/${process.platform}-${process.arch}/tool in this clone; standing in with uname\n`,
  );
});
