'use strict';
// The overlap of a reload: the new code serves in the interim process while
// the old generation drains and execs; a deploy that dies within the
// settle period is refused; the interim process killed at any moment loses
// nothing; the application's hooks, in order and bounded.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const { bound, runtime, tempDir, testExcept, unlessTool, until } = require('./helpers');
const { startServer, get, reload, fixture } = require('./hot-restart-server.js');

// An event stream on /stream: resolves with its first event, and `ended`
// once the server ends it.
function openStream(port) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port, path: '/stream', agent: false }, (res) => {
      res.setEncoding('utf8');
      const ended = new Promise((done) => res.on('close', done));
      res.once('data', (chunk) => resolve({ first: JSON.parse(chunk.replace(/^data: /, '')), ended, req }));
    });
    req.on('error', reject);
  });
}

const of = (server, pid) => server.events.filter((e) => e.pid === String(pid));

// On Deno the interim process only checks the new code: the old generation parks, as without a pre-flight.
const NO_OVERLAP = 'the interim process does not serve during the drain there (docs/hot-restart.md)';

testExcept(
  { deno: NO_OVERLAP },
  'a reload with an event stream open: new connections are answered by the new code while the old generation drains, the stream gets drainTimeoutMs, and a second command joins the reload',
  async (t) => {
    const drainTimeoutMs = bound(3000);
    const server = startServer(fixture(tempDir(t), { options: { drainTimeoutMs, settleMs: 200 } }));
    const port = Number((await server.ready(1)).app);
    const stream = await openStream(port);
    assert.equal(stream.first.generation, 1);
    const reloaded = reload(server.pid);
    const draining = await server.waitFor('the drain', (e) => e.event === 'draining' && e.generation === '1');
    assert.equal(draining.open, '1');
    const interim = server.events.find((e) => e.event === 'interim-serving');
    // One after another, each on a connection of its own, while the stream holds the drain open.
    const answers = [];
    for (let i = 0; i < 10; i += 1) answers.push(await get(port));
    assert.ok(!server.events.some((e) => e.event === 'restart'), 'answered before the old generation gave way');
    assert.deepEqual(
      answers.filter((a) => !a.ok),
      [],
    );
    assert.deepEqual([...new Set(answers.map((a) => `${a.pid}/${a.generation}`))], [`${interim.pid}/2`]);
    // A second command during the overlap joins the reload.
    const joined = await reload(server.pid);
    assert.equal(joined.status, 0, joined.stderr);
    assert.match(joined.stdout, /a reload of \d+ is under way: waiting for it\n.* serves generation 2 /s);
    const result = await reloaded;
    assert.equal(result.status, 0, result.stderr);
    await stream.ended;
    assert.equal(server.events.find((e) => e.event === 'drain-timeout').closing, '1');
    await server.waitFor('the interim process to end', (e) => e.event === 'interim-exit');
    assert.deepEqual([(await get(port)).pid, (await get(port)).generation], [server.pid, 2]);
    assert.equal((await server.stop()).code, 0, server.stderr());
  },
);

test('the hooks: onDrain ends the stream at once, onClose runs after the drain, in the old generation, the interim process and at a stop', async (t) => {
  const hooks = `
    onDrain: (info) => { note('hook', { hook: 'onDrain', reason: info.reason }); for (const res of streams) res.end(); },
    onClose: async (info) => { await new Promise((r) => setTimeout(r, 50)); note('hook', { hook: 'onClose', reason: info.reason }); },`;
  const server = startServer(fixture(tempDir(t), { options: { settleMs: 200 }, hooks }));
  const port = Number((await server.ready(1)).app);
  const stream = await openStream(port);
  assert.equal((await reload(server.pid)).status, 0);
  await stream.ended;
  const interim = await server.waitFor('the interim process to end', (e) => e.event === 'interim-exit');
  assert.equal((await server.stop()).code, 0, server.stderr());
  const steps = (events) =>
    events
      .filter((e) => ['hook', 'draining', 'interim-draining', 'restart', 'exit', 'interim-exit'].includes(e.event))
      .map((e) => (e.event === 'hook' ? `${e.hook}(${e.reason})` : e.event));
  assert.deepEqual(steps(of(server, interim.pid)), [
    'interim-draining',
    'onDrain(reload)',
    'onClose(reload)',
    'interim-exit',
  ]);
  assert.deepEqual(steps(of(server, server.pid)), [
    'draining',
    'onDrain(reload)',
    'onClose(reload)',
    'restart',
    'draining',
    'onDrain(stop)',
    'onClose(stop)',
    'exit',
  ]);
  assert.ok(
    !server.events.some((e) => e.event.endsWith('drain-timeout')),
    'the stream ended by the hook, not by the bound',
  );
});

// Bun's child pipes are socket pairs, whose two ends share no inode to find ours by.
testExcept(
  { bun: "the descriptor of the interim process's standard error is not found, so the new generation cannot read on" },
  "what the interim process writes to standard error, before the exec and after it, reaches the server's",
  async (t) => {
    const after = "process.stderr.write('up in ' + process.pid + '\\n');";
    const hooks =
      "onClose: (info) => { process.stderr.write('closed for ' + info.reason + ' in ' + process.pid + '\\n'); },";
    const server = startServer(fixture(tempDir(t), { options: { settleMs: 0 }, hooks, after }));
    await server.ready(1);
    assert.equal((await reload(server.pid)).status, 0);
    const interim = server.events.find((e) => e.event === 'interim-serving');
    await server.waitFor('the interim process to end', (e) => e.event === 'interim-ended');
    assert.equal((await server.stop()).code, 0, server.stderr());
    // (The server's own standard error may end a moment after its exit.)
    for (let i = 0; i < 100 && !server.stderr().includes(`for reload in ${interim.pid}`); i += 1)
      await new Promise((resolve) => setTimeout(resolve, 20));
    assert.match(server.stderr(), new RegExp(`^up in ${interim.pid}$`, 'm'));
    assert.match(server.stderr(), new RegExp(`^closed for reload in ${interim.pid}$`, 'm'));
  },
);

test('a hook that throws and one that never finishes are logged, bounded, and the reload and the stop go on', async (t) => {
  const hooks = `
    hookTimeoutMs: ${bound(300)},
    onDrain: () => { throw new Error('pool already closed'); },
    onClose: () => new Promise(() => {}),`;
  const server = startServer(fixture(tempDir(t), { options: { settleMs: 0 }, hooks }));
  await server.ready(1);
  assert.equal((await reload(server.pid)).status, 0);
  await server.ready(2);
  assert.equal((await server.stop()).code, 0, server.stderr());
  const failed = of(server, server.pid)
    .filter((e) => e.event === 'hook-failed')
    .map((e) => [e.generation, e.hook, e.reason, e.error]);
  assert.deepEqual(failed, [
    ['1', 'onDrain', 'reload', 'Error: pool already closed'],
    ['1', 'onClose', 'reload', `did not finish within ${bound(300)} ms`],
    ['2', 'onDrain', 'stop', 'Error: pool already closed'],
    ['2', 'onClose', 'stop', `did not finish within ${bound(300)} ms`],
  ]);
});

// The new code dies this long after its start(): within the default settle period.
const LATE_MS = [100, 300];

test(`a deploy that throws ${LATE_MS.join(' or ')} ms after start() is refused with its cause, and the old generation serves on`, async (t) => {
  const dir = tempDir(t);
  const file = fixture(dir);
  const good = fs.readFileSync(file);
  const server = startServer(file);
  const port = Number((await server.ready(1)).app);
  for (const ms of LATE_MS) {
    fixture(dir, { after: `setTimeout(() => { throw new Error('lost the database after ${ms} ms'); }, ${ms});` });
    const result = await reload(server.pid);
    assert.equal(result.status, 1, `${ms} ms: ${result.stdout}${result.stderr}`);
    const cause = new RegExp(
      `was refused: the new code ended within the settle period \\(1000 ms\\) after it got to start\\(\\): Error: lost the database after ${ms} ms \\(${file.replaceAll('.', '\\.')}:\\d+\\); generation 1 goes on serving\\n$`,
    );
    if (runtime === 'node') assert.match(result.stderr, cause, `${ms} ms`);
    else assert.match(result.stderr, /was refused: the new code ended within the settle period/);
    assert.deepEqual([(await get(port)).pid, (await get(port)).generation], [server.pid, 1], `${ms} ms`);
  }
  // Its report reached the server's standard error.
  assert.match(server.stderr(), /error: lost the database after 300 ms/i);
  fs.writeFileSync(file, good);
  assert.equal((await reload(server.pid)).status, 0);
  assert.equal((await get(port)).generation, 2);
  assert.equal((await server.stop()).code, 0, server.stderr());
});

// The interim process killed at each moment of the overlap: while it
// settles the reload is refused and the old generation serves on; while
// the old generation drains (an event stream holds it open), the
// connections that come next are parked for the new generation, and none
// is lost.
const KILLED = [
  { when: 'settling', status: 1, generation: 1, except: {} },
  { when: 'draining', status: 0, generation: 2, except: { deno: NO_OVERLAP } },
];

for (const { when, status, generation, except } of KILLED) {
  testExcept(
    except,
    `the interim process killed while the old generation is ${when}: ${status ? 'refused, and the old generation serves on' : 'new connections are parked, none is lost'}`,
    async (t) => {
      const server = startServer(
        fixture(tempDir(t), { options: { settleMs: bound(1000), drainTimeoutMs: bound(1500) } }),
      );
      const port = Number((await server.ready(1)).app);
      const stream = await openStream(port);
      const reloaded = reload(server.pid);
      const interim = await server.waitFor('the interim process', (e) => e.event === 'interim-serving');
      // Once the old generation knows it serves.
      await server.waitFor('the pre-flight', (e) => e.event === 'preflight');
      if (when === 'draining') await server.waitFor('the drain', (e) => e.event === 'draining' && e.generation === '1');
      process.kill(Number(interim.pid), 'SIGKILL');
      // Whatever it had accepted as it died is lost with it; what comes next is not.
      await server.waitFor('the old generation to see it gone', (e) => e.event === 'interim-gone');
      const answers = await Promise.all(
        [0, 1, 2, 3, 4].map((i) => new Promise((resolve) => setTimeout(resolve, i * 50)).then(() => get(port))),
      );
      assert.deepEqual(
        answers.filter((a) => !a.ok),
        [],
      );
      const result = await reloaded;
      assert.equal(result.status, status, result.stderr);
      if (status) assert.match(result.stderr, /was refused: the new code ended within the settle period/);
      for (const answer of answers) assert.equal(answer.pid, server.pid);
      if (when === 'draining') {
        assert.ok(
          server.events.some((e) => e.event === 'parked'),
          'parked once the interim process was gone',
        );
        await stream.ended;
      }
      assert.equal((await get(port)).generation, generation);
      assert.equal((await server.stop()).code, 0, server.stderr());
    },
  );
}

// The processes whose parent is `pid`, and every process that runs `file`, with their states.
function processes({ parent, file }) {
  const found = [];
  for (const name of fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const [state, ppid] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const cmdline = fs.readFileSync(`/proc/${name}/cmdline`, 'utf8');
      if (Number(ppid) === parent || (file && cmdline.includes(file)))
        found.push({ pid: Number(name), ppid: Number(ppid), state });
    } catch {}
  }
  return found;
}

test('after several reloads no zombie and no stray process is left, and a program the server spawns inherits no listening socket and no status file', async (t) => {
  const dir = tempDir(t);
  const before = `
    const { spawn } = require('node:child_process');
    require('node:http').createServer((req, res) => { const child = spawn('sleep', ['30'], { stdio: 'ignore' }); child.once('spawn', () => res.end(String(child.pid))); }).listen(0, '127.0.0.1', function () { note('spawner', { port: this.address().port }); });`;
  const file = fixture(dir, { options: { settleMs: 0 }, before });
  const server = startServer(file);
  await server.ready(1);
  for (let g = 2; g <= 4; g += 1) {
    assert.equal((await reload(server.pid)).status, 0);
    await server.waitFor(
      `the interim process of generation ${g} to end`,
      (e) => e.event === 'interim-ended' && e.generation === String(g),
    );
  }
  // The relay that made the last generation's close-on-exec copies ends by
  // itself once they are back, a moment later on a busy machine; a zombie or
  // an interim process left behind stays.
  let left = [];
  const gone = () => (left = processes({ parent: server.pid, file }).filter((p) => p.pid !== server.pid)).length === 0;
  await until('no child of the server left', gone, bound(5000)).catch(() => {});
  assert.deepEqual(left, [], 'no child, zombie or interim process left');
  const spawner = server.events.filter((e) => e.event === 'spawner').at(-1);
  const sleeper = await new Promise((resolve, reject) =>
    http
      .get({ host: '127.0.0.1', port: Number(spawner.port), agent: false }, (res) => {
        let body = '';
        res.on('data', (chunk) => (body += chunk)).on('end', () => resolve(Number(body)));
      })
      .on('error', reject),
  );
  t.after(() => process.kill(sleeper, 'SIGKILL'));
  // (A descriptor it opens for a moment as it starts, its locale, may be gone by the time it is read.)
  const held = fs.readdirSync(`/proc/${sleeper}/fd`).flatMap((fd) => {
    try {
      return [fs.readlinkSync(`/proc/${sleeper}/fd/${fd}`)];
    } catch {
      return [];
    }
  });
  assert.deepEqual(
    held.filter((link) => link.startsWith('socket:') || link.includes('inplace-exec-hot-restart-')),
    [],
    held.join(', '),
  );
  assert.equal((await server.stop()).code, 0, server.stderr());
});

// Each process whose pid namespace is that of `pid`, seen from here: { pid, state, parent }.
function inNamespace(pid) {
  const ns = fs.readlinkSync(`/proc/${pid}/ns/pid`);
  return fs
    .readdirSync('/proc')
    .filter((n) => /^\d+$/.test(n))
    .flatMap((name) => {
      try {
        if (fs.readlinkSync(`/proc/${name}/ns/pid`) !== ns) return [];
        const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
        const [state, ppid] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
        return [{ pid: Number(name), state, parent: Number(ppid) }];
      } catch {
        return [];
      }
    });
}

// The server as the first process of a pid namespace, as in a container:
// the interim process of each reload is its child, which the generation
// after the reload reaps, so none is left a zombie, with an init (docker
// run --init, tini) as the first process or without.
const INIT = [
  { init: 'no init', wrap: [] },
  { init: 'tini', wrap: ['tini', '--'] },
];

// In a chroot whose / is no mount point (a root of the portable matrix), no
// line of the mount table is /.
const chrooted = !fs
  .readFileSync('/proc/self/mountinfo', 'utf8')
  .split('\n')
  .some((line) => line.split(' ')[4] === '/');

for (const { init, wrap } of INIT) {
  const skip =
    process.getuid?.() !== 0 && process.env.CI !== 'true'
      ? 'a pid namespace takes root (run as root)'
      : chrooted
        ? "unshare --mount-proc makes the mounts below / private, and a chroot's / is no mount point (the portable matrix's roots)"
        : unlessTool('unshare', "Debian's util-linux") || (wrap.length > 0 && unlessTool('tini', "Debian's tini"));
  test(`the server as PID 1 of a container, ${init}: no zombie after 3 reloads`, { skip }, async (t) => {
    const server = startServer(fixture(tempDir(t), { options: { settleMs: 0 } }), [], {
      wrapper: ['unshare', '--pid', '--fork', '--mount-proc', ...wrap],
    });
    await server.ready(1);
    // unshare's child, the namespace's first process, is the server, or tini and the server its child.
    const first = processes({ parent: server.pid })[0];
    const node = wrap.length ? processes({ parent: first.pid })[0] : first;
    // Should the test fail, the namespace goes with its first process; else it would outlive unshare.
    t.after(() => {
      try {
        process.kill(first.pid, 'SIGKILL');
      } catch {}
    });
    for (let g = 2; g <= 4; g += 1) {
      process.kill(node.pid, 'SIGHUP');
      await server.ready(g);
      await server.waitFor(
        `the interim process of generation ${g} to end`,
        (e) => e.event === 'interim-ended' && e.generation === String(g),
      );
    }
    // An init reaps what it is handed a moment after it ends.
    let left = [];
    const settled = () => (left = inNamespace(node.pid).filter((p) => p.state === 'Z')).length === 0;
    await until('the zombies to settle', settled).catch(() => {});
    assert.deepEqual(left, []);
    process.kill(node.pid, 'SIGTERM');
    await server.exited;
  });
}

// A stop during the overlap, by each stop signal, while both processes
// have a request in flight: each finishes its own, and both exit.
for (const signal of ['SIGTERM', 'SIGINT']) {
  testExcept(
    { deno: NO_OVERLAP },
    `${signal} during the overlap stops the interim process too: both finish their requests in flight and exit`,
    async (t) => {
      const server = startServer(fixture(tempDir(t), { options: { settleMs: bound(30_000) } }));
      const port = Number((await server.ready(1)).app);
      const reloaded = reload(server.pid);
      const interim = await server.waitFor('the interim process', (e) => e.event === 'interim-serving');
      // Slow requests, in bursts, each on a connection of its own, until both
      // processes have taken one: both race to accept a burst's, where one
      // alone may win every connection that comes one after another.
      const inFlight = [];
      const arrived = () => server.events.filter((e) => e.event === 'arrived');
      const arrivedAt = () => new Set(arrived().map((e) => e.pid));
      // (On a machine loaded by other cells, ten bursts once went all to one side.)
      for (let burst = 0; burst < 40 && arrivedAt().size < 2; burst += 1) {
        const seen = arrived().length;
        for (let i = 0; i < 16; i += 1) inFlight.push(get(port, { path: `/?wait=${bound(3000)}` }));
        await until('the burst to arrive', () => arrived().length >= seen + 16);
      }
      assert.deepEqual(
        [...arrivedAt()].sort(),
        [String(server.pid), interim.pid].sort(),
        'both have a request in flight',
      );
      process.kill(server.pid, signal);
      assert.deepEqual(await server.exited, { code: 0, signal: null }, server.stderr());
      const answers = await Promise.all(inFlight);
      assert.deepEqual(
        answers.filter((a) => !a.ok),
        [],
      );
      assert.deepEqual(
        [...new Set(answers.map((a) => String(a.pid)))].sort(),
        [String(server.pid), interim.pid].sort(),
      );
      await until('the interim process to exit', () =>
        server.events.some((e) => e.event === 'interim-exit' && e.pid === interim.pid),
      );
      // Told by the server as it stopped, not left to find it gone.
      const order = server.events.map((e) =>
        e.event === 'exit' && e.pid === String(server.pid) ? 'server-exit' : e.event,
      );
      assert.ok(order.indexOf('interim-stepping-down') < order.indexOf('server-exit'), order.join(', '));
      assert.equal(server.events.find((e) => e.event === 'interim-stepping-down').reason, 'stop');
      assert.equal((await reloaded).status, 1);
      await ended(Number(interim.pid));
    },
  );
}

// Ended: gone, or for a moment a zombie its new parent has yet to reap.
async function ended(pid) {
  const state = () => {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3);
    } catch {
      return 'gone';
    }
  };
  await until(`process ${pid} to end`, () => ['gone', 'Z', 'X'].includes(state()));
}

test('an interim process whose server is gone steps down by itself, and ends', async (t) => {
  const server = startServer(fixture(tempDir(t), { options: { settleMs: bound(30_000) } }));
  await server.ready(1);
  reload(server.pid);
  const interim = Number((await server.waitFor('the interim process', (e) => e.event === 'interim-serving')).pid);
  t.after(() => {
    try {
      process.kill(interim, 'SIGKILL');
    } catch {}
  });
  process.kill(server.pid, 'SIGKILL');
  // Its lines still come through the server's standard output, which it shares.
  await until('the interim process to step down', () =>
    server.events.some((e) => e.event === 'interim-stepping-down' && e.pid === String(interim)),
  );
  assert.equal(server.events.find((e) => e.event === 'interim-stepping-down').reason, 'stop');
  await until('the interim process to exit', () =>
    server.events.some((e) => e.event === 'interim-exit' && e.pid === String(interim)),
  );
  await ended(interim);
});

test('a signal for the server that also reaches the interim process (systemctl kill, pkill -f) reloads once, and the interim process lives on', async (t) => {
  const server = startServer(fixture(tempDir(t), { options: { settleMs: bound(1500) } }));
  await server.ready(1);
  const reloaded = reload(server.pid);
  const interim = Number((await server.waitFor('the interim process', (e) => e.event === 'interim-serving')).pid);
  // As `systemctl kill -s HUP` sends it to each process of the service.
  process.kill(server.pid, 'SIGHUP');
  for (const signal of ['SIGHUP', 'SIGURG', 'SIGWINCH']) process.kill(interim, signal);
  const result = await reloaded;
  assert.equal(result.status, 0, result.stderr);
  await server.serving(2);
  assert.deepEqual(server.events.filter((e) => e.event === 'reload').length, 1);
  await until('the interim process to exit', () =>
    server.events.some((e) => e.event === 'interim-exit' && e.pid === String(interim)),
  );
  assert.equal((await server.stop()).code, 0, server.stderr());
});

// The new code's own word on its health, which the settle period waits
// for: each answer but true refuses the reload, naming what it said.
const HEALTH = [
  { healthy: '() => false', reason: 'healthy() returned false' },
  {
    healthy: "async () => { throw new Error('the database did not answer'); }",
    reason: 'healthy() threw: Error: the database did not answer',
  },
  { healthy: '() => new Promise(() => {})', reason: `healthy() did not answer within ${bound(300)} ms` },
  { healthy: "() => 'yes'", reason: 'healthy() returned "yes", not true or false' },
];

test('a deploy whose healthy() says anything but true is refused with what it said, and one that says true after a while reloads', async (t) => {
  const dir = tempDir(t);
  const deploy = (healthy) =>
    fixture(dir, { options: { settleMs: 0, healthyTimeoutMs: bound(300) }, hooks: `healthy: ${healthy},` });
  const file = deploy('() => true');
  const server = startServer(file);
  const port = Number((await server.ready(1)).app);
  for (const { healthy, reason } of HEALTH) {
    deploy(healthy);
    const result = await reload(server.pid);
    assert.equal(result.status, 1, `${healthy}: ${result.stderr}`);
    assert.match(
      result.stderr,
      new RegExp(
        `was refused: the new code is not healthy: ${reason.replace(/[()]/g, '\\$&')}; generation 1 goes on serving\\n$`,
      ),
      healthy,
    );
    assert.equal((await get(port)).generation, 1);
  }
  deploy('() => new Promise((resolve) => setTimeout(() => resolve(true), 100))');
  assert.equal((await reload(server.pid)).status, 0);
  assert.equal((await server.stop()).code, 0, server.stderr());
});

// A raw keep-alive connection and its answers, one request at a time.
function keptAlive(port) {
  const net = require('node:net');
  const socket = net.connect(port, '127.0.0.1');
  let text = '';
  let closed = false;
  socket.setEncoding('utf8').on('close', () => (closed = true));
  const ask = () =>
    new Promise((resolve, reject) => {
      if (closed) return reject(new Error('the connection was closed'));
      const onData = (chunk) => {
        text += chunk;
        const end = text.indexOf('\r\n\r\n');
        const length = Number(/content-length: (\d+)/i.exec(text)?.[1] ?? -1);
        if (end < 0 || length < 0 || text.length < end + 4 + length) return;
        socket.off('data', onData);
        const head = text.slice(0, end).toLowerCase();
        const body = JSON.parse(text.slice(end + 4, end + 4 + length));
        text = '';
        resolve({ close: head.includes('connection: close'), ...body });
      };
      socket.on('data', onData);
      socket.once('error', reject);
      socket.once('close', () => reject(new Error('the connection was closed')));
      socket.write('GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n');
    });
  return { ask, closed: () => closed, end: () => socket.destroy() };
}

testExcept(
  { deno: NO_OVERLAP, bun: "Bun's IPC channel takes no sockets: its interim process closes its connections" },
  'a refused reload: the keep-alive connections the interim process served come back to the old generation, none closed',
  async (t) => {
    const dir = tempDir(t);
    const deploy = (healthy) => fixture(dir, { options: { settleMs: 0 }, hooks: `healthy: ${healthy},` });
    const server = startServer(deploy('() => true'));
    const clients = [];
    t.after(() => {
      for (const client of clients) client.end();
      server.child.kill('SIGKILL');
    });
    const port = Number((await server.ready(1)).app);
    // The new code serves for a while, then says it is not healthy.
    deploy('() => new Promise((resolve) => setTimeout(() => resolve(false), 1500))');
    const reloaded = reload(server.pid);
    const interim = Number((await server.waitFor('the interim process', (e) => e.event === 'interim-serving')).pid);
    // Connections, until one is the interim process's (both accept on the port).
    let toInterim = null;
    while (!toInterim) {
      const client = keptAlive(port);
      clients.push(client);
      if ((await client.ask()).pid === interim) toInterim = client;
    }
    assert.equal((await reloaded).status, 1);
    await until('the interim process to exit', () =>
      server.events.some((e) => e.event === 'interim-exit' && e.pid === String(interim)),
    );
    const after = await toInterim.ask();
    assert.deepEqual([after.pid, after.generation, after.close], [server.pid, 1, false]);
    assert.equal(toInterim.closed(), false);
    for (const client of clients) client.end();
    assert.equal((await server.stop()).code, 0, server.stderr());
    clients.length = 0;
  },
);
