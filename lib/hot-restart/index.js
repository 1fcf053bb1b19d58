'use strict';
// inplace-exec/hot-restart: a server that reloads its own code in place,
// with no connection lost. Each generation is the same process (same pid)
// after an execvp of itself, with the same runtime, flags and arguments:
//
//   const { start } = require('inplace-exec/hot-restart');
//   const app = http.createServer(handler);
//   start({ listeners: { app: { server: app, port: 8080 } } });
//
// The first generation listens as told; every later one adopts the
// listening sockets and the connections parked for it. A reload (SIGHUP,
// `inplace-exec-reload PID`, or reload()) runs the new code's start-up
// first in a separate process (preflight.js) and is refused if it fails;
// then the generation parks new connections unread, lets the open ones
// finish (connections.js), hands everything over (handover.js) and execs.
// A failed exec leaves it serving. SIGTERM and SIGINT drain and exit.
const fs = require('node:fs');
const net = require('node:net');
const { execvp, doNotCloseOnExit } = require('../../index.js');
const { clusterProblem, refuseCluster } = require('./cluster.js');
const { Connections } = require('./connections.js');
const { descriptorOf } = require('./descriptor.js');
const { takeHandover } = require('./handover.js');
const { readOptions } = require('./options.js');
const { preflight, reachedStart } = require('./preflight.js');
const { sameArgv } = require('./runtime-args.js');
const { writeStatus } = require('./status.js');

// Installed as this module loads: from the exec until this runs, a SIGHUP
// has its default action and ends the process (the reload command sends
// SIGURG, whose default is to ignore it, and only once the generation is
// ready). A request before start() waits for it.
let generation = null;
let early = null;
for (const signal of ['SIGHUP', 'SIGURG']) {
  process.on(signal, () => (generation ? generation.request(signal) : (early ??= signal)));
}

// The exec waits until this long after the last SIGHUP: a second one sent
// close behind the first finds the handler of this generation, not the
// window of the next one.
const HANGUP_SETTLE_MS = 200;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// `hot-restart: EVENT key=value ...` on standard error, written at once.
function defaultLog(event, fields) {
  const text = Object.entries(fields)
    .map(([key, value]) => `${key}=${/[\s"]/.test(String(value)) ? JSON.stringify(String(value)) : value}`)
    .join(' ');
  fs.writeSync(2, `hot-restart: ${event} ${text}\n`);
}

// Resolves once what was written to standard output and error before it
// is out of this process, which an exec would throw away.
const flushed = () =>
  Promise.all([process.stdout, process.stderr].map((stream) => new Promise((resolve) => (stream.writableLength ? stream.write('', resolve) : resolve()))));

class Generation {
  constructor(options) {
    this.options = options;
    const { status, carrier, handover, attempt } = takeHandover();
    this.status = status;
    this.carrier = carrier;
    this.handover = handover;
    this.number = handover ? handover.generation + 1 : 1;
    this.attempt = attempt;
    this.outcome = handover?.outcome ?? null;
    this.state = 'starting';
    this.reloading = null;
    this.stopping = null;
    this.lastHangup = -Infinity;
    const log = options.log === undefined || options.log === true ? defaultLog : options.log || (() => {});
    this.log = (event, fields = {}) => log(event, { generation: this.number, pid: process.pid, ...fields });
    this.listeners = options.listeners.map((listener) => ({
      ...listener,
      connections: new Connections(listener.server, (connections) => this.log('parked', { listener: listener.name, connections })),
    }));
    this.publish();
    for (const signal of options.stopSignals) process.on(signal, () => this.stop(signal));
    this.ready = this.listen();
  }

  publish() {
    writeStatus(this.status, { pid: process.pid, generation: this.number, state: this.state, attempt: this.attempt, outcome: this.outcome });
  }

  async listen() {
    const handed = this.handover ?? { listeners: {}, parked: {} };
    await Promise.all(this.listeners.map(({ name, server, listen }) => new Promise((resolve, reject) => {
      const fail = (error) => reject(new Error(`inplace-exec/hot-restart: listener ${name} cannot listen: ${error.message}`, { cause: error }));
      server.once('error', fail);
      const fd = handed.listeners[name];
      server.listen(fd === undefined ? listen : { fd }, () => {
        server.off('error', fail);
        resolve();
      });
    })));
    // What the previous generation handed over that no listener here takes.
    const names = new Set(this.listeners.map((l) => l.name));
    const orphans = Object.entries(handed.listeners).filter(([name]) => !names.has(name)).map(([, fd]) => fd);
    orphans.push(...Object.entries(handed.parked).filter(([name]) => !names.has(name)).flatMap(([, fds]) => fds));
    for (const fd of orphans) fs.closeSync(fd);
    let adopted = 0;
    for (const { name, connections } of this.listeners) {
      for (const fd of handed.parked[name] ?? []) {
        connections.adopt(new net.Socket({ fd, readable: true, writable: true }));
        adopted += 1;
      }
    }
    this.state = 'ready';
    this.publish();
    const ports = Object.fromEntries(this.listeners.map(({ name, server }) => [name, server.address()?.port ?? server.address()]));
    this.log('ready', { ...ports, adopted });
    if (early) this.request(early);
  }

  // A reload request: a signal, or reload(). One that comes while a reload
  // is under way joins it.
  request(source) {
    if (source === 'SIGHUP') this.lastHangup = Date.now();
    if (this.stopping) return Promise.resolve({ ok: false, reason: 'the server is stopping' });
    if (this.state !== 'ready') {
      this.log('coalesced', { source, state: this.state });
      return this.reloading ?? this.ready.then(() => this.request(source));
    }
    this.attempt += 1;
    this.state = 'reloading';
    this.publish();
    this.log('reload', { source, attempt: this.attempt });
    this.reloading = this.reload(this.attempt).finally(() => {
      this.reloading = null;
    });
    return this.reloading;
  }

  async reload(attempt) {
    const cluster = clusterProblem();
    if (cluster) return this.refuse(attempt, cluster);
    const entry = process.argv[1];
    try {
      fs.accessSync(entry, fs.constants.R_OK);
    } catch (error) {
      return this.refuse(attempt, `the entry file ${entry} cannot be read (${error.code ?? error.message})`);
    }
    if (this.options.preflight) {
      const checked = await preflight(this.options.preflight);
      if (!checked.ok) return this.refuse(attempt, checked.reason);
      this.log('preflight', { ms: checked.ms });
    }
    // Before the drain, which parks new connections, and once more should a
    // SIGHUP have come during it.
    await this.hangupsSettled();
    await this.drain(true);
    await this.hangupsSettled();
    return this.exec(attempt);
  }

  async hangupsSettled() {
    for (let left; (left = this.lastHangup + HANGUP_SETTLE_MS - Date.now()) > 0; ) await sleep(left);
  }

  refuse(attempt, reason) {
    this.state = 'ready';
    this.outcome = { attempt, ok: false, reason };
    this.publish();
    this.log('refused', { reason });
    return { ok: false, reason };
  }

  // Parks new connections (or, stopping, lets the closed listeners refuse
  // them) and waits until the open ones have ended: those still idle at the
  // idle bound are closed, and whatever is left at the drain's end. New
  // connections wait for the drain, so its bound is short: a busy
  // connection ends within it by itself, with its next answer.
  async drain(parkNew) {
    const { drainTimeoutMs, idleTimeoutMs } = this.options;
    for (const { connections } of this.listeners) connections.drain({ parkNew });
    const open = this.listeners.reduce((n, { connections }) => n + connections.open.size, 0);
    this.log('draining', { open });
    const timers = this.listeners.filter(({ connections }) => connections.isHttp()).map(({ connections }) =>
      setTimeout(() => connections.closeIdle(), Math.min(idleTimeoutMs, drainTimeoutMs)));
    let timedOut = false;
    const bound = new Promise((resolve) => timers.push(setTimeout(() => {
      timedOut = true;
      resolve();
    }, drainTimeoutMs)));
    await Promise.race([Promise.all(this.listeners.map(({ connections }) => connections.drained())), bound]);
    for (const timer of timers) clearTimeout(timer);
    if (timedOut) {
      const closing = this.listeners.reduce((n, { connections }) => n + connections.open.size, 0);
      this.log('drain-timeout', { closing });
      for (const { connections } of this.listeners) connections.destroyOpen();
    }
  }

  async exec(attempt) {
    // A stop that came during the reload wins: the next generation would never hear of it.
    if (this.stopping) {
      for (const { connections } of this.listeners) connections.resume();
      return { ok: false, reason: 'the server is stopping' };
    }
    const parkedCount = this.listeners.reduce((n, { connections }) => n + connections.stillParked().length, 0);
    this.log('restart', { next: this.number + 1, parked: parkedCount });
    await flushed();
    // Synchronous from here to the exec: nothing is accepted, read or
    // written in between.
    try {
      const listeners = {};
      const parked = {};
      for (const { name, server, connections } of this.listeners) {
        listeners[name] = descriptorOf(server);
        parked[name] = connections.stillParked().map(descriptorOf);
      }
      writeStatus(this.status, { pid: process.pid, state: 'handover', generation: this.number, attempt, listeners, parked, outcome: { attempt, ok: true } });
      for (const fd of [this.carrier, ...Object.values(listeners), ...Object.values(parked).flat()]) doNotCloseOnExit(fd);
      execvp(process.execPath, sameArgv());
    } catch (error) {
      // Still here: go on serving as this generation, parked connections too.
      for (const { connections } of this.listeners) connections.resume();
      const reason = `the exec failed: ${error.message}`;
      this.log('exec-failed', { reason });
      return this.refuse(attempt, reason);
    }
  }

  // Stops taking connections, lets the open ones finish, and ends.
  stop(signal) {
    this.stopping ??= (async () => {
      this.log('stopping', { signal });
      await this.reloading;
      for (const { server } of this.listeners) server.close();
      await this.drain(false);
      this.log('exit', { signal });
      await flushed();
    })();
    if (signal !== undefined) this.stopping.then(() => process.exit(0));
    return this.stopping;
  }
}

// Starts this generation's listeners and takes reload requests from then
// on; index.d.ts beside this file has the options.
function start(options) {
  const read = readOptions(options);
  if (generation) throw new Error('inplace-exec/hot-restart: start() was called already in this process');
  refuseCluster();
  // In the pre-flight process the start-up got here: it ends now, having listened on nothing.
  reachedStart();
  generation = new Generation(read);
  return {
    get generation() {
      return generation.number;
    },
    ready: generation.ready,
    reload: () => generation.request('reload()'),
    close: () => generation.stop(),
  };
}

module.exports = { start };
