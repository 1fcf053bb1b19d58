'use strict';
// inplace-exec/hot-restart itself, in servers written for each case:
// adoption of every listener, a failed exec that goes on serving, a stop
// that lets requests finish, options of the wrong type, and node:cluster.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');
const { bound, root, runScript, runtime, tempDir, testExcept, CHILD_TIMEOUT_MS } = require('./helpers');
const { startServer, get, read, reload, fixture, listeningInode } = require('./hot-restart-server.js');

test('every listener is adopted: an HTTPS app port, an HTTP metrics port and a net port answer from the next generation, on the same sockets', async (t) => {
  const kinds = { app: 'https', metrics: 'http', raw: 'net' };
  const server = startServer(fixture(tempDir(t), { listeners: Object.keys(kinds), kinds }));
  const first = await server.ready(1);
  const ports = Object.fromEntries(Object.keys(kinds).map((name) => [name, Number(first[name])]));
  assert.equal(new Set(Object.values(ports)).size, 3);
  const ask = (name) =>
    kinds[name] === 'net' ? read(ports[name]) : get(ports[name], { tls: kinds[name] === 'https' });
  const inodes = await Promise.all(Object.values(ports).map((port) => listeningInode(server.pid, port)));
  for (const name of Object.keys(kinds)) assert.deepEqual((await ask(name)).listener, name);
  assert.equal((await reload(server.pid)).status, 0);
  const second = await server.ready(2);
  await server.serving(2);
  assert.deepEqual(
    Object.keys(kinds).map((name) => Number(second[name])),
    Object.values(ports),
  );
  for (const name of Object.keys(kinds)) {
    const answer = await ask(name);
    assert.deepEqual([answer.listener, answer.generation, answer.pid], [name, 2, server.pid], name);
  }
  assert.deepEqual(await Promise.all(Object.values(ports).map((port) => listeningInode(server.pid, port))), inodes);
  assert.equal((await server.stop()).code, 0, server.stderr());
});

// Node.js carries keep-alive connections to the next generation; Bun and Deno end them.
const CARRIES = !process.versions.bun && !process.versions.deno;

test('a failed exec leaves it serving, the connections it parked and held included, and the command says why', async (t) => {
  // The runtime this server runs is a copy, deleted during the drain: the exec finds no file.
  // The shared libraries beside the runtime come along: test:musl's Bun finds its C++ runtime there.
  const dir = tempDir(t);
  const copy = path.join(dir, path.basename(process.execPath));
  fs.copyFileSync(process.execPath, copy);
  fs.chmodSync(copy, 0o755);
  const beside = path.dirname(process.execPath);
  for (const name of fs.readdirSync(beside).filter((n) => /\.so(\.\d+)*$/.test(n)))
    fs.copyFileSync(path.join(beside, name), path.join(dir, name));
  const server = startServer(fixture(dir, { options: { preflight: false } }), [], { runtime: copy });
  const port = Number((await server.ready(1)).app);
  // A request whose headers are not all there holds the drain open until they are.
  const held = net.connect(port, '127.0.0.1');
  await new Promise((resolve) => held.once('connect', resolve));
  held.write('GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n');
  // Its answer: to the end of the body where the connection is kept (Node.js
  // carries keep-alive connections), or to the end of the connection.
  const heldAnswer = () =>
    new Promise((resolve) => {
      let text = '';
      const onData = (chunk) => {
        text += chunk;
        const head = text.indexOf('\r\n\r\n');
        const length = /content-length: (\d+)/i.exec(text)?.[1];
        if (CARRIES && head >= 0 && length !== undefined && text.length >= head + 4 + Number(length)) {
          held.off('data', onData);
          resolve(text);
        }
      };
      held.setEncoding('utf8').on('data', onData);
      held.once('end', () => resolve(text));
    });
  const firstAnswer = heldAnswer();
  const reloaded = reload(server.pid);
  await server.waitFor('draining', (e) => e.event === 'draining');
  fs.rmSync(copy);
  const parked = get(port);
  await server.waitFor('parked', (e) => e.event === 'parked');
  held.write('\r\n');
  const answered = await firstAnswer;
  assert.equal(/\r\nconnection: close\r\n/i.test(answered), !CARRIES);
  assert.equal(JSON.parse(answered.slice(answered.indexOf('\r\n\r\n') + 4)).generation, 1);
  const failed = await server.waitFor('exec-failed', (e) => e.event === 'exec-failed');
  assert.match(failed.reason, /^the exec failed: execvp failed with code ENOENT: No such file or directory$/);
  assert.equal((await server.waitFor('refused', (e) => e.event === 'refused')).code, 'ERR_HOT_RESTART_EXEC');
  const answer = await parked;
  assert.deepEqual([answer.ok, answer.generation, answer.pid], [true, 1, server.pid], answer.error);
  assert.equal((await get(port)).generation, 1);
  if (CARRIES) {
    // The connection held for the next generation is this one's again.
    const again = heldAnswer();
    held.write('GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n');
    const text = await again;
    assert.equal(JSON.parse(text.slice(text.indexOf('\r\n\r\n') + 4)).generation, 1);
    held.destroy();
  }
  const said = await reloaded;
  assert.equal(said.status, 1);
  assert.match(
    said.stderr,
    /was refused: the exec failed: execvp failed with code ENOENT: No such file or directory; generation 1 goes on serving\n$/,
  );
  assert.equal((await server.stop()).code, 0, server.stderr());
});

// A stop by a stop signal, and by the application's own handler with
// stopSignals: [] and hot.close(): each lets the request in flight finish.
const STOPS = [
  { name: 'SIGTERM', signal: 'SIGTERM', options: {}, after: '', last: ['stopping', 'draining', 'exit'] },
  { name: 'SIGINT', signal: 'SIGINT', options: {}, after: '', last: ['stopping', 'draining', 'exit'] },
  {
    name: "stopSignals: [] and the application's own SIGTERM handler calling hot.close()",
    signal: 'SIGTERM',
    options: { stopSignals: [] },
    after:
      "process.on('SIGTERM', () => { note('own-handler', {}); hot.close().then(() => { note('closed', {}); process.exit(0); }); });",
    last: ['own-handler', 'stopping', 'draining', 'exit', 'closed'],
  },
];

for (const { name, signal, options, after, last } of STOPS) {
  test(`${name} stops taking connections, lets the request in flight finish, and exits 0`, async (t) => {
    const server = startServer(fixture(tempDir(t), { options, after }));
    const port = Number((await server.ready(1)).app);
    const inFlight = get(port, { path: `/?wait=${bound(500)}` });
    await server.waitFor('the request to arrive', (e) => e.event === 'arrived');
    process.kill(server.pid, signal);
    const answer = await inFlight;
    assert.deepEqual([answer.ok, answer.connection], [true, 'close'], answer.error);
    assert.deepEqual(await server.exited, { code: 0, signal: null }, server.stderr());
    assert.deepEqual(server.events.map((e) => e.event).slice(-last.length), last);
    const refused = await new Promise((resolve) =>
      net
        .connect(port, '127.0.0.1')
        .on('error', (e) => resolve(e.code))
        .on('connect', () => resolve('connected')),
    );
    assert.equal(refused, 'ECONNREFUSED');
  });
}

test('a SIGHUP 100 ms after the one that asked for a reload finds the old generation, though its exec could come at once: the next one takes a while to load the module', async (t) => {
  // Without a pre-flight and with nothing to drain, the exec would follow
  // the first SIGHUP within milliseconds, and the second would land in the
  // next generation before it has loaded the module, which ends it.
  const before = 'if (process.env.HOLD_OFF_TEST_SLOW) { const until = Date.now() + 1000; while (Date.now() < until); }';
  const server = startServer(fixture(tempDir(t), { options: { preflight: false }, before }), [], {
    env: { ...process.env, HOLD_OFF_TEST_SLOW: '1' },
  });
  await server.ready(1);
  process.kill(server.pid, 'SIGHUP');
  await new Promise((resolve) => setTimeout(resolve, 100));
  process.kill(server.pid, 'SIGHUP');
  await server.ready(2);
  assert.deepEqual(
    server.events.filter((e) => e.event === 'reload').map((e) => e.source),
    ['SIGHUP'],
  );
  assert.ok(
    server.events.some((e) => e.event === 'coalesced' && e.source === 'SIGHUP'),
    'the second SIGHUP joined the reload',
  );
  assert.equal((await server.stop()).code, 0, server.stderr());
});

test('options of the wrong type are refused with a TypeError, and negative times with a RangeError, that names the option and has a code, before anything starts', () => {
  const { start } = require(path.join(root, 'hot-restart'));
  const server = http.createServer();
  const app = { server, port: 0 };
  const cases = [
    [undefined, 'the options must be an object, not undefined', 'OPTION_TYPE'],
    [{}, 'options.listeners must be an object, not undefined', 'OPTION_TYPE'],
    [{ listeners: {} }, 'options.listeners names no listener', 'NO_LISTENER'],
    [{ listeners: { app: 8080 } }, 'options.listeners.app must be an object, not 8080', 'OPTION_TYPE'],
    [
      { listeners: { app: { server: {}, port: 0 } } },
      'options.listeners.app.server must be an http, https or net server, not an object (Object)',
      'OPTION_TYPE',
    ],
    [
      { listeners: { app: { server, port: 0, reusePort: 'yes' } } },
      'options.listeners.app.reusePort must be true or false, not "yes"',
      'OPTION_TYPE',
    ],
    [
      { listeners: { app }, drainTimeoutMs: '10s' },
      'options.drainTimeoutMs must be a whole number of milliseconds, 0 or more, not "10s"',
      'OPTION_TYPE',
    ],
    [{ listeners: { app }, idleTimeoutMs: -1 }, 'options.idleTimeoutMs must be 0 or more, not -1', 'OPTION_RANGE'],
    [{ listeners: { app }, settleMs: -1 }, 'options.settleMs must be 0 or more, not -1', 'OPTION_RANGE'],
    [
      { listeners: { app }, settleMs: 0.5 },
      'options.settleMs must be a whole number of milliseconds, 0 or more, not 0.5',
      'OPTION_TYPE',
    ],
    [
      { listeners: { app }, settleMs: '1s' },
      'options.settleMs must be a whole number of milliseconds, 0 or more, not "1s"',
      'OPTION_TYPE',
    ],
    [{ listeners: { app }, hookTimeoutMs: -5 }, 'options.hookTimeoutMs must be 0 or more, not -5', 'OPTION_RANGE'],
    [
      { listeners: { app }, hookTimeoutMs: null },
      'options.hookTimeoutMs must be a whole number of milliseconds, 0 or more, not null',
      'OPTION_TYPE',
    ],
    [
      { listeners: { app }, onDrain: 'end streams' },
      'options.onDrain must be a function, not "end streams"',
      'OPTION_TYPE',
    ],
    [{ listeners: { app }, onClose: {} }, 'options.onClose must be a function, not an object (Object)', 'OPTION_TYPE'],
    [
      { listeners: { app }, preflight: 'yes' },
      'options.preflight must be true or false, or an object, not "yes"',
      'OPTION_TYPE',
    ],
    [
      { listeners: { app }, preflight: { timeoutMs: 1.5 } },
      'options.preflight.timeoutMs must be a whole number of milliseconds, 0 or more, not 1.5',
      'OPTION_TYPE',
    ],
    [
      { listeners: { app }, stopSignals: ['SIGFOO'] },
      'options.stopSignals must be an array of signal names such as "SIGTERM", not an array',
      'OPTION_TYPE',
    ],
    [
      { listeners: { app }, log: 'stderr' },
      'options.log must be a function, or true or false, not "stderr"',
      'OPTION_TYPE',
    ],
    [
      { listeners: { app }, compileCache: 1 },
      'options.compileCache must be true or false, or the path of a directory, not 1',
      'OPTION_TYPE',
    ],
    [{ listeners: { app }, healthy: true }, 'options.healthy must be a function, not true', 'OPTION_TYPE'],
    [
      { listeners: { app }, healthyTimeoutMs: -1 },
      'options.healthyTimeoutMs must be 0 or more, not -1',
      'OPTION_RANGE',
    ],
    [{ listeners: { app }, exclusive: 'cron' }, 'options.exclusive must be a function, not "cron"', 'OPTION_TYPE'],
    [
      { listeners: { app }, env: { PORT: 8080 } },
      'options.env must be an object of strings, or a function, not an object (Object)',
      'OPTION_TYPE',
    ],
    [
      { listeners: { app }, env: 'PORT=8080' },
      'options.env must be an object of strings, or a function, not "PORT=8080"',
      'OPTION_TYPE',
    ],
    [
      { listeners: { app }, drainTimeout: 5 },
      'no option drainTimeout (there are listeners, drainTimeoutMs, idleTimeoutMs, settleMs, preflight, compileCache, stopSignals, onDrain, onClose, hookTimeoutMs, log, exclusive, healthy, healthyTimeoutMs, env, onCarried, carryKeepAlive)',
      'UNKNOWN_OPTION',
    ],
  ];
  const classOf = {
    OPTION_TYPE: 'TypeError',
    OPTION_RANGE: 'RangeError',
    UNKNOWN_OPTION: 'TypeError',
    NO_LISTENER: 'TypeError',
  };
  for (const [options, message, code] of cases) {
    const expected = {
      name: classOf[code],
      code: `ERR_HOT_RESTART_${code}`,
      message: `inplace-exec/hot-restart: ${message}`,
    };
    assert.throws(() => start(options), expected, message);
  }
  assert.equal(server.listening, false);
});

test('in node:cluster, start() throws ERR_HOT_RESTART_CLUSTER in a worker and in a primary with workers, and a primary that forked after start() refuses to reload, its worker serving on', (t) => {
  const script = path.join(tempDir(t), 'cluster.cjs');
  fs.writeFileSync(
    script,
    `'use strict';
const cluster = require('node:cluster');
const http = require('node:http');
const { start } = require(${JSON.stringify(path.join(root, 'hot-restart'))});
const attempt = () => {
  try {
    return { started: start({ listeners: { app: { server: http.createServer(), host: '127.0.0.1', port: 0 } }, log: false }) };
  } catch (error) {
    return { name: error.name, code: error.code, message: error.message };
  }
};
const once = (emitter, event) => new Promise((resolve) => emitter.once(event, resolve));
if (cluster.isWorker && process.env.ROLE === 'starts') {
  process.send(attempt());
} else if (cluster.isWorker) {
  http.createServer((req, res) => res.end('worker')).listen(0, '127.0.0.1', () => process.send('listening'));
} else {
  (async () => {
    const first = cluster.fork({ ROLE: 'starts' });
    const inWorker = await once(first, 'message');
    const inPrimary = attempt();
    first.kill();
    await once(first, 'exit');
    const { started } = attempt();
    const serving = cluster.fork({ ROLE: 'serves' });
    await once(serving, 'message');
    const reload = await started.reload();
    console.log(JSON.stringify({ inWorker, inPrimary, reload, alive: !serving.isDead(), generation: started.generation }));
    serving.kill();
    await started.close();
  })();
}
`,
  );
  const [runtime, ...args] = runScript(script);
  const run = spawnSync(runtime, args, { encoding: 'utf8', timeout: CHILD_TIMEOUT_MS });
  assert.equal(run.status, 0, run.stderr);
  const seen = JSON.parse(run.stdout);
  const instead =
    'run one process per core on the same port instead, each a server of its own (reusePort: true in its listener; docs/hot-restart.md, "One process per core")';
  const primary = `this process is a node:cluster primary with 1 worker(s), which its exec would end with what they have in flight; ${instead}`;
  assert.deepEqual(seen.inWorker, {
    name: 'Error',
    code: 'ERR_HOT_RESTART_CLUSTER',
    message: `inplace-exec/hot-restart: this process is a node:cluster worker, whose listening sockets are its primary's; ${instead}`,
  });
  assert.deepEqual(seen.inPrimary, {
    name: 'Error',
    code: 'ERR_HOT_RESTART_CLUSTER',
    message: `inplace-exec/hot-restart: ${primary}`,
  });
  assert.deepEqual(
    [seen.reload, seen.alive, seen.generation],
    [{ ok: false, reason: primary, code: 'ERR_HOT_RESTART_CLUSTER' }, true, 1],
  );
});

test("requiring the module changes no signal's disposition until start(), and start() twice throws with a code", async () => {
  const hot = JSON.stringify(path.join(root, 'hot-restart'));
  const child = require('node:child_process').spawn(
    process.execPath,
    [
      '-e',
      `
    const { start } = require(${hot});
    console.log('required');
    process.on('SIGUSR2', () => {
      const server = require('node:http').createServer();
      start({ listeners: { app: { server, host: '127.0.0.1', port: 0 } }, log: false });
      try { start({ listeners: { app: { server, port: 0 } } }); } catch (e) { console.log(e.code + ': ' + e.message); }
      process.kill(process.pid, 'SIGHUP');
      setTimeout(() => { console.log('alive after SIGHUP'); process.exit(0); }, 500);
    });
    setTimeout(() => {}, 20000);`,
    ],
    { stdio: ['ignore', 'pipe', 'inherit'] },
  );
  let out = '';
  child.stdout.setEncoding('utf8').on('data', (chunk) => (out += chunk));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  while (!out.includes('required')) await new Promise((resolve) => setTimeout(resolve, 10));
  // Required, not started: a SIGHUP has its default action still.
  const second = require('node:child_process').spawn(process.execPath, [
    '-e',
    `require(${hot}); process.kill(process.pid, 'SIGHUP'); setTimeout(() => {}, 5000);`,
  ]);
  assert.deepEqual(await new Promise((resolve) => second.on('exit', (code, signal) => resolve({ code, signal }))), {
    code: null,
    signal: 'SIGHUP',
  });
  process.kill(child.pid, 'SIGUSR2'); // not child.kill, after which Deno reports the signal, however the child ended
  assert.deepEqual(await exited, { code: 0, signal: null }, out);
  assert.match(
    out,
    /^required\nERR_HOT_RESTART_STARTED: inplace-exec\/hot-restart: start\(\) was called already in this process\n/,
  );
  // Started, a SIGHUP is a reload request: with the server's entry `-e`, refused, and the process lives.
  assert.match(out, /alive after SIGHUP\n$/);
});

test('a listener that cannot listen fails ready with ERR_HOT_RESTART_LISTEN, naming the listener and why', (t) => {
  const script = path.join(tempDir(t), 'taken.cjs');
  fs.writeFileSync(
    script,
    `const { start } = require(${JSON.stringify(path.join(root, 'hot-restart'))});
const taken = require('node:net').createServer().listen(0, '127.0.0.1', () => {
  const hot = start({ listeners: { app: { server: require('node:http').createServer(), host: '127.0.0.1', port: taken.address().port } }, log: false });
  hot.ready.catch((e) => { console.log(JSON.stringify({ code: e.code, message: e.message, cause: e.cause?.code })); process.exit(0); });
});`,
  );
  const [runtimeBin, ...args] = runScript(script);
  const run = spawnSync(runtimeBin, args, { encoding: 'utf8', timeout: CHILD_TIMEOUT_MS });
  assert.equal(run.status, 0, run.stderr);
  const seen = JSON.parse(run.stdout);
  assert.equal(seen.code, 'ERR_HOT_RESTART_LISTEN');
  assert.match(seen.message, /^inplace-exec\/hot-restart: listener app cannot listen: .*EADDRINUSE/);
  assert.equal(seen.cause, 'EADDRINUSE');
});

test('after reloads the command line is the one the server was started with, its relative script path included', async (t) => {
  const dir = tempDir(t);
  fixture(dir);
  // Started in its directory by the script's relative path, as `node server.cjs` from a shell.
  const server = startServer('server.cjs', [], {
    wrapper: ['sh', '-c', `cd ${JSON.stringify(dir)} && exec "$@"`, 'sh'],
  });
  await server.ready(1);
  const cmdline = () => fs.readFileSync(`/proc/${server.pid}/cmdline`, 'utf8').split('\0').slice(0, -1);
  const first = cmdline();
  assert.equal(first.at(-1), 'server.cjs');
  for (let g = 2; g <= 3; g += 1) {
    assert.equal((await reload(server.pid)).status, 0);
    await server.ready(g);
    assert.deepEqual(cmdline(), first, `generation ${g}`);
  }
  assert.equal((await server.stop()).code, 0, server.stderr());
});

testExcept(
  { bun: "Bun's process.env never reaches the program an exec starts: start() refuses options.env there" },
  'a reload takes the environment options.env gives at that moment: the interim process and the next generation have it',
  async (t) => {
    const dir = tempDir(t);
    const envFile = path.join(dir, 'app.env');
    fs.writeFileSync(envFile, 'v1');
    const hooks = `env: () => ({ GREETING: fs.readFileSync(${JSON.stringify(envFile)}, 'utf8') }),`;
    const after = "note('env', { generation: hot.generation, greeting: process.env.GREETING ?? 'none' });";
    const server = startServer(fixture(dir, { options: { settleMs: 0 }, hooks, after }));
    await server.ready(1);
    for (const [generation, greeting] of [
      [2, 'v2'],
      [3, 'v3'],
    ]) {
      fs.writeFileSync(envFile, greeting);
      assert.equal((await reload(server.pid)).status, 0);
      await server.ready(generation);
      const said = server.events
        .filter((e) => e.event === 'env' && e.generation === String(generation))
        .map((e) => [e.pid === String(server.pid) ? 'server' : 'interim', e.greeting]);
      assert.deepEqual(
        said.sort(),
        [
          ['interim', greeting],
          ['server', greeting],
        ],
        `generation ${generation}`,
      );
    }
    assert.equal((await server.stop()).code, 0, server.stderr());
  },
);

const hasCompileCache = typeof require('node:module').enableCompileCache === 'function' && runtime === 'node';
test(`the interim process fills the compile cache the new generation reads, in the directory given, where the runtime has one (here: ${hasCompileCache}); what it spawns does not inherit it`, async (t) => {
  const dir = tempDir(t);
  const cache = path.join(dir, 'cache');
  const before =
    "const { execFileSync } = require('node:child_process'); process.on('SIGUSR2', () => fs.writeSync(1, 'hot-restart: env cache=' + (execFileSync('sh', ['-c', 'echo ${NODE_COMPILE_CACHE:-none}']).toString().trim()) + '\\n'));";
  const server = startServer(fixture(dir, { options: { settleMs: 0, compileCache: cache }, before }));
  await server.ready(1);
  assert.equal((await reload(server.pid)).status, 0);
  await server.ready(2);
  if (hasCompileCache) assert.ok(fs.readdirSync(cache).length > 0, 'the cache directory is filled');
  else assert.equal(fs.existsSync(cache), false, 'no cache where the runtime has none');
  process.kill(server.pid, 'SIGUSR2');
  assert.equal((await server.waitFor('the environment', (e) => e.event === 'env')).cache, 'none');
  assert.equal((await server.stop()).code, 0, server.stderr());
});
