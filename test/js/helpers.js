'use strict';
// Runs a script in a child Node.js process that has the addon loaded as
// `addon`, so an exec (or a crash) never takes the test runner with it.
const { spawnSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');
const prelude = `const addon = require(${JSON.stringify(root)});
const fs = require('node:fs');
const fdFlags = (fd) => parseInt(/flags:\\s+([0-7]+)/.exec(fs.readFileSync('/proc/self/fdinfo/' + fd, 'utf8'))[1], 8);
const report = (fn) => { try { fn(); return 'returned'; } catch (e) { return e.message + '|' + e.code; } };
`;

function runChild(source, options = {}) {
  return spawnSync(process.execPath, ['-e', prelude + source], {
    encoding: 'utf8',
    timeout: 20_000,
    ...options,
  });
}

function spawnChild(source, options = {}) {
  return spawn(process.execPath, ['-e', prelude + source], options);
}

// The flags of an open file description as /proc shows them.
const O_NONBLOCK = 0o4000;
const O_CLOEXEC = 0o2000000;

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'inplace-exec-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Whether a command runs here.
const has = (command) => spawnSync(command, ['--version'], { stdio: 'ignore' }).status === 0;

// A test's `skip` for a part that needs an optional tool: false when the
// tool is there; otherwise the reason, saying what would run the part.
// Under CI=true nothing is skipped: the part runs, and fails without it.
function unlessTool(command, install) {
  if (process.env.CI === 'true' || has(command)) return false;
  return `${command} is not installed (${install} runs this)`;
}

module.exports = { runChild, spawnChild, tempDir, root, has, unlessTool, O_NONBLOCK, O_CLOEXEC };
