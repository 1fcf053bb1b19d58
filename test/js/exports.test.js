'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { Worker } = require('node:worker_threads');

const { CHILD_TIMEOUT_MS, unlessTool } = require('./helpers');
const root = path.resolve(__dirname, '..', '..');
const addon = require(root);
const { BINARIES, HOT_RESTART_BINARY } = require(path.join(root, 'binaries.js'));
require(path.join(root, 'lib', 'hot-restart', 'binding.js'));

test('require returns the addon exports with exactly execvp and doNotCloseOnExit, in order', () => {
  assert.deepEqual(Object.keys(addon), ['execvp', 'doNotCloseOnExit']);
  assert.equal(addon.execvp.name, 'execvp');
  assert.equal(addon.doNotCloseOnExit.name, 'doNotCloseOnExit');
  assert.equal(typeof addon.execvp, 'function');
  const binary = Object.keys(require.cache).find((file) => file.endsWith('.node'));
  assert.equal(require(binary), addon, 'index.js adds nothing');
});

test('ESM named and default imports give the same functions', async () => {
  const esm = await import(pathToFileURL(path.join(root, require(path.join(root, 'package.json')).main)).href);
  assert.equal(esm.execvp, addon.execvp);
  assert.equal(esm.doNotCloseOnExit, addon.doNotCloseOnExit);
  assert.equal(esm.default, addon);
});

test('a worker thread loading after the main thread gets its own function objects', async () => {
  const worker = new Worker(
    `const { parentPort } = require('node:worker_threads');
     const a = require(${JSON.stringify(root)});
     let message;
     try { a.doNotCloseOnExit('3'); } catch (e) { message = e.message + '|' + e.code; }
     parentPort.postMessage({ keys: Object.keys(a), names: [a.execvp.name, a.doNotCloseOnExit.name], message });`,
    { eval: true },
  );
  const [reply] = await Promise.all([
    new Promise((resolve, reject) => worker.once('message', resolve).once('error', reject)),
    new Promise((resolve) => worker.once('exit', resolve)),
  ]);
  assert.deepEqual(reply.keys, ['execvp', 'doNotCloseOnExit']);
  assert.deepEqual(reply.names, ['execvp', 'doNotCloseOnExit']);
  assert.equal(reply.message, 'Failed to convert napi value String into a signed 32-bit integer|NumberExpected');
});

test('a script that only loads the addon ends when its own work ends', () => {
  const result = spawnSync(process.execPath, ['-e', `require(${JSON.stringify(root)}); console.log('loaded')`], {
    encoding: 'utf8',
    timeout: CHILD_TIMEOUT_MS,
  });
  assert.equal(result.signal, null);
  assert.equal(result.status, 0);
  assert.equal(result.stdout, 'loaded\n');
  assert.equal(result.stderr, '');
});

// Each binary by the file this process mapped (build/ or the prebuilt one):
// its JavaScript exports and its dynamic symbols. The hot-restart binding's
// functions are its own: the main entry has none of them.
const mapped = () =>
  fs
    .readFileSync('/proc/self/maps', 'utf8')
    .split('\n')
    .map((line) => line.split(/\s+/)[5])
    .filter(Boolean);
const loaded = (file) => mapped().find((name) => path.basename(name) === file);

// The hot-restart binding loads at its first use: here, a call that fails
// before any system call (a pid of 0 is no child).
const binding = require(path.join(root, 'lib', 'hot-restart', 'binding.js'));
assert.throws(() => binding.reap(0), { code: 'GenericFailure' });

test("each binary exports exactly its own functions, in order, and the hot-restart binding is not the main entry's", () => {
  for (const { file, exports } of BINARIES) {
    const binary = loaded(file);
    assert.ok(binary, `${file} is mapped`);
    const loadedExports = require(binary);
    assert.deepEqual(Object.keys(loadedExports), exports, file);
    assert.deepEqual(
      exports.map((name) => loadedExports[name].name),
      exports,
      file,
    );
  }
  assert.deepEqual(
    Object.keys(binding),
    Object.keys(require(loaded(HOT_RESTART_BINARY))),
    "binding.js has the binary's functions and no other",
  );
});

test('each binary has one dynamic export, the module entry, and imports no Node-API function (nm -D)', {
  skip: unlessTool('nm', "Debian's binutils"),
}, () => {
  for (const { file } of BINARIES) {
    const binary = loaded(file);
    const symbols = (flag) =>
      spawnSync('nm', ['-D', flag, binary], { encoding: 'utf8' })
        .stdout.trim()
        .split('\n')
        .map((line) => line.trim().split(/\s+/).at(-1));
    assert.deepEqual(symbols('--defined-only'), ['napi_register_module_v1'], binary);
    assert.deepEqual(
      symbols('--undefined-only').filter((name) => /^napi_|^node_/.test(name)),
      [],
      binary,
    );
  }
});
