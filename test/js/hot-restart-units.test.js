'use strict';
// The hot-restart module's logic in this process, with no server started:
// the lifecycle, the status record, the socket table, the cause of a
// failed start-up, the compile cache's directory, the runtime's
// capabilities, the error registry, the message table, and a reload
// attempt's steps over a stand-in generation. Seconds, where the suites
// that start real servers take minutes.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { root, testExcept } = require('./helpers');

const lib = (file) => require(path.join(root, 'lib', 'hot-restart', file));
const { CANCELLABLE, RECORD_STATES, recordState, step } = lib('lifecycle.js');
const { parseRecord } = lib('status.js');
const { inodesIn } = lib('descriptor.js');
const { causeIn } = lib('interim-process.js');
const { cacheDirectory } = lib('compile-cache.js');
const { capabilities, nodeHasReusePort } = lib('runtime.js');
const { CODES, hotRestartError } = lib('errors.js');
const { message, receive } = lib('messages.js');
const { Attempt } = lib('reload.js');
const { commandLine } = lib('runtime-args.js');

test('the lifecycle allows the steps of its table and no other, and says what the record shows in each', () => {
  const states = ['starting', 'ready', 'checking', 'settling', 'draining', 'handover', 'stopping'];
  const allowed = {
    starting: ['ready', 'stopping'],
    ready: ['checking', 'draining', 'stopping'],
    checking: ['settling', 'ready', 'stopping'],
    settling: ['draining', 'ready', 'stopping'],
    draining: ['handover', 'ready', 'stopping'],
    handover: ['ready'],
    stopping: [],
  };
  for (const from of states) {
    for (const to of states) {
      if (allowed[from].includes(to)) assert.doesNotThrow(() => step(from, to), `${from} -> ${to}`);
      else
        assert.throws(() => step(from, to), {
          code: 'ERR_HOT_RESTART_STATE',
          message: `inplace-exec/hot-restart: a generation cannot go from ${from} to ${to}`,
        });
    }
  }
  assert.deepEqual(states.map(recordState), [
    'starting',
    'ready',
    'reloading',
    'reloading',
    'reloading',
    'handover',
    'stopping',
  ]);
  assert.deepEqual(RECORD_STATES, ['starting', 'ready', 'reloading', 'handover', 'stopping']);
  assert.deepEqual(CANCELLABLE, ['checking', 'settling']);
});

test('a status record is read whole, or not at all: half written is read again, another version or shape is an error with a code', () => {
  const record = {
    version: 1,
    pid: 7,
    generation: 2,
    state: 'handover',
    step: 'handover',
    attempt: 1,
    outcome: null,
    listeners: { app: 5 },
  };
  const fields = { listeners: (value) => Object.values(value).every(Number.isInteger) };
  assert.deepEqual(parseRecord(JSON.stringify(record), fields), record);
  assert.equal(parseRecord(JSON.stringify(record).slice(0, 30)), null);
  const cases = [
    [{ ...record, version: 2 }, 'is of version 2, not 1'],
    [{ ...record, pid: '7' }, 'is malformed'],
    [{ ...record, state: 'checking' }, 'is malformed'],
    [{ ...record, listeners: { app: 'five' } }, 'is malformed'],
  ];
  for (const [bad, why] of cases) {
    const text = JSON.stringify(bad);
    assert.throws(
      () => parseRecord(text, fields),
      { code: 'ERR_HOT_RESTART_RECORD', message: `inplace-exec/hot-restart: the status record ${why}: ${text}` },
      why,
    );
  }
  // A field the reader does not check is left to whoever does.
  assert.deepEqual(parseRecord(JSON.stringify({ ...record, listeners: { app: 'five' } })).listeners, { app: 'five' });
});

test('the socket table gives the inode of the listening socket and of the connection asked for, and none of the others', () => {
  const table = [
    '  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode',
    '   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1001 1 0 100 0 0 10 0',
    '   1: 0100007F:1F90 0100007F:C350 01 00000000:00000000 00:00000000 00000000     0        0 1002 1 0 100 0 0 10 0',
    '   2: 0100007F:1F90 0100007F:C351 06 00000000:00000000 00:00000000 00000000     0        0 0 1 0 100 0 0 10 0',
    '   3: 0100007F:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1003 1 0 100 0 0 10 0',
  ].join('\n');
  const wants = [
    { local: ':1F90', state: '0A' },
    { local: ':1F90', remote: ':C350', state: '01' },
    { local: ':1F90', remote: ':C351', state: '01' },
    { fd: 9 },
  ];
  assert.deepEqual(inodesIn([table, ''], wants), [['socket:[1001]'], ['socket:[1002]'], [], []]);
});

test('the cause of a failed start-up is the line naming the error, and where it is when the runtime says so first', () => {
  const cases = [
    [
      "/srv/app/server.js:3\n  }\n  ^\n\nSyntaxError: Unexpected token '}'\n    at wrapSafe (node:internal/modules/cjs/loader:1378:20)\n",
      "SyntaxError: Unexpected token '}' (/srv/app/server.js:3)",
    ],
    [
      "node:internal/modules/cjs/loader:1228\n  throw err;\n  ^\n\nError: Cannot find module './db'\nRequire stack:\n",
      "Error: Cannot find module './db'",
    ],
    [
      'Error [ERR_REQUIRE_ESM]: require() of ES Module /x.mjs not supported.\n',
      'Error [ERR_REQUIRE_ESM]: require() of ES Module /x.mjs not supported.',
    ],
    [
      'error: Uncaught (in promise) Error: lost the database\n',
      'error: Uncaught (in promise) Error: lost the database',
    ],
    ['killed\n', 'killed'],
    // The module's own lines are never the cause: the interim process logs on the server's standard error.
    [
      'hot-restart: interim-serving generation=2 pid=9\nkilled\nhot-restart: interim-exit generation=2 pid=9\n',
      'killed',
    ],
    ['hot-restart: interim-serving generation=2 pid=9\n', ''],
    ['', ''],
  ];
  for (const [stderr, cause] of cases) assert.equal(causeIn(stderr), cause, JSON.stringify(stderr));
});

test("the compile cache goes to the directory given, systemd's CacheDirectory=, or one per user, and is left alone where the user set it", (t) => {
  const saved = { ...process.env };
  t.after(() => {
    for (const name of Object.keys(process.env)) if (!(name in saved)) delete process.env[name];
    Object.assign(process.env, saved);
  });
  for (const name of [
    'NODE_COMPILE_CACHE',
    'NODE_DISABLE_COMPILE_CACHE',
    'CACHE_DIRECTORY',
    'INPLACE_HOT_RESTART_COMPILE_CACHE',
  ])
    delete process.env[name];
  if (!capabilities.compileCache) {
    assert.equal(cacheDirectory(true), null);
    return;
  }
  const cases = [
    [{}, false, null],
    [{}, '/var/cache/app', '/var/cache/app'],
    [{ CACHE_DIRECTORY: '/var/cache/a:/var/cache/b' }, true, '/var/cache/a'],
    [{ NODE_COMPILE_CACHE: '/mine' }, true, null],
    [{ NODE_DISABLE_COMPILE_CACHE: '1' }, true, null],
    // Set by this module for the generation it execs: used again.
    [
      { NODE_COMPILE_CACHE: '/ours', INPLACE_HOT_RESTART_COMPILE_CACHE: '1', CACHE_DIRECTORY: '/var/cache/c' },
      true,
      '/var/cache/c',
    ],
  ];
  for (const [env, option, directory] of cases) {
    Object.assign(process.env, env);
    assert.equal(cacheDirectory(option), directory, JSON.stringify({ env, option }));
    for (const name of Object.keys(env)) delete process.env[name];
  }
  assert.match(cacheDirectory(true), /inplace-exec-compile-cache-/);
});

test('a reload starts the command line the process was started with, while it is still the one that started the script', () => {
  const argv = ['/usr/bin/node', '/srv/app/server.cjs', '--port', '8080'];
  const cases = [
    [['node', 'server.cjs', '--port', '8080'], true],
    [['node', '--max-old-space-size=512', './server.cjs', '--port', '8080'], true],
    [argv, true],
    // process.title wrote over it, another script, other arguments.
    [['my-server'], false],
    [['node', 'other.cjs', '--port', '8080'], false],
    [['node', 'server.cjs', '--port', '9090'], false],
  ];
  for (const [words, same] of cases) {
    assert.deepEqual(commandLine(`${words.join('\0')}\0`, argv, '/srv/app'), same ? words : null, words.join(' '));
  }
});

test('reusePort is Node.js 22.12+ and 23.1+', () => {
  const cases = [
    ['v18.20.4', false],
    ['v20.19.0', false],
    ['v22.11.0', false],
    ['v22.12.0', true],
    ['v23.0.0', false],
    ['v23.1.0', true],
    ['v24.0.0', true],
    ['v26.1.0', true],
  ];
  for (const [version, has] of cases) assert.equal(nodeHasReusePort(version), has, version);
});

test("every code of the registry makes an error of its class, with the code and the module's prefix; an unknown code is a fault", () => {
  for (const [code, [Class]] of Object.entries(CODES)) {
    const error = hotRestartError(code, ['a', 'b', 'c']);
    assert.ok(error instanceof Class, code);
    assert.equal(error.code, code);
    assert.match(error.message, /^inplace-exec\/hot-restart: ./);
  }
  const cause = new Error('EADDRINUSE');
  assert.equal(hotRestartError('ERR_HOT_RESTART_LISTEN', ['app', 'in use'], cause).cause, cause);
  assert.throws(() => hotRestartError('ERR_NO_SUCH'), { message: 'no error code ERR_NO_SUCH' });
});

test('the messages are those of the table: each from its side, with its fields and, for a connection, its handle', () => {
  assert.deepEqual(message('got', { ids: [3], back: false }), { type: 'got', ids: [3], back: false });
  assert.throws(() => message('got'), /no message got/);
  assert.throws(() => message('hello', {}), /no message hello/);
  const seen = [];
  const handlers = {
    got: (m) => seen.push(['got', m.ids[0]]),
    connection: (m, handle) => seen.push(['connection', m.listener, handle]),
    'step-down': (m) => seen.push(['step-down', m.reason]),
  };
  // Sockets and their acknowledgements go both ways; a step-down comes from the server only.
  receive('interim', { type: 'got', ids: [1], back: false }, undefined, handlers);
  receive('server', { type: 'got', ids: [2], back: false }, undefined, handlers);
  receive('server', { type: 'connection', listener: 'app', id: 3 }, undefined, handlers); // no handle
  receive('server', { type: 'connection', listener: 'app', id: 4 }, 'socket', handlers);
  receive('interim', { type: 'connection', listener: 'app', id: 5 }, 'back', handlers);
  receive('interim', { type: 'step-down', reason: 'reload', handBack: true }, undefined, handlers);
  receive('server', { type: 'step-down', reason: 'stop', handBack: false }, undefined, handlers);
  receive('interim', { hello: 'from the application' }, undefined, handlers);
  receive('interim', null, undefined, handlers);
  assert.deepEqual(seen, [
    ['got', 1],
    ['got', 2],
    ['connection', 'app', 'socket'],
    ['connection', 'app', 'back'],
    ['step-down', 'stop'],
  ]);
});

// A generation as an attempt sees it, with one listener whose drain waits
// for `open` connections until they close.
function standIn({ preflight = null, open = 0, transition } = {}) {
  const events = [];
  const waiting = [];
  const connections = {
    open: new Set(Array.from({ length: open }, (_, i) => i)),
    drain: () => events.push('drain') && 0,
    drained: () => (open === 0 ? Promise.resolve() : new Promise((resolve) => waiting.push(resolve))),
    isHttp: () => false,
    resume: () => events.push('resume'),
    held: new Set(),
    stillParked: () => [],
    destroyOpen: () => {},
  };
  const generation = {
    number: 1,
    state: 'ready',
    outcome: null,
    lastHangup: -Infinity,
    carrier: -1,
    options: {
      preflight,
      settleMs: 0,
      compileCache: false,
      drainTimeoutMs: 60_000,
      idleTimeoutMs: null,
      hookTimeoutMs: 1000,
      onDrain: null,
      onClose: null,
      env: null,
      onCarried: null,
      carryKeepAlive: true,
    },
    listeners: [{ name: 'app', connections }],
    log: (event, fields) =>
      events.push(`${event}${fields?.reason ? `: ${fields.reason}` : ''}${fields?.code ? ` (${fields.code})` : ''}`),
    transition(to) {
      step(this.state, to);
      transition?.(to);
      this.state = to;
      events.push(`-> ${to}`);
    },
    publish: () => events.push('publish'),
    listenerFds: async () => [],
    startExclusive: () => events.push('exclusive on'),
    carried: { sockets: new Map(), giveBack: () => 0 },
    deliver: () => 0,
    stopExclusive: () => events.push('exclusive off'),
  };
  return {
    generation,
    events,
    closeAll: () => {
      for (const resolve of waiting) resolve();
    },
  };
}

test('a stop ends the drain of a reload at once: the attempt is refused, its connections served again, and the generation ready for the stop', async () => {
  const { generation, events } = standIn({ open: 1 });
  const attempt = new Attempt(generation, 1);
  await new Promise((resolve) => setImmediate(resolve));
  assert.deepEqual(events, ['-> draining', 'exclusive off', 'drain', 'draining: reload']);
  attempt.stop();
  assert.deepEqual(await attempt.done, {
    ok: false,
    reason: 'the server is stopping',
    code: 'ERR_HOT_RESTART_REFUSED',
  });
  assert.deepEqual(events.slice(4), [
    'resume',
    '-> ready',
    'refused: the server is stopping (ERR_HOT_RESTART_REFUSED)',
  ]);
  assert.deepEqual(generation.outcome, {
    attempt: 1,
    ok: false,
    reason: 'the server is stopping',
    code: 'ERR_HOT_RESTART_REFUSED',
  });
});

test('a cancel changes nothing but while the new code is checked', async () => {
  const { generation, events, closeAll } = standIn({
    open: 1,
    transition: (to) => {
      if (to === 'handover') throw new Error('no exec in a test');
    },
  });
  const attempt = new Attempt(generation, 1);
  await new Promise((resolve) => setImmediate(resolve));
  attempt.cancel();
  closeAll();
  const outcome = await attempt.done;
  assert.equal(outcome.code, 'ERR_HOT_RESTART_HANDOVER');
  assert.ok(!events.some((e) => e.startsWith('cancelled')), events.join(', '));
});

test('a step that fails refuses the attempt with its code and leaves the generation serving: no entry file, a hand-over that cannot be written, an environment that is not one', async (t) => {
  const entry = process.argv[1];
  t.after(() => (process.argv[1] = entry));
  const cases = [
    {
      name: 'no entry file',
      before: () => (process.argv[1] = '/nonexistent/server.js'),
      outcome: {
        ok: false,
        reason: 'the entry file /nonexistent/server.js cannot be read (ENOENT)',
        code: 'ERR_HOT_RESTART_REFUSED',
      },
    },
    {
      name: 'the record cannot be written',
      before: () => (process.argv[1] = entry),
      transition: (to) => {
        if (to === 'handover') throw new Error('ENOSPC: no space left on device, write');
      },
      outcome: {
        ok: false,
        reason: 'the hand-over failed (write the hand-over record): ENOSPC: no space left on device, write',
        code: 'ERR_HOT_RESTART_HANDOVER',
      },
    },
  ];
  const envCases = [
    [() => ({ PORT: 8080 }), 'options.env() returned an object (Object), not an object of strings'],
    [() => null, 'options.env() returned null, not an object of strings'],
    [
      () => {
        throw new Error('ENOENT: /etc/app.env');
      },
      'options.env() threw: Error: ENOENT: /etc/app.env',
    ],
  ];
  for (const [env, reason] of envCases) {
    cases.push({
      name: reason,
      before: () => (process.argv[1] = entry),
      env,
      outcome: { ok: false, reason, code: 'ERR_HOT_RESTART_REFUSED' },
    });
  }
  for (const { name, before, transition, env = null, outcome } of cases) {
    before();
    const { generation, events } = standIn({ transition });
    generation.options.env = env;
    assert.deepEqual(await new Attempt(generation, 1).done, outcome, name);
    assert.equal(generation.state, 'ready', name);
    assert.ok(events.includes('resume'), name);
  }
});

test('where keep-alive connections cannot be carried, a reload asks them to close a share at a time, spread over the time given', async (t) => {
  const http = require('node:http');
  const net = require('node:net');
  const { Connections } = lib('connections.js');
  const { EVERY_MS } = lib('close-pace.js');
  const waiting = [];
  const server = http.createServer((req, res) => waiting.push(res));
  const connections = new Connections(server);
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => server.close());
  const { port } = server.address();
  // Ten keep-alive clients, each with a request in flight when the drain starts.
  const clients = await Promise.all(
    Array.from(
      { length: 10 },
      () =>
        new Promise((resolve) => {
          const socket = net.connect(port, '127.0.0.1', () => resolve(socket));
        }),
    ),
  );
  const heads = clients.map(
    (socket) =>
      new Promise((resolve) => {
        let text = '';
        socket.setEncoding('utf8').on('data', (chunk) => {
          text += chunk;
          if (text.includes('\r\n\r\n')) resolve(text.toLowerCase());
        });
      }),
  );
  for (const socket of clients) socket.write('GET / HTTP/1.1\r\nHost: x\r\n\r\n');
  while (waiting.length < 10) await new Promise((resolve) => setTimeout(resolve, 5));
  // Ten over 100 ms: two each 20 ms.
  const spreadMs = 5 * EVERY_MS;
  connections.drain({ parkNew: false, spreadMs });
  for (const res of waiting) res.end('ok');
  const closing = (await Promise.all(heads)).filter((head) => head.includes('connection: close'));
  assert.equal(closing.length, 2);
  connections.donePacing();
  for (const socket of clients) socket.destroy();
});

// Connections sent in one turn: over the descriptor pair in one message,
// each taken on the other side as a socket of the same connection; what
// the pair refuses goes as handles, one by one; a bundle whose descriptors
// never came is given back to the sender's fall-back.
testExcept(
  { deno: "a Deno socket shows no descriptor to send, and Deno's channel takes no sockets: they cross the exec" },
  'sockets sent in one turn go over the descriptor pair in one message, or as handles where it refuses',
  async (t) => {
    const net = require('node:net');
    const { Courier, receiving } = lib('courier.js');
    const { socketPair } = lib('binding.js');
    const { PairEnd } = lib('pair.js');
    const server = net.createServer();
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    const accepted = [];
    server.on('connection', (socket) => accepted.push(socket));
    const clients = [1, 2, 3].map(() => net.connect(server.address().port, '127.0.0.1'));
    t.after(() => {
      for (const socket of [...clients, ...accepted]) socket.destroy();
      server.close();
    });
    while (accepted.length < clients.length) await new Promise((resolve) => setTimeout(resolve, 5));
    const channel = () => ({
      connected: true,
      sent: [],
      send(...args) {
        this.sent.push(args);
      },
    });
    const [mine, theirs] = socketPair();
    t.after(() => {
      for (const fd of [mine, theirs]) require('node:fs').closeSync(fd);
    });

    const there = channel();
    const taken = [];
    const handlers = receiving(there, new PairEnd(theirs), {
      adopt: (listener, socket) => taken.push({ listener, socket }),
      take: (carried) => taken.push(carried),
    });
    const here = channel();
    const courier = new Courier(here, new PairEnd(mine));
    const fellBack = [];
    courier.forward('app', accepted[0], (socket) => fellBack.push(socket));
    courier.forward('app', accepted[1], (socket) => fellBack.push(socket), {
      state: '{"n":1}',
      head: Buffer.from('ab'),
    });
    await new Promise((resolve) => queueMicrotask(resolve));
    assert.equal(here.sent.length, 1);
    const [bundle] = here.sent[0];
    assert.equal(bundle.type, 'bundle');
    assert.deepEqual(bundle.connections, [
      { id: 1, listener: 'app' },
      { id: 2, listener: 'app', state: '{"n":1}', head: Buffer.from('ab').toString('base64') },
    ]);
    handlers.bundle(bundle);
    assert.deepEqual(there.sent[0][0], { type: 'got', ids: [1, 2], back: false });
    assert.equal(taken[0].listener, 'app');
    assert.equal(taken[0].socket.remotePort, accepted[0].remotePort);
    assert.deepEqual([taken[1].state, taken[1].head.toString()], ['{"n":1}', 'ab']);
    assert.equal(taken[1].socket.remotePort, accepted[1].remotePort);
    courier.said(there.sent[0][0]);
    assert.deepEqual(courier.delivered, { connection: 1, carried: 1 });
    assert.ok(accepted[0].destroyed && accepted[1].destroyed, 'the sender closes its copies once they are taken');
    for (const { socket } of taken) socket.destroy();

    // A bundle said with nothing over the pair: given back at once.
    handlers.bundle({ type: 'bundle', connections: [{ id: 7, listener: 'app' }] });
    assert.deepEqual(there.sent[1][0], { type: 'got', ids: [7], back: true });

    // A pair that refuses (here: an end closed already): each as a handle.
    const closed = new PairEnd(require('node:fs').openSync('/dev/null', 'r'));
    closed.close();
    const refused = new Courier(here, closed);
    refused.forward('app', accepted[2], (socket) => fellBack.push(socket));
    await new Promise((resolve) => queueMicrotask(resolve));
    const [connection, handle] = here.sent[1];
    assert.deepEqual([connection.type, connection.listener, handle], ['connection', 'app', accepted[2]]);
    refused.said({ ids: [1], back: true });
    assert.deepEqual(fellBack, [accepted[2]]);
  },
);
