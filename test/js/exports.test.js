'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { Worker } = require('node:worker_threads');

const { CHILD_TIMEOUT_MS } = require('./helpers');
const root = path.resolve(__dirname, '..', '..');
const addon = require(root);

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
