'use strict';
// examples/hot-restart.js with the real host: the server re-executes itself
// while clients keep requests going, and not one of them may fail.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');
const { bound, root, tempDir, testExcept, unlessTool } = require('./helpers');
const { startServer: start, get, listeningInode, reload } = require('./hot-restart-server.js');

const script = path.join(root, 'examples', 'hot-restart.js');
// The example on a port of its own; each generation's listening socket noted as it gets ready.
function startServer(args = []) {
  const server = start(script, ['--port', '0', ...args]);
  const inodes = [];
  const ready = async (generation) => {
    const event = await server.ready(generation);
    inodes.push(await listeningInode(server.pid, Number(event.http)));
    return event;
  };
  return { ...server, ready, inodes };
}

// A bound on a load's requests, should its end never come; a fast runtime
// (Bun) makes some 20,000 in one of these runs.
const MAX_REQUESTS = 200_000;

// Four clients at once, two on a shared keep-alive agent and two on a new
// connection each time, until `until()` says so or `max` requests are done.
// The agent's `timeout` makes it honour the server's `Keep-Alive: timeout=N`.
// `servedBy` counts the answers of each generation of the server's own pid
// (during a reload the interim process answers with the next one's number);
// `reached` waits for a condition on them.
function load(port, { until, max, pid }) {
  const keepAlive = new http.Agent({ keepAlive: true, maxSockets: 2, timeout: 30_000 });
  const perClient = [[], [], [], []];
  const byGeneration = new Map();
  const servedBy = (generation) => byGeneration.get(generation) ?? 0;
  // Answers by `pid/generation`, of any pid.
  const byInstance = new Map();
  // Conditions waited on, looked at after each answer (not on a timer,
  // which a runtime busy with the clients may run late).
  const waiting = new Set();
  const look = () => {
    for (const waiter of waiting) if (waiter.condition()) waiter.resolve(true);
  };
  let count = 0;
  const client = async (agent, results) => {
    while (!until(servedBy) && count < max) {
      count += 1;
      const result = await get(port, { agent });
      results.push(result);
      if (result.ok && (pid === undefined || result.pid === pid))
        byGeneration.set(result.generation, servedBy(result.generation) + 1);
      if (result.ok)
        byInstance.set(
          `${result.pid}/${result.generation}`,
          (byInstance.get(`${result.pid}/${result.generation}`) ?? 0) + 1,
        );
      look();
      // A breather, so that four clients stay a modest load on two cores.
      await new Promise((resolve) => setImmediate(resolve));
    }
  };
  const done = Promise.all([
    client(keepAlive, perClient[0]),
    client(keepAlive, perClient[1]),
    client(false, perClient[2]),
    client(false, perClient[3]),
  ]).then(() => {
    keepAlive.destroy();
    for (const waiter of waiting) waiter.resolve(false);
    return perClient;
  });
  // Resolves once `condition()` holds; fails if the load ends or 30 s pass first.
  const reached = async (what, condition) => {
    let waiter;
    const held = await new Promise((resolve) => {
      const timer = setTimeout(() => resolve(false), bound(30_000));
      waiter = {
        condition,
        resolve: (value) => {
          clearTimeout(timer);
          resolve(value);
        },
      };
      waiting.add(waiter);
      look();
    });
    waiting.delete(waiter);
    assert.ok(held, `timed out waiting for ${what} (${count} requests)`);
  };
  return { done, servedBy, byInstance, reached };
}

// What must hold after any run: nothing failed, every answer from the
// server's pid or from the interim process of a reload, with the number of
// the generation it stands in for, each client saw the server's own
// generations in order, and the count of what the server and the interim
// processes served matches the client's.
function checkRun(server, perClient, generations) {
  const results = perClient.flat();
  const failed = results.filter((r) => !r.ok);
  assert.deepEqual(failed, [], `${failed.length} of ${results.length} requests failed`);
  const pid = server.child.pid;
  const interims = new Map(
    server.events.filter((e) => e.event === 'interim-serving').map((e) => [Number(e.pid), Number(e.generation)]),
  );
  assert.ok(!interims.has(pid));
  for (const r of results.filter((r) => r.pid !== pid))
    assert.equal(interims.get(r.pid), r.generation, `an answer from pid ${r.pid}`);
  for (const results of perClient) {
    const seen = results.filter((r) => r.pid === pid).map((r) => r.generation);
    assert.deepEqual(
      seen,
      [...seen].sort((a, b) => a - b),
      'a client went back to an older generation',
    );
  }
  const seen = new Set(results.map((r) => r.generation));
  for (let g = 1; g <= generations; g += 1) assert.ok(seen.has(g), `no response from generation ${g}`);

  const readies = server.events.filter((e) => e.event === 'ready');
  assert.equal(readies.length, generations);
  assert.deepEqual(
    readies.map((e) => Number(e.generation)),
    [...Array(generations).keys()].map((i) => i + 1),
  );
  // Same process, same listening socket.
  for (const ready of readies) {
    assert.equal(ready.pid, String(pid));
    assert.equal(ready.http, readies[0].http);
  }
  assert.ok(server.inodes[0] !== null, 'the listening socket is found');
  assert.deepEqual(new Set(server.inodes), new Set([server.inodes[0]]), 'one listening socket throughout');
  const ends = server.events.filter((e) => e.event === 'restart' || e.event === 'exit');
  assert.equal(ends.length, generations);
  assert.equal(server.events.filter((e) => e.event.endsWith('drain-timeout')).length, 0);
  const interimEnds = server.events.filter((e) => e.event === 'interim-exit');
  assert.deepEqual(
    interimEnds.map((e) => Number(e.pid)).sort(),
    [...interims.keys()].sort(),
    'every interim process stepped down',
  );
  const servedByServer = [...ends, ...interimEnds].reduce((sum, e) => sum + Number(e.served), 0);
  assert.equal(servedByServer, results.length);
  return results;
}

test('re-executes itself 5 times on SIGHUP under load: same pid, same socket, no request fails', {
  timeout: 90_000,
}, async (t) => {
  const server = startServer();
  const port = Number((await server.ready(1)).http);
  let finished = false;
  const { done, servedBy, reached } = load(port, { until: () => finished, max: MAX_REQUESTS, pid: server.pid });

  try {
    for (let restart = 1; restart <= 5; restart += 1) {
      // Each generation serves some requests, then is told to restart; the
      // next SIGHUP only once the new one has its handler (its ready line).
      await reached(`requests for generation ${restart}`, () => servedBy(restart) >= 20);
      process.kill(server.child.pid, 'SIGHUP');
      await server.ready(restart + 1);
    }
    await reached('requests for generation 6', () => servedBy(6) >= 20);
  } finally {
    finished = true;
  }
  const perClient = await done;
  const { code } = await server.stop();
  assert.equal(code, 0, server.stderr());

  const results = checkRun(server, perClient, 6);
  const reloads = server.events.filter((e) => e.event === 'reload');
  assert.deepEqual(
    reloads.map((e) => e.source),
    Array(5).fill('SIGHUP'),
  );
  const adopted = server.events.filter((e) => e.event === 'ready').reduce((n, e) => n + Number(e.adopted), 0);
  t.diagnostic(`${results.length} requests over 6 generations, ${adopted} connections handed over unread`);
});

test('re-executes itself every N requests by itself, 5 times, with nothing failed', { timeout: 90_000 }, async (t) => {
  const server = startServer(['--restart-every', '40']);
  const port = Number((await server.ready(1)).http);
  // Each generation's ready line is followed as it comes.
  for (let g = 2; g <= 7; g += 1) server.ready(g).catch(() => {});
  const { done, servedBy } = load(port, { until: (servedBy) => servedBy(6) >= 20, max: MAX_REQUESTS, pid: server.pid });
  const perClient = await done;
  assert.ok(servedBy(6) >= 20, `generation 6 did not serve twenty requests within ${MAX_REQUESTS}`);
  const { code } = await server.stop();
  assert.equal(code, 0, server.stderr());

  // One more generation may have started if the last twenty took generation 6
  // to 40.
  const generations = server.events.filter((e) => e.event === 'ready').length;
  assert.ok(generations === 6 || generations === 7, `${generations} generations`);
  const results = checkRun(server, perClient, generations);
  for (const reload of server.events.filter((e) => e.event === 'reload')) assert.equal(reload.source, 'reload()');
  for (const restart of server.events.filter((e) => e.event === 'restart')) assert.ok(Number(restart.served) >= 40);
  t.diagnostic(`${results.length} requests over ${generations} generations`);
});

// Raw connections, to see exactly what happens on each at a restart.
function connect(port) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: '127.0.0.1', port }, () => resolve(socket));
    socket.on('error', reject);
  });
}

function ask(socket, request) {
  socket.write(request);
  return response(socket);
}

// Asks on `socket` until an answer says `Connection: close`, and gives that one.
async function closingAnswer(socket, request) {
  for (let tries = 0; tries < 500; tries += 1) {
    const answer = await ask(socket, request);
    if (answer.head.includes('connection: close')) return answer;
  }
  throw new Error('no answer said Connection: close');
}

// Reads one response (they are small and have Content-Length).
function response(socket) {
  return new Promise((resolve, reject) => {
    // Closed already, with nothing left to read: no 'close' event will come.
    if (socket.destroyed && socket.readableLength === 0)
      return reject(new Error('connection closed before a response'));
    let text = '';
    const onData = (chunk) => {
      text += chunk;
      const end = text.indexOf('\r\n\r\n');
      if (end === -1) return;
      const length = Number(/content-length: (\d+)/i.exec(text)[1]);
      if (text.length < end + 4 + length) return;
      socket.off('data', onData);
      socket.off('close', onClose);
      const head = text.slice(0, end).toLowerCase();
      resolve({ head, body: JSON.parse(text.slice(end + 4, end + 4 + length)) });
    };
    const onClose = () => reject(new Error(`connection closed before a full response: ${JSON.stringify(text)}`));
    socket.setEncoding('utf8');
    socket.on('data', onData);
    socket.on('close', onClose);
  });
}

// A connection accepted while the old generation drains: with the overlap
// it is sent unread to the interim process, which answers with the new
// code; parking (no pre-flight), it waits for the next generation. An idle
// keep-alive connection goes the same way on Node.js, and the interim
// process's come back to the server at its step-down; on Bun and Deno,
// whose sockets this cannot take from their HTTP servers, they get a last
// answer with `Connection: close`.
const CARRIES = !process.versions.bun && !process.versions.deno;
const LATE = [
  {
    mode: 'overlap',
    args: [],
    servedBy: 'interim',
    adopted: '0',
    except: { deno: 'the interim process does not serve during the drain there (docs/hot-restart.md)' },
  },
  { mode: 'parking', args: ['--preflight', 'off'], servedBy: 'server', adopted: CARRIES ? '3' : '1', except: {} },
];

for (const { mode, args, servedBy, adopted, except } of LATE) {
  testExcept(
    except,
    `${mode}: ${CARRIES ? "an idle keep-alive connection is carried on, none closed (the interim process's back to the server)" : "an idle keep-alive connection gets its last answer with Connection: close (the interim process's too)"}, and a connection accepted while draining is served by the new code from the ${servedBy}`,
    { timeout: 60_000 },
    async () => {
      // Long enough that the idle connection is still open when it is used below.
      const server = startServer(['--keep-alive-ms', '20000', '--idle-timeout-ms', '20000', ...args]);
      const port = Number((await server.ready(1)).http);
      const request = 'GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n';
      const closedOn = (socket) => {
        let closed = false;
        socket.on('close', () => (closed = true));
        return () => closed;
      };

      const kept = await connect(port);
      const keptClosed = closedOn(kept);
      kept.write(request);
      const first = await response(kept);
      assert.match(first.head, /connection: keep-alive/);
      assert.equal(first.body.generation, 1);

      // A request whose headers are not all there holds the drain open until they are.
      // (Answered once first, so that it is one the server serves.)
      const holder = await connect(port);
      holder.write(request);
      await response(holder);
      holder.write('GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n');

      process.kill(server.child.pid, 'SIGHUP');
      // Idle, it is carried at once; or it holds the drain open too.
      await server.waitFor('draining', (e) => e.event === 'draining' && e.open === (CARRIES ? '1' : '2'));

      const late = await connect(port);
      const lateEnded = new Promise((resolve) => late.on('end', resolve));
      const lateResponse = response(late);
      late.write('GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n');
      // With the overlap, one more keep-alive connection, answered by the
      // interim process and idle when it steps down.
      let toInterim = null;
      let interim = null;
      if (servedBy === 'server') await server.waitFor('the late connection parked', (e) => e.event === 'parked');
      else {
        interim = Number((await server.waitFor('the interim process', (e) => e.event === 'interim-serving')).pid);
        const answer = await lateResponse;
        assert.deepEqual(
          [answer.body.pid, answer.body.generation],
          [interim, 2],
          'answered before the old generation ends',
        );
        toInterim = await connect(port);
        toInterim.write(request);
        const first = await response(toInterim);
        assert.deepEqual([first.body.pid, first.head.includes('connection: keep-alive')], [interim, true]);
      }

      // The held-up request's answer, by generation 1; then the drain may end.
      holder.write('\r\n');
      const held = await response(holder);
      assert.equal(held.body.generation, 1);
      if (CARRIES) assert.equal(held.head.includes('connection: close'), false);

      const keptEnded = new Promise((resolve) => kept.on('end', resolve));
      // Where it is not carried, a later answer may be the one that says
      // `Connection: close`: a reload asks its connections to close a share at a time.
      const last = await (CARRIES ? ask(kept, request) : closingAnswer(kept, request));
      if (CARRIES) {
        // Answered by the new code where it serves: the interim process, or the new generation.
        assert.deepEqual(
          [last.body.generation, last.body.pid, last.head.includes('connection: keep-alive')],
          [2, interim ?? server.child.pid, true],
        );
      } else {
        assert.equal(last.body.generation, 1);
        await keptEnded; // the server closes it, cleanly
      }

      const ready = await server.ready(2);
      assert.equal(ready.adopted, adopted);
      const handedOver = await lateResponse;
      assert.equal(handedOver.body.generation, 2);
      if (servedBy === 'server') assert.equal(handedOver.body.pid, server.child.pid);
      await lateEnded;

      // The interim process, stepping down, hands its idle connection back
      // to the server, or gives it one last answer rather than closing it
      // under a request.
      if (toInterim) {
        // Handed back once it has ended; or still to be answered while it drains.
        const after = CARRIES ? 'interim-ended' : 'interim-draining';
        await server.waitFor(after, (e) => e.event === after);
        const ended = new Promise((resolve) => toInterim.on('end', resolve));
        const last = await (CARRIES ? ask(toInterim, request) : closingAnswer(toInterim, request));
        assert.deepEqual(
          [last.body.generation, last.body.pid, last.head.includes('connection: close')],
          [2, CARRIES ? server.child.pid : interim, !CARRIES],
        );
        if (!CARRIES) await ended;
      }
      if (CARRIES) {
        // The first connection, too, is served by the server now, and was never closed.
        kept.write(request);
        assert.deepEqual((await response(kept)).body.pid, server.child.pid);
        assert.equal(keptClosed(), false);
        kept.destroy();
        holder.destroy();
        toInterim?.destroy();
      }

      // And a new connection is served by generation 2 as well.
      const fresh = await connect(port);
      fresh.write(request);
      assert.equal((await response(fresh)).body.generation, 2);
      fresh.destroy();

      const { code } = await server.stop();
      assert.equal(code, 0, server.stderr());
    },
  );
}

const { reusePort: hasReusePort } = require(path.join(root, 'lib', 'hot-restart', 'runtime.js')).capabilities;
const REUSE_PORT = {
  node: !hasReusePort && `Node.js ${process.version} has no reusePort in listen() (22.12+ and 23.1+ have)`,
};
const NO_REUSE_PORT = Object.fromEntries(
  ['node', 'bun', 'deno'].map((runtime) => [
    runtime,
    hasReusePort && 'this runtime has reusePort: the per-core case runs instead',
  ]),
);

testExcept(
  NO_REUSE_PORT,
  'where listen() would ignore reusePort, the example server refuses --reuse-port, naming the option, and listens on nothing',
  async () => {
    const server = start(script, ['--port', '0', '--reuse-port']);
    assert.equal((await server.exited).code, 1);
    assert.match(
      server.stderr(),
      /RangeError: inplace-exec\/hot-restart: options\.listeners\.http\.reusePort needs Node\.js 22\.12\+ or 23\.1\+, Bun or Deno; Node\.js v[\d.]+ would ignore it\n/,
    );
    assert.deepEqual(server.events, []);
  },
);

testExcept(
  REUSE_PORT,
  'one process per core: 4 instances on one port with --reuse-port, reloaded one after the other under load, lose no request and keep their pids; a fifth that cannot start leaves them serving',
  async (t) => {
    const first = start(script, ['--port', '0', '--reuse-port']);
    const port = Number((await first.ready(1)).http);
    const instances = [first, ...[1, 2, 3].map(() => start(script, ['--port', String(port), '--reuse-port']))];
    await Promise.all(instances.map((instance) => instance.ready(1)));
    let finished = false;
    const { done, servedBy, byInstance, reached } = load(port, { until: () => finished, max: MAX_REQUESTS });
    // Until every instance has answered `n` with generation `generation`.
    const everyInstance = (generation, n) => () =>
      instances.every((instance) => (byInstance.get(`${instance.pid}/${generation}`) ?? 0) >= n);
    try {
      await reached('requests before the reloads', () => servedBy(1) >= 80 && everyInstance(1, 1)());
      // An instance that cannot start (here, one without --reuse-port) leaves the others serving.
      const stray = start(script, ['--port', String(port)]);
      assert.equal((await stray.exited).code, 1);
      assert.match(stray.stderr(), /listener http cannot listen: .*EADDRINUSE/);
      // The rolling reload: each instance once the one before serves its new code.
      for (const instance of instances) {
        const answer = await reload(instance.pid);
        assert.equal(answer.status, 0, answer.stderr);
      }
      await reached('requests after the reloads', () => servedBy(2) >= 80 && everyInstance(2, 1)());
    } finally {
      finished = true;
    }
    const results = (await done).flat();
    const stopped = await Promise.all(instances.map((instance) => instance.stop()));
    assert.deepEqual(
      stopped.map(({ code }) => code),
      [0, 0, 0, 0],
      instances.map((i) => i.stderr()).join(''),
    );

    assert.deepEqual(
      results.filter((r) => !r.ok),
      [],
      `of ${results.length} requests`,
    );
    // Each instance got its share in both generations: one port, four
    // processes, and during each reload the interim process of that instance.
    const pids = instances.map((instance) => instance.pid);
    const interims = new Map(
      instances.flatMap((instance) =>
        instance.events.filter((e) => e.event === 'interim-serving').map((e) => [Number(e.pid), Number(e.generation)]),
      ),
    );
    for (const r of results.filter((r) => !pids.includes(r.pid)))
      assert.equal(interims.get(r.pid), r.generation, `an answer from pid ${r.pid}`);
    const answered = new Set(results.filter((r) => pids.includes(r.pid)).map((r) => `${r.pid}/${r.generation}`));
    assert.deepEqual([...answered].sort(), pids.flatMap((pid) => [`${pid}/1`, `${pid}/2`]).sort());
    for (const instance of instances) {
      const readies = instance.events.filter((e) => e.event === 'ready');
      assert.deepEqual(
        readies.map((e) => [e.generation, e.pid, e.http]),
        [
          ['1', String(instance.pid), String(port)],
          ['2', String(instance.pid), String(port)],
        ],
      );
      const served = instance.events
        .filter((e) => e.event === 'restart' || e.event === 'exit')
        .reduce((sum, e) => sum + Number(e.served), 0);
      assert.equal(served, results.filter((r) => r.pid === instance.pid).length);
    }
    t.diagnostic(
      `${results.length} requests over 4 instances, ${pids.map((pid) => results.filter((r) => r.pid === pid).length).join(', ')} each`,
    );
  },
);

test('the systemd unit verifies, reloads with the command and stops with SIGTERM, on the socket of its socket unit', {
  skip: unlessTool('systemd-analyze', "Debian's systemd"),
}, (t) => {
  const unit = fs.readFileSync(path.join(root, 'examples', 'hot-restart.service'), 'utf8');
  const socket = fs.readFileSync(path.join(root, 'examples', 'hot-restart.socket'), 'utf8');
  assert.match(unit, /^ExecReload=\S+\/inplace-exec-reload \$MAINPID /m);
  assert.match(unit, /^KillSignal=SIGTERM$/m);
  assert.match(unit, /^Requires=hot-restart\.socket$/m);
  assert.match(unit, /^After=hot-restart\.socket /m);
  // The socket is the one the example would listen on, under its listener's name.
  const execStart = /^ExecStart=(.*)$/m.exec(unit)[1];
  assert.equal(
    /^ListenStream=(.*)$/m.exec(socket)[1],
    `${/--host (\S+)/.exec(execStart)[1]}:${/--port (\d+)/.exec(execStart)[1]}`,
  );
  assert.match(
    fs.readFileSync(script, 'utf8'),
    new RegExp(`listeners: \\{ ${/^FileDescriptorName=(.*)$/m.exec(socket)[1]}: \\{`),
  );
  verifyUnits(tempDir(t), { 'hot-restart.service': unit, 'hot-restart.socket': socket });
});

// systemd-analyze verify of units side by side in `dir` ({ name: text }),
// each on its own, their paths pointed at this checkout and their user one
// this machine has; a failure names the unit.
function verifyUnits(dir, units) {
  for (const [name, unit] of Object.entries(units)) {
    const here = unit
      .replaceAll('/srv/app/node_modules/inplace-exec/examples/hot-restart.js', script)
      .replaceAll(
        '/srv/app/node_modules/.bin/inplace-exec-reload',
        path.join(root, 'lib', 'hot-restart', 'reload-command.js'),
      )
      .replaceAll('/srv/app', root)
      .replace(/^User=.*$/m, 'User=root')
      .replace('/usr/bin/node', process.execPath);
    fs.writeFileSync(path.join(dir, name), here);
  }
  for (const name of Object.keys(units)) {
    const verified = spawnSync('systemd-analyze', ['verify', path.join(dir, name)], { encoding: 'utf8' });
    assert.equal(verified.status, 0, `${name}: ${verified.stderr}`);
    assert.equal(verified.stderr.trim(), '', name);
  }
}

test('the template unit of one process per core verifies as an instance, puts every instance on one port with --reuse-port, and reloads and stops as the single unit does', {
  skip: unlessTool('systemd-analyze', "Debian's systemd"),
}, (t) => {
  const read = (name) => fs.readFileSync(path.join(root, 'examples', name), 'utf8');
  const template = read('hot-restart@.service');
  const single = read('hot-restart.service');
  const execStart = /^ExecStart=(.*)$/m.exec(template)[1];
  assert.equal(execStart, `${/^ExecStart=(.*)$/m.exec(single)[1]} --reuse-port`);
  assert.doesNotMatch(execStart, /%/, 'every instance listens on the same port');
  // The reload, its bounds and the stop: one instance behaves as the single unit.
  const lines = (unit) =>
    unit.split('\n').filter((l) => /^(Type|User|WorkingDirectory|ExecReload|Timeout\w*|Kill\w*|Restart\w*)=/.test(l));
  assert.deepEqual(lines(template), lines(single));
  // Each instance on a socket of its own, on the one port: the single unit's with SO_REUSEPORT.
  const socket = read('hot-restart@.socket');
  assert.match(template, /^Requires=hot-restart@%i\.socket$/m);
  const settings = (unit) => unit.split('\n').filter((l) => /^\w+=/.test(l) && !/^(Description|ReusePort)=/.test(l));
  assert.deepEqual(settings(socket), settings(read('hot-restart.socket')));
  assert.match(socket, /^ReusePort=yes$/m);
  verifyUnits(tempDir(t), { 'hot-restart@3.service': template, 'hot-restart@3.socket': socket });
});

test("--job-ms: the exclusive job runs in the server's own generation only, never in an interim process, and goes on in each new generation", async () => {
  const server = startServer(['--job-ms', '20']);
  await server.ready(1);
  const jobs = () => server.events.filter((e) => e.event === 'job');
  for (let g = 2; g <= 4; g += 1) {
    const answer = await reload(server.pid);
    assert.equal(answer.status, 0, answer.stderr);
    await server.ready(g);
    const seen = jobs().length;
    await server.waitFor(`a job of generation ${g}`, () => jobs().length > seen);
  }
  assert.equal((await server.stop()).code, 0, server.stderr());
  const interims = server.events.filter((e) => e.event === 'interim-serving').map((e) => e.pid);
  assert.equal(interims.length, 3);
  assert.deepEqual([...new Set(jobs().map((e) => e.pid))], [String(server.pid)]);
});
