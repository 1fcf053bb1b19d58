'use strict';
// A server as a container runs it: in a pid namespace of its own
// (unshare --pid --fork --mount-proc), as its PID 1 or under an init. The
// reload command finds it from inside by the pid it has there and from the
// host by its host pid; a stop from the host is a clean exit; and what the
// server spawns itself leaves no zombie, while an orphan it leaves does so
// only where no init reaps it.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { bound, emulated, root, runScript, tempDir, testExcept, unlessTool, until } = require('./helpers');
const { startServer, get, reload, fixture } = require('./hot-restart-server.js');

const { setTimeout: sleep } = require('node:timers/promises');
// --kill-child: a test that fails ends the namespace with the wrapper.
const UNSHARE = ['unshare', '--pid', '--fork', '--mount-proc', '--kill-child'];
const notRoot =
  process.env.CI !== 'true' && process.getuid?.() !== 0 && 'a pid namespace needs root (run this file as root)';
// Under qemu-user, like the reload command's own tests: a runtime takes
// seconds to start there, and hot-restart-module.test.js runs the module.
const LEFT_OUT = { emulated: 'times reloads and signals, where a runtime under qemu-user takes seconds to start' };
const nsTest = (name, skip, fn) => (emulated ? testExcept(LEFT_OUT, name, fn) : test(name, { skip }, fn));

// The processes below `pid`, with their state and name, however deep.
function descendants(pid) {
  const found = [];
  let children = [];
  try {
    for (const task of fs.readdirSync(`/proc/${pid}/task`))
      children.push(
        ...fs
          .readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8')
          .trim()
          .split(/\s+/)
          .filter(Boolean)
          .map(Number),
      );
  } catch {
    return found;
  }
  children = [...new Set(children)];
  for (const child of children) {
    try {
      const status = fs.readFileSync(`/proc/${child}/status`, 'utf8');
      found.push({
        pid: child,
        name: /^Name:\s*(.*)$/m.exec(status)[1],
        state: /^State:\s*(\S)/m.exec(status)[1],
        nspid: /^NSpid:\s*(.*)$/m.exec(status)[1].split(/\s+/).map(Number),
      });
    } catch {
      continue; // gone meanwhile
    }
    found.push(...descendants(child));
  }
  return found;
}

// The host pid of the process below the wrapper that has pid `inner` in the namespace.
async function hostPidOf(wrapperPid, inner) {
  let pid = null;
  await until(`pid ${inner} of the namespace`, () => {
    pid = descendants(wrapperPid).find((p) => p.nspid.length === 2 && p.nspid[1] === inner)?.pid ?? null;
    return pid !== null;
  });
  return pid;
}

// Each start-up, of the server and of its pre-flight, leaves an orphan that
// ends 100 ms later, as a program that daemonizes does: the namespace's
// PID 1 is its parent from then on.
const ORPHAN = "require('node:child_process').spawnSync('sh', ['-c', 'sleep 0.1 & exit 0']);";

const CASES = [
  // No init: the server is PID 1 and reaps only the processes it spawned
  // (a reload's interim process among them, which the next image reaps),
  // not an orphan reparented to it.
  { init: 'none', wrapper: UNSHARE, innerPid: 1, orphansLeft: true, skip: notRoot },
  {
    init: 'tini',
    wrapper: [...UNSHARE, 'tini', '--'],
    innerPid: 2,
    orphansLeft: false,
    skip: notRoot || unlessTool('tini', "Debian's tini"),
  },
];

for (const { init, wrapper, innerPid, orphansLeft, skip } of CASES) {
  nsTest(
    `in a pid namespace, init ${init}: reloads from inside (pid ${innerPid}) and from the host (its host pid), stops on SIGTERM to PID 1 with 0; zombies only of orphans${orphansLeft ? ', which no init reaps' : ': none'}`,
    skip,
    async (t) => {
      const server = startServer(fixture(tempDir(t), { before: ORPHAN }), [], { wrapper });
      const port = Number((await server.ready(1)).app);
      const hostPid = await hostPidOf(server.pid, innerPid);
      // Should the test fail, the namespace goes with its first process; else it would outlive unshare.
      const first = await hostPidOf(server.pid, 1);
      t.after(() => {
        try {
          process.kill(first, 'SIGKILL');
        } catch {}
      });
      // In its namespaces, with its root (that of a chroot too) and working directory.
      const inside = await reload(innerPid, [], {
        wrapper: ['nsenter', '-t', String(hostPid), '--pid', '--mount', '--root', '--wd'],
      });
      assert.equal(inside.status, 0, inside.stderr);
      assert.equal(
        inside.stdout,
        `inplace-exec-reload: ${innerPid} serves generation 2 (${/\((\d+\.\d) s\)/.exec(inside.stdout)?.[1]} s)\n`,
      );
      const fromHost = await reload(hostPid);
      assert.equal(fromHost.status, 0, fromHost.stderr);
      assert.match(fromHost.stdout, new RegExp(`^inplace-exec-reload: ${hostPid} serves generation 3 `));
      await server.serving(3);
      const { pid, generation } = await get(port);
      assert.deepEqual({ pid, generation }, { pid: innerPid, generation: 3 });

      // Three start-ups and two pre-flights, each with its orphan, and two
      // interim processes: once every one has ended, and an init has had its
      // moment to reap them, what is left is a zombie, or nothing.
      for (const g of ['2', '3'])
        await server.waitFor(
          `the interim process of generation ${g} to end`,
          (e) => e.event === 'interim-ended' && e.generation === g,
        );
      await until(
        'every orphan ended',
        () => !descendants(server.pid).some((p) => p.name === 'sleep' && p.state !== 'Z'),
      );
      // Each interim process is reaped by the generation after its reload, init or not.
      const left = { interims: 0, orphans: orphansLeft ? 5 : 0 };
      const zombies = () => descendants(server.pid).filter((p) => p.state === 'Z');
      const count = () => ({
        interims: zombies().filter((p) => p.name !== 'sleep').length,
        orphans: zombies().filter((p) => p.name === 'sleep').length,
      });
      await until('the zombies to settle', () => JSON.stringify(count()) === JSON.stringify(left), bound(3000)).catch(
        () => {},
      );
      assert.deepEqual(count(), left, `zombies: ${JSON.stringify(zombies())}`);

      // As `docker stop` does: SIGTERM to the namespace's PID 1, from the host.
      const pid1 = await hostPidOf(server.pid, 1);
      process.kill(pid1, 'SIGTERM');
      const { code, signal } = await server.exited;
      assert.deepEqual([code, signal], [0, null], server.stderr());
    },
  );
}

nsTest('a process in another pid namespace that is no server: exit 2, and nothing is sent', notRoot, async (t) => {
  // It says every signal it gets: as a namespace's PID 1, only those it has a handler for reach it.
  const script = path.join(tempDir(t), 'bystander.cjs');
  fs.writeFileSync(
    script,
    `for (const s of ['SIGURG', 'SIGHUP']) process.on(s, () => console.log(s)); console.log('up'); setTimeout(() => {}, 20000);`,
  );
  const bystander = spawn(UNSHARE[0], [...UNSHARE.slice(1), ...runScript(script)], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  t.after(() => bystander.kill('SIGKILL'));
  let heard = '';
  bystander.stdout.on('data', (chunk) => (heard += chunk));
  await until('the bystander is up', () => heard.includes('up'));
  const hostPid = await hostPidOf(bystander.pid, 1);
  const result = await reload(hostPid);
  assert.deepEqual(
    [result.status, result.stdout, result.stderr],
    [2, '', `inplace-exec-reload: pid ${hostPid} is no inplace-exec hot-restart server; nothing was sent\n`],
  );
  await sleep(100);
  assert.equal(heard, 'up\n', 'the bystander got no signal');
});

// A stop before start(), as `docker stop` sends it to a container's PID 1
// while the server is still starting up: with the module loaded, PID 1
// exits 0 at once, where without it the signal would be dropped and the
// engine would kill it after its grace period; an application's own
// handler for the signal still decides.
const EARLY = [
  { signal: 'SIGTERM', own: false, exit: { code: 0, signal: null } },
  { signal: 'SIGINT', own: false, exit: { code: 0, signal: null } },
  { signal: 'SIGTERM', own: true, exit: { code: 3, signal: null } },
];
for (const { signal, own, exit } of EARLY) {
  nsTest(
    `as PID 1 with the module loaded, a ${signal} before start() ${own ? 'goes to the handler of the application' : 'ends the process with 0'}`,
    notRoot,
    async (t) => {
      const dir = tempDir(t);
      const script = path.join(dir, 'early.cjs');
      fs.writeFileSync(
        script,
        `'use strict';
${own ? `process.on('${signal}', () => { console.log('mine'); process.exit(3); });` : ''}
require(${JSON.stringify(path.join(root, 'hot-restart'))});
console.log('loaded');
setTimeout(() => {}, 60000);
`,
      );
      const child = spawn(UNSHARE[0], [...UNSHARE.slice(1), ...runScript(script)], {
        stdio: ['ignore', 'pipe', 'inherit'],
      });
      t.after(() => child.kill('SIGKILL'));
      let out = '';
      child.stdout.setEncoding('utf8').on('data', (chunk) => (out += chunk));
      const exited = new Promise((resolve) => child.on('exit', (code, sig) => resolve({ code, signal: sig })));
      await until('the module loaded', () => out.includes('loaded'));
      const pid1 = await hostPidOf(child.pid, 1);
      process.kill(pid1, signal);
      const timer = setTimeout(() => child.kill('SIGKILL'), bound(10_000));
      assert.deepEqual(await exited, exit, out);
      clearTimeout(timer);
      assert.equal(out, own ? 'loaded\nmine\n' : 'loaded\n');
    },
  );
}

// A reloaded generation that gets the stop before its start(), as a start-up
// that awaits something does: it holds what the one before handed over, so
// start() drains it once it has taken over, and it exits 0.
nsTest(
  'as PID 1, a SIGTERM to a reloaded generation before its start() is a stop once start() has taken over: it drains and exits 0',
  notRoot,
  async (t) => {
    const dir = tempDir(t);
    const script = path.join(dir, 'late.cjs');
    fs.writeFileSync(
      script,
      `'use strict';
const fs = require('node:fs');
const { start } = require(${JSON.stringify(path.join(root, 'hot-restart'))});
const say = (event, fields) => fs.writeSync(1, 'hot-restart: ' + event + ' ' + Object.entries(fields).map(([k, v]) => k + '=' + v).join(' ') + '\\n');
const go = () => start({ listeners: { app: { server: require('node:http').createServer((req, res) => res.end('{}')), host: '127.0.0.1', port: 0 } }, log: say });
const marker = ${JSON.stringify(path.join(dir, 'started'))};
if (!fs.existsSync(marker)) {
  fs.writeFileSync(marker, '');
  go();
} else {
  say('waiting', { pid: process.pid });
  setTimeout(go, 1500);
}
`,
    );
    const server = startServer(script, [], { wrapper: UNSHARE });
    await server.ready(1);
    const pid1 = await hostPidOf(server.pid, 1);
    process.kill(pid1, 'SIGHUP');
    await server.waitFor('the reloaded generation, before its start()', (e) => e.event === 'waiting' && e.pid === '1');
    process.kill(pid1, 'SIGTERM');
    const timer = setTimeout(() => process.kill(pid1, 'SIGKILL'), bound(15_000));
    const { code, signal } = await server.exited;
    clearTimeout(timer);
    assert.deepEqual([code, signal], [0, null], server.stderr());
    const names = server.events.map((e) => `${e.event}${e.generation ? ` ${e.generation}` : ''}`);
    assert.ok(names.includes('ready 2') && names.indexOf('exit 2') > names.indexOf('ready 2'), names.join(', '));
  },
);
