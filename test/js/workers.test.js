'use strict';
// Worker threads and the main thread use the addon at the same moment.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');
const { failingCalls, failingSource, notExecutableIn, problemOf } = require('./failing-calls.js');
const { root, tempDir } = require('./helpers');

const addon = require(root);

const WORKERS = 8;
const ROUNDS = 1500;

// The failing calls of failing-calls.js but the slow ones, all in each
// round. The same source runs on every thread.
function failureCases(addon, notExecutable) {
  return failingCalls(addon, notExecutable).filter((c) => !c.slow);
}

// Runs every case `rounds` times; returns the number of calls and the first problems.
function runCases(cases, rounds, keepGoing = () => true) {
  const problems = [];
  let calls = 0;
  for (let round = 0; round < rounds && keepGoing(); round++) {
    for (const { label, call, expected } of cases) {
      calls++;
      const problem = problemOf(call, expected);
      if (problem && problems.length < 5) problems.push(`${label}: ${problem}`);
    }
  }
  return { calls, problems };
}

const workerSource = `
'use strict';
const { parentPort, workerData } = require('node:worker_threads');
${failingSource}
${failureCases}
${runCases}
const addon = require(workerData.root);
// The main thread marked its own functions before any worker started.
const fresh = !Object.hasOwn(addon.execvp, 'markedBy') && !Object.hasOwn(addon.doNotCloseOnExit, 'markedBy');
addon.execvp.markedBy = workerData.id;
const cases = failureCases(addon, workerData.notExecutable);
const go = new Int32Array(workerData.go);
parentPort.postMessage({ ready: true });
Atomics.wait(go, 0, 0);
const stop = workerData.stop && new Int32Array(workerData.stop);
const result = runCases(cases, workerData.rounds, () => !stop || Atomics.load(stop, 0) === 0);
parentPort.postMessage({
  id: workerData.id,
  fresh,
  names: [addon.execvp.name, addon.doNotCloseOnExit.name],
  sameOnReload: require(workerData.root) === addon,
  ...result,
});
`;

function startWorker(data) {
  const worker = new Worker(workerSource, { eval: true, workerData: { root, ...data } });
  const ready = new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  const done = new Promise((resolve, reject) => {
    let result = null;
    worker.on('message', (message) => {
      if (!message.ready) result = message;
    });
    worker.once('error', reject);
    worker.once('exit', (code) => resolve({ code, result }));
  });
  return { worker, ready, done };
}

addon.execvp.markedBy = 'main';
addon.doNotCloseOnExit.markedBy = 'main';

test('8 workers and the main thread call the failure paths at once and get the right errors', async (t) => {
  const notExecutable = notExecutableIn(tempDir(t));
  const go = new SharedArrayBuffer(4);
  const workers = Array.from({ length: WORKERS }, (_, id) => startWorker({ id, go, rounds: ROUNDS, notExecutable }));
  await Promise.all(workers.map((w) => w.ready));
  Atomics.store(new Int32Array(go), 0, 1);
  Atomics.notify(new Int32Array(go), 0);

  const main = runCases(failureCases(addon, notExecutable), ROUNDS);
  assert.deepEqual(main.problems, []);

  const cases = failureCases(addon, notExecutable).length;
  for (const { code, result } of await Promise.all(workers.map((w) => w.done))) {
    assert.equal(code, 0);
    assert.deepEqual(result.problems, [], `worker ${result.id}`);
    assert.equal(result.calls, ROUNDS * cases, `worker ${result.id} made every call`);
    assert.equal(result.fresh, true, `worker ${result.id} has function objects of its own`);
    assert.deepEqual(result.names, ['execvp', 'doNotCloseOnExit']);
    assert.equal(result.sameOnReload, true, 'a second require in the same worker gives the same exports');
  }
  assert.equal(addon.execvp.markedBy, 'main', "no worker's mark reached the main thread's functions");
});

test('workers that load, call and leave while others keep calling get their own functions and the right errors', async (t) => {
  const notExecutable = notExecutableIn(tempDir(t));
  const go = new SharedArrayBuffer(4);
  const stop = new SharedArrayBuffer(4);
  Atomics.store(new Int32Array(go), 0, 1); // everyone starts at once
  const stayers = Array.from({ length: WORKERS / 2 }, (_, id) =>
    startWorker({ id: 100 + id, go, stop, rounds: 1e9, notExecutable }),
  );
  await Promise.all(stayers.map((w) => w.ready));

  const visitors = [];
  const arrivals = (async () => {
    for (let batch = 0; batch < 4; batch++) {
      const group = Array.from({ length: 4 }, (_, j) =>
        startWorker({ id: 200 + batch * 4 + j, go, rounds: 30, notExecutable }),
      );
      visitors.push(...(await Promise.all(group.map((w) => w.done))));
    }
  })();
  let arriving = true;
  arrivals.finally(() => {
    arriving = false;
  });
  const cases = failureCases(addon, notExecutable);
  const problems = [];
  while (arriving) {
    problems.push(...runCases(cases, 5).problems);
    await new Promise((resolve) => setImmediate(resolve));
  }
  await arrivals;
  // The stayers stop first, so that a failure below does not leave them running.
  Atomics.store(new Int32Array(stop), 0, 1);
  const stayed = await Promise.all(stayers.map((w) => w.done));
  assert.deepEqual(problems.slice(0, 5), []);

  for (const { code, result } of [...visitors, ...stayed]) {
    assert.equal(code, 0);
    assert.deepEqual(result.problems, [], `worker ${result.id}`);
    assert.equal(result.fresh, true, `worker ${result.id} has function objects of its own`);
    assert.ok(result.calls > 0);
  }
  assert.equal(visitors.length, 16);
});
