'use strict';
// A termination (worker.terminate(), a vm timeout) that lands while the addon
// runs JavaScript on a failure path must stop the script, as it would
// anywhere else. Each case runs in a child process, killed if it outlives
// its bound, so a script that never stops fails the case instead of hanging
// the run.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { bound, root, testExcept } = require('./helpers.js');

const busy = 'let s = 0; for (let i = 0; i < 1e7; i++) s += i % 7;';
const missing = "'/nonexistent-inplace-termination/x'";
// Every place where the addon runs JavaScript: `call` loops over it until
// stopped; `setup` runs once before, in the same realm as the addon. A
// getter runs inside a plain Node-API read, where what stops it cannot be
// told from what it throws: on Deno a vm timeout is lost there.
const GETTER = {
  deno: 'Deno throws a termination left pending on to the caller as an ordinary exception, and inside a Node-API read a termination cannot be told from a thrown null',
};
const PLACES = [
  [
    'an element getter of args',
    `addon.execvp(${missing}, Object.defineProperty([], 0, { get() { ${busy} return 'x' + s; } }))`,
    '',
    GETTER,
  ],
  [
    'the name getter of a function passed as file',
    `addon.execvp(Object.defineProperty(function () {}, 'name', { get() { ${busy} return 'f' + s; } }), [])`,
    '',
    GETTER,
  ],
  [
    'the getter of the global JSON',
    'addon.execvp({}, [])',
    `const J = JSON; Object.defineProperty(globalThis, 'JSON', { get() { ${busy} return J; } });`,
    GETTER,
  ],
  ['a toJSON run by JSON.stringify', `addon.execvp({ toJSON() { ${busy} return s; } }, [])`],
  [
    'the toString of a value a toJSON threw',
    `addon.execvp({ toJSON() { throw { toString() { ${busy} return 'x' + s; } }; } }, [])`,
  ],
  [
    'the cause getter of a value a toJSON threw',
    `addon.execvp({ toJSON() { throw { get cause() { ${busy} return s; } }; } }, [])`,
  ],
  [
    'the toString of the cause of a value a toJSON threw',
    `addon.execvp({ toJSON() { throw { cause: { toString() { ${busy} return 'c' + s; } } }; } }, [])`,
  ],
];

// The worker loads the addon, runs `setup`, says so, and loops; the parent
// terminates it 100 ms later and gives it 3 s to stop (more under qemu-user).
const workerChild = `
  const { Worker } = require('node:worker_threads');
  const [call, setup, root] = process.argv.slice(-3);
  const source = "const addon = require(" + JSON.stringify(root) + ");" + setup +
    "require('node:worker_threads').parentPort.postMessage('calling');" +
    "for (;;) { try { " + call + "; } catch {} }";
  const worker = new Worker(source, { eval: true });
  worker.once('message', () => setTimeout(() => {
    const stuck = setTimeout(() => { console.log('the worker did not stop'); process.kill(process.pid, 'SIGKILL'); }, ${bound(3000)});
    worker.terminate().then(() => { clearTimeout(stuck); console.log('stopped'); });
  }, 100));
`;

// A vm timeout on the main thread. The addon runs in the main realm, so
// `setup` does too. A script that does not stop blocks its own timers: the
// bound is the kill.
const vmChild = `
  const vm = require('node:vm');
  const [call, setup, root] = process.argv.slice(-3);
  const addon = require(root);
  new Function(setup)();
  try {
    vm.runInNewContext('for (;;) { try { ' + call + '; } catch {} }', { addon }, { timeout: 200 });
  } catch (e) {
    console.log(e.code === 'ERR_SCRIPT_EXECUTION_TIMEOUT' ? 'stopped' : String(e));
  }
`;

const KINDS = [
  ['a worker terminated', workerChild, bound(20_000), false],
  ['a vm timeout', vmChild, bound(6_000), true],
];

// Bun under qemu-user crashes (a segmentation fault at address 0) on some of
// these terminations, its glibc build as well as its musl one; Node.js under
// qemu-user and Bun on real hardware stop every one.
const BUN_UNDER_QEMU = {
  'bun-emulated': 'Bun under qemu-user crashes at random on a termination that lands in a native call',
};

for (const [kind, child, limit, onMainThread] of KINDS) {
  for (const [place, call, setup = '', leftOut = {}] of PLACES) {
    testExcept(
      { ...BUN_UNDER_QEMU, ...(onMainThread ? leftOut : {}) },
      `${kind} while the addon runs ${place} stops the script`,
      () => {
        const result = spawnSync(process.execPath, ['-e', child, call, setup, root], {
          encoding: 'utf8',
          timeout: limit,
          killSignal: 'SIGKILL',
        });
        assert.equal(result.signal, null, `the script did not stop:\n${result.stdout}${result.stderr}`);
        assert.equal(result.stdout.trim(), 'stopped', `${result.stdout}${result.stderr}`);
      },
    );
  }
}

// The same, landing at any point: short timeouts and early terminations
// against a loop over every failure path that runs JavaScript.
const MIXED = [
  'addon.execvp({}, [])',
  'addon.execvp({ toJSON() { throw 5; } }, [])',
  "addon.execvp({ toJSON() { throw { cause: { toString() { return 'c'; } } }; } }, [])",
  "addon.execvp({ toJSON() { throw new Error('e', { cause: 3 }); } }, [])",
  'addon.execvp({ toJSON() { throw null; } }, [])',
  `addon.execvp(${missing}, ['a', 5])`,
  'addon.execvp(function named() {}, [])',
  "addon.doNotCloseOnExit('x')",
];
// A getter run by a plain Node-API read, where Deno loses a termination
// (GETTER): a case of its own, so that Deno leaves it out by name.
const IN_A_GETTER = [`addon.execvp(${missing}, Object.defineProperty([], 0, { get() { throw 1; } }))`];

const mixedChild = `
  const vm = require('node:vm');
  const { Worker } = require('node:worker_threads');
  const [calls, root] = [JSON.parse(process.argv.at(-2)), process.argv.at(-1)];
  const addon = require(root);
  const loop = 'for (;;) { for (const c of calls) { try { c(); } catch {} } }';
  const made = 'const calls = ' + JSON.stringify(calls) + '.map((c) => new Function("addon", c).bind(null, addon));';
  (async () => {
    let stopped = 0;
    for (let run = 0; run < 40; run++) {
      try {
        vm.runInNewContext(made + loop, { addon }, { timeout: 10 + (run % 9) });
      } catch (e) {
        if (e.code === 'ERR_SCRIPT_EXECUTION_TIMEOUT') stopped++;
      }
    }
    for (let run = 0; run < 20; run++) {
      const worker = new Worker('const addon = require(' + JSON.stringify(root) + ');' + made +
        "require('node:worker_threads').parentPort.postMessage('go');" + loop, { eval: true });
      await new Promise((resolve) => worker.once('message', resolve));
      await new Promise((resolve) => setTimeout(resolve, 2 + (run % 13)));
      const timer = setTimeout(() => { console.log('worker ' + run + ' did not stop'); process.kill(process.pid, 'SIGKILL'); }, ${bound(3000)});
      await worker.terminate();
      clearTimeout(timer);
      stopped++;
    }
    console.log(stopped + ' stopped');
  })();
`;

const MIXES = [
  [
    'terminations that land anywhere in the failure paths stop the script: 40 vm timeouts, 20 workers',
    MIXED,
    BUN_UNDER_QEMU,
  ],
  [
    'terminations that land in a getter of an argument stop the script: 40 vm timeouts, 20 workers',
    IN_A_GETTER,
    { ...BUN_UNDER_QEMU, ...GETTER },
  ],
];
for (const [name, calls, leftOut] of MIXES) {
  testExcept(leftOut, name, () => {
    const result = spawnSync(process.execPath, ['-e', mixedChild, JSON.stringify(calls), root], {
      encoding: 'utf8',
      timeout: bound(60_000),
      killSignal: 'SIGKILL',
    });
    assert.equal(result.signal, null, `a script did not stop:\n${result.stdout}${result.stderr}`);
    assert.equal(result.stdout.trim(), '60 stopped', `${result.stdout}${result.stderr}`);
  });
}
