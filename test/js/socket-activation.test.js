'use strict';
// Listening sockets passed in by systemd (LISTEN_PID, LISTEN_FDS,
// LISTEN_FDNAMES): how the environment is read, and a server started by
// systemd-socket-activate, systemd's own tool for it, which listens as a
// socket unit does and execs into the server with the variables set.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const { O_CLOEXEC, runtime, tempDir, unlessTool, until } = require('./helpers');
const { fixture, get, listeningInode, reload, startServer } = require('./hot-restart-server.js');
const { activatedSockets } = require('../../lib/hot-restart/socket-activation.js');

test('the sockets of the environment are those systemd passes to this very process, by name', () => {
  const cases = [
    ['one, named', { LISTEN_PID: '42', LISTEN_FDS: '1', LISTEN_FDNAMES: 'http' }, { http: 3 }],
    ['two, named', { LISTEN_PID: '42', LISTEN_FDS: '2', LISTEN_FDNAMES: 'http:metrics' }, { http: 3, metrics: 4 }],
    [
      'a name twice: the first',
      { LISTEN_PID: '42', LISTEN_FDS: '3', LISTEN_FDNAMES: 'http:http:metrics' },
      { http: 3, metrics: 5 },
    ],
    ['no names: unknown, as systemd calls them', { LISTEN_PID: '42', LISTEN_FDS: '2' }, { unknown: 3 }],
    ['for another process (the server spawned it)', { LISTEN_PID: '41', LISTEN_FDS: '1', LISTEN_FDNAMES: 'http' }, {}],
    ['no LISTEN_PID', { LISTEN_FDS: '1', LISTEN_FDNAMES: 'http' }, {}],
    ['none passed', { LISTEN_PID: '42', LISTEN_FDS: '0', LISTEN_FDNAMES: '' }, {}],
    ['more names than descriptors', { LISTEN_PID: '42', LISTEN_FDS: '1', LISTEN_FDNAMES: 'http:metrics' }, {}],
    ['a count that is no number', { LISTEN_PID: '42', LISTEN_FDS: '1x', LISTEN_FDNAMES: 'http' }, {}],
    ['a pid that is no number', { LISTEN_PID: '42 ', LISTEN_FDS: '1', LISTEN_FDNAMES: 'http' }, {}],
    ['nothing set', {}, {}],
  ];
  for (const [name, env, sockets] of cases) assert.deepEqual(activatedSockets(env, 42), sockets, name);
});

// A free port of the loopback, for systemd-socket-activate to listen on.
function freePort() {
  return new Promise((resolve) => {
    const server = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = /** @type {net.AddressInfo} */ (server.address());
      server.close(() => resolve(port));
    });
  });
}

const connects = (port) =>
  new Promise((resolve) =>
    net
      .connect(port, '127.0.0.1')
      .on('connect', function () {
        this.destroy();
        resolve('connected');
      })
      .on('error', (error) => resolve(error.code)),
  );

// Whether every descriptor of process `pid` on socket `inode` is close-on-exec.
function closeOnExec(pid, inode) {
  const fds = fs.readdirSync(`/proc/${pid}/fd`).filter((fd) => {
    try {
      return fs.readlinkSync(`/proc/${pid}/fd/${fd}`) === `socket:[${inode}]`;
    } catch {
      return false;
    }
  });
  const flags = (fd) => parseInt(/flags:\s+([0-7]+)/.exec(fs.readFileSync(`/proc/${pid}/fdinfo/${fd}`, 'utf8'))[1], 8);
  return { fds: fds.length, closeOnExec: fds.every((fd) => (flags(fd) & O_CLOEXEC) !== 0) };
}

test("a first generation listens on the socket systemd passes under its listener's name, closes those no listener takes, hides the variables from what it spawns, and the next generation keeps the socket", {
  skip: unlessTool('systemd-socket-activate', "Debian's systemd"),
}, async (t) => {
  // The child's environment, as the server's start-up would spawn one once started.
  const after = `hot.ready.then(() => {
  const seen = require('node:child_process').execFileSync('/bin/sh', ['-c', 'env'], { encoding: 'utf8' }).split('\\n').filter((l) => l.startsWith('LISTEN_'));
  note('spawned', { generation: hot.generation, listen: seen.join(',') || 'none' });
});`;
  const file = fixture(tempDir(t), { after });
  // It execs into the server on the first connection, which waits in the
  // socket's queue meanwhile, as under a socket unit. A port found free may
  // be taken by another cell before it binds: then it ends, and the test
  // takes three other ports.
  let app, spare, again, server;
  for (let tries = 1; ; tries += 1) {
    [app, spare, again] = [await freePort(), await freePort(), await freePort()];
    const listen = [app, spare, again].flatMap((port) => ['-l', `127.0.0.1:${port}`]);
    server = startServer(file, [], { wrapper: ['systemd-socket-activate', ...listen, '--fdname=app:spare:app'] });
    const listening = until('systemd-socket-activate listening', () => server.stderr().includes(' as 5.'));
    const up = await Promise.race([listening.then(() => true), server.exited.then(() => false)]);
    if (up) break;
    assert.ok(tries < 3, `systemd-socket-activate did not listen: ${server.stderr()}`);
  }
  const first = await get(app);
  const ready = await server.ready(1);
  // Its own listen options say port 0: it took systemd's socket instead.
  assert.equal(ready.app, String(app));
  assert.deepEqual([first.ok, first.pid, first.generation], [true, server.pid, 1]);
  // Deno cannot close a descriptor it did not open: there they stay open, unserved.
  const closed = runtime === 'deno' ? 'connected' : 'ECONNREFUSED';
  assert.equal(await connects(spare), closed, 'the socket no listener takes is closed');
  assert.equal(await connects(again), closed, 'so is a second one of the same name');
  assert.equal((await server.waitFor('a spawned program', (e) => e.event === 'spawned')).listen, 'none');
  const inode = await listeningInode(server.pid, app);
  // So that a program the server spawns holds no port (close-on-exec.js, on every runtime).
  assert.deepEqual(closeOnExec(server.pid, inode), { fds: 1, closeOnExec: true });

  const reloaded = await reload(server.pid);
  assert.equal(reloaded.status, 0, reloaded.stderr);
  await server.serving(2);
  const second = await get(app);
  assert.deepEqual([second.ok, second.pid, second.generation], [true, server.pid, 2]);
  assert.equal(await listeningInode(server.pid, app), inode, 'the same socket');
  const interim = server.events.find((e) => e.event === 'interim-serving');
  assert.ok(interim, 'the reload ran an interim process');
  // The first generation, the interim process and the second: none saw them.
  await server.waitFor('three spawned programs', () => server.events.filter((e) => e.event === 'spawned').length === 3);
  assert.equal(
    server.events
      .filter((e) => e.event === 'spawned')
      .map((e) => e.listen)
      .join(),
    'none,none,none',
  );
  assert.equal((await server.stop()).code, 0);
});
