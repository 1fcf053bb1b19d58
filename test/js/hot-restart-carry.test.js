'use strict';
// Long connections carried across a reload: the old generation hands each
// on in its drain (hot.carry), to the interim process and from it to the
// new generation where sockets go over the IPC channel (Node.js), or across
// the exec, and each takes it back (onCarried), the client never closed. A raw TCP stream and an event
// stream with a real client through a reload each; what cannot be carried
// refused with a code and nothing changed; no onCarried, and a failed exec.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');
const { bound, root, tempDir, until } = require('./helpers');
const { startServer, reload } = require('./hot-restart-server.js');

// A server with a raw stream listener (each line answered as
// `generation:line`) and an HTTP one (an event stream on /events, one event
// every 20 ms, numbered on across generations). Its onDrain carries every
// open connection of both, unless `carryOnDrain` is false; `onCarried` is
// left out with `take: false`. `tries` lists calls of carry() whose errors
// are logged as `carry-refused`.
function server(dir, { take = true, tries = '', options = {} } = {}) {
  const file = path.join(dir, 'server.cjs');
  fs.writeFileSync(
    file,
    `'use strict';
const { start } = require(${JSON.stringify(path.join(root, 'hot-restart'))});
const fs = require('node:fs');
const net = require('node:net');
const http = require('node:http');
const note = (event, fields) => fs.writeSync(1, 'hot-restart: ' + event + ' ' + Object.entries({ pid: process.pid, ...fields }).map(([k, v]) => k + '=' + (/[\\s"]/.test(String(v)) ? JSON.stringify(String(v)) : v)).join(' ') + '\\n');
const streams = new Map();
const echo = (socket) => {
  let text = '';
  socket.setEncoding('utf8');
  socket.on('data', (chunk) => {
    text += chunk;
    for (let i; (i = text.indexOf('\\n')) >= 0; text = text.slice(i + 1)) socket.write(hot.generation + ':' + text.slice(0, i) + '\\n');
  });
  socket.on('error', () => {});
  streams.set(socket, { kind: 'raw' });
};
// An event stream's events, written as HTTP/1.1 chunks by hand once carried.
const events = (write, from) => {
  let n = from;
  const timer = setInterval(() => write('id: ' + (n += 1) + '\\ndata: ' + hot.generation + '\\n\\n'), 20);
  return { timer, last: () => n };
};
const chunk = (socket) => (text) => socket.write(Buffer.byteLength(text).toString(16) + '\\r\\n' + text + '\\r\\n');
const app = http.createServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'text/event-stream' });
  const stream = events((text) => res.write(text), 0);
  streams.set(res.socket, { kind: 'events', stream });
});
const hot = start({
  listeners: { raw: { server: net.createServer(echo), host: '127.0.0.1', port: 0 }, app: { server: app, host: '127.0.0.1', port: 0 } },
  log: (event, fields) => note(event, fields),
  settleMs: 0,
  ...${JSON.stringify(options)},
  onDrain: ({ reason }) => {
    // The interim process carries on what it was carried (and nothing where it cannot: then it has none).
    if (reason !== 'reload') return;
    if (hot.role === 'server') {
      ${tries}
    }
    for (const [socket, { kind, stream }] of streams) {
      if (stream) clearInterval(stream.timer);
      hot.carry(socket, { kind, last: stream?.last() ?? 0 });
    }
    streams.clear();
  },
  ${
    take
      ? `onCarried: (socket, state, listener) => {
    note('carried', { listener, kind: state.kind, generation: hot.generation, role: hot.role });
    if (state.kind === 'raw') return echo(socket);
    socket.on('error', () => {});
    streams.set(socket, { kind: 'events', stream: events(chunk(socket), state.last) });
  },`
      : ''
  }
});
`,
  );
  return file;
}

// A raw stream's client: a line every 30 ms, the answers kept in order.
function rawClient(port) {
  const socket = net.connect(port, '127.0.0.1');
  const answers = [];
  let closed = false;
  let text = '';
  socket.setEncoding('utf8').on('data', (chunk) => {
    text += chunk;
    for (let i; (i = text.indexOf('\n')) >= 0; text = text.slice(i + 1)) answers.push(text.slice(0, i));
  });
  socket.on('close', () => (closed = true)).on('error', () => {});
  let sent = 0;
  const timer = setInterval(() => socket.write(`m${(sent += 1)}\n`), 30);
  return {
    answers,
    closed: () => closed,
    sent: () => sent,
    stop: () => {
      clearInterval(timer);
      socket.end();
    },
  };
}

// An event stream's client: the events' ids and generations, in order.
function eventsClient(port) {
  const seen = [];
  let closed = false;
  const req = http.get({ host: '127.0.0.1', port, path: '/events', agent: false }, (res) => {
    let text = '';
    res.setEncoding('utf8').on('data', (chunk) => {
      text += chunk;
      for (let i; (i = text.indexOf('\n\n')) >= 0; text = text.slice(i + 2)) {
        const [, id, generation] = /^id: (\d+)\ndata: (\d+)$/.exec(text.slice(0, i)) ?? [];
        seen.push([Number(id), Number(generation)]);
      }
    });
    res.on('close', () => (closed = true));
    res.on('error', () => (closed = true));
  });
  req.on('error', () => (closed = true));
  return { seen, closed: () => closed, stop: () => req.destroy() };
}

test('examples/hot-restart-streams.cjs: a raw TCP stream and an event stream are carried across two reloads: nothing lost, out of order or closed, the same pid', async () => {
  const hot = startServer(path.join(root, 'examples', 'hot-restart-streams.cjs'), ['--port', '0', '--raw-port', '0']);
  const ready = await hot.ready(1);
  const raw = rawClient(Number(ready.raw));
  const stream = eventsClient(Number(ready.app));
  await until('answers and events', () => raw.answers.length >= 3 && stream.seen.length >= 3);
  for (const g of [2, 3]) {
    const result = await reload(hot.pid);
    assert.equal(result.status, 0, `${result.stderr}${hot.stderr()}`);
    const next = await hot.ready(g);
    // Both in the server's generation g: by way of the interim process, or across the exec.
    await until(
      `both carried to generation ${g}`,
      () =>
        next.carried === '2' ||
        hot.events.some((e) => e.event === 'interim-exit' && e.generation === String(g) && e.carried === '2'),
    );
    await until(
      `answers and events of generation ${g}`,
      () => raw.answers.at(-1)?.startsWith(`${g}:`) && stream.seen.at(-1)?.[1] === g,
    );
  }
  // Open all along: looked at before the client ends them itself.
  assert.equal(raw.closed() || stream.closed(), false, 'a carried connection was closed');
  raw.stop();
  stream.stop();
  await until('the last answers', () => raw.answers.length >= raw.sent() - 1);
  // Every line answered once, in order, by generations 1, 2, 3 in turn.
  const lines = raw.answers.map((a) => Number(/^\d:m(\d+)$/.exec(a)[1]));
  assert.deepEqual(
    lines,
    lines.map((_, i) => i + 1),
  );
  const generations = raw.answers.map((a) => Number(a[0]));
  assert.deepEqual(generations, [...generations].sort());
  assert.deepEqual([...new Set(generations)], [1, 2, 3]);
  // Each event numbered on from the last one before the reload.
  assert.deepEqual(
    stream.seen.map(([id]) => id),
    stream.seen.map((_, i) => i + 1),
  );
  assert.deepEqual([...new Set(stream.seen.map(([, g]) => g))], [1, 2, 3]);
  assert.equal((await hot.stop()).code, 0, hot.stderr());
});

test('what cannot be carried is refused with ERR_HOT_RESTART_CARRY and its reason, and the reload goes on', async (t) => {
  const tries = `
    const refused = (what, fn) => { try { fn(); note('carry-refused', { what, code: 'none' }); } catch (e) { note('carry-refused', { what, code: e.code, message: e.message }); } };
    const [first] = streams.keys();
    const cycle = {}; cycle.self = cycle;
    refused('not a socket', () => hot.carry({ write() {} }));
    refused('a cycle', () => hot.carry(first, cycle));
    refused('a function', () => hot.carry(first, { run: () => {} }));
    refused('a BigInt', () => hot.carry(first, { id: 1n }));
    refused('a head that is no Buffer', () => hot.carry(first, {}, 'text'));
    refused('not of this server', () => hot.carry(new net.Socket()));
    const closed = new net.Socket(); closed.destroy();
    refused('a closed socket', () => hot.carry(closed));
    hot.carry(first, { kind: 'raw', last: 0 });
    refused('carried twice', () => hot.carry(first, {}));
    streams.delete(first);`;
  const hot = startServer(server(tempDir(t), { tries }));
  const ready = await hot.ready(1);
  const raw = rawClient(Number(ready.raw));
  await until('an answer', () => raw.answers.length >= 1);
  assert.equal((await reload(hot.pid)).status, 0);
  await hot.ready(2);
  const refusals = Object.fromEntries(
    hot.events
      .filter((e) => e.event === 'carry-refused')
      .map((e) => [e.what, [e.code, e.message.replace('inplace-exec/hot-restart: cannot carry the connection: ', '')]]),
  );
  const code = 'ERR_HOT_RESTART_CARRY';
  assert.deepEqual(refusals, {
    'not a socket': [code, 'what is carried must be a net.Socket (a WebSocket: its socket)'],
    'a cycle': [code, 'the state cannot cross the exec: state.self refers back to itself'],
    'a function': [code, 'the state cannot cross the exec: state.run is a function'],
    'a BigInt': [code, 'the state cannot cross the exec: state.id is a BigInt'],
    'a head that is no Buffer': [code, 'head must be a Buffer of the bytes read and not consumed'],
    'not of this server': [code, 'the socket is no connection of a listener of this server'],
    'a closed socket': [code, 'the socket is closed'],
    'carried twice': [code, 'the socket is carried already'],
  });
  await until('an answer of generation 2', () => raw.answers.at(-1)?.startsWith('2:'));
  assert.equal(raw.closed(), false);
  raw.stop();
  assert.equal((await hot.stop()).code, 0, hot.stderr());
});

test('a next generation without onCarried closes what was carried, cleanly, and says so once', async (t) => {
  const dir = tempDir(t);
  const file = server(dir);
  const hot = startServer(file);
  const ready = await hot.ready(1);
  const raw = rawClient(Number(ready.raw));
  await until('an answer', () => raw.answers.length >= 1);
  server(dir, { take: false });
  assert.equal((await reload(hot.pid)).status, 0);
  await until('the carried connection closed', () => raw.closed());
  // Closed by the new code where it first runs: the interim process, or the new generation.
  const said = hot.events.filter((e) => e.event === 'carried-closed' || e.event === 'interim-carried-closed');
  assert.deepEqual(
    said.map((e) => [e.generation, e.connections]),
    [['2', '1']],
  );
  raw.stop();
  assert.equal((await hot.stop()).code, 0, hot.stderr());
});

test("carry() outside a reload's drain, or in a stop, is refused; a TLS socket is drained as before", async (t) => {
  const script = path.join(tempDir(t), 'outside.cjs');
  fs.writeFileSync(
    script,
    `const { start } = require(${JSON.stringify(path.join(root, 'hot-restart'))});
const tls = require('node:tls');
const fs = require('node:fs');
const server = require('node:net').createServer();
const fixtures = ${JSON.stringify(path.join(__dirname, 'fixtures'))};
const hot = start({ listeners: { app: { server, host: '127.0.0.1', port: 0 } }, log: false, stopSignals: [] });
const said = [];
const attempt = (what, fn) => { try { fn(); said.push([what, 'carried']); } catch (e) { said.push([what, e.code, e.message]); } };
hot.ready.then(async () => {
  attempt('serving', () => hot.carry(new (require('node:net').Socket)()));
  const secure = new tls.TLSSocket(new (require('node:net').Socket)(), { key: fs.readFileSync(fixtures + '/localhost-key.pem'), cert: fs.readFileSync(fixtures + '/localhost-cert.pem'), isServer: true });
  // As a listener's connections would hold it during a drain.
  const { Carried } = require(${JSON.stringify(path.join(root, 'lib', 'hot-restart', 'carry.js'))});
  attempt('tls', () => new Carried().carry([{ name: 'app', connections: { open: new Set([secure]) } }], secure, {}));
  const cleartext = new (require('node:net').Socket)();
  attempt('http2', () => new Carried().carry([{ name: 'h2', server: require('node:http2').createServer(), connections: { open: new Set([cleartext]) } }], cleartext, {}));
  const closing = hot.close();
  attempt('stopping', () => hot.carry(new (require('node:net').Socket)()));
  await closing;
  console.log(JSON.stringify(said));
});`,
  );
  const run = require('node:child_process').spawnSync(process.execPath, [script], {
    encoding: 'utf8',
    timeout: bound(20_000),
  });
  assert.equal(run.status, 0, run.stderr);
  const prefix = 'inplace-exec/hot-restart: cannot carry the connection: ';
  assert.deepEqual(JSON.parse(run.stdout), [
    [
      'serving',
      'ERR_HOT_RESTART_CARRY',
      `${prefix}nothing is carried but in a reload's drain (onDrain, reason 'reload')`,
    ],
    ['tls', 'ERR_HOT_RESTART_CARRY', `${prefix}a TLS socket's session cannot cross the exec: it is drained as before`],
    [
      'http2',
      'ERR_HOT_RESTART_CARRY',
      `${prefix}an HTTP/2 session's state stays in this process: it is drained as before`,
    ],
    ['stopping', 'ERR_HOT_RESTART_CARRY', `${prefix}nothing is carried when the server stops`],
  ]);
});
