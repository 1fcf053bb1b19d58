'use strict';
// The overlap of a reload: the new code serves in the interim process while
// the old generation drains and execs; a deploy that dies within the
// settle period is refused; the interim process killed at any moment loses
// nothing; the application's hooks, in order and bounded.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const { bound, runtime, tempDir } = require('./helpers');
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

test('a reload with an event stream open: new connections are answered by the new code while the old generation drains, and the stream gets drainTimeoutMs', async (t) => {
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
  assert.deepEqual(answers.filter((a) => !a.ok), []);
  assert.deepEqual([...new Set(answers.map((a) => `${a.pid}/${a.generation}`))], [`${interim.pid}/2`]);
  const result = await reloaded;
  assert.equal(result.status, 0, result.stderr);
  await stream.ended;
  assert.equal(server.events.find((e) => e.event === 'drain-timeout').closing, '1');
  await server.waitFor('the interim process to end', (e) => e.event === 'interim-exit');
  assert.deepEqual([(await get(port)).pid, (await get(port)).generation], [server.pid, 2]);
  assert.equal((await server.stop()).code, 0, server.stderr());
});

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
  const steps = (events) => events.filter((e) => ['hook', 'draining', 'interim-draining', 'restart', 'exit', 'interim-exit'].includes(e.event))
    .map((e) => (e.event === 'hook' ? `${e.hook}(${e.reason})` : e.event));
  assert.deepEqual(steps(of(server, interim.pid)), ['interim-draining', 'onDrain(reload)', 'onClose(reload)', 'interim-exit']);
  assert.deepEqual(steps(of(server, server.pid)), ['draining', 'onDrain(reload)', 'onClose(reload)', 'restart', 'draining', 'onDrain(stop)', 'onClose(stop)', 'exit']);
  assert.ok(!server.events.some((e) => e.event.endsWith('drain-timeout')), 'the stream ended by the hook, not by the bound');
});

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
  const failed = of(server, server.pid).filter((e) => e.event === 'hook-failed').map((e) => [e.generation, e.hook, e.reason, e.error]);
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
    const cause = new RegExp(`was refused: the new code ended within the settle period \\(1000 ms\\) after it got to start\\(\\): Error: lost the database after ${ms} ms \\(${file.replaceAll('.', '\\.')}:\\d+\\); generation 1 goes on serving\\n$`);
    if (runtime === 'node') assert.match(result.stderr, cause, `${ms} ms`);
    else assert.match(result.stderr, /was refused: the new code ended within the settle period/);
    assert.deepEqual([(await get(port)).pid, (await get(port)).generation], [server.pid, 1], `${ms} ms`);
  }
  // Its report reached the server's standard error.
  assert.match(server.stderr(), /Error: lost the database after 300 ms/);
  fs.writeFileSync(file, good);
  assert.equal((await reload(server.pid)).status, 0);
  assert.equal((await get(port)).generation, 2);
  assert.equal((await server.stop()).code, 0, server.stderr());
});
