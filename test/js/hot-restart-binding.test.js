'use strict';
// The hot-restart module's own binding (inplace_hot_restart.node) on the real
// host: closeOnExec on descriptors as a reloaded generation has them, and
// reap on children that an exec left unknown to the new image, as a reload
// leaves the interim process.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { root, runChild, runScript, runtime, tempDir, O_CLOEXEC } = require('./helpers');

const BINDING = `const binding = require(${JSON.stringify(path.join(root, 'lib', 'hot-restart', 'binding.js'))});
const outcome = (fn) => { try { return { returned: fn() ?? null }; } catch (e) { return { message: e.message, code: e.code, errno: e.errno, syscall: e.syscall }; } };
`;
// What a script run after the exec starts with (runChild's prelude has the rest).
const AFTER_EXEC = `${BINDING}const fs = require('node:fs');
const { spawn, spawnSync } = require('node:child_process');
const fdFlags = (fd) => parseInt(/flags:\\s+([0-7]+)/.exec(fs.readFileSync('/proc/self/fdinfo/' + fd, 'utf8'))[1], 8);
`;

// Runs `before` in a child process that spawns what it likes into `children`
// (a name to a pid each) and then execs the same runtime on `after`, which
// gets them as `children` and knows none of them, as a reloaded generation
// does not know the interim process. `after` prints one line of JSON.
function acrossExec(t, before, after) {
  const dir = tempDir(t);
  const script = path.join(dir, 'after-exec.cjs');
  fs.writeFileSync(
    script,
    `${AFTER_EXEC}const dir = ${JSON.stringify(dir)};\nconst children = JSON.parse(process.argv[2]);\n${after}`,
  );
  const argv = runScript(script);
  const result = runChild(`const { spawn } = require('node:child_process');
    const dir = ${JSON.stringify(dir)};
    const children = {};
    ${before}
    addon.execvp(${JSON.stringify(argv[0])}, [...${JSON.stringify(argv)}, JSON.stringify(children)]);`);
  assert.equal(result.status, 0, result.stderr);
  return JSON.parse(result.stdout);
}

test('closeOnExec sets close-on-exec on a descriptor without it, and a second call changes nothing', () => {
  const result = runChild(`${BINDING}
    const fd = fs.openSync('/dev/null', 'r');
    addon.doNotCloseOnExit(fd);
    const cleared = fdFlags(fd);
    const first = outcome(() => binding.closeOnExec(fd));
    const set = fdFlags(fd);
    const second = outcome(() => binding.closeOnExec(fd));
    console.log(JSON.stringify({ cleared, first, set, second, again: fdFlags(fd) }));`);
  assert.equal(result.status, 0, result.stderr);
  const r = JSON.parse(result.stdout);
  assert.equal(r.cleared & O_CLOEXEC, 0);
  assert.deepEqual([r.first, r.second], [{ returned: null }, { returned: null }]);
  assert.equal(r.set, r.cleared | O_CLOEXEC);
  assert.equal(r.again, r.set);
});

test('an inherited descriptor loses close-on-exec: a program spawned before the call gets it, one spawned after does not', (t) => {
  // Above 16: Node.js marks inherited 0 to 16 close-on-exec as it starts.
  const r = acrossExec(
    t,
    `let fd;
     do fd = fs.openSync('/dev/null', 'r'); while (fd <= 16);
     addon.doNotCloseOnExit(fd);
     children.fd = fd;`,
    `const fd = children.fd;
     const probe = () => spawnSync('sh', ['-c', '[ -e /proc/self/fd/' + fd + ' ] && echo open || echo closed'], { encoding: 'utf8' }).stdout.trim();
     const inherited = fdFlags(fd);
     const before = probe();
     binding.closeOnExec(fd);
     console.log(JSON.stringify({ inherited, before, flags: fdFlags(fd), after: probe() }));`,
  );
  // Bun marks every descriptor it inherits close-on-exec as it starts: there the call finds the flag set.
  if (runtime !== 'bun') assert.equal(r.inherited & O_CLOEXEC, 0, 'the exec kept it open without the flag');
  assert.equal(r.before, r.inherited & O_CLOEXEC ? 'closed' : 'open');
  assert.equal(r.flags, r.inherited | O_CLOEXEC);
  assert.equal(r.after, 'closed');
});

const EBADF = {
  message: 'fcntl failed with code EBADF: Bad file number',
  code: 'GenericFailure',
  errno: -9,
  syscall: 'fcntl',
};
const ECHILD = {
  message: 'waitid failed with code ECHILD: No child processes',
  code: 'GenericFailure',
  errno: -10,
  syscall: 'waitid',
};
const notNumber = (type) => ({
  message: `Failed to convert napi value ${type} into a signed 32-bit integer`,
  code: 'NumberExpected',
});
// Each call in a process with `fd` open and close-on-exec cleared, and no child.
const ERRORS = [
  ['closeOnExec(12345)', EBADF],
  ['closeOnExec(-1)', EBADF],
  ['closeOnExec(-2)', EBADF],
  ['closeOnExec(2 ** 31 - 1)', EBADF],
  ['closeOnExec(String(fd))', notNumber('String')],
  ['closeOnExec(BigInt(fd))', notNumber('Unknown')],
  ['closeOnExec()', notNumber('Undefined')],
  ['closeOnExec(null)', notNumber('Null')],
  ['reap(process.pid)', ECHILD],
  ['reap(process.ppid)', ECHILD],
  ['reap(1)', ECHILD],
  ['reap(2 ** 31 - 1)', ECHILD],
  // Any child, or any of a process group's: never one the caller did not name.
  ['reap(0)', ECHILD],
  ['reap(-1)', ECHILD],
  ['reap(-process.pid)', ECHILD],
  ['reap(String(process.pid))', notNumber('String')],
  ['reap({ pid: 1 })', notNumber('Object')],
  ['reap()', notNumber('Undefined')],
];

test('each bad call throws its error, as doNotCloseOnExit does, and touches nothing', () => {
  const result = runChild(`${BINDING}
    const fd = fs.openSync('/dev/null', 'r');
    addon.doNotCloseOnExit(fd);
    const calls = ${JSON.stringify(ERRORS.map(([call]) => call))};
    const outcomes = calls.map((call) => outcome(() => new Function('binding', 'fd', 'return binding.' + call)(binding, fd)));
    console.log(JSON.stringify({ outcomes, flags: fdFlags(fd) }));`);
  assert.equal(result.status, 0, result.stderr);
  const r = JSON.parse(result.stdout);
  assert.deepEqual(Object.fromEntries(r.outcomes.map((o, i) => [ERRORS[i][0], o])), Object.fromEntries(ERRORS));
  assert.equal(r.flags & O_CLOEXEC, 0, 'the failed conversions left the descriptor as it was');
});

test('after an exec, reap gives null while a child of the old image runs, then its exit status or signal, and the zombie is gone', (t) => {
  const r = acrossExec(
    t,
    `const waiter = (code) => spawn('sh', ['-c', 'while [ ! -e ' + dir + '/release ]; do sleep 0.02; done; exit ' + code], { stdio: 'ignore' }).pid;
     Object.assign(children, { zero: waiter(0), seven: waiter(7) });
     for (const name of ['SIGHUP', 'SIGKILL']) children[name] = spawn('sleep', ['1000'], { stdio: 'ignore' }).pid;`,
    `const running = Object.fromEntries(Object.entries(children).map(([name, pid]) => [name, binding.reap(pid)]));
     process.kill(children.SIGHUP, 'SIGHUP');
     process.kill(children.SIGKILL, 'SIGKILL');
     fs.writeFileSync(dir + '/release', '');
     const reaped = {};
     const poll = () => {
       for (const [name, pid] of Object.entries(children)) {
         if (!(name in reaped)) {
           const ended = binding.reap(pid);
           if (ended !== null) reaped[name] = { ...ended, left: fs.existsSync('/proc/' + pid) };
         }
       }
       if (Object.keys(reaped).length < 4) return setTimeout(poll, 20);
       console.log(JSON.stringify({ running, reaped, again: outcome(() => binding.reap(children.zero)) }));
     };
     poll();`,
  );
  assert.deepEqual(r.running, { zero: null, seven: null, SIGHUP: null, SIGKILL: null });
  assert.deepEqual(r.reaped, {
    zero: { code: 0, signal: null, left: false },
    seven: { code: 7, signal: null, left: false },
    SIGHUP: { code: null, signal: 'SIGHUP', left: false },
    SIGKILL: { code: null, signal: 'SIGKILL', left: false },
  });
  assert.deepEqual(r.again, ECHILD, 'a child reaped once is no child any more');
});

test('reap never takes a child the runtime spawned and waits for: its exit event still comes with its status', (t) => {
  const r = acrossExec(
    t,
    `children.unknown = spawn('sleep', ['1000'], { stdio: 'ignore' }).pid;`,
    `const own = spawn('sh', ['-c', 'exit 5'], { stdio: 'ignore' });
     const exited = new Promise((resolve) => own.on('exit', (code, signal) => resolve({ code, signal })));
     // Synchronous, so the runtime cannot wait for its child in between: reap is
     // called while the runtime's child is a zombie, which waiting for any child would take.
     const state = () => { try { return /\\) (\\S)/.exec(fs.readFileSync('/proc/' + own.pid + '/stat', 'utf8'))[1]; } catch { return 'gone'; } };
     const whileZombie = [];
     for (const deadline = Date.now() + 10_000; state() !== 'Z' && Date.now() < deadline;) whileZombie.push(binding.reap(children.unknown));
     const zombie = state();
     whileZombie.push(binding.reap(children.unknown));
     exited.then((status) => {
       process.kill(children.unknown, 'SIGTERM');
       const poll = () => {
         const ended = binding.reap(children.unknown);
         if (ended === null) return setTimeout(poll, 20);
         console.log(JSON.stringify({ zombie, stillRunning: [...new Set(whileZombie)], status, ended }));
       };
       poll();
     });`,
  );
  assert.equal(r.zombie, 'Z', "the runtime's child ended while reap was called");
  assert.deepEqual(r.stillRunning, [null]);
  assert.deepEqual(r.status, { code: 5, signal: null });
  assert.deepEqual(r.ended, { code: null, signal: 'SIGTERM' });
});
