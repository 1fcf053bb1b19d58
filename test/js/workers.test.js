'use strict';
// Worker threads and the main thread use the addon at the same moment.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { Worker } = require('node:worker_threads');

const root = path.resolve(__dirname, '..', '..');
const addon = require(root);

const WORKERS = 8;
const ROUNDS = 1500;

// The failure paths of both functions with what each must throw. The same
// source runs on every thread.
function failureCases(addon) {
  const thrown = { thrownBy: 'a getter' };
  const missing = '/nonexistent-inplace-workers/program';
  const EBADF = { message: 'fcntl failed with code EBADF: Bad file number', code: 'GenericFailure' };
  return [
    ['execvp of a missing file', () => addon.execvp(missing, ['program', 'arg']),
      { message: 'execvp failed with code ENOENT: No such file or directory', code: 'GenericFailure' }],
    ['execvp with args not an array', () => addon.execvp(missing, 'program'),
      { message: 'Failed to get Array length', code: 'ArrayExpected' }],
    ['execvp with a number for file', () => addon.execvp(42, []),
      { message: 'Failed to convert JavaScript value `Number 42 ` into a string', code: 'StringExpected' }],
    ['execvp with an object for file', () => addon.execvp({ a: [1, 'x'] }, []),
      { message: 'Failed to convert JavaScript value `Object {"a":[1,"x"]}` into a string', code: 'StringExpected' }],
    ['execvp with a function in args', () => addon.execvp(missing, ['program', function tool() {}]),
      { message: 'Failed to convert JavaScript value `function tool(..) ` into a string', code: 'StringExpected' }],
    ['execvp with U+0000 in an argument', () => addon.execvp(missing, ['pro\0gram']),
      { message: 'Invalid string', code: 'GenericFailure' }],
    ['execvp with a throwing element getter', () => addon.execvp(missing, Object.defineProperty([], 0, { get() { throw thrown; } })),
      { same: thrown }],
    ['execvp with a BigInt inside the file', () => addon.execvp({ size: 1n }, []),
      { type: TypeError, message: /BigInt/ }],
    ['execvp with a toJSON throwing a plain object', () => addon.execvp({ toJSON() { throw { cause: thrown }; } }, []),
      { message: '[object Object]', code: 'GenericFailure', cause: thrown }],
    ['doNotCloseOnExit of a descriptor that is not open', () => addon.doNotCloseOnExit(2 ** 31 - 1), EBADF],
    ['doNotCloseOnExit of -1', () => addon.doNotCloseOnExit(-1), EBADF],
    ['doNotCloseOnExit of a string', () => addon.doNotCloseOnExit('3'),
      { message: 'Failed to convert napi value String into a signed 32-bit integer', code: 'NumberExpected' }],
    ['doNotCloseOnExit of nothing', () => addon.doNotCloseOnExit(),
      { message: 'Failed to convert napi value Undefined into a signed 32-bit integer', code: 'NumberExpected' }],
  ];
}

// Runs every case `rounds` times; returns the number of calls and the first problems.
function runCases(cases, rounds, keepGoing = () => true) {
  const problems = [];
  let calls = 0;
  for (let round = 0; round < rounds && keepGoing(); round++) {
    for (const [label, call, expected] of cases) {
      calls++;
      let problem = null;
      try {
        call();
        problem = 'returned';
      } catch (e) {
        if ('same' in expected) {
          if (e !== expected.same) problem = 'not the value thrown by the getter';
        } else if ('type' in expected) {
          if (!(e instanceof expected.type) || !expected.message.test(e.message)) problem = `wrong error ${e}`;
        } else if (!(e instanceof Error)) {
          problem = `threw a non-Error ${String(e)}`;
        } else if (e.message !== expected.message || e.code !== expected.code) {
          problem = `threw ${JSON.stringify([e.message, e.code])}`;
        } else if ('cause' in expected ? e.cause !== expected.cause : 'cause' in e) {
          problem = 'wrong cause';
        }
      }
      if (problem && problems.length < 5) problems.push(`${label}: ${problem}`);
    }
  }
  return { calls, problems };
}

const workerSource = `
'use strict';
const { parentPort, workerData } = require('node:worker_threads');
${failureCases}
${runCases}
const addon = require(workerData.root);
// The main thread marked its own functions before any worker started.
const fresh = !Object.hasOwn(addon.execvp, 'markedBy') && !Object.hasOwn(addon.doNotCloseOnExit, 'markedBy');
addon.execvp.markedBy = workerData.id;
const cases = failureCases(addon);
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
    worker.on('message', (message) => { if (!message.ready) result = message; });
    worker.once('error', reject);
    worker.once('exit', (code) => resolve({ code, result }));
  });
  return { worker, ready, done };
}

addon.execvp.markedBy = 'main';
addon.doNotCloseOnExit.markedBy = 'main';

test('8 workers and the main thread call the failure paths at once and get the right errors', async () => {
  const go = new SharedArrayBuffer(4);
  const workers = Array.from({ length: WORKERS }, (_, id) => startWorker({ id, go, rounds: ROUNDS }));
  await Promise.all(workers.map((w) => w.ready));
  Atomics.store(new Int32Array(go), 0, 1);
  Atomics.notify(new Int32Array(go), 0);

  const main = runCases(failureCases(addon), ROUNDS);
  assert.deepEqual(main.problems, []);

  const cases = failureCases(addon).length;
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


test('workers that load, call and leave while others keep calling get their own functions and the right errors', async () => {
  const go = new SharedArrayBuffer(4);
  const stop = new SharedArrayBuffer(4);
  Atomics.store(new Int32Array(go), 0, 1); // everyone starts at once
  const stayers = Array.from({ length: WORKERS / 2 }, (_, id) => startWorker({ id: 100 + id, go, stop, rounds: 1e9 }));
  await Promise.all(stayers.map((w) => w.ready));

  const visitors = [];
  const arrivals = (async () => {
    for (let batch = 0; batch < 4; batch++) {
      const group = Array.from({ length: 4 }, (_, j) => startWorker({ id: 200 + batch * 4 + j, go, rounds: 30 }));
      visitors.push(...(await Promise.all(group.map((w) => w.done))));
    }
  })();
  let arriving = true;
  arrivals.finally(() => { arriving = false; });
  const cases = failureCases(addon);
  const problems = [];
  while (arriving) {
    problems.push(...runCases(cases, 5).problems);
    await new Promise((resolve) => setImmediate(resolve));
  }
  await arrivals;
  assert.deepEqual(problems.slice(0, 5), []);

  Atomics.store(new Int32Array(stop), 0, 1);
  const stayed = await Promise.all(stayers.map((w) => w.done));
  for (const { code, result } of [...visitors, ...stayed]) {
    assert.equal(code, 0);
    assert.deepEqual(result.problems, [], `worker ${result.id}`);
    assert.equal(result.fresh, true, `worker ${result.id} has function objects of its own`);
    assert.ok(result.calls > 0);
  }
  assert.equal(visitors.length, 16);
});
