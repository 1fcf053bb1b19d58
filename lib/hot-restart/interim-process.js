'use strict';
// The interim process, as the old generation holds it: its handle on the
// child (interim-server.js is the code inside it). A reload starts the new
// code in a process of its own (the same runtime, flags, script and
// arguments) with copies of the listening sockets and an IPC channel
// (messages.js). Its start-up up to start() is the pre-flight: a syntax
// error, a missing module, a throw, or no start() in time refuses the
// reload with the cause. From start() on it serves; once it has served for the
// settle period, the old generation sends it each connection it accepts
// while it drains, unread, then execs; the new generation, once ready,
// tells it to step down (handover.js), and it finishes its connections and
// exits.
//
// It is the server's child, in a process group of its own; once the old
// generation has exec'd, the new one, which the exec made its parent too,
// reaps it (handover.js). Its standard output is the server's; its
// standard error comes through a pipe, copied to the server's and kept for
// the cause of a failure, and the pipe's read end crosses the exec, so the
// new generation copies on what it writes until it exits.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const { Courier, receiving } = require('./courier.js');
const { channelAcross } = require('./interim-channel.js');
const { INTERIM_VARIABLE, message, receive } = require('./messages.js');
const { closeFd, openPair } = require('./pair.js');
const { startTime } = require('./process-start.js');
const { capabilities } = require('./runtime.js');
const { sameArgv } = require('./runtime-args.js');

const KEPT_STDERR = 64 * 1024;
// How long the cause of a death may take to arrive after the channel closed.
const LAST_WORDS_MS = 200;

// The line of a runtime's report that names the error, and where it is:
//   /srv/app/server.js:3            (a syntax error says where first)
//   SyntaxError: Unexpected token '}'
// The module's own log lines (`hot-restart: ...`) are never the cause.
function causeIn(stderr) {
  const lines = stderr
    .split('\n')
    .map((line) => line.trimEnd())
    .filter((line) => line && !line.startsWith('hot-restart: '));
  const error = lines.find((line) => /^(\w*Error|Error \[\w+\])\b/.test(line) || /^error: /.test(line)) ?? lines.at(-1);
  const where = /^(\/.*:\d+)$/.exec(lines[0] ?? '')?.[1];
  return error === undefined ? '' : `${error}${where && where !== error ? ` (${where})` : ''}`;
}

// Signals a process gets for a fault of its own; any other came from outside.
const CRASHES = new Set(['SIGSEGV', 'SIGBUS', 'SIGILL', 'SIGFPE', 'SIGABRT', 'SIGTRAP', 'SIGSYS']);
const killedBy = (signal) =>
  CRASHES.has(signal)
    ? `the interim process crashed (${signal})`
    : `the interim process was killed by ${signal}, sent from outside`;

class InterimProcess {
  // `listeners`: [{ name, fd }] of the listening sockets it gets copies of;
  // `takeBack`: { adopt(listener, socket), take(carried) } for what it hands
  // back when it is dismissed and this generation serves on.
  constructor({ listeners, generation, log, env = {}, takeBack = null }) {
    this.log = log;
    this.pid = null;
    this.started = null;
    this.stderr = '';
    this.gone = false;
    const [argv0, ...args] = sameArgv();
    // Copies of the listening sockets only where it serves beside this generation.
    const copies = capabilities.overlap ? listeners : [];
    const fds = copies.map(({ fd }) => fd);
    // This end is kept (and crosses the exec), the other goes to the child.
    const [pair = null, theirs = null] = openPair() ?? [];
    this.pair = pair;
    const info = {
      server: process.pid,
      generation,
      listeners: Object.fromEntries(copies.map(({ name }, i) => [name, 4 + i])),
      pair: theirs === null ? null : 4 + fds.length,
    };
    const options = {
      argv0,
      env: { ...process.env, ...env, [INTERIM_VARIABLE]: JSON.stringify(info) },
      stdio: ['ignore', 'inherit', 'pipe', 'ipc', ...fds, ...(theirs === null ? [] : [theirs])],
      // Its own process group: a failed start-up is ended with all it started.
      detached: true,
    };
    try {
      this.child = spawn(process.execPath, args, options);
    } finally {
      if (theirs !== null) closeFd(theirs);
    }
    this.courier = new Courier(this.child, pair);
    this.group = this.child.pid;
    // How it ended, once it has: by a signal of this process's (`end()`), or another.
    /** @type {{ code: number | null, signal: string | null } | null} */
    this.exit = null;
    this.killed = false;
    const exited = new Promise((resolve) =>
      this.child.once('exit', (code, signal) => {
        // All it handed back came before it exited: it waits for each to be taken.
        pair?.close();
        resolve((this.exit = { code, signal }));
      }),
    );
    this.child.stderr.on('data', (chunk) => {
      fs.writeSync(2, chunk);
      this.stderr = (this.stderr + chunk.toString('utf8')).slice(-KEPT_STDERR);
    });
    const stderrEnded = new Promise((resolve) => this.child.stderr.once('close', resolve));
    // A late write on a channel the exec or a death closed says EPIPE here:
    // it is the end of the channel, never this process's.
    this.child.on('error', (error) => {
      if (this.child.pid === undefined) this.end(`could not be started: ${error.message}`);
    });
    // Ended by this process (`kill`), or on its own, when its report of why
    // may still be on the way through the pipe (Deno closes the channel
    // before it writes it): what it started goes with it either way.
    this.ended = new Promise((resolve) => {
      this.end = (why, kill = true) => {
        if (this.gone) return;
        this.gone = true;
        if (kill) this.killGroup();
        const wait = new Promise((r) => setTimeout(r, LAST_WORDS_MS));
        Promise.race([Promise.all([stderrEnded, exited]), wait]).then(() => {
          this.killGroup();
          resolve(why ?? 'ended');
        });
      };
    });
    this.child.on('disconnect', () => {
      if (!this.gone) log('interim-gone', { interim: this.pid ?? 'starting' });
      this.end(undefined, false);
    });
    this.reached = new Promise((resolve) => {
      const handlers = {
        started: () => resolve(Date.now()),
        serving: (/** @type {any} */ { pid }) => {
          this.pid = pid;
          this.started = startTime(pid);
          this.serving?.();
        },
        health: (/** @type {any} */ { ok, reason }) => this.healthSaid?.({ ok, reason }),
        got: (/** @type {any} */ said) => this.courier.said(said),
        ...(takeBack && receiving(this.child, pair, takeBack)),
      };
      this.child.on('message', (received, handle) => receive('interim', received, handle, handlers));
    });
    /** @type {Promise<void>} */
    this.servingNow = new Promise((resolve) => (this.serving = () => resolve()));
    /** @type {Promise<{ ok: boolean, reason: string | null }>} */
    this.health = new Promise((resolve) => (this.healthSaid = resolve));
  }

  // Ends it and all it started, whatever it is doing.
  killGroup() {
    this.killed = true;
    try {
      process.kill(-this.group, 'SIGKILL');
    } catch {}
  }

  // { ok: true, ms } once it serves, or { ok: false, reason } when it did
  // not get to start() or ended before it served.
  async check({ timeoutMs }) {
    const started = Date.now();
    let timer;
    const late = new Promise((resolve) => (timer = setTimeout(() => resolve('late'), timeoutMs)));
    const reached = await Promise.race([this.reached, this.ended, late]);
    if (typeof reached === 'number') {
      // Its listeners, too, within the pre-flight's time.
      const serving = await Promise.race([this.servingNow.then(() => 'serving'), this.ended, late]);
      clearTimeout(timer);
      if (serving === 'serving') return { ok: true, ms: reached - started };
      if (serving !== 'late') return this.failed(`ended after it got to start(), before it served`);
      this.end();
      await this.ended;
      return { ok: false, reason: `the new code did not listen within ${timeoutMs} ms of the pre-flight's start` };
    }
    clearTimeout(timer);
    if (reached === 'late') {
      this.end();
      await this.ended;
      return { ok: false, reason: `the new code's start-up did not get to start() within ${timeoutMs} ms` };
    }
    return this.failed(reached === 'ended' ? 'ended before it got to start()' : reached, "the new code's start-up");
  }

  failed(how, what = 'the new code') {
    const signal = this.killed ? null : this.exit?.signal;
    const cause = signal ? killedBy(signal) : causeIn(this.stderr);
    return { ok: false, reason: `${what} ${how}${cause ? `: ${cause}` : ''}` };
  }

  // { ok: true } once it has served for `ms` and said it is healthy, or
  // { ok: false, reason } when it ended first, or said it is not, or said
  // nothing within `healthMs` (its own healthy() is bounded before that).
  async settle(ms, healthMs) {
    let timer;
    let late;
    const settled = new Promise((resolve) => (timer = setTimeout(() => resolve('settled'), ms)));
    const unsaid = new Promise((resolve) => (late = setTimeout(() => resolve('unsaid'), Math.max(ms, healthMs))));
    const health = this.health.then((said) => (said.ok ? 'settled' : said));
    const [how, said] = await Promise.all([
      Promise.race([settled, this.ended]),
      Promise.race([health, this.ended, unsaid]),
    ]);
    clearTimeout(timer);
    clearTimeout(late);
    if (how === 'settled' && said === 'settled') return { ok: true };
    if (how === 'settled' && said === 'unsaid')
      return {
        ok: false,
        reason: `the new code did not say whether it is healthy within ${Math.max(ms, healthMs)} ms`,
      };
    if (how === 'settled' && typeof said === 'object')
      return { ok: false, reason: `the new code is not healthy: ${said.reason}` };
    await this.ended;
    return this.failed(`ended within the settle period (${ms} ms) after it got to start()`);
  }

  // Sends it `socket` of listener `name` (courier.js), or one the
  // application carried with its `{ state, head }`: false when it is gone.
  forward(name, socket, fallBack, carried = null) {
    if (this.gone) return false;
    return this.courier.forward(name, socket, fallBack, carried);
  }

  // Resolves once every connection sent is out of this process.
  sent() {
    return this.courier.sent();
  }

  // What the next generation needs to tell it to step down and take its
  // connections back (the hand-over record's `interim`: its channel and
  // the descriptor pair), the descriptors
  // to keep open across the exec, and the variables the exec adds.
  handedOver() {
    if (this.gone || this.pid === null) return { record: null, fds: [], env: {} };
    const own = /** @type {any} */ (this.child.stderr)._handle?.fd;
    const stderr = Number.isInteger(own) && own >= 0 ? own : this.pipeEnd();
    const across = channelAcross(this.child);
    // The pair only with the channel that says what comes over it.
    const pair = across ? (this.pair?.fd ?? null) : null;
    return {
      record: { pid: this.pid, started: this.started, stderr, channel: across?.fd ?? null, pair },
      fds: [...(stderr === null ? [] : [stderr]), ...(across ? [across.fd] : []), ...(pair === null ? [] : [pair])],
      env: across?.env ?? {},
    };
  }

  // Where the runtime does not say (Bun), the descriptor here of the pipe
  // its standard error writes to: the one with the same pipe's inode.
  pipeEnd() {
    try {
      const pipe = fs.readlinkSync(`/proc/${this.pid}/fd/2`);
      for (const name of fs.readdirSync('/proc/self/fd')) {
        try {
          if (fs.readlinkSync(`/proc/self/fd/${name}`) === pipe) return Number(name);
        } catch {}
      }
    } catch {}
    return null;
  }

  // Tells it to finish its connections and exit, `reason` passed to its
  // hooks; one that is still starting is ended. Dismissed from a reload
  // (this generation serves on), it hands its keep-alive and carried
  // connections back here, where the channel takes sockets.
  dismiss(reason) {
    if (this.gone) return;
    if (this.pid === null) return this.end();
    const handBack = reason === 'reload' && capabilities.handlesOverIpc;
    if (this.child.connected) this.child.send(message('step-down', { reason, handBack }), () => {});
  }
}

module.exports = { InterimProcess, causeIn };
