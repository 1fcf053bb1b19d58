'use strict';
// examples/reexec-with-flags.js, with a preload that writes a line to stderr
// each time a Node.js starts: it is among the user's flags, so it comes along
// into the re-executed Node.js, and the lines count the starts in the process.
const { after } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { root, testExcept, CHILD_TIMEOUT_MS } = require('./helpers');

// The recipe re-executes Node.js with V8 flags of its own.
const NODE_FLAGS = {
  bun: 'the recipe passes Node.js flags (--max-old-space-size, --require), which Bun does not take',
  deno: 'the recipe passes Node.js flags (--max-old-space-size, --require), which Deno does not take',
};

const script = path.join(root, 'examples', 'reexec-with-flags.js');
const ours = ['--max-old-space-size=6144', '--enable-source-maps'];
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'inplace-exec-'));
after(() => fs.rmSync(dir, { recursive: true, force: true }));
const counter = path.join(dir, 'count-starts.js');
fs.writeFileSync(counter, "require('node:fs').writeSync(2, `start ${process.pid}\\n`);\n");

// Runs `[shell] node [flags] --require counter script [args]`; the shell, if
// given, runs first and execs Node.js, to set a variable to its own pid.
function run({ flags = [], args = [], env = {}, shell }) {
  const node = [process.execPath, ...flags, '--require', counter, script, ...args];
  const [file, ...argv] = shell ? ['/bin/sh', '-c', `${shell} exec "$0" "$@"`, ...node] : node;
  const result = spawnSync(file, argv, {
    encoding: 'utf8',
    timeout: CHILD_TIMEOUT_MS,
    env: { ...process.env, ...env },
  });
  assert.equal(result.status, 0, result.stderr);
  const starts = result.stderr.split('\n').filter(Boolean);
  for (const line of starts) assert.equal(line, `start ${result.pid}`, result.stderr);
  const output = JSON.parse(result.stdout);
  assert.equal(output.pid, result.pid);
  return { ...output, starts: starts.length };
}

// The heap limit V8 derives from --max-old-space-size=N is N MiB and a
// little; a 32-bit V8 (armv7l) caps it at 2 GiB.
const HEAP_CAP = ['arm', 'ia32'].includes(process.arch) ? 2048 : Infinity;
const assertHeap = (limit, mib, label) => {
  const expected = Math.min(mib, HEAP_CAP);
  assert.ok(limit >= expected && limit < expected + 256, `${label}: ${limit} MiB`);
};

testExcept(
  NODE_FLAGS,
  're-executes itself once, in place, with the missing flags; a flag the user gave in any spelling is kept',
  () => {
    const pre = ['--require', null];
    const cases = [
      { label: 'no flags', flags: [], starts: 2, execArgv: [...ours, ...pre], heap: 6144 },
      { label: 'all given', flags: ours, starts: 1, execArgv: [...ours, ...pre], heap: 6144 },
      {
        label: 'own heap size',
        flags: ['--max-old-space-size=512'],
        starts: 2,
        execArgv: ['--enable-source-maps', '--max-old-space-size=512', ...pre],
        heap: 512,
      },
      {
        label: 'own heap size with underscores',
        flags: ['--max_old_space_size=512'],
        starts: 2,
        execArgv: ['--enable-source-maps', '--max_old_space_size=512', ...pre],
        heap: 512,
      },
      {
        label: 'own heap size in NODE_OPTIONS',
        env: { NODE_OPTIONS: '--max-old-space-size=512' },
        starts: 2,
        execArgv: ['--enable-source-maps', ...pre],
        heap: 512,
      },
      {
        label: 'source maps turned off',
        flags: ['--no-enable-source-maps'],
        starts: 2,
        execArgv: ['--max-old-space-size=6144', '--no-enable-source-maps', ...pre],
        heap: 6144,
      },
    ];
    for (const { label, flags, env, starts, execArgv, heap } of cases) {
      const output = run({ flags, env });
      assert.equal(output.starts, starts, label);
      assert.deepEqual(
        output.execArgv,
        execArgv.map((flag) => flag ?? counter),
        label,
      );
      assertHeap(output.heapLimitMiB, heap, label);
    }
  },
);

testExcept(
  NODE_FLAGS,
  'the arguments reach the re-executed script unchanged, Node.js flags among them left alone',
  () => {
    const args = ['', 'two words', ' ', '--max-old-space-size=1', '--enable-source-maps', '-e', 'process.exit(9)'];
    args.push('--', 'ünï', '$HOME', '*', 'a\\b', '"q"');
    const output = run({ args });
    assert.equal(output.starts, 2);
    assert.deepEqual(output.argv, args);
    assert.deepEqual(output.execArgv, [...ours, '--require', counter]);
    assertHeap(output.heapLimitMiB, 6144, 'heap');
  },
);

testExcept(
  NODE_FLAGS,
  'the marker stops a re-exec only in the process that set it: no loop, and a child that inherits it still gets its flags',
  () => {
    const guarded = run({ shell: 'REEXEC_WITH_FLAGS=$$' });
    assert.equal(guarded.starts, 1);
    assert.deepEqual(guarded.execArgv, ['--require', counter]);
    assert.ok(guarded.heapLimitMiB < 6144, `${guarded.heapLimitMiB} MiB`);

    const inherited = run({ env: { REEXEC_WITH_FLAGS: '1' } });
    assert.equal(inherited.starts, 2);
    assert.deepEqual(inherited.execArgv, [...ours, '--require', counter]);
  },
);
